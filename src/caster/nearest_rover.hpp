// A rover of a nearest mountpoint, as its caster connection keeps it: the GGA sentences it
// sends, its base's choice and the rule that a new base's position comes first. Private to
// src/caster.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "nearest/nearest.hpp"
#include "nmea/nmea.hpp"
#include "rtcm/rtcm.hpp"

namespace tarnvale::caster {

class NearestRover {
public:
    using Clock = nearest::Clock;

    // Joins `group`; `gga` is the request's "Ntrip-GGA" header, possibly empty.
    NearestRover(std::shared_ptr<nearest::Group> group, std::string peer, Clock::time_point now, std::string_view gga);
    ~NearestRover();
    NearestRover(const NearestRover&) = delete;
    NearestRover& operator=(const NearestRover&) = delete;

    const std::string& mountpoint() const { return group_->config().name; }

    // Bytes the rover sent: the last valid GGA position among them is its position.
    void feed(std::span<const std::uint8_t> bytes);
    // Whether the base is to be chosen again now: its time has come, or the base stopped being live.
    bool due(Clock::time_point now) const;
    // Chooses with the group's members as they are; a move is recorded in the group, and until
    // the new base's first 1005 or 1006 its batches are held back (see from_position).
    nearest::Turn decide(Clock::time_point now);
    Clock::time_point next_decision() const { return rover_.next_decision(); }
    // Nothing to decide until the members or its position change: see nearest::Rover::settled.
    bool settled() const { return rover_.settled(group_->members()->generation); }
    const std::optional<std::string>& base() const { return rover_.base(); }

    // After a move to a base whose position frame was not at hand: nothing of it goes before
    // its next 1005 or 1006.
    bool awaiting_position() const { return awaiting_position_; }
    void await_position() { awaiting_position_ = true; }
    // The part of `batch` from its first 1005 or 1006 on, which ends the wait, or null.
    rtcm::SharedBatch from_position(const rtcm::SharedBatch& batch);

private:
    std::shared_ptr<nearest::Group> group_;
    std::uint64_t id_;
    nearest::Rover rover_;
    nmea::GgaReader reader_;
    bool awaiting_position_ = false;
};

}  // namespace tarnvale::caster
