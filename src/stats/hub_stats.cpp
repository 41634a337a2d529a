/*
 * Collects the live figures of the hub and copies them into plain snapshots for reporting.
 * HubStats hands out shared stream and gateway objects, which their holders update directly, while
 * listener states, refusals and open connections change through HubStats under its own mutex.
 * snapshot() takes that mutex just to copy the tables and pointers, then asks each object for its
 * figures. A report is therefore consistent within one gateway or one table, but not a single
 * instant across all of them.
 */
#include <algorithm>

#include <fmt/format.h>

#include "stats/stats.hpp"

namespace tarnvale::stats {

namespace {

using Counts = std::map<std::string, std::uint64_t, std::less<>>;

std::uint64_t& entry(Counts& counts, std::string_view name) {
    // The transparent std::less<> lets find() take the view as it is, so a string is built only
    // for a new name. The reference returned points into the map, so callers use it while they
    // still hold the lock.
    auto known = counts.find(name);
    if (known == counts.end()) known = counts.emplace(std::string(name), 0).first;
    return known->second;
}

void set_listener(std::vector<ListenerSnapshot>& listeners, std::string_view name, std::string_view address,
                  std::string state) {
    // Name and address together are the key: one name on two addresses gives two entries.
    auto known = std::ranges::find_if(listeners, [&](const auto& l) { return l.name == name && l.address == address; });
    // insert() may move the whole vector to new storage, so `known` is taken anew from its result
    // before the state is written.
    if (known == listeners.end()) known = listeners.insert(known, ListenerSnapshot{std::string(name), std::string(address), {}});
    known->state = std::move(state);
}

}  // namespace

std::string_view gateway_state_name(GatewayState state) noexcept {
    // The enumerator's value is the index, so the names must keep the order of GatewayState, and a
    // state added there needs a name here.
    constexpr std::array<std::string_view, 3> names = {"waiting", "connecting", "connected"};
    return names[static_cast<std::size_t>(state)];
}

GatewayStats::GatewayStats(std::string mountpoint) { state_.mountpoint = std::move(mountpoint); }

void GatewayStats::set_state(GatewayState state) {
    std::lock_guard lock(mutex_);
    state_.state = state;
}

void GatewayStats::count_reconnect() {
    std::lock_guard lock(mutex_);
    ++state_.reconnects;
}

void GatewayStats::set_last_error(std::string_view error) {
    std::lock_guard lock(mutex_);
    // substr() keeps a shorter error whole; a longer one is cut, which bounds what each snapshot
    // has to copy.
    state_.last_error = error.substr(0, max_error_size);
}

GatewaySnapshot GatewayStats::snapshot() const {
    std::lock_guard lock(mutex_);
    // The copy is made before the lock is released, so state, reconnects and last error belong
    // together.
    return state_;
}

MqttSnapshot MqttStats::snapshot() const noexcept {
    // Relaxed loads suffice for plain counts: each is read whole, but the three may come from
    // slightly different moments.
    constexpr auto relaxed = std::memory_order_relaxed;
    MqttSnapshot counts;
    counts.records_published = records_published.load(relaxed);
    counts.records_dropped = records_dropped.load(relaxed);
    counts.frames_dropped = frames_dropped.load(relaxed);
    return counts;
}

HubStats::HubStats(Clock::time_point started) : started_(started) {}

std::shared_ptr<StreamStats> HubStats::stream(std::string_view mountpoint) {
    std::lock_guard lock(mutex_);
    auto known = streams_.find(mountpoint);
    // Callers naming the same mountpoint share one object, so its counts go on until
    // remove_stream().
    if (known == streams_.end())
        known = streams_.emplace(std::string(mountpoint), std::make_shared<StreamStats>(std::string(mountpoint))).first;
    return known->second;
}

void HubStats::remove_stream(std::string_view mountpoint) {
    std::lock_guard lock(mutex_);
    // Erasing drops only the table's reference. A holder can still update its object, but the next
    // stream() call for this mountpoint starts a fresh one.
    if (const auto known = streams_.find(mountpoint); known != streams_.end()) streams_.erase(known);
}

// A pull's figures leave with it: held by the table alone, they belong to a pull that ended (a
// relay starts and stops pulls on demand, which would otherwise add an entry each time).
static void forget_ended(std::vector<std::shared_ptr<GatewayStats>>& gateways) {
    // Callers hold mutex_, under which snapshot() copies these pointers, so it cannot raise a
    // count of 1 meanwhile. An ended gateway that a running snapshot still holds goes at a later
    // sweep.
    std::erase_if(gateways, [](const std::shared_ptr<GatewayStats>& gateway) { return gateway.use_count() == 1; });
}

std::shared_ptr<GatewayStats> HubStats::add_gateway(std::string mountpoint) {
    auto gateway = std::make_shared<GatewayStats>(std::move(mountpoint));
    std::lock_guard lock(mutex_);
    forget_ended(gateways_);
    gateways_.push_back(gateway);
    return gateway;
}

void HubStats::listener_listening(std::string_view name, std::string_view address) {
    std::lock_guard lock(mutex_);
    set_listener(listeners_, name, address, "listening");
}

void HubStats::listener_retrying(std::string_view name, std::string_view address, std::string_view error) {
    std::lock_guard lock(mutex_);
    set_listener(listeners_, name, address, fmt::format("retrying: {}", error.substr(0, GatewayStats::max_error_size)));
}

void HubStats::count_refused(std::string_view reason) {
    std::lock_guard lock(mutex_);
    // Each distinct reason adds an entry that nothing here removes.
    ++entry(refused_, reason);
}

void HubStats::connection_opened(std::string_view role) {
    std::lock_guard lock(mutex_);
    ++entry(connections_, role);
}

// A close without a matching open is ignored; the unsigned count would otherwise wrap from 0 to
// its maximum.
void HubStats::connection_closed(std::string_view role) {
    std::lock_guard lock(mutex_);
    // The role stays listed at zero: its series does not come and go with each connection.
    if (const auto known = connections_.find(role); known != connections_.end() && known->second > 0) --known->second;
}

// `listed` runs with mutex_ held, so it should be quick and keep away from the methods here that
// lock.
HubSnapshot HubStats::snapshot(const Listed& listed, Clock::time_point now, std::chrono::system_clock::time_point wall_time) {
    HubSnapshot hub;
    hub.version = TARNVALE_VERSION;
    hub.uptime = now - started_;
    hub.wall_time = wall_time;
    hub.mqtt = mqtt_.snapshot();
    // These copies keep the objects alive once the lock is released, even if remove_stream() runs
    // in between.
    std::vector<std::shared_ptr<StreamStats>> streams;
    std::vector<std::shared_ptr<GatewayStats>> gateways;
    {
        std::lock_guard lock(mutex_);
        streams.reserve(streams_.size());
        for (const auto& [name, stream] : streams_)
            if (listed(name)) streams.push_back(stream);
        // The sweep must come before the copy below, which raises every count to at least 2 and
        // would leave nothing to remove.
        forget_ended(gateways_);
        gateways = gateways_;
        hub.refused_requests = refused_;
        hub.connections = connections_;
        hub.listeners = listeners_;
    }
    hub.mountpoints.reserve(streams.size());
    for (const auto& stream : streams) hub.mountpoints.push_back(stream->snapshot(now));
    for (const auto& gateway : gateways) hub.gateways.push_back(gateway->snapshot());
    return hub;
}

}  // namespace tarnvale::stats
