// RTCM 3 transport frames: the batch type every mountpoint's channel carries.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarnvale::rtcm {

// CRC-24Q (polynomial 0x1864CFB, initial value 0) of `bytes`.
std::uint32_t crc24q(std::span<const std::uint8_t> bytes) noexcept;

// Whole frames of one ingest call, back to back in one buffer, with the end offset of each.
// Published as SharedBatch: every receiver shares the same immutable object.
struct FrameBatch {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> ends;

    std::size_t frame_count() const noexcept { return ends.size(); }
    bool empty() const noexcept { return ends.empty(); }
    std::span<const std::uint8_t> frame(std::size_t i) const noexcept {
        const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
        return {bytes.data() + begin, ends[i] - begin};
    }
};
using SharedBatch = std::shared_ptr<const FrameBatch>;

// Reference station position: degrees (north, east positive) and metres above the WGS-84 ellipsoid.
struct StationPosition {
    double latitude = 0;
    double longitude = 0;
    double height = 0;
    bool operator==(const StationPosition&) const = default;
};

}  // namespace tarnvale::rtcm
