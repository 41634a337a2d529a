#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

#include "pull/pull.hpp"
#include "runtime/keepalive.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::pull {

namespace {

namespace net = boost::asio;
using net::ip::tcp;

// One client context for every upstream: TLS 1.2 or later, the upstream's certificate checked
// against the system's trusted CAs.
net::ssl::context& client_context() {
    static net::ssl::context context = [] {
        net::ssl::context made(net::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(made.native_handle(), TLS1_2_VERSION);
        made.set_default_verify_paths();
        made.set_verify_mode(net::ssl::verify_peer);
        return made;
    }();
    return context;
}

}  // namespace

UpstreamLink::UpstreamLink(net::any_io_executor executor, bool tls)
    : executor_(std::move(executor)), tls_(tls), stream_(std::in_place_type<tcp::socket>, executor_) {}

tcp::socket& UpstreamLink::socket() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
    return std::get<tcp::socket>(stream_);
}

net::awaitable<std::optional<std::string>> UpstreamLink::open(const std::string& host, std::uint16_t port) {
    // An empty host would otherwise resolve to this machine.
    if (host.empty()) co_return "could not resolve to any address";
    // A TLS session cannot start over on the same stream.
    if (tls_)
        stream_.emplace<TlsStream>(executor_, client_context());
    else
        stream_.emplace<tcp::socket>(executor_);
    tcp::resolver resolver(executor_);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, runtime::use_tuple);
    if (resolve_error) co_return resolve_error.message();
    if (endpoints.empty()) co_return "could not resolve to any address";
    // Tries the addresses in order; the error is the last attempt's.
    auto [connect_error, endpoint] = co_await net::async_connect(socket(), endpoints, runtime::use_tuple);
    if (connect_error) co_return connect_error.message();
    // A server that vanished unnoticed would otherwise hold the mountpoint until the no-data limit.
    boost::system::error_code keep_alive_error;
    runtime::keep_alive(socket(), keep_alive_error);
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
        boost::system::error_code not_an_address;
        net::ip::make_address(host, not_an_address);
        // A server with several names picks its certificate by the one asked for.
        if (not_an_address) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());
        tls->set_verify_callback(net::ssl::host_name_verification(host));
        auto [handshake_error] = co_await tls->async_handshake(net::ssl::stream_base::client, runtime::use_tuple);
        if (handshake_error) co_return "TLS handshake failed: " + handshake_error.message();
    }
    co_return std::nullopt;
}

net::awaitable<std::tuple<boost::system::error_code, std::size_t>> UpstreamLink::read_some(std::span<std::uint8_t> buffer) {
    const auto into = net::buffer(buffer.data(), buffer.size());
    auto [error, n] =
        co_await std::visit([&](auto& stream) { return stream.async_read_some(into, runtime::use_tuple); }, stream_);
    // Many servers end a TLS stream without the close alert; what was read is whole either way.
    if (error == net::ssl::error::stream_truncated) error = net::error::eof;
    co_return std::tuple{error, n};
}

net::awaitable<boost::system::error_code> UpstreamLink::write(std::string_view bytes) {
    const auto from = net::buffer(bytes);
    auto [error, n] =
        co_await std::visit([&](auto& stream) { return net::async_write(stream, from, runtime::use_tuple); }, stream_);
    co_return error;
}

void UpstreamLink::close() {
    boost::system::error_code ignored;
    socket().close(ignored);
}

}  // namespace tarnvale::pull
