/*
 * Ties the hub's counts, registrations and uplink tasks to object lifetimes: constructors take
 * them and destructors give them back, so a role that ends by any path leaves nothing counted.
 * Sources of one mountpoint share an uplink through strong pointers, while the map keeps weak ones
 * and so never prolongs it.
 */
#include "caster/holds.hpp"

#include <fmt/ranges.h>

#include "hub/hub.hpp"
#include "logging/logging.hpp"

namespace tarnvale::caster {

UplinkShares::Uplink::~Uplink() {
    tasks.feeder.abort();
    tasks.publisher.abort();
}

// The lock is held across the lookup and the start, so two sources arriving together cannot start
// two uplinks for one name. An entry whose last holder has gone fails to lock and is replaced
// below.
std::shared_ptr<UplinkShares::Uplink> UplinkShares::hold(hub::Hub& hub, const std::string& mountpoint) {
    std::lock_guard lock(mutex_);
    if (const auto it = uplinks_.find(mountpoint); it != uplinks_.end())
        if (auto running = it->second.lock()) return running;
    auto tasks = hub.start_uplink(mountpoint);
    if (!tasks) return nullptr;
    std::erase_if(uplinks_, [](const auto& entry) { return entry.second.expired(); });
    auto uplink = std::make_shared<Uplink>(std::move(*tasks));
    uplinks_.insert_or_assign(mountpoint, uplink);
    return uplink;
}

SourceHold::SourceHold(hub::Hub& hub, SourceRoster& roster, UplinkShares& uplinks, std::string mountpoint,
                       const std::string& peer, boost::asio::any_io_executor executor, SourceRoster::Recheck recheck,
                       spdlog::logger& log)
    : hub_(hub), mountpoint_(std::move(mountpoint)) {
    feed_ = hub_.registry().add_source(mountpoint_, stats::SourceKind::caster, peer);
    if (const auto others = feed_->others(); !others.empty())
        log.warn("Mountpoint {} has more than one source: {} joins {}", logging::escaped(mountpoint_), peer,
                 fmt::join(others, ", "));
    uplink_ = uplinks.hold(hub_, mountpoint_);
    recheck_ = std::make_shared<const SourceRoster::Recheck>(std::move(recheck));
    roster.add(recheck_, std::move(executor));
    frames_at_start_ = hub_.stats().stream(mountpoint_)->snapshot(stats::Clock::now()).frames_in;
    hub_.stats().connection_opened("source");
}

SourceHold::~SourceHold() {
    // Dropped first, so the roster's weak pointer can expire before the feed and uplink go.
    recheck_.reset();
    hub_.stats().connection_closed("source");
    // The publisher goes with the last source of the name: a station that reconnects leaves none
    // behind.
    uplink_.reset();
    feed_.reset();
    hub_.release(mountpoint_);
}

Subscription::Subscription(hub::Hub& hub, std::string mountpoint, sources::BatchReceiver stream)
    : counted_{hub, std::move(mountpoint)}, receiver(std::move(stream)) {
    // Reads the member, since the parameter has been moved from.
    hub.registry().add_subscriber(counted_.mountpoint);
}

// Runs after the receiver's destructor because counted_ is declared before it, and members are
// destroyed in reverse order.
Subscription::Counted::~Counted() {
    hub.registry().remove_subscriber(mountpoint);
    hub.release(mountpoint);
}

SubscriberHold::SubscriberHold(hub::Hub& hub) : hub(hub) { hub.stats().connection_opened("subscriber"); }

SubscriberHold::~SubscriberHold() { hub.stats().connection_closed("subscriber"); }

}  // namespace tarnvale::caster
