// MQTT publishing of one mountpoint: a feeder that queues its frames and a periodic publisher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mqtt/mqtt.hpp"
#include "mqtt/records/records.hpp"
#include "runtime/task.hpp"
#include "runtime/sharded_map.hpp"
#include "sources/sources.hpp"
#include "stats/stats.hpp"

namespace tarnvale::mqtt {

struct UplinkTasks {
    runtime::TaskHandle feeder;
    runtime::TaskHandle publisher;
    std::shared_ptr<const FrameQueue> queue;  // for its counters
};

// Mountpoint -> topics, from text such as "BASE1:t/1,t/2;ROVER:t/3".
using Bindings = runtime::StringMap<std::vector<std::string>>;
Bindings parse_bindings(std::string_view text);

// A mountpoint's topics: its binding, else the prefix as the one topic.
std::vector<std::string> topics_for(const Bindings& bindings, std::string_view mountpoint, const std::string& prefix);

// The most frame bytes one record can carry to a topic of `topic_size` bytes within the MQTT
// packet limit.
std::size_t record_capacity(std::size_t topic_size, std::uint8_t device_type);

// A start-up warning when `budget` lets a mountpoint queue more frame bytes than one record can
// carry to its longest topic (`prefix` or a binding's): such records would never be sent.
std::optional<std::string> budget_warning(const Bindings& bindings, std::string_view prefix, std::uint64_t budget,
                                          std::uint8_t device_type);

// Seconds between cycles to whole milliseconds: fraction dropped, negative or NaN gives 0.
std::chrono::milliseconds publishing_period(double seconds);

struct UplinkConfig {
    std::vector<std::string> topics;
    std::uint64_t budget = 600;  // bytes of frames a mountpoint may hold between cycles
    std::uint8_t device_type = 5;
    std::chrono::milliseconds period{5000};
};

// Starts publishing `mountpoint` of `registry` through `client`, counting records and drops in
// `stats`, which must outlive the tasks. The subscription is taken before this returns: every
// batch sent afterwards reaches the feeder.
UplinkTasks start_uplink(const boost::asio::any_io_executor& executor, sources::SourceRegistry& registry,
                         std::string mountpoint, UplinkConfig config, std::shared_ptr<BrokerClient> client,
                         stats::HubStats& stats);

}  // namespace tarnvale::mqtt
