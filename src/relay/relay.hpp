// The relay: an edge hub serves the mountpoints of an upstream caster (the origin) as its own.
// It lists what the upstream's sourcetable lists, and pulls a mountpoint only while local
// subscribers want it: one pull per mountpoint, shared by all of them, ended a while after the
// last one leaves. A mountpoint the upstream computes for each rover's position (NMEA 1 in its
// record) is never shared: each rover gets a pull of its own, which carries its position.
// Mountpoints with a local source are never relayed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nmea/nmea.hpp"
#include "pull/pull.hpp"
#include "runtime/task.hpp"
#include "sources/sources.hpp"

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
    pull::Target target(std::string mountpoint) const;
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

// A mountpoint of the upstream's sourcetable.
struct Listed {
    std::string name;
    bool nmea = false;  // its NMEA field is 1: the stream is computed for the position a rover sends
    bool operator==(const Listed&) const = default;
};

// The mountpoints of the STR records in a caster's reply to a sourcetable request, in order,
// without duplicates, at most `limits.max_mountpoints`. Only whole lines count (the reply may
// have been cut at `limits.max_bytes`), up to "ENDSOURCETABLE". A name that is empty, longer
// than 100 bytes or holds anything but printable ASCII other than ';' is left out: it could
// not be requested or listed safely. A reply that is not a sourcetable is an error.
std::variant<std::vector<Listed>, TableError> parse_sourcetable(std::string_view reply, const TableLimits& limits = {});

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
    tarnvale::pull::Times pull{};                   // connect, response and no-data limits of a pull
};

struct RelayOptions {
    RelayTimes times{};
    TableLimits limits{};
};

// The reconnect policy of one pull: every failure is one log line naming the upstream and
// the mountpoint (never the password), and the rover of a rover's own pull, and a pause of the
// back-off.
class PullPacing {
public:
    PullPacing(const Upstream& upstream, std::string mountpoint, const RelayTimes& times, std::uint32_t seed,
               std::string rover = {});

    pull::Next resume(const pull::Event& event);

private:
    pull::Next retry(std::string what);

    std::string address_, mountpoint_;
    std::string for_rover_;  // " for <peer>", or nothing for a shared pull
    std::chrono::milliseconds stable_stream_, no_data_limit_;
    Backoff backoff_;
    std::optional<std::chrono::steady_clock::time_point> streaming_since_;
};

// The upstream's GGA sentences of one rover: the position its pull's request carries, and the
// sentences still to go upstream, at most one a second and the newest one kept. Lives on its
// pull's strand.
struct RoverPosition;
class RoverPulls;

// One rover's pull of an upstream mountpoint computed for its position: its own connection to
// the upstream, reconnected with the relay's back-off, whose whole frames come to the rover on a
// channel of its own (no mountpoint of the hub: nothing private is listed). The pull ends when
// this is destroyed. Used by its rover's connection only.
class RoverPull {
public:
    ~RoverPull();
    RoverPull(const RoverPull&) = delete;
    RoverPull& operator=(const RoverPull&) = delete;

    // The stream, once: it receives what the pull sends from its start.
    sources::BatchReceiver take_stream() { return std::move(*stream_); }
    // Bytes the rover sent: its valid GGA sentences go upstream.
    void rover_sent(std::span<const std::uint8_t> bytes);

private:
    friend class RoverPulls;
    RoverPull(std::shared_ptr<RoverPosition> position, sources::BatchReceiver stream, runtime::TaskHandle task,
              std::string log_name);

    std::shared_ptr<RoverPosition> position_;
    std::optional<sources::BatchReceiver> stream_;
    runtime::TaskHandle task_;
    std::string log_name_;  // "NAME from host:port for peer"
    nmea::GgaReader reader_;
};

// Makes the rovers' own pulls of the upstream mountpoints that need a rover's position.
// Thread safe.
class RoverPulls : public std::enable_shared_from_this<RoverPulls> {
public:
    RoverPulls(hub::Hub& hub, Upstream upstream, RelayTimes times);

    // The names whose records have NMEA 1, as the relay last listed them.
    void set_names(std::set<std::string, std::less<>> names);
    bool needs_position(std::string_view mountpoint) const;

    // A pull of `mountpoint` for the rover at `peer`, its stream received on `executor`; `gga`
    // is the position of the rover's request (a GGA sentence or nothing). Without one the pull
    // connects at once all the same and sends the rover's first sentence as it comes, as the
    // rover would itself. Null when the name needs no position or a local source feeds it.
    std::unique_ptr<RoverPull> start(std::string_view mountpoint, std::string peer, std::string_view gga,
                                     const boost::asio::any_io_executor& executor);

    // Closes every pull's stream: their rovers' responses end, as at the hub's close.
    void close_streams();

private:
    hub::Hub& hub_;
    const Upstream upstream_;
    const RelayTimes times_;
    const rtcm::MessageTypes forwarded_;
    mutable std::mutex mutex_;  // guards what follows
    std::set<std::string, std::less<>> names_;
    std::vector<std::weak_ptr<sources::BatchChannel>> channels_;  // of the pulls that may still run
    std::random_device random_;
};

// Parses `upstream_url` and starts the relay's task on the hub's first io thread; nothing for
// an empty URL. A URL that cannot be used is logged (without its password) and relays nothing.
// Returns what makes the rovers' own pulls, for the caster; null when nothing is relayed.
std::shared_ptr<RoverPulls> start_relay(hub::Hub& hub, std::string_view upstream_url, RelayOptions options = {});

}  // namespace tarnvale::relay
