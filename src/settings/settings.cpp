#include "settings/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/text.hpp"

namespace tarnvale::settings {

namespace {

// Decodes one UTF-8 code point at `i`; returns its length, or 0 when the bytes are not valid.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t min;
    if (b < 0x80) { cp = b; return 1; }
    if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const auto n = utf8_length(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> lookup_process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    std::uint64_t value;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint8_t> parse_u8(std::string_view text) {
    auto v = parse_u64(text);
    if (!v || *v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

std::optional<double> parse_f64(std::string_view text) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (runtime::equal_ignoring_case(rest, "inf") || runtime::equal_ignoring_case(rest, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (runtime::equal_ignoring_case(rest, "nan")) return std::nan("");

    // digits [. digits] [e [sign] digits], with digits on at least one side of the point
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++int_digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != rest.size()) return std::nullopt;
    // The text is now known to be plain decimal; strtod rounds correctly and saturates to
    // infinity or zero the way an over- or underflowing literal should.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

bool parse_bool(std::string_view text) { return text == "true"; }

Env load_env(Lookup lookup) {
    Env env;
    auto text = [&](const char* name, std::string& field) {
        if (auto v = lookup(name)) field = std::move(*v);
    };
    auto parsed = [&](const char* name, auto& field, auto parse) {
        if (auto v = lookup(name))
            if (auto p = parse(*v)) field = *p;
    };
    text("TVL_HTTP_PORT", env.http_port);
    text("TVL_TCP_PORT", env.tcp_port);
    text("TVL_UDP_PORT", env.udp_port);
    text("TVL_AUTH_USERNAME", env.auth_username);
    auto password = lookup("TVL_AUTH_PASSWORD");
    if (!password) throw LoadError("TVL_AUTH_PASSWORD must be set");
    env.auth_password = std::move(*password);
    parsed("TVL_MAX_SIZE", env.max_size, parse_u64);
    text("TVL_MQTT_URI", env.mqtt_uri);
    text("TVL_MQTT_TOPIC_PREFIX", env.mqtt_topic);
    parsed("TVL_MQTT_MAX_SIZE", env.mqtt_max_size, parse_u64);
    parsed("TVL_MQTT_DEV_TYPE", env.mqtt_dev_type, parse_u8);
    parsed("TVL_MQTT_INTERVAL", env.mqtt_interval, parse_f64);
    text("TVL_MQTT_NBGATEWAY_BINDINGS", env.mqtt_nbgateway_bindings);
    text("TVL_MOBILE_GATEWAYS", env.mobile_gateways);
    if (auto v = lookup("TVL_USE_GPS_MSM")) env.use_gps_msm = parse_bool(*v);
    text("TVL_ACCOUNTS_FILE", env.accounts_file);
    text("TVL_TLS_PORT", env.tls_port);
    text("TVL_TLS_CERT", env.tls_cert);
    text("TVL_TLS_KEY", env.tls_key);
    text("TVL_BIND_ADDRESS", env.bind_address);
    text("TVL_UDP_ALLOW", env.udp_allow);
    if (!env.tls_port.empty() && (env.tls_cert.empty() || env.tls_key.empty()))
        throw LoadError("TVL_TLS_PORT needs TVL_TLS_CERT and TVL_TLS_KEY");
    return env;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_length(text, i, cp);
        if (n == 0) {  // not UTF-8: show the byte
            n = 1;
            cp = static_cast<unsigned char>(text[i]);
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string format_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    const double magnitude = std::fabs(value);
    if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        // "1.5e+16" -> "1.5e16", "1e-05" -> "1e-5"
        std::string s(buf, end);
        auto e = s.find('e');
        std::string exponent = s.substr(e + 1);
        bool neg = exponent.front() == '-';
        exponent.erase(0, exponent.find_first_not_of("+-"));
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        return s.substr(0, e) + "e" + (neg ? "-" : "") + exponent;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string s(buf, end);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string mask_uri_password(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return std::string(uri);
    const auto start = scheme_end + 3;
    // The last '@' closes the user information; masking too much is safe, too little is not.
    const auto at = uri.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(uri);
    const auto colon = uri.find(':', start);
    if (colon == std::string_view::npos || colon > at) return std::string(uri);
    return fmt::format("{}{}{}", uri.substr(0, colon + 1), mask, uri.substr(at));
}

std::string mask_gateway_passwords(std::string_view list) {
    std::vector<std::string> entries;
    for (const auto entry : runtime::split(list, ';')) {
        auto values = runtime::split(entry, ',');
        if (values.size() > 3) values[3] = mask;
        entries.push_back(fmt::format("{}", fmt::join(values, ",")));
    }
    return fmt::format("{}", fmt::join(entries, ";"));
}

std::string to_string(const Env& env) {
    return fmt::format(
        "Env {{ http_port: {}, tcp_port: {}, udp_port: {}, auth_username: {}, auth_password: {}, "
        "max_size: {}, mqtt_uri: {}, mqtt_topic: {}, mqtt_max_size: {}, mqtt_dev_type: {}, "
        "mqtt_interval: {}, mqtt_nbgateway_bindings: {}, mobile_gateways: {}, use_gps_msm: {} }}",
        debug_quote(env.http_port), debug_quote(env.tcp_port), debug_quote(env.udp_port),
        debug_quote(env.auth_username), mask, env.max_size,
        debug_quote(mask_uri_password(env.mqtt_uri)), debug_quote(env.mqtt_topic), env.mqtt_max_size,
        env.mqtt_dev_type, format_f64(env.mqtt_interval), debug_quote(env.mqtt_nbgateway_bindings),
        debug_quote(mask_gateway_passwords(env.mobile_gateways)), env.use_gps_msm);
}

std::string access_to_string(const Env& env) {
    // Where the key lies is worth as little to a reader of the log as possible.
    const auto key = env.tls_key.empty() ? debug_quote("") : std::string(mask);
    return fmt::format(
        "Access {{ accounts_file: {}, tls_port: {}, tls_cert: {}, tls_key: {}, bind_address: {}, udp_allow: {} }}",
        debug_quote(env.accounts_file), debug_quote(env.tls_port), debug_quote(env.tls_cert), key,
        debug_quote(env.bind_address), debug_quote(env.udp_allow));
}

}  // namespace tarnvale::settings
