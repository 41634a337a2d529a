// MQTT publishing of one mountpoint: a feeder that queues its frames and a periodic publisher.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/runtime.hpp"

namespace tarnvale::mqtt {

struct UplinkTasks {
    runtime::TaskHandle feeder;
    runtime::TaskHandle publisher;
};

// Starts publishing `mountpoint`; nothing when the uplink is off.
std::optional<UplinkTasks> start_uplink(const boost::asio::any_io_executor& executor, std::string mountpoint);

}  // namespace tarnvale::mqtt
