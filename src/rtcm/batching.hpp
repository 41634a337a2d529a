// What of a stream's frames goes to rovers, and in which batches: the epochs of observation
// messages, what of a stream is stale, and batches of a bounded size.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtcm/rtcm.hpp"

namespace tarnvale::rtcm {

// The frames of `batch` in order as batches of at most `max_bytes` each; a larger frame is a
// batch of its own, so that no size stops a stream.
std::vector<FrameBatch> split(FrameBatch batch, std::uint64_t max_bytes);

// Removes the frames of `batch` whose flag is set (one flag per frame); returns how many.
std::size_t remove_frames(FrameBatch& batch, const std::vector<bool>& removed);

// The epoch of an observation message (legacy 1001-1004 and 1009-1012, MSM of every system)
// as milliseconds of the day in GPS time, so that epochs of all systems compare; nothing for
// other messages, a frame too short, or an epoch field out of range.
std::optional<std::uint32_t> observation_epoch(std::span<const std::uint8_t> frame) noexcept;

// Epochs are times of day: `a - b` taken the short way round, in milliseconds.
std::int32_t epoch_difference(std::uint32_t a, std::uint32_t b) noexcept;

// Decides what of one stream's reads is stale, so that a backlog (a stall of the link, a file
// sent at once) reaches rovers as its newest part only, while nothing that arrives in time is lost.
//
// Each satellite system's clock is the newest epoch of it the stream has carried, running on
// with the hub's clock since it came. An observation is stale when its epoch is more than
// `bound` behind its system's clock or behind its system's newest epoch in the same read.
// Systems are judged apart: receivers disagree on leap seconds and on BeiDou's offset (a real
// capture has BeiDou epochs 14 s off), while a system's own epochs never do. A frame without
// an epoch is stale when the next observation of its read is, unless it is the last of its
// kind in the read (its message number, and its satellite for an ephemeris): a rover keeps
// the newest station position, descriptors and ephemerides of a backlog. A read whose newest
// epoch of a system is more than `bound` behind the newest carried is time started again (a
// receiver reset, a file played anew): that clock restarts from it, rather than drop all that
// follows.
//
// Usage per read: note() every frame in stream order, then drop_stale() on the batch of the
// noted frames that were kept. Not thread safe.
class StaleFilter {
public:
    using Clock = std::chrono::steady_clock;
    // Rovers commonly refuse corrections older than 30 s (RTKLIB's default age limit), so older
    // epochs are of no use to them; and 30 s outlasts TCP's retransmission backoff after four
    // losses of one segment on a long link (1 + 2 + 4 + 8 s at an RTO of a second), so a lossy
    // link that delivers everything loses nothing here.
    static constexpr std::chrono::milliseconds default_bound = std::chrono::seconds(30);

    explicit StaleFilter(std::chrono::milliseconds bound = default_bound) noexcept : bound_(bound) {}

    // A frame of the read (whose message number is `type`), `kept` when it is in the batch.
    void note(std::span<const std::uint8_t> frame, std::uint16_t type, bool kept);
    // Removes the stale frames from `batch`, which holds the noted frames that were kept, in
    // order; returns how many it removed, and forgets the read.
    std::size_t drop_stale(FrameBatch& batch, Clock::time_point now);

private:
    static constexpr std::size_t systems = 7;  // GPS, GLONASS, Galileo, SBAS, QZSS, BeiDou, NavIC
    struct Note {
        std::int32_t epoch;   // -1 for a frame without one
        std::uint8_t system;  // of an epoch
        bool kept;
    };
    struct Anchor {
        std::uint32_t epoch;
        Clock::time_point at;
    };
    void forget_read();

    std::chrono::milliseconds bound_;
    std::array<std::optional<Anchor>, systems> newest_;  // the newest epoch carried and when it came
    std::vector<Note> notes_;                            // of the current read
    bool read_has_epoch_ = false;
    // Scratch of drop_stale, kept between reads while small.
    std::vector<bool> stale_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kinds_;  // (kind, batch index)
};

}  // namespace tarnvale::rtcm
