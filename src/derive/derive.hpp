// Derived mountpoints: streams computed from another mountpoint's frames by a list of
// operations (keep some message numbers, turn MSM5/6/7 into MSM4), once per batch of the source.
#pragma once

#include <cstdint>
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

using Operation = std::variant<KeepTypes, ToMsm4>;

struct DerivedMountpoint {
    std::string name;
    std::string source;                  // a mountpoint, possibly another derived one
    std::vector<Operation> operations;   // applied in this order
    bool operator==(const DerivedMountpoint&) const = default;
};

struct DerivedListError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t max_name_size = 255;

// Parses "NAME=SOURCE op op; NAME=SOURCE op": entries separated by ';', spaces around them
// trimmed, empty entries skipped; operations `types=LIST` and `msm4` separated by spaces.
// Returns the entries in the order they must be computed: each after the derived mountpoint
// it is computed from, else as written. Throws DerivedListError naming the entry for a
// malformed entry, an unknown operation, a name over 255 bytes, a name used twice, a name
// equal to its source, or sources that form a cycle.
std::vector<DerivedMountpoint> parse_derived_mountpoints(std::string_view text);

struct Derived {
    rtcm::FrameBatch batch;
    std::size_t unconvertible = 0;  // MSM5/6/7 frames dropped: their masks disagree with their length
};

// The operations applied to every frame of `source`, in order; frames no operation changes
// are copied as they are.
Derived apply_operations(const std::vector<Operation>& operations, const rtcm::FrameBatch& source);

}  // namespace tarnvale::derive
