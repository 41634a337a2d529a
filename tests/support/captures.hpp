// What the real captures in the shared test data hold, as counted by an independent tool
// (the data folder's INVENTORY.md): tests assert these figures.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "rtcm/rtcm.hpp"

namespace tarnvale::test {

struct CaptureFacts {
    const char* name;
    std::size_t frames;                               // CRC-valid frames
    std::size_t forwarded_frames, forwarded_bytes;    // of types 1005, 1006, 1033, 1042, 1121-1127
    std::size_t with_msm_frames, with_msm_bytes;      // the same plus 1071-1077
    std::map<std::uint16_t, std::size_t> types;       // frames per message number
    std::optional<rtcm::StationPosition> position;    // of its 1005 and 1006 frames (one station)
};

const std::vector<CaptureFacts>& capture_inventory();

}  // namespace tarnvale::test
