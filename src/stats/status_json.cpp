/*
 * Turns a hub snapshot into the JSON text of the status document. One function converts the whole
 * hub and calls a helper for each mountpoint; both copy values from the snapshot into a JSON tree,
 * which becomes text in a single step at the end. The snapshot is only read, so no lock is taken
 * here. Ages in it are turned into wall-clock times against the one moment it was taken, so the
 * times in a document agree with each other.
 */
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "stats/stats.hpp"

namespace tarnvale::stats {

namespace {

// Keys stay in the order written here, which is the order the README lists them in.
using Json = nlohmann::ordered_json;

// An absent value becomes null and its key stays in the document, so a reader can tell "not known"
// from a real 0.
template <typename T>
Json or_null(const std::optional<T>& value) {
    // Both branches are spelled as Json because the conditional operator needs one common type.
    return value ? Json(*value) : Json(nullptr);
}

// Rates to a tenth of a byte per second: finer digits only lengthen the document.
double tenths(double value) { return std::round(value * 10) / 10; }

// wall_ms is the snapshot's time in milliseconds since the Unix epoch, the base for every time in
// the mountpoint's object.
Json stream_json(const StreamSnapshot& stream, std::int64_t wall_ms) {
    // An age of 2.5 s at wall_ms 1700000010000 gives 1700000007500; fractions of a millisecond are
    // cut off.
    const auto time_of = [wall_ms](Seconds age) {
        return wall_ms - std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    };
    // Starting from an explicit array makes an empty list come out as [] rather than null; the
    // other lists here do the same.
    Json sources = Json::array();
    for (const auto& source : stream.sources)
        sources.push_back({{"kind", source_kind_name(source.kind)},
                           {"peer", source.peer},
                           {"since", time_of(source.age)},
                           {"standby", source.standby}});
    Json dropped = Json::object();
    // The index serves as both the enum value and the array position, so the causes must stay
    // numbered from 0 without gaps.
    for (std::size_t cause = 0; cause < drop_cause_count; ++cause)
        dropped[std::string(drop_cause_name(DropCause(cause)))] = stream.frames_dropped[cause];
    // Keeps the order of the snapshot, oldest first; a point of 1234.56 is written as 1234.6.
    Json history = Json::array();
    for (const double point : stream.rate_history) history.push_back(tenths(point));
    Json systems = Json::array();
    for (const auto system : stream.systems) systems.push_back(system_name(system));
    Json messages = Json::array();
    for (const auto& message : stream.messages)
        messages.push_back({{"type", message.type}, {"count", message.frames}, {"interval_s", or_null(message.interval_s)}});
    Json position = nullptr;
    // Three plain numbers in braces make a JSON array: latitude, longitude, height.
    if (stream.position) position = {stream.position->latitude, stream.position->longitude, stream.position->height};
    // Both stay null until descriptors are known, and then both become objects together, even if
    // some of their strings are empty.
    Json antenna = nullptr, receiver = nullptr;
    if (const auto& d = stream.descriptors) {
        antenna = {{"descriptor", d->antenna}, {"setup_id", d->antenna_setup}, {"serial", d->antenna_serial}};
        receiver = {{"type", d->receiver}, {"firmware", d->firmware}, {"serial", d->receiver_serial}};
    }
    // The standby count reads the snapshot's own list, so moving the JSON list just before it does
    // no harm. last_data and last_data_age_s come from the same optional and are null together.
    return {
        {"mountpoint", stream.mountpoint},
        {"sources", std::move(sources)},
        {"standby_sources", std::ranges::count_if(stream.sources, &SourceSnapshot::standby)},
        {"subscribers", stream.subscribers},
        {"subscribers_total", stream.subscribers_total},
        {"frames_in", stream.frames_in},
        {"bytes_in", stream.bytes_in},
        {"bytes_skipped", stream.bytes_skipped},
        {"frames_dropped", std::move(dropped)},
        {"bytes_out", stream.bytes_out},
        {"rate_bps", tenths(stream.rate_bps)},
        {"rate_history_bps", std::move(history)},
        {"last_data", stream.last_data_age ? Json(time_of(*stream.last_data_age)) : Json(nullptr)},
        {"last_data_age_s", stream.last_data_age ? Json(stream.last_data_age->count()) : Json(nullptr)},
        {"station_id", or_null(stream.station_id)},
        {"position", std::move(position)},
        {"systems", std::move(systems)},
        {"carrier", stream.carrier},
        {"antenna", std::move(antenna)},
        {"receiver", std::move(receiver)},
        {"messages", std::move(messages)},
        {"other_frames", stream.other_frames},
    };
}

}  // namespace

std::string status_json(const HubSnapshot& hub) {
    // Computed once and handed to every mountpoint; the document's "time" is this same number.
    const auto wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(hub.wall_time.time_since_epoch()).count();
    Json mountpoints = Json::array();
    for (const auto& stream : hub.mountpoints) mountpoints.push_back(stream_json(stream, wall_ms));
    Json gateways = Json::array();
    for (const auto& gateway : hub.gateways)
        gateways.push_back({{"mountpoint", gateway.mountpoint},
                            {"state", gateway_state_name(gateway.state)},
                            {"reconnects", gateway.reconnects},
                            {"last_error", gateway.last_error}});
    Json nearest = Json::array();
    for (const auto& entry : hub.nearest) {
        // Keyed by base name; with no rovers assigned it stays an empty object, not null.
        Json per_base = Json::object();
        for (const auto& [base, count] : entry.rovers_per_base) per_base[base] = count;
        // Holds only the recent rovers the snapshot carries, so it can be shorter than the
        // "rovers" count. A rover without a base has a null base, and a distance of 12.34 km is
        // written as 12.3.
        Json rovers = Json::array();
        for (const auto& rover : entry.recent_rovers)
            rovers.push_back({{"peer", rover.peer},
                              {"base", or_null(rover.base)},
                              {"distance_km", tenths(rover.distance_km)},
                              {"position", rover.position ? Json{rover.position->first, rover.position->second} : Json(nullptr)}});
        Json members = Json::array();
        for (const auto& member : entry.members)
            members.push_back({{"mountpoint", member.mountpoint},
                               {"position", {member.latitude, member.longitude}},
                               {"live", member.live}});
        Json position = nullptr;
        // Two numbers only, without the height that a stream's position has.
        if (entry.position) position = {entry.position->latitude, entry.position->longitude};
        nearest.push_back({{"mountpoint", entry.mountpoint},
                           {"kind", "nearest"},
                           {"position", std::move(position)},
                           {"rovers", entry.rovers},
                           {"rovers_per_base", std::move(per_base)},
                           {"switches", entry.switches},
                           {"members", std::move(members)},
                           {"rover_list", std::move(rovers)}});
    }
    Json listeners = Json::array();
    for (const auto& listener : hub.listeners)
        listeners.push_back({{"name", listener.name}, {"address", listener.address}, {"state", listener.state}});
    Json waiting = Json::array();
    for (const auto& entry : hub.waiting)
        waiting.push_back({{"mountpoint", entry.mountpoint}, {"subscribers", entry.subscribers}});
    // A ban's end is already a wall-clock time, so it is converted directly instead of being
    // worked out from an age.
    Json banned = Json::array();
    for (const auto& ban : hub.banned)
        banned.push_back({{"address", ban.address},
                          {"what", ban.what},
                          {"until", std::chrono::duration_cast<std::chrono::milliseconds>(ban.until.time_since_epoch()).count()}});
    // The lists built above are moved in, so they must not be read after this. The maps of refused
    // requests and connections convert to objects keyed by their names, and an empty map gives {}.
    const Json document = {
        {"version", hub.version},
        {"uptime_s", hub.uptime.count()},
        {"time", wall_ms},
        {"mountpoints", std::move(mountpoints)},
        {"gateways", std::move(gateways)},
        {"mqtt",
         {{"enabled", hub.mqtt.enabled},
          {"connected", hub.mqtt.connected},
          {"records_published", hub.mqtt.records_published},
          {"records_dropped", hub.mqtt.records_dropped},
          {"frames_dropped", hub.mqtt.frames_dropped},
          {"publish_failures", hub.mqtt.publish_failures}}},
        {"refused_requests", hub.refused_requests},
        {"connections", hub.connections},
        {"nearest", std::move(nearest)},
        {"listeners", std::move(listeners)},
        {"waiting", std::move(waiting)},
        {"banned", std::move(banned)},
        {"usage_records_dropped", hub.usage_records_dropped},
    };
    // Names, peers and descriptors are peer bytes: invalid UTF-8 becomes U+FFFD rather than
    // failing the whole document.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnvale::stats
