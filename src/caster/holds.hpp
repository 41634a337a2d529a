// What a caster connection's role holds of the hub: each role's resources in one object, which
// releases all of them when the role ends or is replaced. Private to src/caster.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/logger.h>

#include "caster/nearest_rover.hpp"
#include "caster/roster.hpp"
#include "mqtt/uplink/uplink.hpp"
#include "relay/relay.hpp"
#include "sources/sources.hpp"

namespace tarnvale::hub {
class Hub;
}

namespace tarnvale::caster {

// The MQTT uplinks of the caster's mountpoints, one for each, running while a source of the name
// holds it: a standby station shares the active one's, so that every record is published once
// and none is lost when the standby takes over.
class UplinkShares {
public:
    struct Uplink {
        mqtt::UplinkTasks tasks;
        ~Uplink();
    };
    // The uplink of `mountpoint`, started when none runs; null without a broker.
    std::shared_ptr<Uplink> hold(hub::Hub& hub, const std::string& mountpoint);

private:
    std::mutex mutex_;  // guards uplinks_
    std::map<std::string, std::weak_ptr<Uplink>, std::less<>> uplinks_;
};

// A source of a mountpoint: one of the registry's sources of the name (a second station is
// standby: the registry forwards one station's frames at a time), its share of the name's MQTT
// uplink, its count among the caster's sources, and its place in the roster a reload rechecks.
class SourceHold {
public:
    // `recheck` is called on `executor`, which runs the connection's task, until the hold goes.
    SourceHold(hub::Hub& hub, SourceRoster& roster, UplinkShares& uplinks, std::string mountpoint, const std::string& peer,
               boost::asio::any_io_executor executor, SourceRoster::Recheck recheck, spdlog::logger& log);
    ~SourceHold();
    SourceHold(const SourceHold&) = delete;
    SourceHold& operator=(const SourceHold&) = delete;

    const std::string& mountpoint() const { return mountpoint_; }
    sources::Feed& feed() { return *feed_; }
    // The mountpoint's valid frames when the role began.
    std::uint64_t frames_at_start() const { return frames_at_start_; }

private:
    hub::Hub& hub_;
    const std::string mountpoint_;
    std::optional<sources::Feed> feed_;  // gone before the mountpoint is released
    std::shared_ptr<UplinkShares::Uplink> uplink_;  // while the uplink is on
    std::shared_ptr<const SourceRoster::Recheck> recheck_;  // the roster holds it weakly
    std::uint64_t frames_at_start_ = 0;
};

// One stream a subscriber receives, counted among its mountpoint's subscribers while it does.
class Subscription {
public:
    Subscription(hub::Hub& hub, std::string mountpoint, sources::BatchReceiver stream);
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    const std::string& mountpoint() const { return counted_.mountpoint; }

private:
    // Uncounted after the receiver has gone, so that the channel can be released with it.
    struct Counted {
        hub::Hub& hub;
        std::string mountpoint;
        ~Counted();
    };
    Counted counted_;

public:
    sources::BatchReceiver receiver;
    // Set by the watch on the socket, which wakes the receiver's wait: a subscriber waits for
    // one thing. Shared with the watch's handler, which may run after the connection is gone.
    std::shared_ptr<bool> readable = std::make_shared<bool>(false);
    bool watching = false;
};

// A subscriber: its count among the caster's subscribers and what feeds it: a stream of the
// registry or of a pull of its own, or, on a nearest mountpoint, the base its rover follows.
struct SubscriberHold {
    // A nearest mountpoint's rover; its timer wakes the parked task for its next decision.
    struct Nearest {
        NearestRover rover;
        std::optional<boost::asio::steady_timer> timer;
        NearestRover::Clock::time_point timer_at = NearestRover::Clock::time_point::max();
    };

    explicit SubscriberHold(hub::Hub& hub);
    ~SubscriberHold();
    SubscriberHold(const SubscriberHold&) = delete;
    SubscriberHold& operator=(const SubscriberHold&) = delete;

    hub::Hub& hub;
    std::unique_ptr<relay::RoverPull> rover_pull;  // while it subscribes to a pull of its own
    std::unique_ptr<Nearest> nearest;  // behind one pointer: direct subscribers pay nothing more
    std::optional<Subscription> subscription;  // goes before the pull that feeds it
};

}  // namespace tarnvale::caster
