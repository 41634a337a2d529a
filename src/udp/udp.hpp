// UDP ingest: every datagram's payload, from any sender, feeds the mountpoint "udp".
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace tarnvale::udp {

// Starts MQTT publishing for "udp" and spawns the receiver for `address` ("0.0.0.0:2102").
// The receiver retries a failed bind every `bind_retry` and then receives for good.
void start_udp_receiver(const boost::asio::any_io_executor& executor, const std::string& address,
                        std::chrono::milliseconds bind_retry = std::chrono::seconds(5));

}  // namespace tarnvale::udp
