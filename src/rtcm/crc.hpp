// CRC-24Q pieces private to the frame scanner.
#pragma once

#include <cstdint>
#include <span>

namespace tarnvale::rtcm::detail {

// The CRC of some bytes followed by `bytes`, given the CRC `crc` of the former.
std::uint32_t crc24q_extend(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

// As crc24q_extend, writing to out[i] the CRC after bytes[i] (out is as long as bytes).
void crc24q_extend_each(std::uint32_t crc, std::span<const std::uint8_t> bytes, std::span<std::uint32_t> out) noexcept;

// `size` bytes of a buffer from position `begin`; size at most 1029, a whole frame.
struct Stretch {
    std::size_t begin;
    std::size_t size;
};

// The index of the first stretch whose bytes have CRC zero (as a frame's bytes with its CRC
// behind them have), or the number of stretches. ring[i % ring.size()] is the CRC of the
// buffer's bytes from some origin to position i, for both ends of every stretch; the ring's
// size is a power of two. Since the CRC is linear, CRC(a + b) = CRC(a) * x^(8 size of b) ^ CRC(b):
// one multiplication modulo the polynomial a stretch, by the CPU's carry-less one where it has it.
std::size_t first_with_zero_crc(std::span<const std::uint32_t> ring, std::span<const Stretch> stretches) noexcept;

// first_with_zero_crc without the CPU's carry-less multiplication, as CPUs without one run it.
std::size_t first_with_zero_crc_portable(std::span<const std::uint32_t> ring, std::span<const Stretch> stretches) noexcept;

}  // namespace tarnvale::rtcm::detail
