// Pulls a stream from an upstream NTRIP caster: the link, the request, the reply, and the loop
// of connecting, asking, streaming and pausing that every pull shares. Its clients decide what
// a pull sends besides its request, where the stream goes and when to reconnect: the gateways
// (a fixed position reported upstream) and the relay (its shared pulls and the rovers' own).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace tarnvale::hub {
class Hub;
}

namespace tarnvale::pull {

// What a pull asks for, and of which upstream.
struct Target {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    std::string mountpoint;
    bool tls = false;  // the upstream is reached over TLS
    std::string address() const;  // "host:port", as log lines name it
};

// The NTRIP 1.0 request for the target's mountpoint, with Basic credentials and, when `gga`
// is not empty, the rover's position in an Ntrip-GGA header.
std::string build_request(const Target& target, std::string_view gga = {});

// The connection to an upstream caster: TCP, or TLS over TCP that checks the upstream's
// certificate and host name against the system's trusted CAs (OpenSSL's SSL_CERT_FILE and
// SSL_CERT_DIR apply). One read and one write may be under way at once.
class UpstreamLink {
public:
    UpstreamLink(boost::asio::any_io_executor executor, bool tls);

    // Resolves and connects to `host`, trying its addresses in order, and makes the handshake;
    // the error's text when that fails. A link may be opened again after `close`.
    boost::asio::awaitable<std::optional<std::string>> open(const std::string& host, std::uint16_t port);
    // Some bytes into `buffer`; the end of the stream is `eof`, with or without TLS's close alert.
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> buffer);
    boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes);
    void close();

private:
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    boost::asio::ip::tcp::socket& socket();

    boost::asio::any_io_executor executor_;
    bool tls_;
    std::variant<boost::asio::ip::tcp::socket, TlsStream> stream_;  // a new one for each open
};

// Reads the upstream's reply to the request, fed in the pieces received. The status line
// decides; a header block after it (up to a blank line) is skipped; everything else, from
// the first byte that cannot begin a header line, is stream data.
class ReplyReader {
public:
    enum class State { status, head, stream, refused };

    // The longest reply head taken as such; beyond it everything is stream data.
    static constexpr std::size_t head_limit = 1024;

    // Returns the stream data within `chunk`, a view into it.
    std::span<const std::uint8_t> feed(std::span<const std::uint8_t> chunk);
    // The server closed the connection: a status line still incomplete is refused.
    void end();

    State state() const noexcept { return state_; }
    bool accepted() const noexcept { return state_ == State::head || state_ == State::stream; }
    // The error line of a refused reply, showing what the server sent.
    std::string refusal() const;

private:
    enum class Line { start, text, cr };

    State state_ = State::status;
    Line line_ = Line::text;  // in the head: where within a line we are
    std::string received_;    // the reply while undecided, for the refusal line
    std::size_t head_size_ = 0;
};

// How long a pull waits for the upstream; tests shorten these.
struct Times {
    std::chrono::milliseconds no_data_limit{60000};
    std::chrono::milliseconds connect_limit{10000};
    std::chrono::milliseconds response_limit{10000};
};

// What a pull's steps report. Error texts are masked before a client sees them: the password,
// the credentials as sent and every Authorization value become "***" (an upstream may echo
// the request).
namespace event {
struct Failed { std::string error; };  // connect or request failed: the error's text
struct Connected {};
struct Accepted {};
struct ServerClosed {};
struct ReadFailed { std::string error; };
struct Silent {};  // no bytes for the no-data limit
struct Paused {};
}  // namespace event

using Event = std::variant<event::Failed, event::Connected, event::Accepted, event::ServerClosed,
                           event::ReadFailed, event::Silent, event::Paused>;

enum class Step { connect, authenticate, stream, pause };
struct Next {
    Step step;
    std::chrono::milliseconds pause{0};
    bool operator==(const Next&) const = default;
};

// Maps what a step reported to the next step, writing the log line of that event.
using Resume = std::function<Next(const Event&)>;

// Runs beside a stream on the pull's strand, sharing its link (a position sent upstream);
// returns only when cancelled.
using Alongside = std::function<boost::asio::awaitable<void>(UpstreamLink&)>;

// One pull's own part: what it asks, where its stream goes, when it reconnects.
class Client {
public:
    virtual ~Client() = default;
    // The request of the next attempt.
    virtual std::string request() = 0;
    // A step begins.
    virtual void begin(Step) {}
    // Stream data, as it arrives.
    virtual void deliver(std::span<const std::uint8_t> data) = 0;
    // What runs beside the stream, if anything.
    virtual Alongside alongside() { return {}; }
    // The next step after `event`; writes the log line of that event.
    virtual Next resume(const Event& event) = 0;
};

// Pulls `target` for `client`, reconnecting as it decides. Returns only when cancelled. Run it
// on a strand when the client has something to run alongside.
boost::asio::awaitable<void> run(Target target, Client& client, Times times);

// Pulls `target` into the hub under `mount`; while it streams it is a source of `mount`: a
// local one, or the relay's (`relayed`), which gives way to local ones. Its state, last error
// and reconnections show in the hub's statistics under `mount`.
boost::asio::awaitable<void> feed_hub(hub::Hub& hub, Target target, std::string mount, bool relayed, Resume resume,
                                      Times times, Alongside alongside = {});

}  // namespace tarnvale::pull
