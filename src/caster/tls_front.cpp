// TLS ended in front of a caster connection, and the relay of its socket pair.
#include "caster/connection.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#include <fmt/format.h>

#include "runtime/keepalive.hpp"
#include "runtime/task.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::caster {

namespace {

using namespace net::experimental::awaitable_operators;

// A TLS connection's bytes in one direction: decrypted from the client to the pair, or from
// the pair encrypted to the client. Ends at the end of its input or at an error; an encrypted
// write the client takes no byte of for `stall_limit` ends it too.
using TlsStream = net::ssl::stream<tcp::socket>;

net::awaitable<void> decrypt(TlsStream& tls, PairSocket& pair) {
    std::array<std::uint8_t, 16 * 1024> buffer;  // a record's most
    for (;;) {
        const auto [read_error, n] = co_await tls.async_read_some(net::buffer(buffer), runtime::use_tuple);
        if (read_error) break;
        const auto [write_error, written] = co_await net::async_write(pair, net::buffer(buffer, n), runtime::use_tuple);
        if (write_error) break;
    }
    // The connection reads the client's end.
    boost::system::error_code ec;
    pair.shutdown(net::socket_base::shutdown_send, ec);
}

// Once the connection has ended, the close alert tells the client that its response is whole
// (unless a write was cut: a record may be half sent); the client's own alert is not awaited.
// Then the socket is shut, which ends the decrypting direction too.
net::awaitable<void> encrypt(TlsStream& tls, PairSocket& pair, const std::string& peer, const Caster& caster) {
    const auto stall_limit = caster.options.write_timeout;
    std::array<std::uint8_t, 16 * 1024> buffer;
    net::steady_timer stalled(pair.get_executor());
    bool whole = true;
    for (;;) {
        const auto [read_error, n] = co_await pair.async_read_some(net::buffer(buffer), runtime::use_tuple);
        if (read_error) break;  // the connection ended
        stalled.expires_after(stall_limit);
        const auto wrote = co_await (net::async_write(tls, net::buffer(buffer, n), runtime::use_tuple) ||
                                     stalled.async_wait(runtime::use_tuple));
        if (wrote.index() == 1)
            if (const auto line = error_line(caster, "TLS stalled",
                                             fmt::format("TLS client {} disconnected: write stalled for {} s", peer,
                                                         runtime::seconds_text(stall_limit)));
                !line.empty())
                caster.log->error("{}", line);
        if (wrote.index() == 1 || std::get<0>(std::get<0>(wrote))) {
            whole = false;
            break;
        }
    }
    if (whole) {
        SSL_set_shutdown(tls.native_handle(), SSL_RECEIVED_SHUTDOWN);
        stalled.expires_after(stall_limit);
        co_await (tls.async_shutdown(runtime::use_tuple) || stalled.async_wait(runtime::use_tuple));
    }
    boost::system::error_code ec;
    tls.next_layer().shutdown(net::socket_base::shutdown_both, ec);
    pair.close(ec);
}

}  // namespace

// TLS ends here, in front of the caster: the decrypted bytes go through a socket pair to a
// connection like any other, so the caster keeps one way to wait, read and write, and a TLS
// connection's memory stays in this frame. The handshake must end within the request timeout.
net::awaitable<void> serve_tls(tcp::socket socket, std::string peer, std::shared_ptr<const Caster> caster,
                               std::shared_ptr<net::ssl::context> context) {
    const auto& log = caster->log;
    const auto& options = caster->options;
    TlsStream tls(std::move(socket), *context);
    // OpenSSL's record buffers are freed while the connection is idle.
    SSL_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code ec;
    tls.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) runtime::keep_alive(tls.next_layer(), ec);
    net::steady_timer timer(tls.get_executor(), options.request_timeout);
    const auto shaken = co_await (tls.async_handshake(net::ssl::stream_base::server, runtime::use_tuple) ||
                                  timer.async_wait(runtime::use_tuple));
    if (!ec && shaken.index() == 0) ec = std::get<0>(std::get<0>(shaken));
    PairSocket inner(tls.get_executor()), outer(tls.get_executor());
    if (!ec && shaken.index() == 0) net::local::connect_pair(inner, outer, ec);
    if (ec || shaken.index() == 1) {
        log->debug("TLS connection from {} ended before its first request: {}", peer,
                   ec ? ec.message() : fmt::format("no handshake within {} s", runtime::seconds_text(options.request_timeout)));
        co_return;
    }
    net::co_spawn(outer.get_executor(), serve_connection(std::move(outer), peer, caster),
                  runtime::on_task_end(log));
    co_await (decrypt(tls, inner) && encrypt(tls, inner, peer, *caster));
}

}  // namespace tarnvale::caster
