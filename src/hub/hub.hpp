// One hub: its settings and what its services share (io threads, statistics, source registry,
// ingest, broker client), built once from the settings and passed down to every service. Two hubs in one
// process share nothing but the loggers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mqtt/mqtt.hpp"
#include "mqtt/uplink/uplink.hpp"
#include "runtime/io_threads.hpp"
#include "settings/settings.hpp"
#include "sources/sources.hpp"
#include "stats/stats.hpp"

namespace tarnvale::hub {

// Thread safety: every member may be called from any thread.
class Hub {
public:
    // Starts `io_threads` threads and, when the settings name a usable broker, its client.
    // Throws std::system_error when a thread cannot start.
    Hub(settings::Env settings, unsigned io_threads);
    // Stops the io threads before anything their tasks use goes.
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    const settings::Env& settings() const { return settings_; }
    runtime::IoThreads& threads() { return threads_; }
    sources::SourceRegistry& registry() { return registry_; }
    stats::HubStats& stats() { return stats_; }

    // Every statistic of the hub, of the mountpoints that have a source or a subscriber now,
    // with their subscriber counts and whether the MQTT uplink is on and connected.
    stats::HubSnapshot status();

    // Received bytes of `mountpoint`, from any producer.
    void ingest(std::string_view mountpoint, std::span<const std::uint8_t> chunk) { ingestor_.ingest(mountpoint, chunk); }

    // Starts publishing `mountpoint` to the broker; nothing while the uplink is off.
    std::optional<mqtt::UplinkTasks> start_uplink(std::string mountpoint);

private:
    const settings::Env settings_;
    stats::HubStats stats_;
    sources::SourceRegistry registry_;
    sources::Ingestor ingestor_;
    const mqtt::Bindings bindings_;
    runtime::IoThreads threads_;
    std::shared_ptr<mqtt::BrokerClient> broker_;  // null while the uplink is off
};

}  // namespace tarnvale::hub
