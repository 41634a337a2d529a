/*
 * Ties one rover connection to its group: valid GGA sentences update the position, due() tells
 * when to choose, and decide() asks the rover and records a move in the group. Membership spans
 * the object's life, joined in the constructor and left in the destructor. After a move, the
 * caller may hold batches back until from_position() finds a position frame.
 */
#include "caster/nearest_rover.hpp"

#include <algorithm>

namespace tarnvale::caster {

NearestRover::NearestRover(std::shared_ptr<nearest::Group> group, std::string peer, Clock::time_point now,
                           std::string_view gga)
    : group_(std::move(group)),
      id_(group_->join(peer)),
      rover_(std::move(peer), group_->config(), now, group_->timing()) {
    // A header that does not parse is passed over, and the rover starts without a reported
    // position.
    if (const auto fix = nmea::parse_gga(gga)) rover_.report(*fix);
}

NearestRover::~NearestRover() { group_->leave(id_); }

void NearestRover::feed(std::span<const std::uint8_t> bytes) {
    if (const auto fix = reader_.feed(bytes)) rover_.report(*fix);
}

bool NearestRover::due(Clock::time_point now) const {
    if (now >= rover_.next_decision()) return true;
    if (!rover_.base()) return false;
    const auto members = group_->members();
    // The binary search relies on the members being sorted by name.
    const auto found = std::ranges::lower_bound(members->members, *rover_.base(), {}, &nearest::Member::name);
    return found == members->members.end() || found->name != *rover_.base() || !found->live;
}

nearest::Turn NearestRover::decide(Clock::time_point now) {
    const auto members = group_->members();
    auto turn = rover_.decide(members->members, now, members->generation);
    if (std::holds_alternative<nearest::turn::Move>(turn)) {
        group_->moved(id_, rover_.base(), rover_.base_km(), rover_.position());
        // A wait left from the previous base does not carry over to the new one.
        awaiting_position_ = false;
    }
    return turn;
}

rtcm::SharedBatch NearestRover::from_position(const rtcm::SharedBatch& batch) {
    for (std::size_t i = 0; i < batch->frame_count(); ++i) {
        const auto type = rtcm::message_number(batch->frame(i));
        if (type != 1005 && type != 1006) continue;
        awaiting_position_ = false;
        if (i == 0) return batch;
        auto rest = std::make_shared<rtcm::FrameBatch>();
        for (; i < batch->frame_count(); ++i) rest->append(batch->frame(i));
        return rest;
    }
    return nullptr;
}

}  // namespace tarnvale::caster
