/*
 * Turns a hub snapshot and the process figures into one text in the Prometheus exposition format.
 * prometheus_text() walks the snapshot once per metric family, and Exposition appends each header
 * and its samples to a single string that is handed over at the end. Label values pass through
 * append_label_value(), which relies on utf8_sequence() to repair and escape them; metric names,
 * label names and help texts are written as given. Samples of a family must directly follow its
 * header, which is why the same mountpoints are looped over again and again.
 */
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "stats/stats.hpp"

namespace tarnvale::stats {

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF).
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
    // Plain char may be signed, in which case 0xC3 would compare as a negative number and pass for
    // ASCII.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // of the second byte
    // 0xC0 and 0xC1 are left out, as they could only spell characters below 0x80 in two bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would give a character that fits in two bytes.
        if (lead == 0xE0) low = 0xA0;
        // After 0xED a second byte from 0xA0 on would give a surrogate, U+D800 or above.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // The same two limits for four bytes: below 0x90 the character would fit in three, and
        // after 0xF4 anything above 0x8F would pass U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // A continuation byte with no lead before it, or a byte that can start no sequence.
        return 0;
    }
    // The length test must come first, as it stops the reads past the end: with the two bytes E2
    // 82 left, 2 < 3 gives 0. `at` lies inside the text, so the subtraction cannot wrap.
    if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

// A label value: UTF-8 as the format requires (a byte that is not becomes U+FFFD), with
// backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value) {
    for (std::size_t at = 0; at < value.size();) {
        const auto length = utf8_sequence(value, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so that valid text right after a broken sequence survives:
            // E2 82 41 becomes two U+FFFD and then "A".
            ++at;
            continue;
        }
        // Looking at the first byte is enough: the three escaped characters are ASCII, and no byte
        // of a longer sequence is below 0x80.
        switch (value[at]) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out.append(value.substr(at, length));
        }
        at += length;
    }
}

// Holds views only. The strings that callers build with std::to_string live until the sample()
// call ends, so a Label must not be kept beyond it.
struct Label {
    std::string_view name;
    std::string_view value;
};

// Builds the text strictly by appending. It does not check the order of calls: family() must come
// first, then all samples of that name before the next family.
class Exposition {
public:
    // The help text is not escaped, so it must hold no line feed or backslash.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }

    // The value takes fmt's default form, in which a bool would print as "true" or "false";
    // callers therefore turn flags into int. An empty label list leaves the braces out, giving
    // "name 3".
    template <typename Value>
    void sample(std::string_view name, std::initializer_list<Label> labels, Value value) {
        out_ += name;
        if (labels.size() != 0) {
            // The first label is preceded by the opening brace and later ones by a comma, giving
            // {a="x",b="y"}.
            char separator = '{';
            for (const auto& label : labels) {
                out_ += separator;
                out_ += label.name;
                out_ += "=\"";
                append_label_value(out_, label.value);
                out_ += '"';
                separator = ',';
            }
            out_ += '}';
        }
        fmt::format_to(std::back_inserter(out_), " {}\n", value);
    }

    // One family with a sample per mountpoint.
    void per_stream(const HubSnapshot& hub, std::string_view name, std::string_view type, std::string_view help,
                    const std::function<std::uint64_t(const StreamSnapshot&)>& value) {
        // The header is written even when the hub has no mountpoints.
        family(name, type, help);
        for (const auto& stream : hub.mountpoints) sample(name, {{"mountpoint", stream.mountpoint}}, value(stream));
    }

    // Moves the text out, so this is the last call on the object.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

std::string prometheus_text(const HubSnapshot& hub, const ProcessFacts& process) {
    Exposition out;

    out.family("tarnvale_frames_in_total", "counter", "Valid RTCM frames received, by message type.");
    for (const auto& stream : hub.mountpoints) {
        for (const auto& message : stream.messages)
            out.sample("tarnvale_frames_in_total", {{"mountpoint", stream.mountpoint}, {"type", std::to_string(message.type)}},
                       message.frames);
        // Unlike the drop causes below, a zero is left out here, so the "other" series appears
        // with the first such frame.
        if (stream.other_frames != 0)
            out.sample("tarnvale_frames_in_total", {{"mountpoint", stream.mountpoint}, {"type", "other"}}, stream.other_frames);
    }
    // Age and interval side by side, so that a rule can tell a type that is overdue.
    out.family("tarnvale_message_age_seconds", "gauge", "Seconds since the latest epoch of a tracked message type arrived.");
    // A type without an age gets no sample, since a 0 would read as just arrived. The interval is
    // treated alike.
    for (const auto& stream : hub.mountpoints)
        for (const auto& message : stream.messages)
            if (message.age)
                out.sample("tarnvale_message_age_seconds",
                           {{"mountpoint", stream.mountpoint}, {"type", std::to_string(message.type)}}, message.age->count());
    out.family("tarnvale_message_interval_seconds", "gauge", "Usual seconds between epochs of a tracked message type.");
    for (const auto& stream : hub.mountpoints)
        for (const auto& message : stream.messages)
            if (message.interval_s)
                out.sample("tarnvale_message_interval_seconds",
                           {{"mountpoint", stream.mountpoint}, {"type", std::to_string(message.type)}}, *message.interval_s);
    out.per_stream(hub, "tarnvale_bytes_in_total", "counter", "Bytes read from the sources.",
                   [](const StreamSnapshot& s) { return s.bytes_in; });
    out.per_stream(hub, "tarnvale_bytes_skipped_total", "counter", "Bytes read that were in no valid frame.",
                   [](const StreamSnapshot& s) { return s.bytes_skipped; });
    out.family("tarnvale_frames_dropped_total", "counter", "Frames dropped, by cause.");
    // Every cause is written, zeros included, so each series exists before its first drop. The
    // index doubles as the DropCause value, so the array must follow that enum.
    for (const auto& stream : hub.mountpoints)
        for (std::size_t cause = 0; cause < drop_cause_count; ++cause)
            out.sample("tarnvale_frames_dropped_total",
                       {{"mountpoint", stream.mountpoint}, {"reason", drop_cause_name(DropCause(cause))}},
                       stream.frames_dropped[cause]);
    out.per_stream(hub, "tarnvale_bytes_out_total", "counter", "Bytes handed to the stream's receivers: its subscribers and the MQTT uplink.",
                   [](const StreamSnapshot& s) { return s.bytes_out; });
    out.per_stream(hub, "tarnvale_subscribers", "gauge", "Subscribers now.",
                   [](const StreamSnapshot& s) { return std::uint64_t{s.subscribers}; });
    // The count is taken from the sources on the spot; count_if returns a signed number, hence the
    // cast.
    out.per_stream(hub, "tarnvale_standby_sources", "gauge", "Sources whose data waits for the active one to go.",
                   [](const StreamSnapshot& s) {
                       return static_cast<std::uint64_t>(std::ranges::count_if(s.sources, &SourceSnapshot::standby));
                   });

    out.family("tarnvale_connections", "gauge", "Open connections, by role.");
    for (const auto& [role, count] : hub.connections) out.sample("tarnvale_connections", {{"role", role}}, count);
    out.family("tarnvale_refused_requests_total", "counter", "Caster requests refused, by reason.");
    for (const auto& [reason, count] : hub.refused_requests)
        out.sample("tarnvale_refused_requests_total", {{"reason", reason}}, count);

    out.family("tarnvale_nearest_rovers", "gauge", "Rovers of a nearest mountpoint now, by the base they get.");
    // One sample per base, so a nearest mountpoint with no bases in its table shows up only in the
    // switches family.
    for (const auto& nearest : hub.nearest)
        for (const auto& [base, count] : nearest.rovers_per_base)
            out.sample("tarnvale_nearest_rovers", {{"mountpoint", nearest.mountpoint}, {"base", base}}, count);
    out.family("tarnvale_nearest_switches_total", "counter", "Rovers of a nearest mountpoint moved from one base to another.");
    for (const auto& nearest : hub.nearest)
        out.sample("tarnvale_nearest_switches_total", {{"mountpoint", nearest.mountpoint}}, nearest.switches);
    out.family("tarnvale_banned_addresses", "gauge", "Addresses the caster bans on its own now.");
    out.sample("tarnvale_banned_addresses", {}, hub.banned.size());
    out.family("tarnvale_usage_records_dropped_total", "counter", "Usage records lost to a full queue.");
    out.sample("tarnvale_usage_records_dropped_total", {}, hub.usage_records_dropped);

    out.family("tarnvale_listener_up", "gauge", "1 while the listener is bound, 0 while it retries.");
    for (const auto& listener : hub.listeners)
        out.sample("tarnvale_listener_up", {{"listener", listener.name}, {"address", listener.address}},
                   int{listener.listening()});

    out.family("tarnvale_gateway_up", "gauge", "1 while the upstream gateway streams, else 0.");
    // Waiting and connecting both give 0.
    for (const auto& gateway : hub.gateways)
        out.sample("tarnvale_gateway_up", {{"mountpoint", gateway.mountpoint}}, int{gateway.state == GatewayState::connected});
    out.family("tarnvale_gateway_reconnects_total", "counter", "Connections the gateway made again.");
    for (const auto& gateway : hub.gateways)
        out.sample("tarnvale_gateway_reconnects_total", {{"mountpoint", gateway.mountpoint}}, gateway.reconnects);

    // Read this with tarnvale_mqtt_enabled: a 0 here alone does not tell a lost broker from an
    // uplink that is not in use.
    out.family("tarnvale_mqtt_up", "gauge", "1 while connected to the MQTT broker, else 0.");
    out.sample("tarnvale_mqtt_up", {}, int{hub.mqtt.connected});
    out.family("tarnvale_mqtt_enabled", "gauge", "1 when the hub publishes to an MQTT broker, else 0.");
    out.sample("tarnvale_mqtt_enabled", {}, int{hub.mqtt.enabled});
    out.family("tarnvale_mqtt_records_published_total", "counter", "Records published to the MQTT broker.");
    out.sample("tarnvale_mqtt_records_published_total", {}, hub.mqtt.records_published);
    out.family("tarnvale_mqtt_records_dropped_total", "counter", "Records not published.");
    out.sample("tarnvale_mqtt_records_dropped_total", {}, hub.mqtt.records_dropped);
    out.family("tarnvale_mqtt_publish_failures_total", "counter",
               "Messages the MQTT client refused after they left its queue, for a cause other than a lost connection.");
    out.sample("tarnvale_mqtt_publish_failures_total", {}, hub.mqtt.publish_failures);

    // A figure that could not be read is left out together with its header, so an absent metric
    // means unknown and not zero.
    const auto process_figure = [&](std::string_view name, std::string_view type, std::string_view help,
                                    const std::optional<double>& value) {
        if (!value) return;
        out.family(name, type, help);
        out.sample(name, {}, *value);
    };
    process_figure("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process.resident_memory_bytes);
    process_figure("process_open_fds", "gauge", "Number of open file descriptors.", process.open_fds);
    process_figure("process_max_fds", "gauge", "Maximum number of open file descriptors.", process.max_fds);
    process_figure("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                   process.cpu_seconds);
    process_figure("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                   process.start_time_seconds);
    return out.take();
}

}  // namespace tarnvale::stats
