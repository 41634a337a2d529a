/*
 * Keeps the members and rovers of one nearest mountpoint and sums them up for display. update()
 * builds a new immutable snapshot of the members and swaps it in under the lock, so a reader that
 * took one from members() earlier goes on with its own. Rovers enter by join(), have each choice
 * recorded by moved() and go by leave(); view() reads both sides under one lock.
 */
#include <algorithm>
#include <utility>

#include "nearest/nearest.hpp"

namespace tarnvale::nearest {

Group::Group(NearestMountpoint config, Timing timing)
    : config_(std::move(config)), timing_(timing), members_(std::make_shared<const Members>()) {}

std::shared_ptr<const Group::Members> Group::members() const {
    std::lock_guard lock(mutex_);
    return members_;
}

std::vector<std::string> Group::update(std::vector<MemberState> states) {
    // Sorted by name, so the same states gathered in another order still compare equal below.
    std::ranges::sort(states, {}, &MemberState::name);
    {
        // Unchanged members keep their list and generation, so that rovers at rest skip a recompute.
        std::lock_guard lock(mutex_);
        if (std::ranges::equal(states, members_->members, [](const MemberState& state, const Member& member) {
                return state.name == member.name && state.position == member.position && state.live == member.live;
            }))
            return {};
    }
    auto fresh = std::make_shared<Members>();
    fresh->names.reserve(states.size());
    fresh->members.reserve(states.size());
    for (auto& state : states) fresh->names.push_back(std::move(state.name));
    // Views are taken once all names are in place: a short string may hold its bytes in itself, so
    // a vector that grew now would leave them dangling.
    for (std::size_t i = 0; i < states.size(); ++i)
        fresh->members.push_back({fresh->names[i], states[i].position, states[i].live});
    // Declared outside the lock, so a snapshot that no reader holds is freed after the mutex is
    // released.
    std::shared_ptr<const Members> old;
    {
        std::lock_guard lock(mutex_);
        fresh->generation = members_->generation + 1;
        old = std::exchange(members_, std::move(fresh));
    }
    return old->names;
}

std::uint64_t Group::join(std::string peer) {
    std::lock_guard lock(mutex_);
    rovers_.emplace(next_id_, RoverView{std::move(peer), std::nullopt, 0, std::nullopt});
    return next_id_++;
}

void Group::leave(std::uint64_t rover) {
    std::lock_guard lock(mutex_);
    rovers_.erase(rover);
}

void Group::moved(std::uint64_t rover, const std::optional<std::string>& base, double km, std::optional<LatLon> position) {
    std::lock_guard lock(mutex_);
    const auto found = rovers_.find(rover);
    if (found == rovers_.end()) return;
    // From A to none and then to B counts once: the second step starts with no base.
    if (found->second.base) ++switches_;
    found->second.base = base;
    found->second.km = km;
    found->second.position = position;
}

Group::View Group::view() const {
    std::lock_guard lock(mutex_);
    View view;
    view.rovers = rovers_.size();
    view.switches = switches_;
    for (const auto& [id, rover] : rovers_)
        if (rover.base) ++view.rovers_per_base[*rover.base];
    for (auto it = rovers_.rbegin(); it != rovers_.rend() && view.recent.size() < max_rovers_shown; ++it)
        view.recent.push_back(it->second);
    double latitude = 0, longitude = 0;
    std::size_t live = 0;
    for (const auto& member : members_->members)
        if (member.live) {
            latitude += member.position.latitude;
            longitude += member.position.longitude;
            ++live;
        }
    // With no live member the average stays empty, and nothing is divided by zero.
    if (live) view.average = LatLon{latitude / live, longitude / live};
    return view;
}

}  // namespace tarnvale::nearest
