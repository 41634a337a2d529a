// One hub: its settings and what its services share (io threads, source registry, ingest, broker
// client), built once from the settings and passed down to every service. Two hubs in one
// process share nothing but the loggers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "derive/derive.hpp"
#include "mqtt/mqtt.hpp"
#include "mqtt/uplink/uplink.hpp"
#include "runtime/io_threads.hpp"
#include "settings/settings.hpp"
#include "sources/sources.hpp"

namespace tarnvale::hub {

// Thread safety: every member may be called from any thread.
class Hub {
public:
    // Starts `io_threads` threads and, when the settings name a usable broker, its client.
    // Throws std::invalid_argument naming the bad item when the forwarded types or the derived
    // mountpoints cannot be parsed, std::system_error when a thread cannot start.
    Hub(settings::Env settings, unsigned io_threads);
    // Stops the io threads before anything their tasks use goes.
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    const settings::Env& settings() const { return settings_; }
    runtime::IoThreads& threads() { return threads_; }
    sources::SourceRegistry& registry() { return registry_; }

    // Received bytes of `mountpoint`, from any producer.
    void ingest(std::string_view mountpoint, std::span<const std::uint8_t> chunk) { ingestor_.ingest(mountpoint, chunk); }

    // The derived mountpoints: the hub computes them, no one uploads to them.
    std::vector<std::string> derived_names() const;

    // A user of the mountpoint left: once no source feeds it and nothing uses it, its ingest
    // state and channel are dropped.
    void release(std::string_view mountpoint);

    // Starts publishing `mountpoint` to the broker; nothing while the uplink is off.
    std::optional<mqtt::UplinkTasks> start_uplink(std::string mountpoint);

private:
    const settings::Env settings_;
    sources::SourceRegistry registry_;
    const std::vector<derive::DerivedMountpoint> derived_;
    sources::Ingestor ingestor_;
    const mqtt::Bindings bindings_;
    runtime::IoThreads threads_;
    std::shared_ptr<mqtt::BrokerClient> broker_;  // null while the uplink is off
};

}  // namespace tarnvale::hub
