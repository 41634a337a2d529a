// The relay: an edge hub serves the mountpoints of an upstream caster (the origin) as its own.
// It lists what the upstream's sourcetable lists, and pulls a mountpoint only while local
// subscribers want it: one pull per mountpoint, shared by all of them, ended a while after the
// last one leaves. Mountpoints with a local source are never relayed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gateways/gateways.hpp"

namespace tarnvale::hub {
class Hub;
}

namespace tarnvale::relay {

using namespace std::chrono_literals;

// The upstream caster, from "ntrip://user:password@host:port", or "ntrips://..." over TLS.
struct Upstream {
    std::string host;
    std::uint16_t port = 2101;
    std::string username;
    std::string password;
    bool tls = false;
    std::string address() const;  // "host:port", as log lines name it
    bool operator==(const Upstream&) const = default;
};

// Why an upstream URL was refused, in words that never quote the URL (it holds a password).
struct UrlError {
    std::string reason;
};

std::variant<Upstream, UrlError> parse_upstream(std::string_view url);

// What the upstream's sourcetable may cost the edge.
struct TableLimits {
    std::size_t max_mountpoints = 4096;
    std::size_t max_bytes = 1024 * 1024;
};

struct TableError {
    std::string reason;
};

// The mountpoints of the STR records in a caster's reply to a sourcetable request, in order,
// without duplicates, at most `limits.max_mountpoints`. Only whole lines count (the reply may
// have been cut at `limits.max_bytes`), up to "ENDSOURCETABLE". A name that is empty, longer
// than 100 bytes or holds anything but printable ASCII other than ';' is left out: it could
// not be requested or listed safely. A reply that is not a sourcetable is an error.
std::variant<std::vector<std::string>, TableError> parse_sourcetable(std::string_view reply,
                                                                      const TableLimits& limits = {});

// The pauses between attempts of a pull: `first` doubling to `longest`, each lengthened by a
// random part of up to a quarter, so that pulls failing together do not retry together.
class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::uint32_t seed);

    std::chrono::milliseconds next();
    void reset() { base_ = first_; }

private:
    std::chrono::milliseconds first_, longest_, base_;
    std::minstd_rand random_;
};

struct RelayTimes {
    std::chrono::milliseconds refresh = 60s;        // the upstream's sourcetable is fetched this often
    std::chrono::milliseconds early_refresh = 5s;   // and sooner, no more often than this, when asked for a name it lacks
    std::chrono::milliseconds table_limit = 10s;    // the whole sourcetable must arrive within this
    std::chrono::milliseconds linger = 60s;         // a pull outlives its last subscriber by this
    std::chrono::milliseconds poll = 250ms;         // how often subscriber counts are looked at
    std::chrono::milliseconds first_retry = 1s;
    std::chrono::milliseconds longest_retry = 60s;
    std::chrono::milliseconds stable_stream = 60s;  // a stream that lasted this long starts the back-off afresh
    gateways::GatewayTimes pull{};                  // connect, response and no-data limits of a pull
};

struct RelayOptions {
    RelayTimes times{};
    TableLimits limits{};
};

// The reconnect policy of one pull: every failure is one log line naming the upstream and
// the mountpoint (never the password) and a pause of the back-off.
class PullPacing {
public:
    PullPacing(const Upstream& upstream, std::string mountpoint, const RelayTimes& times, std::uint32_t seed);

    gateways::Next resume(const gateways::Event& event);

private:
    gateways::Next retry(std::string what);

    std::string address_, mountpoint_;
    std::vector<std::string> secrets_;  // never logged, even when an upstream echoes them
    std::chrono::milliseconds stable_stream_, no_data_limit_;
    Backoff backoff_;
    std::optional<std::chrono::steady_clock::time_point> streaming_since_;
};

// Parses `upstream_url` and starts the relay's task on the hub's first io thread; nothing for
// an empty URL. A URL that cannot be used is logged (without its password) and relays nothing.
void start_relay(hub::Hub& hub, std::string_view upstream_url, RelayOptions options = {});

}  // namespace tarnvale::relay
