// The gateways: each pulls one stream from an upstream NTRIP caster as a rover reporting a
// fixed position by GGA sentences, and publishes it under the mountpoint M<index>.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pull/pull.hpp"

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
    pull::Target target() const;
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

// How long a gateway waits; tests shorten these.
struct GatewayTimes {
    std::chrono::milliseconds retry_after_failure{5000};  // failed connect or refused request
    std::chrono::milliseconds retry_after_stream{1000};   // an established stream ended
    std::chrono::milliseconds no_data_limit{60000};
    std::chrono::milliseconds connect_limit{10000};
    std::chrono::milliseconds response_limit{10000};
    std::chrono::milliseconds gga_interval{10000};
    pull::Times pull() const { return {no_data_limit, connect_limit, response_limit}; }
};

// One gateway's task: a pull under "M<index>" with GGA and the gateways' fixed pauses.
boost::asio::awaitable<void> run_gateway(hub::Hub& hub, MobileGateway gateway, std::size_t index,
                                         GatewayTimes times = {});

// Parses the gateway list and spawns one task per entry on the hub's first io thread (nothing
// for an empty list); throws GatewayListError when it cannot be parsed.
void start_gateways(hub::Hub& hub, std::string_view list);

}  // namespace tarnvale::gateways
