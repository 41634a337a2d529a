/*
 * Turns the text of the list setting into checked entries, and tests mountpoint names against
 * their pools. Each entry is read on its own first, then compared with the taken names and with
 * the entries before it; the first problem throws, so a caller gets the whole list or none of it.
 * The pool patterns are kept as written and are interpreted when in_pool() runs matches() on a
 * name.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "nearest/nearest.hpp"
#include "runtime/list_entry.hpp"
#include "runtime/text.hpp"

namespace tarnvale::nearest {

namespace {

NearestListError entry_error(std::string_view entry, std::string_view problem) {
    return NearestListError(fmt::format("nearest mountpoint entry \"{}\": {}", entry, problem));
}

double distance_option(std::string_view entry, std::string_view word, std::string_view value, bool zero_allowed) {
    double km = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), km);
    // from_chars stops at the first character it can't use and also reads "inf" and "nan". The end
    // check therefore refuses "5km", and isfinite refuses the other two.
    if (ec != std::errc{} || end != value.data() + value.size() || !std::isfinite(km) || km < 0 || (km == 0 && !zero_allowed))
        throw entry_error(entry, fmt::format("\"{}\" is not a distance in km{}", word, zero_allowed ? "" : " above 0"));
    return km;
}

NearestMountpoint parse_entry(std::string_view entry) {
    const auto [name, pool, options] = runtime::read_list_entry(entry);
    // A '=' in the pool is refused, so an option written where the pool belongs isn't taken for a
    // mountpoint name.
    if (name.empty() || pool.empty() || pool.find('=') != std::string_view::npos)
        throw entry_error(entry, "expected NAME=POOL followed by options");
    NearestMountpoint nearest{std::string(name), {}};
    if (name.size() > max_name_size) throw entry_error(entry, fmt::format("the name is longer than {} bytes", max_name_size));
    for (const auto member : runtime::split(pool, ',')) {
        if (member.empty()) throw entry_error(entry, "an empty name in the pool");
        if (member.size() > max_name_size)
            throw entry_error(entry, fmt::format("a pool name is longer than {} bytes", max_name_size));
        nearest.pool.emplace_back(member);
    }
    for (const auto word : options) {
        const auto option_end = word.find('=');
        const auto option = word.substr(0, option_end);
        // A word without '=' gets an empty value, as "max_km=" does, and both end in the unknown
        // option error. An option given twice keeps its later value.
        const auto value = option_end == std::string_view::npos ? std::string_view{} : word.substr(option_end + 1);
        if (option == "max_km" && !value.empty())
            nearest.max_km = distance_option(entry, word, value, false);
        else if (option == "hysteresis_km" && !value.empty())
            nearest.hysteresis_km = distance_option(entry, word, value, true);
        else
            throw entry_error(entry, fmt::format("unknown option \"{}\" (expected max_km=K or hysteresis_km=H)", word));
    }
    return nearest;
}

}  // namespace

std::vector<NearestMountpoint> parse_nearest_mountpoints(std::string_view text, std::span<const std::string> taken) {
    std::vector<NearestMountpoint> list;
    for (const auto piece : runtime::split(text, ';')) {
        const auto entry = runtime::trim_blanks(piece);
        if (entry.empty()) continue;
        auto nearest = parse_entry(entry);
        if (std::ranges::find(taken, nearest.name) != taken.end())
            throw entry_error(entry, fmt::format("\"{}\" is already the name of another setting's mountpoint", nearest.name));
        if (std::ranges::any_of(list, [&](const auto& earlier) { return earlier.name == nearest.name; }))
            throw entry_error(entry, fmt::format("the name \"{}\" is used twice", nearest.name));
        list.push_back(std::move(nearest));
    }
    return list;
}

bool matches(std::string_view pattern, std::string_view name) {
    // Greedy with one back-track point, the last '*': linear in practice, never exponential.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // The last '*' takes one more byte and the rest of the pattern is tried again after
            // it. With "a*c" and "abcc", the '*' first takes "b" and 'c' matches, but one byte is
            // left over; it then takes "bc", and the final 'c' ends both.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up here, so anything left but '*' fails: "ab*" matches "ab", "abc" doesn't.
    return p == pattern.size();
}

bool in_pool(const NearestMountpoint& nearest, std::string_view name) {
    // An empty pool matches no name.
    return std::ranges::any_of(nearest.pool, [&](const std::string& pattern) { return matches(pattern, name); });
}

}  // namespace tarnvale::nearest
