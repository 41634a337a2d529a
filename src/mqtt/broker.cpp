#include "mqtt/mqtt.hpp"

namespace tarnvale::mqtt {

void connect_broker(const boost::asio::any_io_executor&, const std::string&) {}

bool uplink_enabled() { return false; }

}  // namespace tarnvale::mqtt
