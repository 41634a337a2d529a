/*
 * Yields an empty result for every mountpoint, so no task starts.
 */
#include "mqtt/start/start.hpp"

namespace tarnvale::mqtt {

std::optional<UplinkTasks> start_uplink(const boost::asio::any_io_executor&, std::string) { return std::nullopt; }

}  // namespace tarnvale::mqtt
