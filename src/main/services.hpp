// The service sequence: starts every service in its order and serves HTTP on the calling task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnvale::services {

// Returns only when the HTTP server ends; throws on a start-up failure (a gateway list that
// cannot be parsed, an HTTP bind that fails).
boost::asio::awaitable<void> run_services(boost::asio::any_io_executor workers);

}  // namespace tarnvale::services
