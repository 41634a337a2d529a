// Station ID, systems, frequency bands and receiver descriptors, read from the few fields of a
// frame that tell them; nothing else of a message is decoded.
#include <algorithm>
#include <bit>

#include "stats/stats.hpp"

namespace tarnvale::stats {

namespace {

// The message body between the 3-byte header and the 3-byte CRC.
std::span<const std::uint8_t> payload_of(std::span<const std::uint8_t> frame) noexcept {
    if (frame.size() < rtcm::header_size + rtcm::crc_size) return {};
    return frame.subspan(rtcm::header_size, frame.size() - rtcm::header_size - rtcm::crc_size);
}

// `count` bits (1 to 32) of `payload` from bit `offset`, most significant first; the caller
// has checked that they are there. At most five bytes hold them.
std::uint32_t bits(std::span<const std::uint8_t> payload, std::size_t offset, unsigned count) noexcept {
    const std::size_t first = offset / 8, last = (offset + count - 1) / 8;
    std::uint64_t window = 0;
    for (std::size_t i = first; i <= last; ++i) window = (window << 8) | payload[i];
    const auto unused_low_bits = (last + 1) * 8 - (offset + count);
    return static_cast<std::uint32_t>((window >> unused_low_bits) & ((std::uint64_t{1} << count) - 1));
}

bool has_bits(std::span<const std::uint8_t> payload, std::size_t end_bit) noexcept {
    return payload.size() * 8 >= end_bit;
}

// MSM header: message number 12, station ID 12, epoch 30, multiple-message 1, IODS 3,
// reserved 7, clock steering 2, external clock 2, smoothing 1, smoothing interval 3,
// satellite mask 64, signal mask 32.
constexpr std::size_t msm_signal_mask_bit = 137;
constexpr std::size_t station_id_bit = 12;

bool is_msm(std::uint16_t type) noexcept {
    return type >= 1071 && type <= 1137 && type % 10 >= 1 && type % 10 <= 7;
}

// The RINEX band digit of each MSM signal ID 1 to 32, per system in System order; '.' where
// the ID is not assigned.
constexpr std::array<std::string_view, system_count> msm_signal_bands = {
    ".11111.22222..222....555.....111",  // GPS: L1 C/A, P, Z; L2 C/A, P, Z, L2C; L5; L1C
    ".11....22.333...................",  // GLONASS: G1 C/A, P; G2 C/A, P; G3
    ".11111.66666.777.888.555........",  // Galileo: E1; E6; E5b; E5a+b; E5a
    ".222...666...777.....555777..111",  // BeiDou: B1I; B3I; B2I; B2a; B2b; B1C
    ".1......666...222....555.....111",  // QZSS: L1 C/A; L6; L2C; L5; L1C
    ".1...................555........",  // SBAS: L1 C/A; L5
    ".......9.............5..........",  // NavIC: S; L5
};

std::uint16_t band_bit(char digit) noexcept {
    return digit >= '1' && digit <= '9' ? static_cast<std::uint16_t>(1u << (digit - '0')) : 0;
}

}  // namespace

std::string_view system_name(System system) noexcept {
    constexpr std::array<std::string_view, system_count> names = {"GPS", "GLO", "GAL", "BDS", "QZS", "SBAS", "IRN"};
    return names[static_cast<std::size_t>(system)];
}

std::optional<System> observation_system(std::uint16_t type) noexcept {
    if ((type >= 1001 && type <= 1004)) return System::gps;
    if ((type >= 1009 && type <= 1012)) return System::glo;
    if (!is_msm(type)) return std::nullopt;
    switch (type / 10) {
        case 107: return System::gps;
        case 108: return System::glo;
        case 109: return System::gal;
        case 110: return System::sbas;
        case 111: return System::qzs;
        case 112: return System::bds;
        default: return System::irn;
    }
}

std::uint16_t observed_bands(std::span<const std::uint8_t> frame) noexcept {
    const auto payload = payload_of(frame);
    if (!has_bits(payload, 12)) return 0;
    const auto type = static_cast<std::uint16_t>(bits(payload, 0, 12));
    const auto system = observation_system(type);
    if (!system) return 0;
    if (!is_msm(type)) {
        // 1001, 1002, 1009 and 1010 carry L1 only; 1003, 1004, 1011 and 1012 L1 and L2.
        const bool dual = (type >= 1003 && type <= 1004) || type >= 1011;
        return band_bit('1') | (dual ? band_bit('2') : 0);
    }
    if (!has_bits(payload, msm_signal_mask_bit + 32)) return 0;
    const auto mask = bits(payload, msm_signal_mask_bit, 32);
    const auto table = msm_signal_bands[static_cast<std::size_t>(*system)];
    std::uint16_t bands = 0;
    // Signal ID 1 is the most significant bit.
    for (auto rest = mask; rest != 0; rest &= rest - 1) bands |= band_bit(table[31 - std::countr_zero(rest)]);
    return bands;
}

std::optional<std::uint16_t> station_id(std::span<const std::uint8_t> frame) noexcept {
    const auto payload = payload_of(frame);
    if (!has_bits(payload, station_id_bit + 12)) return std::nullopt;
    const auto type = static_cast<std::uint16_t>(bits(payload, 0, 12));
    if (type != 1005 && type != 1006 && !observation_system(type)) return std::nullopt;
    return static_cast<std::uint16_t>(bits(payload, station_id_bit, 12));
}

std::optional<Descriptors> decode_descriptors(std::span<const std::uint8_t> frame) {
    const auto payload = payload_of(frame);
    if (!has_bits(payload, 24) || bits(payload, 0, 12) != 1033) return std::nullopt;
    // Past the message number and station ID every field is whole bytes: a byte, or a count
    // and as many bytes.
    auto rest = payload.subspan(3);
    const auto byte = [&]() -> std::optional<std::uint8_t> {
        if (rest.empty()) return std::nullopt;
        const auto value = rest[0];
        rest = rest.subspan(1);
        return value;
    };
    const auto text = [&]() -> std::optional<std::string> {
        const auto count = byte();
        if (!count || rest.size() < *count) return std::nullopt;
        std::string value(reinterpret_cast<const char*>(rest.data()), *count);
        rest = rest.subspan(*count);
        return value;
    };
    auto antenna = text();
    const auto setup = byte();
    auto antenna_serial = text();
    auto receiver = text();
    auto firmware = text();
    auto receiver_serial = text();
    if (!antenna || !setup || !antenna_serial || !receiver || !firmware || !receiver_serial) return std::nullopt;
    return Descriptors{std::move(*antenna),  *setup,  std::move(*antenna_serial), std::move(*receiver),
                       std::move(*firmware), std::move(*receiver_serial)};
}

}  // namespace tarnvale::stats
