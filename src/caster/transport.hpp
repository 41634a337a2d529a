// How a caster connection moves its bytes: a plain TCP socket or TLS over one. The connection
// is a template over these, so the plain path costs no more than a socket of its own.
// Private to src/caster.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/use_tuple.hpp"

namespace tarnvale::caster {

using Bytes = std::span<const std::uint8_t>;

enum class WriteStatus { done, failed, timed_out, cancelled };

// What waiting for bytes ended with. A connection awaits its transport's `wait` and hands what
// ended it to `take`, which does not suspend: no coroutine frame of the transport's own is held
// while a connection waits.
struct Received {
    enum class Outcome { data, nothing, deadline, stopped, closed, failed };  // nothing: wait again
    Outcome outcome;
    std::span<std::uint8_t> bytes = {};  // the data, valid until the reader next suspends
    std::string error = {};              // why it failed
};

// A plain connection waits until its socket is readable and then reads into a buffer of the
// thread without suspending, so an idle connection holds no buffer of its own.
class PlainTransport {
public:
    static constexpr std::string_view name = "TCP";

    explicit PlainTransport(boost::asio::ip::tcp::socket socket);

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // Readies the connection within `limit`; an error's text when it cannot serve.
    boost::asio::awaitable<std::optional<std::string>> start(std::chrono::milliseconds limit);
    // Until the socket is readable or `until` has come.
    auto wait(std::chrono::steady_clock::time_point until) {
        using namespace boost::asio::experimental::awaitable_operators;
        read_timer_.expires_at(until);
        return socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, runtime::use_tuple) ||
               read_timer_.async_wait(runtime::use_tuple);
    }
    using Ended = std::variant<std::tuple<boost::system::error_code>, std::tuple<boost::system::error_code>>;
    // Reads what is there, into the thread's buffer.
    Received take(const Ended& ended);
    // Ends a wait under way early.
    void cancel_wait() { read_timer_.cancel(); }
    // Writes `pieces` (at most three) from byte `written` on, advancing `written`, unless the
    // client takes nothing for `stall_limit`: a stall ends the connection, a slow transfer
    // does not. The pieces go to the socket as they are, gathered into one write; a client that
    // keeps up never costs a wait.
    boost::asio::awaitable<WriteStatus> write(std::span<const Bytes> pieces, std::size_t& written,
                                              std::chrono::milliseconds stall_limit);
    // Ends the sending side; what the client still sends can be read.
    boost::asio::awaitable<void> shut_send(std::chrono::milliseconds limit);
    // Before the connection closes: nothing to do.
    boost::asio::awaitable<void> end(std::chrono::milliseconds limit);

private:
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer read_timer_, write_timer_;
};

// A TLS connection reads and writes whole records through a buffer of its own.
class TlsTransport {
public:
    static constexpr std::string_view name = "TLS";

    // `context` is the hub's at accept time: a reload's new certificate serves new connections.
    TlsTransport(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> context);

    boost::asio::ip::tcp::socket& socket() { return stream_.next_layer(); }
    // The handshake, which must end within `limit`.
    boost::asio::awaitable<std::optional<std::string>> start(std::chrono::milliseconds limit);
    // Reads a record, or what comes once the close alert is sent, until `until`.
    auto wait(std::chrono::steady_clock::time_point until) {
        using namespace boost::asio::experimental::awaitable_operators;
        read_timer_.expires_at(until);
        const auto buffer = boost::asio::buffer(received_);
        // Once the close alert is sent, nothing is decrypted any more: the bytes are only drained.
        return shut_ ? stream_.next_layer().async_read_some(buffer, runtime::use_tuple) || read_timer_.async_wait(runtime::use_tuple)
                     : stream_.async_read_some(buffer, runtime::use_tuple) || read_timer_.async_wait(runtime::use_tuple);
    }
    using Ended = std::variant<std::tuple<boost::system::error_code, std::size_t>, std::tuple<boost::system::error_code>>;
    Received take(const Ended& ended);
    void cancel_wait() { read_timer_.cancel(); }
    // As the plain transport's, but a record that does not leave within `stall_limit` is a
    // stall; a cancelled write ends the stream, as it may have sent part of a record.
    boost::asio::awaitable<WriteStatus> write(std::span<const Bytes> pieces, std::size_t& written,
                                              std::chrono::milliseconds stall_limit);
    // Sends the close alert without waiting for the client's and ends the sending side; what
    // the client still sends is read as it comes, undecrypted.
    boost::asio::awaitable<void> shut_send(std::chrono::milliseconds limit);
    // Before the connection closes: the close alert, so that the client knows its response is
    // whole (unless a write was cut, or the alert is already sent).
    boost::asio::awaitable<void> end(std::chrono::milliseconds limit);

private:
    boost::asio::awaitable<void> send_close_alert(std::chrono::milliseconds limit);

    // The most plaintext of one record.
    static constexpr std::size_t record_size = 16 * 1024;

    std::shared_ptr<boost::asio::ssl::context> context_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    boost::asio::steady_timer read_timer_, write_timer_;
    // A write stopped inside a record: nothing more can be sent or trusted, and the socket is
    // shut so that the wait ends at once.
    bool cut_ = false;
    bool shut_ = false;  // the close alert is sent
    std::array<std::uint8_t, record_size> received_;
    std::vector<std::uint8_t> staged_;  // the pieces of a write, in one record
};

}  // namespace tarnvale::caster
