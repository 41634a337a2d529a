// The status server: GET /sources lists the mountpoints that have received data.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarnvale::http {

// Binds `address` ("0.0.0.0:2100") and serves until the server ends; throws when the bind fails.
boost::asio::awaitable<void> start_status_server(std::string address);

}  // namespace tarnvale::http
