#include "caster/holds.hpp"

#include <fmt/ranges.h>

#include "hub/hub.hpp"
#include "logging/logging.hpp"

namespace tarnvale::caster {

SourceHold::SourceHold(hub::Hub& hub, SourceRoster& roster, std::string mountpoint, const std::string& peer,
                       boost::asio::any_io_executor executor, SourceRoster::Recheck recheck, spdlog::logger& log)
    : hub_(hub), mountpoint_(std::move(mountpoint)) {
    feed_ = hub_.registry().add_source(mountpoint_, stats::SourceKind::caster, peer);
    if (const auto others = feed_->others(); !others.empty())
        log.warn("Mountpoint {} has more than one source: {} joins {}", logging::escaped(mountpoint_), peer,
                 fmt::join(others, ", "));
    uplink_ = hub_.start_uplink(mountpoint_);
    recheck_ = std::make_shared<const SourceRoster::Recheck>(std::move(recheck));
    roster.add(recheck_, std::move(executor));
    frames_at_start_ = hub_.stats().stream(mountpoint_)->snapshot(stats::Clock::now()).frames_in;
    hub_.stats().connection_opened("source");
}

SourceHold::~SourceHold() {
    recheck_.reset();
    hub_.stats().connection_closed("source");
    // The publisher goes with the role: a station that reconnects leaves none behind.
    if (uplink_) {
        uplink_->feeder.abort();
        uplink_->publisher.abort();
    }
    feed_.reset();
    hub_.release(mountpoint_);
}

Subscription::Subscription(hub::Hub& hub, std::string mountpoint, sources::BatchReceiver stream)
    : counted_{hub, std::move(mountpoint)}, receiver(std::move(stream)) {
    hub.registry().add_subscriber(counted_.mountpoint);
}

Subscription::Counted::~Counted() {
    hub.registry().remove_subscriber(mountpoint);
    hub.release(mountpoint);
}

SubscriberHold::SubscriberHold(hub::Hub& hub) : hub(hub) { hub.stats().connection_opened("subscriber"); }

SubscriberHold::~SubscriberHold() { hub.stats().connection_closed("subscriber"); }

}  // namespace tarnvale::caster
