// What the uplink puts on the wire for one mountpoint: the frame queue that gathers its frames
// between publishing cycles, and the device packet wrapped in the JSON record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "rtcm/rtcm.hpp"

namespace tarnvale::mqtt {

// Frames waiting for the next publishing cycle, oldest first, held under a byte budget: after
// every push the queue holds fewer than `budget` bytes, dropping its oldest frames to get there.
// Once closed it queues nothing more: what is pushed then counts as dropped.
// Thread safety: none; one mountpoint's feeder and publisher share it on one strand.
class FrameQueue {
public:
    explicit FrameQueue(std::size_t budget) : budget_(budget) {}

    // Queues the frames of `batch` but those the uplink leaves out, up to the first whose
    // length it reads otherwise (rtcm::uplink_reads_length); returns how many queued frames
    // the budget dropped.
    std::size_t push_frames(const rtcm::FrameBatch& batch);

    // Every queued frame, oldest first, as one buffer; the queue is empty afterwards.
    std::vector<std::uint8_t> drain_frames();
    // The publisher has taken its last frames: every frame pushed from now on is dropped.
    void close() noexcept { closed_ = true; }
    bool closed() const noexcept { return closed_; }

    std::size_t size_bytes() const noexcept { return bytes_.size(); }
    std::size_t frame_count() const noexcept { return lengths_.size(); }
    // Frames dropped for the budget so far.
    std::uint64_t dropped_frames() const noexcept { return dropped_frames_.load(std::memory_order_relaxed); }

private:
    std::size_t budget_;
    bool closed_ = false;
    std::atomic<std::uint64_t> dropped_frames_{0};
    std::vector<std::uint8_t> bytes_;  // the queued frames back to back
    std::deque<std::size_t> lengths_;  // their sizes, oldest first
};

// The publisher's side of the packet head: its device type and the running sequence number.
struct UplinkState {
    std::uint8_t device_type = 5;
    std::uint8_t sequence = 0;
};

// The device packet around `frames` (at least one byte); advances the sequence number.
std::vector<std::uint8_t> compose_packet(UplinkState& state, std::span<const std::uint8_t> frames);

// The JSON record that carries a packet, as the exact bytes published.
std::string record_json(std::span<const std::uint8_t> packet);

// compose_packet and record_json in one step: the payload of one publishing cycle.
std::string compose_record(UplinkState& state, std::span<const std::uint8_t> frames);

}  // namespace tarnvale::mqtt
