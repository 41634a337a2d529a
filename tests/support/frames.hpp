// Builds RTCM 3 frames for tests: header, payload and a correct CRC-24Q.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnvale::test {

using Bytes = std::vector<std::uint8_t>;

// Builds a payload: `bits` bits of `value` at a time, most significant first.
struct BitWriter {
    Bytes bytes;
    std::size_t bit = 0;
    void put(std::uint64_t value, int bits);
};

// A frame of message `type` whose payload is `payload_size` bytes (at least 2), the first
// 12 bits holding the type and the rest filled with `fill`.
Bytes make_frame(std::uint16_t type, std::size_t payload_size = 8, std::uint8_t fill = 0x5A);

// A frame around an exact payload, with `reserved` in the six bits after the preamble.
Bytes frame_of_payload(const Bytes& payload, std::uint8_t reserved = 0);

// A 1005 (or 1006, with antenna height) frame for an ECEF position in units of 0.1 mm.
Bytes make_position_frame(std::uint16_t type, std::int64_t x, std::int64_t y, std::int64_t z,
                          std::uint16_t station = 0);

// An observation frame (legacy or MSM) of station 0 whose epoch field holds `epoch_field`:
// 27 bits for legacy GLONASS, else 30 (for GLONASS MSM the day of week, then the time of day).
Bytes make_observation_frame(std::uint16_t type, std::uint32_t epoch_field, std::size_t payload_size = 16);

Bytes concat(std::initializer_list<Bytes> parts);

// The bytes of a capture in the shared test data, or nothing when the folder is absent.
std::optional<Bytes> read_capture(const std::string& name);

// `bytes` cut at seeded random points into chunks of 1 byte to `max_chunk` bytes, sizes spread
// evenly over the orders of magnitude so that tiny and large chunks both occur.
std::vector<std::span<const std::uint8_t>> random_chunks(std::span<const std::uint8_t> bytes, std::uint32_t seed,
                                                         std::size_t max_chunk = 64 * 1024);

}  // namespace tarnvale::test
