// The service sequence: starts every service of a hub in its order and serves HTTP on the
// calling task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "hub/hub.hpp"

namespace tarnvale::services {

// Returns only when the HTTP server ends; throws on a start-up failure (a gateway list that
// cannot be parsed, an HTTP bind that fails). Run it on the hub's first io thread.
boost::asio::awaitable<void> run_services(hub::Hub& hub);

}  // namespace tarnvale::services
