// UDP ingest: every datagram's payload feeds the mountpoint "udp", from any sender or only from
// those TVL_UDP_ALLOW lists.
#pragma once

#include <chrono>
#include <string>

namespace tarnvale::hub {
class Hub;
}

namespace tarnvale::udp {

// Starts MQTT publishing for "udp" and spawns the receiver for `address` ("0.0.0.0:2102") on
// the hub's first io thread. It retries a failed bind every `bind_retry` and then receives
// until the hub closes. Datagrams of senders the hub does not allow are dropped and counted,
// with one warning per sender and minute.
void start_udp_receiver(hub::Hub& hub, const std::string& address,
                        std::chrono::milliseconds bind_retry = std::chrono::seconds(5));

}  // namespace tarnvale::udp
