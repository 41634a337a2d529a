// The service sequence: starts every service in its order and serves HTTP on the calling task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace tarnvale::services {

// Returns only when the HTTP server ends; throws on a start-up failure (a gateway list that
// cannot be parsed, an HTTP bind that fails).
// Caster connections are spread over `threads`; every other service runs on its first.
boost::asio::awaitable<void> run_services(runtime::IoThreads& threads);

}  // namespace tarnvale::services
