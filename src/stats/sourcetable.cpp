#include <algorithm>

#include <fmt/format.h>

#include "runtime/text.hpp"
#include "stats/stats.hpp"

namespace tarnvale::stats {

namespace {

// A field separator or a control character (CR and LF end a record) would break the table
// for every client, and a rover cannot ask for a name that is not UTF-8; such a name is left out
// rather than changed, since a rover must send it back byte for byte.
bool fits_a_record(std::string_view name) {
    const auto breaks_a_record = [](char c) { return c == ';' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    return !name.empty() && std::ranges::none_of(name, breaks_a_record) && runtime::is_valid_utf8(name);
}

// "1005(10),1033(10),1127(1)": whole seconds, tenths below one second, no period before a
// type's second epoch.
std::string format_details(const std::vector<MessageSnapshot>& messages) {
    std::string details;
    for (const auto& message : messages) {
        if (!details.empty()) details += ',';
        const auto out = std::back_inserter(details);
        fmt::format_to(out, "{}", message.type);
        if (!message.interval_s) continue;
        if (*message.interval_s >= 1)
            fmt::format_to(out, "({:.0f})", *message.interval_s);
        else
            fmt::format_to(out, "({:.1f})", *message.interval_s);
    }
    return details;
}

std::string nav_systems(const std::vector<System>& systems) {
    std::string text;
    for (const auto system : systems) {
        if (!text.empty()) text += '+';
        text += system_name(system);
    }
    return text;
}

}  // namespace

std::optional<std::string> str_record(const StreamSnapshot& stream) {
    if (!fits_a_record(stream.mountpoint)) return std::nullopt;
    const auto position = stream.position.value_or(rtcm::StationPosition{});
    // Fields: type, mountpoint, identifier, format, format details, carrier, systems, network,
    // country, latitude, longitude, NMEA, solution, generator, compression, authentication,
    // fee, bitrate, misc.
    return fmt::format("STR;{0};{0};RTCM 3;{1};{2};{3};;;{4:.2f};{5:.2f};0;0;tarnvale;none;B;N;{6:.0f};", stream.mountpoint,
                       format_details(stream.messages), stream.carrier, nav_systems(stream.systems), position.latitude,
                       position.longitude, stream.rate_bps * 8);
}

std::optional<std::string> str_record(const NearestSnapshot& nearest) {
    if (!fits_a_record(nearest.mountpoint)) return std::nullopt;
    const auto position = nearest.position.value_or(rtcm::StationPosition{});
    return fmt::format("STR;{0};{0};RTCM 3;;0;;;;{1:.2f};{2:.2f};1;0;tarnvale;none;B;N;0;", nearest.mountpoint,
                       position.latitude, position.longitude);
}

std::string sourcetable_body(const HubSnapshot& hub, std::vector<std::string> listed) {
    std::ranges::sort(listed);
    std::string body;
    for (const auto& nearest : hub.nearest)
        if (const auto record = str_record(nearest)) body += *record + "\r\n";
    StreamSnapshot bare;
    for (auto& name : listed) {
        // The snapshot's mountpoints are in name order too.
        const auto known = std::ranges::lower_bound(hub.mountpoints, name, {}, &StreamSnapshot::mountpoint);
        const bool has_statistics = known != hub.mountpoints.end() && known->mountpoint == name;
        if (!has_statistics) bare.mountpoint = std::move(name);
        if (const auto record = str_record(has_statistics ? *known : bare)) body += *record + "\r\n";
    }
    body += "ENDSOURCETABLE\r\n";
    return body;
}

}  // namespace tarnvale::stats
