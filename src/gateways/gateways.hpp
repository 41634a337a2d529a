// Pulls from upstream NTRIP casters. A gateway pulls one stream as a rover reporting a fixed
// position by GGA sentences and publishes it under the mountpoint M<index>; other rooms (the
// relay) run the same pull under a name and a reconnect policy of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace tarnvale::hub {
class Hub;
}

namespace tarnvale::gateways {

// The position a gateway reports upstream.
struct ReportedFix {
    double latitude = 0;   // degrees, positive north
    double longitude = 0;  // degrees, positive east
    double altitude = 0;   // metres
    std::uint8_t satellites = 0;
    float hdop = 0;
    bool operator==(const ReportedFix&) const = default;
};

// One upstream caster, as configured.
struct MobileGateway {
    std::string tcp_ip;
    std::uint16_t tcp_port = 0;
    std::string username;
    std::string password;
    std::string source_node;  // the upstream mountpoint
    ReportedFix fix;
    bool tls = false;  // the upstream is reached over TLS
    bool operator==(const MobileGateway&) const = default;
};

struct GatewayListError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses "host,port,user,password,mount,lat,lon,alt,satellites,hdop;..." (no quoting, no
// trimming). Throws GatewayListError carrying the first problem met.
std::vector<MobileGateway> parse_gateway_list(std::string_view text);

enum class Axis { latitude, longitude };

struct Coordinate {
    std::string digits;  // ddmm.mmmmmm or dddmm.mmmmmm
    char hemisphere;     // N, S, E or W
    bool operator==(const Coordinate&) const = default;
};

Coordinate format_coordinate(double degrees, Axis axis);

// The NMEA GGA sentence reporting `fix` at the time of day of `now` (UTC), "\r\n" included.
std::string build_gga(const ReportedFix& fix, std::chrono::system_clock::time_point now);

// The NTRIP 1.0 request for the gateway's upstream mountpoint, with Basic credentials.
std::string build_ntrip_request(const MobileGateway& gateway);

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

// How long a gateway waits; tests shorten these.
struct GatewayTimes {
    std::chrono::milliseconds retry_after_failure{5000};  // failed connect or refused request
    std::chrono::milliseconds retry_after_stream{1000};   // an established stream ended
    std::chrono::milliseconds no_data_limit{60000};
    std::chrono::milliseconds connect_limit{10000};
    std::chrono::milliseconds response_limit{10000};
    std::chrono::milliseconds gga_interval{10000};
};

// What a pull's steps report.
namespace event {
struct Failed { std::string error; };           // connect or request failed: the error's text
struct Connected {};
struct Accepted {};
struct ServerClosed {};
struct ReadFailed { std::string error; };
struct Silent {};                               // no bytes for the no-data limit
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

// Pulls `upstream.source_node` into the hub under `mount`, reporting `upstream.fix` by GGA
// when `report_fix`, and reconnects as `resume` decides. While it streams it is a source of
// `mount`: a local one, or the relay's (`relayed`), which gives way to local ones. Returns only
// when cancelled. Run it on a strand: the GGA sender shares the socket.
boost::asio::awaitable<void> run_pull(hub::Hub& hub, MobileGateway upstream, std::string mount, bool report_fix,
                                      bool relayed, Resume resume, GatewayTimes times);

// One gateway's task: a pull under "M<index>" with GGA and the gateways' fixed pauses.
boost::asio::awaitable<void> run_gateway(hub::Hub& hub, MobileGateway gateway, std::size_t index,
                                         GatewayTimes times = {});

// Parses the gateway list and spawns one task per entry on the hub's first io thread (nothing
// for an empty list); throws GatewayListError when it cannot be parsed.
void start_gateways(hub::Hub& hub, std::string_view list);

}  // namespace tarnvale::gateways
