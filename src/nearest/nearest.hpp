// Nearest mountpoints: one name that serves each rover the stream of the live base nearest to
// the position it reports. The list setting, distances on the Earth, and the choice of one
// rover's base, free of sockets and clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nmea/nmea.hpp"

namespace tarnvale::nearest {

struct NearestMountpoint {
    std::string name;
    std::vector<std::string> pool;  // mountpoint names and '*' patterns
    double max_km = 50;
    double hysteresis_km = 1;
    bool operator==(const NearestMountpoint&) const = default;
};

struct NearestListError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t max_name_size = 255;

// Parses "NAME=POOL [max_km=K] [hysteresis_km=H]; ...": entries separated by ';', spaces around
// them trimmed, empty entries skipped; POOL is names and patterns separated by ','. Throws
// NearestListError naming the entry for a malformed entry, an unknown option, a distance that is
// not a finite number (max_km above 0, hysteresis_km 0 or more), a name over 255 bytes, a name
// used twice or one in `taken` (the mountpoints of other settings).
std::vector<NearestMountpoint> parse_nearest_mountpoints(std::string_view text, std::span<const std::string> taken = {});

// True when `name` matches `pattern`, in which each '*' stands for any bytes, none included.
bool matches(std::string_view pattern, std::string_view name);
// True when `name` matches any of the pool's names and patterns.
bool in_pool(const NearestMountpoint& nearest, std::string_view name);

struct LatLon {
    double latitude = 0;  // degrees
    double longitude = 0;
    bool operator==(const LatLon&) const = default;
};

// The great-circle distance in kilometres, on a sphere of the Earth's mean radius.
double distance_km(LatLon a, LatLon b);

using Clock = std::chrono::steady_clock;

// A member of a nearest mountpoint with a known position, as it is at one moment.
struct Member {
    std::string_view name;
    LatLon position;
    bool live = false;  // its source sent data within `Timing::live`
};

struct Timing {
    std::chrono::milliseconds live{10'000};       // data within this long: the base is live
    std::chrono::milliseconds recompute{10'000};  // a rover's base is chosen again at most this often
    std::chrono::milliseconds give_up{30'000};    // no position, or no candidate, for this long closes
};

// What a rover is to do after a decision.
namespace turn {
struct Stay {
    bool operator==(const Stay&) const = default;
};
// To `to`, or to none when no live base is within reach; `line` says so.
struct Move {
    std::optional<std::string> to;
    std::string line;
    bool operator==(const Move&) const = default;
};
struct Close {
    std::string line;
    bool operator==(const Close&) const = default;
};
}  // namespace turn
using Turn = std::variant<turn::Stay, turn::Move, turn::Close>;

// The base of one rover of a nearest mountpoint. A candidate is a live member within `max_km`
// of the rover. The first valid position chooses the nearest candidate at once; then the choice
// is made again at most every `Timing::recompute`, moving only to a candidate nearer by more than
// `hysteresis_km`, or at once to the nearest when the base stops being a candidate. A rover with
// no position, or with no candidate, for `Timing::give_up` is closed.
class Rover {
public:
    Rover(std::string peer, const NearestMountpoint& nearest, Clock::time_point subscribed, Timing timing = {});

    void report(const nmea::Fix& fix) { position_ = LatLon{fix.latitude, fix.longitude}; }
    // Decides with the members as they are `now`. Given the members' `generation`, a recompute
    // with the position and the members of the last one (a rover at rest among bases that did not
    // change) keeps the base without measuring a distance.
    Turn decide(std::span<const Member> members, Clock::time_point now, std::optional<std::uint64_t> generation = {});
    // When decide() should next be called though nothing was reported.
    Clock::time_point next_decision() const;
    // Whether its base was chosen from the members of `generation` at its present position: until
    // either changes, no decision would change anything, and none need be made.
    bool settled(std::uint64_t generation) const { return base_ && measured_ == std::pair(generation, *position_); }

    const std::optional<LatLon>& position() const { return position_; }
    const std::optional<std::string>& base() const { return base_; }
    // The distance to the base when it was last chosen or checked.
    double base_km() const { return base_km_; }

private:
    Turn move(const Member& to, double to_km, Clock::time_point now);

    std::string peer_;
    const NearestMountpoint& nearest_;
    Timing timing_;
    Clock::time_point subscribed_;
    std::optional<LatLon> position_;
    std::optional<std::string> base_;
    double base_km_ = 0;
    Clock::time_point decided_{};       // the last full choice
    std::optional<std::pair<std::uint64_t, LatLon>> measured_;  // the members' generation and the position it was made with
    std::optional<Clock::time_point> without_since_;  // since when no candidate
};

// A member as the hub sees it when the members are gathered.
struct MemberState {
    std::string name;
    LatLon position;
    bool live = false;
};

// One nearest mountpoint while the hub runs: its members as last gathered, and its rovers.
// Thread safety: every member may be called from any thread; none waits for I/O.
class Group {
public:
    // At most this many rovers, the most recent, are shown one by one.
    static constexpr std::size_t max_rovers_shown = 1000;

    explicit Group(NearestMountpoint config, Timing timing = {});

    const NearestMountpoint& config() const { return config_; }
    const Timing& timing() const { return timing_; }

    // The members with a known position, in name order; the views point into `names`. The
    // generation changes when they do.
    struct Members {
        std::vector<std::string> names;
        std::vector<Member> members;
        std::uint64_t generation = 0;
    };
    std::shared_ptr<const Members> members() const;
    // Puts `states` in use. When they differ from the members before, returns the names of those
    // members: their rovers are to choose again (a settled rover waits for nothing else).
    std::vector<std::string> update(std::vector<MemberState> states);

    // A rover subscribed; the id it is known by until it leaves.
    std::uint64_t join(std::string peer);
    void leave(std::uint64_t rover);
    // The rover at `position` has now `base` at `km`, or none; a move from one base counts as a
    // switch.
    void moved(std::uint64_t rover, const std::optional<std::string>& base, double km, std::optional<LatLon> position = {});

    struct RoverView {
        std::string peer;
        std::optional<std::string> base;
        double km = 0;
        std::optional<LatLon> position;
        bool operator==(const RoverView&) const = default;
    };
    struct View {
        std::size_t rovers = 0;
        std::map<std::string, std::size_t, std::less<>> rovers_per_base;
        std::uint64_t switches = 0;
        std::vector<RoverView> recent;  // the most recent first, at most max_rovers_shown
        std::optional<LatLon> average;  // of the live members' positions
    };
    View view() const;

private:
    const NearestMountpoint config_;
    const Timing timing_;
    mutable std::mutex mutex_;  // guards what follows
    std::shared_ptr<const Members> members_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, RoverView> rovers_;  // by id: the most recent last
    std::uint64_t switches_ = 0;
};

}  // namespace tarnvale::nearest
