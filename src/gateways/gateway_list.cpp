#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "settings/settings.hpp"
#include "gateways/gateways.hpp"
#include "runtime/text.hpp"

namespace tarnvale::gateways {

namespace {

template <typename T>
T parse_unsigned(std::string_view text) {
    if (text.empty()) throw GatewayListError("cannot parse integer from empty string");
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw GatewayListError("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<T>::max()) throw GatewayListError("number too large to fit in target type");
    }
    return static_cast<T>(value);
}

double parse_double(std::string_view text) {
    if (text.empty()) throw GatewayListError("cannot parse float from empty string");
    if (auto value = settings::parse_f64(text)) return *value;
    throw GatewayListError("invalid float literal");
}

// Parsed straight to 32 bits: rounding through a double could land on the other neighbour.
float parse_float(std::string_view text) {
    parse_double(text);  // the grammar check
    return std::strtof(std::string(text).c_str(), nullptr);
}

// An error names the entry (its place in the list and the mountpoint it would feed) and the
// field, never a value: one of them is a password.
MobileGateway parse_gateway(std::string_view entry, std::size_t index) {
    // The gateway's mountpoint, as its task names it: "M0" for the first entry.
    const auto where = fmt::format("TVL_MOBILE_GATEWAYS entry {} (M{})", index + 1, index);
    const auto values = runtime::split(entry, ',');
    std::size_t next = 0;
    auto take = [&](const char* field) {
        if (next == values.size()) throw GatewayListError(fmt::format("{}: Missing {}", where, field));
        return values[next++];
    };
    auto parse = [&](const char* field, auto parser) {
        const auto value = take(field);
        try {
            return parser(value);
        } catch (const GatewayListError& e) {
            throw GatewayListError(fmt::format("{}, {}: {}", where, field, e.what()));
        }
    };
    MobileGateway gateway;
    gateway.tcp_ip = take("tcp_ip");
    gateway.tcp_port = parse("tcp_port", parse_unsigned<std::uint16_t>);
    gateway.username = take("username");
    gateway.password = take("password");
    gateway.source_node = take("source_node");
    gateway.fix.latitude = parse("latitude", parse_double);
    gateway.fix.longitude = parse("longitude", parse_double);
    gateway.fix.altitude = parse("altitude", parse_double);
    gateway.fix.satellites = parse("satellites", parse_unsigned<std::uint8_t>);
    gateway.fix.hdop = parse("hdop", parse_float);
    return gateway;  // values after the tenth are ignored
}

}  // namespace

std::vector<MobileGateway> parse_gateway_list(std::string_view text) {
    std::vector<MobileGateway> gateways;
    for (auto entry : runtime::split(text, ';')) gateways.push_back(parse_gateway(entry, gateways.size()));
    return gateways;
}

}  // namespace tarnvale::gateways
