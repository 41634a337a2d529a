// The service sequence: starts every service of a hub in its order and serves HTTP on the
// calling task.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/hub.hpp"

namespace tarnvale::services {

// "address:port" of a listener on TVL_BIND_ADDRESS: "0.0.0.0:2101", ":::2101".
std::string listen_address(const settings::Env& env, std::string_view port);

// Returns when the HTTP server ends, which it does when the hub closes; throws on a start-up
// failure (a gateway list that cannot be parsed, an HTTP bind that fails). Run it on the hub's
// first io thread.
boost::asio::awaitable<void> run_services(hub::Hub& hub);

}  // namespace tarnvale::services
