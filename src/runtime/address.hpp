// Addresses: binding a listener to an address text such as "0.0.0.0:2100" or ":::2100", naming a peer.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio.hpp>

#include "runtime/use_tuple.hpp"

namespace tarnvale::runtime {

namespace net = boost::asio;

// "address:port", as log lines name a peer.
template <typename Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Resolves `address` ("host:port", the port in decimal) for `Protocol` and calls
// `try_bind(endpoint, error_code&)` on each resolved address in turn until one succeeds.
// Returns an empty text on success, otherwise why no address could be bound.
template <typename Protocol, typename TryBind>
net::awaitable<std::string> bind_first(std::string address, TryBind try_bind) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return "invalid socket address";
    const std::string_view port = std::string_view(address).substr(colon + 1);
    unsigned short number = 0;
    const auto [end, parse_error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || parse_error != std::errc{} || end != port.data() + port.size())
        co_return "invalid port value";

    typename Protocol::resolver resolver(co_await net::this_coro::executor);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(address.substr(0, colon), port, Protocol::resolver::numeric_service,
                                        use_tuple);
    if (resolve_error) co_return resolve_error.message();
    if (endpoints.empty()) co_return "could not resolve to any address";
    boost::system::error_code ec;
    for (const auto& entry : endpoints) {
        ec.clear();
        try_bind(entry.endpoint(), ec);
        if (!ec) co_return "";
    }
    co_return ec.message();
}

// Lets a socket bound to the IPv6 wildcard take IPv4 too, whatever the system's default: "::"
// then serves both families on one port.
template <typename Socket, typename Endpoint>
void accept_both_families(Socket& socket, const Endpoint& endpoint, boost::system::error_code& ec) {
    if (endpoint.address().is_v6()) socket.set_option(net::ip::v6_only(false), ec);
}

// A TCP listener bound to `address` (the first resolved address that takes it, with
// SO_REUSEADDR, IPv6 sockets taking IPv4 too), or why none could be bound.
inline net::awaitable<std::variant<net::ip::tcp::acceptor, std::string>> bind_tcp_listener(std::string address) {
    using tcp = net::ip::tcp;
    tcp::acceptor listener(co_await net::this_coro::executor);
    auto error = co_await bind_first<tcp>(std::move(address), [&](const tcp::endpoint& endpoint, boost::system::error_code& ec) {
        boost::system::error_code ignored;
        listener.close(ignored);
        listener.open(endpoint.protocol(), ec);
        if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) accept_both_families(listener, endpoint, ec);
        if (!ec) listener.bind(endpoint, ec);
        if (!ec) listener.listen(net::socket_base::max_listen_connections, ec);
    });
    if (!error.empty()) co_return std::move(error);
    co_return std::move(listener);
}

}  // namespace tarnvale::runtime
