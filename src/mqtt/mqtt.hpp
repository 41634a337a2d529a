// The MQTT broker connection.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace tarnvale::mqtt {

// Starts the connection to the broker named by `uri` and keeps it up; enables the uplink.
void connect_broker(const boost::asio::any_io_executor& executor, const std::string& uri);

// True once connect_broker has run.
bool uplink_enabled();

}  // namespace tarnvale::mqtt
