// Derived mountpoints: streams computed from another mountpoint's frames by a list of
// operations (keep some message numbers, turn MSM into MSM4 or the legacy messages, add an
// antenna descriptor, set the station position, thin the epochs), once per batch of the source.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rtcm/rtcm.hpp"

namespace tarnvale::derive {

// `types=LIST`: drops every frame whose message number is not in the list.
struct KeepTypes {
    rtcm::MessageTypes types;
    bool operator==(const KeepTypes&) const = default;
};

// `msm4`: MSM5, MSM6 and MSM7 frames become MSM4 of the same system; other frames pass.
struct ToMsm4 {
    bool operator==(const ToMsm4&) const = default;
};

// `legacy`: GPS and GLONASS MSM4 to MSM7 become one 1004 or 1012 per system and epoch (L1 C/A,
// L2 P(Y) else L2C); other frames pass. A GLONASS satellite needs its frequency channel, from
// MSM5/MSM7 extended satellite info or a 1020 seen before.
struct ToLegacy {
    bool operator==(const ToLegacy&) const = default;
};

// `antenna=DESCRIPTOR[,SETUP_ID]`: a 1008 follows every 1005 and 1006; 1007 and 1008 are dropped.
struct SetAntenna {
    std::string descriptor;  // 1 to 31 printable characters
    std::uint8_t setup_id = 0;
    bool operator==(const SetAntenna&) const = default;
};

// `position=LAT,LON,HEIGHT`: every 1005 and 1006 becomes a 1006 at this position; one is
// inserted when the stream carried none for `position_interval`.
struct SetPosition {
    rtcm::StationPosition position;
    bool operator==(const SetPosition&) const = default;
};

// `every=SECONDS[:TYPES]`: one epoch of observations (or of the listed types) per SECONDS: the
// one on each whole multiple of SECONDS of the GPS day, or the first after it when it is
// missing; other frames pass.
struct Thin {
    std::uint32_t seconds = 1;
    std::optional<rtcm::MessageTypes> types;  // none: every observation message
    bool operator==(const Thin&) const = default;
};

using Operation = std::variant<KeepTypes, ToMsm4, ToLegacy, SetAntenna, SetPosition, Thin>;

struct DerivedMountpoint {
    std::string name;
    std::string source;                  // a mountpoint, possibly another derived one
    std::vector<Operation> operations;   // applied in this order
    bool operator==(const DerivedMountpoint&) const = default;

    // The position the stream announces: that of its last `position=`, if any.
    std::optional<rtcm::StationPosition> position() const;
};

struct DerivedListError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t max_name_size = 255;

// Parses "NAME=SOURCE op op; NAME=SOURCE op": entries separated by ';', spaces around them
// trimmed, empty entries skipped; operations `types=LIST`, `msm4`, `legacy`,
// `antenna=DESCRIPTOR[,SETUP_ID]`, `position=LAT,LON,HEIGHT` and `every=SECONDS[:LIST]`
// separated by spaces.
// Returns the entries in the order they must be computed: each after the derived mountpoint
// it is computed from, else as written. Throws DerivedListError naming the entry for a
// malformed entry, an unknown operation, a name over 255 bytes, a name used twice, a name
// equal to its source, or sources that form a cycle.
std::vector<DerivedMountpoint> parse_derived_mountpoints(std::string_view text);

struct Derived {
    rtcm::FrameBatch batch;
    // Frames dropped because an operation could not read them (MSM whose masks disagree with
    // their length, station messages too short for their fields, observations without a time).
    std::size_t unconvertible = 0;
    std::size_t unknown_channel = 0;  // GLONASS satellites left out of 1012: channel unknown
};

// How long a `position=` stream may go without a 1005/1006 before one is inserted.
inline constexpr std::chrono::seconds position_interval{10};

// One derived stream's operations and what they remember between batches: the frames of an
// epoch not yet complete, GLONASS channels, the last epoch kept, the last position sent.
// Not thread safe: a stream's batches come one at a time, in order.
class Deriver {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deriver(const std::vector<Operation>& operations);
    ~Deriver();
    Deriver(Deriver&&) noexcept;
    Deriver& operator=(Deriver&&) noexcept;

    // The operations applied to every frame of `source` in order, received at `now`. Frames no
    // operation changes are copied as they are.
    Derived apply(const rtcm::FrameBatch& source, Clock::time_point now);

    class Stage;

private:
    std::vector<std::unique_ptr<Stage>> stages_;
};

}  // namespace tarnvale::derive
