// UDP ingest: every datagram's payload, from any sender, feeds the mountpoint "udp".
#pragma once

#include <chrono>
#include <string>

namespace tarnvale::hub {
class Hub;
}

namespace tarnvale::udp {

// Starts MQTT publishing for "udp" and spawns the receiver for `address` ("0.0.0.0:2102") on
// the hub's first io thread. It retries a failed bind every `bind_retry` and then receives
// until the hub stops.
void start_udp_receiver(hub::Hub& hub, const std::string& address,
                        std::chrono::milliseconds bind_retry = std::chrono::seconds(5));

}  // namespace tarnvale::udp
