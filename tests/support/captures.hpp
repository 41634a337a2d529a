// What the real captures in the shared test data hold, as counted by an independent tool
// (the data folder's INVENTORY.md): tests assert these figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <span>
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

// A capture cut before each new observation epoch, with when to send each piece so that its
// epochs pass `speed` times as fast as they did: a station sends like that, and the hub then
// finds no epoch of it stale. Bytes before the first epoch go at once.
struct PacedPiece {
    std::chrono::milliseconds at;
    std::span<const std::uint8_t> bytes;
};
std::vector<PacedPiece> paced_pieces(std::span<const std::uint8_t> capture, double speed);
// Hands the paced pieces of `capture` to `send` at their time.
void send_paced(std::span<const std::uint8_t> capture, double speed, const std::function<void(std::string_view)>& send);

}  // namespace tarnvale::test
