/*
 * Turns the configured list of derived mountpoints into structs, sorted so that a mountpoint comes
 * after the derived one it reads from. The text is cut at semicolons, then each entry is split
 * into name, source and operation words, and each word is parsed into one `Operation`. Sorting
 * waits until the whole list is parsed, because an entry may name a source written later. Rejected
 * input surfaces as a `DerivedListError` quoting the entry, so the entry text is passed down to
 * the helpers that throw.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "derive/derive.hpp"
#include "runtime/list_entry.hpp"
#include "runtime/text.hpp"

namespace tarnvale::derive {

namespace {

// Only spaces are trimmed, not tabs or newlines. The result is a view into the caller's text,
// empty when there is nothing but spaces.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

DerivedListError entry_error(std::string_view entry, std::string_view problem) {
    return DerivedListError(fmt::format("derived mountpoint entry \"{}\": {}", entry, problem));
}

// The number must fill the whole text: "30s", " 30" and "+30" give nothing, as does a value too
// large for `Number`.
template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

SetAntenna parse_antenna(std::string_view entry, std::string_view value) {
    const auto comma = value.find(',');
    SetAntenna antenna{std::string(value.substr(0, comma)), 0};
    // Bytes above 0x7F fail whether `char` is signed (they are negative) or unsigned (they exceed
    // the upper bound).
    const bool printable = std::ranges::all_of(antenna.descriptor, [](char c) { return c > ' ' && c < 0x7F; });
    if (antenna.descriptor.empty() || antenna.descriptor.size() > 31 || !printable)
        throw entry_error(entry, "antenna= needs a descriptor of 1 to 31 printable characters");
    if (comma != std::string_view::npos) {
        const auto id = parse_number<unsigned>(value.substr(comma + 1));
        // The range is checked before the narrowing cast below, which would turn 256 into 0.
        if (!id || *id > 255) throw entry_error(entry, "the antenna setup ID must be a number 0-255");
        antenna.setup_id = static_cast<std::uint8_t>(*id);
    }
    return antenna;
}

SetPosition parse_position(std::string_view entry, std::string_view value) {
    const auto parts = runtime::split(value, ',');
    // With other than three parts these stay empty and fail the range check, so a wrong count and
    // a bad number share one error.
    std::array<std::optional<double>, 3> numbers;
    if (parts.size() == 3)
        for (std::size_t i = 0; i < 3; ++i) numbers[i] = parse_number<double>(parts[i]);
    // `from_chars` accepts "nan" and "inf" for a double; NaN fails this comparison and infinity
    // exceeds the limit.
    const auto within = [](const std::optional<double>& n, double limit) { return n && std::abs(*n) <= limit; };
    // Heights within 100 km keep the coordinates inside the position message's fields.
    if (!within(numbers[0], 90) || !within(numbers[1], 180) || !within(numbers[2], 100'000))
        throw entry_error(entry, "position= needs LAT,LON,HEIGHT: degrees within ±90 and ±180, metres within ±100000");
    return SetPosition{{*numbers[0], *numbers[1], *numbers[2]}};
}

Thin parse_every(std::string_view entry, std::string_view value) {
    const auto colon = value.find(':');
    const auto seconds = parse_number<std::uint32_t>(value.substr(0, colon));
    // The upper limit is one day. It also keeps the period in milliseconds, which the thinning
    // stage computes in 32 bits, at 86,400,000 or less.
    if (!seconds || *seconds < 1 || *seconds > 86'400)
        throw entry_error(entry, "every= needs a whole number of seconds from 1 to 86400");
    Thin thin{*seconds, std::nullopt};
    if (colon != std::string_view::npos) {
        try {
            thin.types = rtcm::MessageTypes::parse(value.substr(colon + 1));
        } catch (const rtcm::MessageTypesError& error) {
            throw entry_error(entry, error.what());
        }
    }
    return thin;
}

Operation parse_operation(std::string_view entry, std::string_view word) {
    if (word == "msm4") return ToMsm4{};
    if (word == "legacy") return ToLegacy{};
    const auto equals = word.find('=');
    // Splits at the first '=': "every=30:1004" gives "every" and "30:1004". Without one, `npos +
    // 1` would wrap to 0 and make the value the whole word, hence the explicit `word.size()`.
    const auto key = word.substr(0, equals), value = word.substr(equals == std::string_view::npos ? word.size() : equals + 1);
    if (equals != std::string_view::npos) {
        if (key == "types") {
            try {
                return KeepTypes{rtcm::MessageTypes::parse(value)};
            } catch (const rtcm::MessageTypesError& error) {
                throw entry_error(entry, error.what());
            }
        }
        if (key == "antenna") return parse_antenna(entry, value);
        if (key == "position") return parse_position(entry, value);
        if (key == "every") return parse_every(entry, value);
    }
    throw entry_error(entry, fmt::format("unknown operation \"{}\" (expected types=LIST, msm4, legacy, antenna=DESCRIPTOR, "
                                         "position=LAT,LON,HEIGHT or every=SECONDS)",
                                         word));
}

DerivedMountpoint parse_entry(std::string_view entry) {
    const auto [name, source, operations] = runtime::read_list_entry(entry);
    if (name.empty() || source.empty() || source.find('=') != std::string_view::npos)
        throw entry_error(entry, "expected NAME=SOURCE followed by operations");
    if (name.size() > max_name_size || source.size() > max_name_size)
        throw entry_error(entry, fmt::format("a mountpoint name is longer than {} bytes", max_name_size));
    // `computation_order` would catch this too, as a cycle of one; checking here gives a plainer
    // message.
    if (name == source) throw entry_error(entry, "a derived mountpoint cannot be its own source");

    DerivedMountpoint mountpoint{std::string(name), std::string(source), {}};
    for (const auto word : operations) mountpoint.operations.push_back(parse_operation(entry, word));
    return mountpoint;
}

// Indices of `mountpoints` with every one after the derived mountpoint it is computed from.
std::vector<std::size_t> computation_order(const std::vector<DerivedMountpoint>& mountpoints,
                                           const std::vector<std::string_view>& entries) {
    // The keys are views of the names inside `mountpoints`, so those strings must stay put while
    // the map is in use.
    std::unordered_map<std::string_view, std::size_t> by_name;
    for (std::size_t i = 0; i < mountpoints.size(); ++i)
        if (!by_name.emplace(mountpoints[i].name, i).second)
            throw entry_error(entries[i], fmt::format("the name \"{}\" is used twice", mountpoints[i].name));
    const auto derived_source = [&](std::size_t i) -> std::optional<std::size_t> {
        const auto found = by_name.find(mountpoints[i].source);
        return found == by_name.end() ? std::nullopt : std::optional(found->second);
    };

    // `on_path` marks the chain being walked now; the chain is fully placed before the next walk,
    // so meeting that state again means a cycle.
    enum class State { waiting, on_path, placed };
    std::vector<State> states(mountpoints.size(), State::waiting);
    std::vector<std::size_t> order;
    std::vector<std::size_t> path;
    for (std::size_t i = 0; i < mountpoints.size(); ++i) {
        // Up the chain of sources to a plain mountpoint or one already placed, then place the
        // chain from its top down.
        std::optional<std::size_t> at = i;
        // For "C=B; B=A; A=X" the first walk collects C, B, A and stops at X, which is not
        // derived. Placing them in reverse gives A, B, C, and the later walks find their start
        // already placed.
        for (; at && states[*at] == State::waiting; at = derived_source(*at)) {
            states[*at] = State::on_path;
            path.push_back(*at);
        }
        if (at && states[*at] == State::on_path)
            throw entry_error(entries[*at], "its sources form a cycle back to it");
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            states[*it] = State::placed;
            order.push_back(*it);
        }
        path.clear();
    }
    return order;
}

}  // namespace

std::vector<DerivedMountpoint> parse_derived_mountpoints(std::string_view text) {
    std::vector<DerivedMountpoint> mountpoints;
    std::vector<std::string_view> entries;
    for (const auto piece : runtime::split(text, ';')) {
        const auto entry = trim(piece);
        if (entry.empty()) continue;
        mountpoints.push_back(parse_entry(entry));
        // Pushed together with the mountpoint, so that one index finds both when
        // `computation_order` reports an error.
        entries.push_back(entry);
    }
    std::vector<DerivedMountpoint> ordered;
    ordered.reserve(mountpoints.size());
    // The order holds each index exactly once, so no mountpoint is moved from twice or lost.
    for (const std::size_t i : computation_order(mountpoints, entries)) ordered.push_back(std::move(mountpoints[i]));
    return ordered;
}

}  // namespace tarnvale::derive
