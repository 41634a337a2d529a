#include <array>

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

// a * b modulo the polynomial, both of degree below 24.
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) noexcept {
    std::uint32_t product = 0;
    for (int bit = 23; bit >= 0; --bit) {
        product <<= 1;
        if (product & 0x1000000) product ^= 0x1864CFB;
        if ((a >> bit) & 1) product ^= b;
    }
    return product;
}

// x^(8n) modulo the polynomial, for every stretch a frame's CRC may cover.
constexpr auto powers = [] {
    std::array<std::uint32_t, max_frame_size - crc_size + 1> p{};
    p[0] = 1;
    for (std::size_t n = 1; n < p.size(); ++n) p[n] = multiply(p[n - 1], 0x100);
    return p;
}();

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

std::uint32_t detail::crc24q_zeros(std::uint32_t crc, std::size_t n) noexcept { return multiply(crc, powers[n]); }

std::uint32_t crc24q(std::span<const std::uint8_t> bytes) noexcept { return detail::crc24q_extend(0, bytes); }

}  // namespace tarnvale::rtcm
