#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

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
    // The shortest digits come in the scientific form; the point is then placed by hand, as
    // the fixed form of large numbers spells out every digit of their binary value.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    std::string_view scientific(text, static_cast<std::size_t>(end - text));
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const auto e = scientific.find('e');
    std::string digits;
    std::copy_if(scientific.begin(), scientific.begin() + static_cast<std::ptrdiff_t>(e), std::back_inserter(digits),
                 [](char c) { return c != '.'; });
    auto exponent_text = scientific.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    const int point = exponent + 1;  // digits before the point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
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
