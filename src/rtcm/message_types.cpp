/*
 * Builds sets of message numbers, one bit for each number, from fixed choices or from text such as
 * "1005,1071-1077". Parsing checks both bounds of an item before their bits are set, and one bad
 * item throws, so a caller gets no partial set. Repeated or overlapping items simply merge.
 */
#include <charconv>
#include <string>

#include "rtcm/rtcm.hpp"

namespace tarnvale::rtcm {

namespace {

// A message number written as plain decimal digits.
std::optional<std::uint16_t> parse_number(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Digits followed by anything else, as in "12x", leave stop short of end and are refused.
    if (error != std::errc{} || stop != end || value >= MessageTypes::count) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

MessageTypes MessageTypes::all() {
    MessageTypes types;
    types.set_.set();
    return types;
}

MessageTypes MessageTypes::default_forwarded(bool use_gps_msm) {
    MessageTypes types;
    for (std::uint16_t type : {1005, 1006, 1033, 1042}) types.insert(type, type);
    types.insert(1121, 1127);
    if (use_gps_msm) types.insert(1071, 1077);
    return types;
}

MessageTypes MessageTypes::parse(std::string_view text) {
    if (text == "all") return all();
    MessageTypes types;
    // Running up to and including text.size() makes an empty text or a trailing comma yield an
    // empty item, which parse_number refuses: "1005," fails at start 5.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const auto item = text.substr(start, end - start);
        const std::size_t dash = item.find('-');
        const auto low = parse_number(item.substr(0, dash));
        // Without a dash the item is a range of one; "1005-" leaves an empty upper bound and is
        // refused.
        const auto high = dash == std::string_view::npos ? low : parse_number(item.substr(dash + 1));
        if (!low || !high || *low > *high)
            throw MessageTypesError("bad message type item \"" + std::string(item) +
                                    "\": expected a number 0-4095 or a range low-high");
        types.insert(*low, *high);
        start = end + 1;
    }
    return types;
}

void MessageTypes::insert(std::uint16_t low, std::uint16_t high) {
    for (std::size_t type = low; type <= high; ++type) set_.set(type);
}

}  // namespace tarnvale::rtcm
