#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "rtcm/crc.hpp"
#include "rtcm/rtcm.hpp"

namespace tarnvale::rtcm {

namespace {

// The 24-bit register is kept in the top of a 32-bit one, which lets eight tables take eight
// bytes a step ("slicing by 8") instead of one.
constexpr std::uint32_t polynomial = 0x864CFB00;

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ polynomial : crc << 1;
        t[0][i] = crc;
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr Tables tables = make_tables();

std::uint32_t big_endian(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The carry-less product of a and b, both of degree below 24, one bit of a at a time.
constexpr std::uint64_t carryless_multiply(std::uint32_t a, std::uint32_t b) noexcept {
    std::uint64_t product = 0;
    for (int bit = 0; bit < 24; ++bit) product ^= (std::uint64_t{b} << bit) & (0 - std::uint64_t{(a >> bit) & 1});
    return product;
}

// A product of degree below 47 modulo the polynomial: its 23 bits above the 24th fold back
// through the byte tables, which hold b * x^24, b * x^32 and b * x^40 modulo the polynomial.
constexpr std::uint32_t reduce(std::uint64_t product) noexcept {
    const auto high = static_cast<std::uint32_t>(product >> 24);
    const std::uint32_t folded = tables[0][high & 0xFF] ^ tables[1][(high >> 8) & 0xFF] ^ tables[2][high >> 16];
    return (static_cast<std::uint32_t>(product) & 0xFFFFFF) ^ (folded >> 8);
}

constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) noexcept { return reduce(carryless_multiply(a, b)); }

// x^(8n) modulo the polynomial, for every stretch a frame may cover.
constexpr auto powers = [] {
    std::array<std::uint32_t, max_frame_size + 1> p{};
    p[0] = 1;
    for (std::size_t n = 1; n < p.size(); ++n) p[n] = multiply(p[n - 1], 0x100);
    return p;
}();

// Kept inline into each caller below, as is `is_multiple`: whether a * b ^ c is a multiple of
// the polynomial, for a, b and c of degree below 24.
template <typename IsMultiple>
[[gnu::always_inline]] inline std::size_t find_zero_crc(std::span<const std::uint32_t> ring,
                                                       std::span<const detail::Stretch> stretches,
                                                       IsMultiple is_multiple) noexcept {
    const std::size_t mask = ring.size() - 1;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        const auto [begin, size] = stretches[i];
        if (is_multiple(ring[begin & mask], powers[size], ring[(begin + size) & mask])) return i;
    }
    return stretches.size();
}

constexpr bool is_multiple_portable(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
    return reduce(carryless_multiply(a, b) ^ c) == 0;
}

#if defined(__x86_64__)
// x^48 divided by the polynomial: the quotient of a product by the polynomial is its top 23
// bits times this, divided by x^24 (Barrett's reduction, exact for polynomials over GF(2)).
constexpr std::uint32_t quotient_constant = [] {
    constexpr std::uint64_t full_polynomial = 0x1864CFB;
    std::uint64_t remainder = std::uint64_t{1} << 48;
    std::uint64_t quotient = 0;
    for (int bit = 48; bit >= 24; --bit) {
        if (((remainder >> bit) & 1) == 0) continue;
        quotient |= std::uint64_t{1} << (bit - 24);
        remainder ^= full_polynomial << (bit - 24);
    }
    return static_cast<std::uint32_t>(quotient);
}();

__attribute__((target("pclmul"))) bool is_multiple_by_instruction(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
    const auto in = [](std::uint32_t v) { return _mm_cvtsi32_si128(static_cast<int>(v)); };
    const __m128i value = _mm_xor_si128(_mm_clmulepi64_si128(in(a), in(b), 0), in(c));
    const __m128i quotient = _mm_srli_epi64(_mm_clmulepi64_si128(_mm_srli_epi64(value, 24), in(quotient_constant), 0), 24);
    const __m128i multiple = _mm_clmulepi64_si128(quotient, in(0x1864CFB), 0);
    return _mm_cvtsi128_si64(value) == _mm_cvtsi128_si64(multiple);
}

__attribute__((target("pclmul"))) std::size_t first_with_zero_crc_by_instruction(
    std::span<const std::uint32_t> ring, std::span<const detail::Stretch> stretches) noexcept {
    return find_zero_crc(ring, stretches, is_multiple_by_instruction);
}
#endif

// Chosen on first use rather than at start-up: static initialisers elsewhere (a benchmark's
// case list) may scan frames before this file's own have run.
auto first_with_zero_crc_here() noexcept {
    static const auto chosen = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("pclmul")) return &first_with_zero_crc_by_instruction;
#endif
        return &detail::first_with_zero_crc_portable;
    }();
    return chosen;
}

}  // namespace

std::uint32_t detail::crc24q_extend(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
    std::uint32_t c = crc << 8;
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    for (; end - p >= 8; p += 8) {
        const std::uint32_t hi = c ^ big_endian(p);
        const std::uint32_t lo = big_endian(p + 4);
        c = tables[7][hi >> 24] ^ tables[6][(hi >> 16) & 0xFF] ^ tables[5][(hi >> 8) & 0xFF] ^ tables[4][hi & 0xFF] ^
            tables[3][lo >> 24] ^ tables[2][(lo >> 16) & 0xFF] ^ tables[1][(lo >> 8) & 0xFF] ^ tables[0][lo & 0xFF];
    }
    for (; p != end; ++p) c = (c << 8) ^ tables[0][(c >> 24) ^ *p];
    return c >> 8;
}

void detail::crc24q_extend_each(std::uint32_t crc, std::span<const std::uint8_t> bytes, std::span<std::uint32_t> out) noexcept {
    std::uint32_t c = crc << 8;
    const std::uint8_t* p = bytes.data();
    std::uint32_t* o = out.data();
    // All four values of a step come from c itself, so only every fourth byte waits for the one
    // before. (c << 24 would be zero: the register's low byte is.)
    for (; bytes.data() + bytes.size() - p >= 4; p += 4, o += 4) {
        const std::uint32_t x = c ^ big_endian(p);
        const std::uint32_t b0 = x >> 24, b1 = (x >> 16) & 0xFF, b2 = (x >> 8) & 0xFF, b3 = x & 0xFF;
        o[0] = ((c << 8) ^ tables[0][b0]) >> 8;
        o[1] = ((c << 16) ^ tables[1][b0] ^ tables[0][b1]) >> 8;
        o[2] = (tables[2][b0] ^ tables[1][b1] ^ tables[0][b2]) >> 8;
        c = tables[3][b0] ^ tables[2][b1] ^ tables[1][b2] ^ tables[0][b3];
        o[3] = c >> 8;
    }
    for (; p != bytes.data() + bytes.size(); ++p, ++o) {
        c = (c << 8) ^ tables[0][(c >> 24) ^ *p];
        *o = c >> 8;
    }
}

std::size_t detail::first_with_zero_crc(std::span<const std::uint32_t> ring, std::span<const Stretch> stretches) noexcept {
    return first_with_zero_crc_here()(ring, stretches);
}

std::size_t detail::first_with_zero_crc_portable(std::span<const std::uint32_t> ring,
                                                 std::span<const Stretch> stretches) noexcept {
    return find_zero_crc(ring, stretches, is_multiple_portable);
}

std::uint32_t crc24q(std::span<const std::uint8_t> bytes) noexcept { return detail::crc24q_extend(0, bytes); }

}  // namespace tarnvale::rtcm
