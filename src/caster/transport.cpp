#include "caster/transport.hpp"

#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>

#include "runtime/keepalive.hpp"
#include "runtime/text.hpp"
#include "runtime/use_tuple.hpp"

namespace tarnvale::caster {

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;

// One read's bytes. A read becomes one batch and every subscriber one write per batch: under a
// fast stream 64 KiB reads halve the writes against 10 KiB. Valid only until the reading
// coroutine next suspends.
std::span<std::uint8_t> read_buffer() {
    thread_local std::array<std::uint8_t, 64 * 1024> buffer;
    return buffer;
}

// Calls `f` with each part of `pieces` from byte `written` on.
template <typename F>
void for_each_unwritten(std::span<const Bytes> pieces, std::size_t written, F f) {
    for (const auto piece : pieces) {
        if (written >= piece.size()) {
            written -= piece.size();
            continue;
        }
        f(piece.subspan(written));
        written = 0;
    }
}

std::size_t total_size(std::span<const Bytes> pieces) {
    std::size_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    return total;
}

// A wait that a timer ended, or an error of the wait itself.
template <typename Variant>
boost::system::error_code error_of(const Variant& ended) {
    return std::visit([](const auto& result) { return std::get<0>(result); }, ended);
}

// Sets what every connection needs: a batch must leave at once, not wait for the ACK of the one
// before it, and a vanished client must be noticed.
std::optional<std::string> prepare(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (!ec) runtime::keep_alive(socket, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace

PlainTransport::PlainTransport(tcp::socket socket)
    : socket_(std::move(socket)), read_timer_(socket_.get_executor()), write_timer_(socket_.get_executor()) {}

net::awaitable<std::optional<std::string>> PlainTransport::start(std::chrono::milliseconds) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) co_return ec.message();
    co_return prepare(socket_);
}

Received PlainTransport::take(const Ended& ended) {
    using enum Received::Outcome;
    auto ec = error_of(ended);
    if (ec == net::error::operation_aborted) return {.outcome = stopped};
    if (ended.index() == 1) return {.outcome = deadline};
    const auto buffer = read_buffer();
    std::size_t n = 0;
    if (!ec) n = socket_.read_some(net::buffer(buffer.data(), buffer.size()), ec);
    if (ec == net::error::would_block) return {.outcome = nothing};
    if (ec == net::error::eof) return {.outcome = closed};
    if (ec) return {.outcome = failed, .error = ec.message()};
    return {.outcome = data, .bytes = buffer.first(n)};
}

net::awaitable<WriteStatus> PlainTransport::write(std::span<const Bytes> pieces, std::size_t& written,
                                                  std::chrono::milliseconds stall_limit) {
    const auto total = total_size(pieces);
    while (written < total) {
        std::array<net::const_buffer, 3> buffers;
        std::size_t count = 0;
        for_each_unwritten(pieces, written, [&](Bytes part) { buffers.at(count++) = net::buffer(part.data(), part.size()); });
        boost::system::error_code ec;
        written += socket_.write_some(buffers, ec);
        if (!ec) continue;
        if (ec != net::error::would_block) co_return WriteStatus::failed;
        write_timer_.expires_after(stall_limit);
        auto ready = co_await (socket_.async_wait(tcp::socket::wait_write, runtime::use_tuple) ||
                               write_timer_.async_wait(runtime::use_tuple));
        const auto wait_ec = error_of(ready);
        if (wait_ec == net::error::operation_aborted) co_return WriteStatus::cancelled;
        if (ready.index() == 1) co_return WriteStatus::timed_out;
        if (wait_ec) co_return WriteStatus::failed;
    }
    co_return WriteStatus::done;
}

net::awaitable<void> PlainTransport::shut_send(std::chrono::milliseconds) {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
}

net::awaitable<void> PlainTransport::end(std::chrono::milliseconds) { co_return; }

TlsTransport::TlsTransport(tcp::socket socket, std::shared_ptr<net::ssl::context> context)
    : context_(std::move(context)),
      stream_(std::move(socket), *context_),
      read_timer_(stream_.get_executor()),
      write_timer_(stream_.get_executor()) {
    // OpenSSL's own record buffers are freed while a connection is idle.
    SSL_set_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

net::awaitable<std::optional<std::string>> TlsTransport::start(std::chrono::milliseconds limit) {
    if (auto error = prepare(stream_.next_layer())) co_return error;
    read_timer_.expires_after(limit);
    auto ended = co_await (stream_.async_handshake(net::ssl::stream_base::server, runtime::use_tuple) ||
                           read_timer_.async_wait(runtime::use_tuple));
    if (ended.index() == 1) co_return fmt::format("no handshake within {} s", runtime::seconds_text(limit));
    if (const auto ec = error_of(ended)) co_return ec.message();
    co_return std::nullopt;
}

Received TlsTransport::take(const Ended& ended) {
    using enum Received::Outcome;
    if (cut_) return {.outcome = failed, .error = "a TLS record was cut short by a stopped write"};
    const auto ec = error_of(ended);
    if (ec == net::error::operation_aborted) return {.outcome = stopped};
    if (ended.index() == 1) return {.outcome = deadline};
    // A client may end without the close alert; it has nothing to fear from a cut reply.
    if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return {.outcome = closed};
    if (ec) return {.outcome = failed, .error = ec.message()};
    return {.outcome = data, .bytes = std::span(received_).first(std::get<1>(std::get<0>(ended)))};
}

net::awaitable<WriteStatus> TlsTransport::write(std::span<const Bytes> pieces, std::size_t& written,
                                                std::chrono::milliseconds stall_limit) {
    const auto total = total_size(pieces);
    while (written < total) {
        if (cut_) co_return WriteStatus::failed;
        // One record, not one per piece: a chunk's size line and its data go together.
        staged_.clear();
        for_each_unwritten(pieces, written, [&](Bytes part) {
            const auto room = record_size - staged_.size();
            staged_.insert(staged_.end(), part.begin(), part.begin() + std::min(room, part.size()));
        });
        write_timer_.expires_after(stall_limit);
        auto ended = co_await (stream_.async_write_some(net::buffer(staged_), runtime::use_tuple) ||
                               write_timer_.async_wait(runtime::use_tuple));
        const auto ec = error_of(ended);
        if (ended.index() == 0 && !ec) {
            written += std::get<1>(std::get<0>(ended));
            continue;
        }
        cut_ = true;
        boost::system::error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        if (ec == net::error::operation_aborted) co_return WriteStatus::cancelled;
        co_return ended.index() == 1 ? WriteStatus::timed_out : WriteStatus::failed;
    }
    co_return WriteStatus::done;
}

net::awaitable<void> TlsTransport::shut_send(std::chrono::milliseconds limit) {
    co_await send_close_alert(limit);
    boost::system::error_code ec;
    stream_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> TlsTransport::end(std::chrono::milliseconds limit) { co_await send_close_alert(limit); }

net::awaitable<void> TlsTransport::send_close_alert(std::chrono::milliseconds limit) {
    if (cut_ || shut_) co_return;
    shut_ = true;
    // As if the client's alert had come: the shutdown then ends once ours is sent, without
    // waiting for the client's. A failure shows at the next read.
    SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    write_timer_.expires_after(limit);
    co_await (stream_.async_shutdown(runtime::use_tuple) || write_timer_.async_wait(runtime::use_tuple));
}

}  // namespace tarnvale::caster
