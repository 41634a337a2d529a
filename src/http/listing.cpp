#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/http.hpp"

namespace tarnvale::http {

namespace {

// Names are peer bytes: invalid UTF-8 becomes U+FFFD so one odd name cannot break the listing.
void append_string(std::string& out, const std::string& text) {
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Shortest decimal that reads back as the same double, always with a point and never with an
// exponent (30.0, 100000.0, 0.0001); JSON has no NaN or infinity, so those are null.
void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The longest fixed form: a sign, "0.", 323 zeros and 17 digits of the smallest subnormal.
    char text[400];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
    out.append(text, end);
    if (std::find(text, end, '.') == end) out += ".0";
}

}  // namespace

std::string list_sources(const sources::SourceRegistry& registry) {
    const auto sources = registry.copy_source_table();
    const auto subscribers = registry.copy_subscriber_table();
    std::string out = "[";
    out.reserve(sources.size() * 96);
    for (const auto& [mount, timestamp] : sources) {
        if (out.size() > 1) out += ',';
        out += R"({"mountpoint":)";
        append_string(out, mount);
        const auto count = subscribers.find(mount);
        fmt::format_to(std::back_inserter(out), R"(,"timestamp":{},"subscribers":{},"position":)", timestamp,
                       count == subscribers.end() ? 0u : count->second);
        if (const auto position = registry.get_position(mount)) {
            out += '[';
            append_number(out, position->latitude);
            out += ',';
            append_number(out, position->longitude);
            out += ',';
            append_number(out, position->height);
            out += ']';
        } else {
            out += "null";
        }
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace tarnvale::http
