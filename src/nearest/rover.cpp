#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "nearest/nearest.hpp"

namespace tarnvale::nearest {

double distance_km(LatLon a, LatLon b) {
    // Haversine: well conditioned at the short distances that matter here.
    constexpr double earth_radius_km = 6371.0088;
    constexpr double radians = std::numbers::pi / 180;
    const double dlat = (b.latitude - a.latitude) * radians;
    const double dlon = (b.longitude - a.longitude) * radians;
    const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(a.latitude * radians) * std::cos(b.latitude * radians) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * earth_radius_km * std::asin(std::min(1.0, std::sqrt(h)));
}

Rover::Rover(std::string peer, const NearestMountpoint& nearest, Clock::time_point subscribed, Timing timing)
    : peer_(std::move(peer)), nearest_(nearest), timing_(timing), subscribed_(subscribed) {}

Clock::time_point Rover::next_decision() const {
    if (!position_) return subscribed_ + timing_.give_up;
    if (!base_ && without_since_) return std::min(*without_since_ + timing_.give_up, decided_ + timing_.recompute);
    if (!base_) return Clock::time_point::min();  // a first position: now
    return decided_ + timing_.recompute;
}

Turn Rover::decide(std::span<const Member> members, Clock::time_point now, std::optional<std::uint64_t> generation) {
    if (!position_) {
        if (now - subscribed_ < timing_.give_up) return turn::Stay{};
        return turn::Close{fmt::format("Rover {} of {} closed: sent no position", peer_, nearest_.name)};
    }
    // Nothing the last choice was made from has changed: it would be made again.
    if (base_ && generation && measured_ == std::pair(*generation, *position_)) {
        if (now >= decided_ + timing_.recompute) decided_ = now;
        return turn::Stay{};
    }
    // A choice made from every member at this generation and position, a move included, is
    // what a recompute from them would make again.
    const auto measured = [&](Turn turn) {
        if (generation) measured_.emplace(*generation, *position_);
        return turn;
    };
    const Member* current = nullptr;
    const Member* best = nullptr;
    double current_km = 0;
    double best_km = std::numeric_limits<double>::infinity();
    for (const auto& member : members) {
        const bool is_base = base_ && member.name == *base_;
        if (!is_base && !member.live) continue;
        const double km = distance_km(*position_, member.position);
        if (is_base) {
            current = &member;
            current_km = km;
        }
        if (member.live && km <= nearest_.max_km && km < best_km) {
            best = &member;
            best_km = km;
        }
    }
    const bool base_live = current && current->live;
    if (base_live && now < decided_ + timing_.recompute) return turn::Stay{};
    if (base_) {
        // Chosen again: the base stays while it is a candidate and no other is clearly nearer;
        // one that stopped being live is left at once.
        decided_ = now;
        if (current) base_km_ = current_km;
        if (base_live && current_km <= nearest_.max_km &&
            (!best || best == current || current_km - best_km <= nearest_.hysteresis_km))
            return measured(turn::Stay{});
        if (best) return measured(move(*best, best_km, now));
        auto line = fmt::format("Rover {} of {}: {} -> none ({:.1f} km -> no live base within {:g} km)", peer_,
                                nearest_.name, *base_, base_km_, nearest_.max_km);
        base_.reset();
        without_since_ = now;
        return turn::Move{std::nullopt, std::move(line)};
    }
    if (without_since_ && now - *without_since_ >= timing_.give_up)
        return turn::Close{fmt::format("Rover {} of {} closed: no base within {:g} km", peer_, nearest_.name, nearest_.max_km)};
    // The first position chooses at once; a rover still without a base looks again at the pace of a recompute.
    if (without_since_ && now < decided_ + timing_.recompute) return turn::Stay{};
    decided_ = now;
    if (best) return measured(move(*best, best_km, now));
    if (!without_since_) without_since_ = now;
    return turn::Stay{};
}

Turn Rover::move(const Member& to, double to_km, Clock::time_point now) {
    decided_ = now;
    without_since_.reset();
    std::string line = base_ ? fmt::format("Rover {} of {}: {} -> {} ({:.1f} km -> {:.1f} km)", peer_, nearest_.name, *base_,
                                           to.name, base_km_, to_km)
                             : fmt::format("Rover {} of {}: {} ({:.1f} km)", peer_, nearest_.name, to.name, to_km);
    base_ = std::string(to.name);
    base_km_ = to_km;
    measured_.reset();
    return turn::Move{base_, std::move(line)};
}

}  // namespace tarnvale::nearest
