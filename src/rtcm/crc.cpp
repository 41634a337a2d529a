#include <array>

#include "rtcm/rtcm.hpp"

namespace tarnvale::rtcm {

namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 16;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x800000) ? (crc << 1) ^ 0x1864CFB : crc << 1;
        table[i] = crc & 0xFFFFFF;
    }
    return table;
}

constexpr auto table = make_table();

}  // namespace

std::uint32_t crc24q(std::span<const std::uint8_t> bytes) noexcept {
    std::uint32_t crc = 0;
    for (const std::uint8_t b : bytes) crc = ((crc << 8) & 0xFFFFFF) ^ table[(crc >> 16) ^ b];
    return crc;
}

}  // namespace tarnvale::rtcm
