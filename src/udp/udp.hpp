// UDP ingest: every datagram's payload feeds the mountpoint "udp".
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace tarnvale::udp {

// Starts MQTT publishing for "udp" and spawns the receiver for `address`; it binds, retrying every 5 s.
void start_udp_receiver(const boost::asio::any_io_executor& executor, const std::string& address);

}  // namespace tarnvale::udp
