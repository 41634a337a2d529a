/*
 * Defines start_gateways with an empty body: both arguments go unused.
 */
#include "mobile/mobile.hpp"

namespace tarnvale::mobile {

void start_gateways(const boost::asio::any_io_executor&, std::string_view) {}

}  // namespace tarnvale::mobile
