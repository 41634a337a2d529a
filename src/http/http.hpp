// The status server: the status page (GET /), the hub's statistics as JSON (GET /status) and
// as Prometheus metrics (GET /metrics), and the list of mountpoints that have received data
// (GET /sources).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sources/sources.hpp"

namespace tarnvale::hub {
class Hub;
}

namespace tarnvale::http {

// What one client may cost the server. A request beyond a limit is refused with a 4xx and its
// connection closed; a connection beyond `max_connections`, or beyond
// `max_connections_per_address` from one address, is closed as soon as it is accepted, so that
// one client holding many cannot keep others from being answered.
struct Limits {
    std::size_t header_bytes = 8 * 1024;
    std::size_t body_bytes = 16 * 1024;
    // A connection that does not complete a request (or take a response) within this time is closed.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    std::size_t max_connections = 1024;
    std::size_t max_connections_per_address = 32;
};

// The JSON array of every mountpoint that has received data, with its last-data time,
// subscriber count and station position.
std::string list_sources(const sources::SourceRegistry& registry);

// Binds a listener to `address` ("0.0.0.0:2100"); throws std::runtime_error when it cannot.
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_listener(std::string address);

// Accepts connections until cancelled, each served on its own strand. `hub` must outlive every
// connection.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener, hub::Hub& hub, Limits limits = {});

// Binds `address`, logs that it listens and serves `hub`; throws when the bind fails.
boost::asio::awaitable<void> start_status_server(hub::Hub& hub, std::string address);

}  // namespace tarnvale::http
