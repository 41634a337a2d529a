// CRC-24Q pieces private to the frame scanner.
#pragma once

#include <cstdint>
#include <span>

namespace tarnvale::rtcm::detail {

// The CRC of some bytes followed by `bytes`, given the CRC `crc` of the former.
std::uint32_t crc24q_extend(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

// The CRC of some bytes followed by `n` zero bytes (n at most 1026), given the CRC `crc` of the
// former. Since the CRC is linear, CRC(a + b) = zeros(CRC(a), size of b) ^ CRC(b).
std::uint32_t crc24q_zeros(std::uint32_t crc, std::size_t n) noexcept;

}  // namespace tarnvale::rtcm::detail
