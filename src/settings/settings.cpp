/*
 * Builds the settings from named variables and renders them as log lines with the secrets masked.
 * load_env asks the given lookup for each variable and hands numeric texts to the strict parsers,
 * which return nothing unless the whole text fits. A bad optional value becomes a warning and
 * leaves its field alone, while a setup that cannot be used throws LoadError. The line functions
 * work from the finished Env, and the URI masking relies on the same URL reading that the runtime
 * helpers provide.
 */
#include "settings/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.hpp"
#include "runtime/text.hpp"
#include "runtime/url.hpp"

namespace tarnvale::settings {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A value that is not valid UTF-8 counts as unset, so for a required variable it ends in the same
// error as a missing one.
std::optional<std::string> lookup_process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !runtime::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Requiring digits here refuses "-1", "++1" and a lone "+", so that from_chars can then fail
    // only on overflow: 18446744073709551616 gives nothing instead of wrapping.
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    std::uint64_t value;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint8_t> parse_u8(std::string_view text) {
    auto v = parse_u64(text);
    // Checked before the cast, which would turn 256 into 0.
    if (!v || *v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

// The grammar is checked by hand because strtod alone would also accept leading blanks,
// hexadecimal such as "0x10" and a number followed by other text.
std::optional<double> parse_f64(std::string_view text) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (runtime::equal_ignoring_case(rest, "inf") || runtime::equal_ignoring_case(rest, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    // The sign is dropped here: "-nan" gives the same value as "nan".
    if (runtime::equal_ignoring_case(rest, "nan")) return std::nan("");

    // digits [. digits] [e [sign] digits], with digits on at least one side of the point
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++int_digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++frac_digits;
    }
    // Refuses "." and "e5", while "5." and ".5" pass.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++exp_digits;
        // For "1e" or "1e+" strtod would read the 1 and ignore the rest, so an exponent without
        // digits is refused.
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != rest.size()) return std::nullopt;
    // The text is now known to be plain decimal; strtod rounds correctly and saturates to
    // infinity or zero the way an over- or underflowing literal should.
    const std::string copy(text);
    // Converts the whole text, sign included; `negative` matters only for the infinities above.
    return std::strtod(copy.c_str(), nullptr);
}

// Exact match: "TRUE", "1" and the empty text all give false, with no warning.
bool parse_bool(std::string_view text) { return text == "true"; }

// Warnings are appended to the caller's vector, so those gathered before a LoadError stay there.
Env load_env(std::vector<std::string>& warnings, Lookup lookup) {
    Env env;
    // A variable that is set but empty overwrites the field's default with an empty text; only an
    // unset one keeps it.
    auto text = [&](const char* name, std::string& field) {
        if (auto v = lookup(name)) field = std::move(*v);
    };
    // The field is assigned only when parsing succeeds, so the warning can print it as the value
    // still in use. An empty variable is not skipped: the number parsers refuse it, and it warns.
    auto parsed = [&](const char* name, auto& field, auto parse, std::string_view expected) {
        const auto v = lookup(name);
        if (!v) return;
        if (const auto p = parse(*v))
            field = *p;
        else
            warnings.push_back(fmt::format("{} {} is not {}; using {}", name, logging::quoted(*v), expected, field));
    };
    // A shorter period is a publishing loop without pause.
    const auto parse_interval = [](std::string_view text) {
        auto seconds = parse_f64(text);
        // Compares in milliseconds: "0.0005" gives 0.5 and is refused, as are zero and negatives.
        // parse_f64 accepts "inf" and "nan", hence the isfinite test.
        if (seconds && !(std::isfinite(*seconds) && *seconds * 1000 >= 1)) seconds.reset();
        return seconds;
    };
    text("TVL_HTTP_PORT", env.http_port);
    text("TVL_TCP_PORT", env.tcp_port);
    text("TVL_UDP_PORT", env.udp_port);
    text("TVL_AUTH_USERNAME", env.auth_username);
    // Looked up directly because a missing password has to stop the load. An empty one is accepted
    // and leads to a warning further down.
    auto password = lookup("TVL_AUTH_PASSWORD");
    if (!password) throw LoadError("TVL_AUTH_PASSWORD must be set");
    env.auth_password = std::move(*password);
    parsed("TVL_MAX_SIZE", env.max_size, parse_u64, "a whole number");
    text("TVL_MQTT_URI", env.mqtt_uri);
    text("TVL_MQTT_TOPIC_PREFIX", env.mqtt_topic);
    parsed("TVL_MQTT_MAX_SIZE", env.mqtt_max_size, parse_u64, "a whole number");
    parsed("TVL_MQTT_DEV_TYPE", env.mqtt_dev_type, parse_u8, "a whole number up to 255");
    parsed("TVL_MQTT_INTERVAL", env.mqtt_interval, parse_interval, "a finite number of seconds from 0.001 up");
    text("TVL_MQTT_NBGATEWAY_BINDINGS", env.mqtt_nbgateway_bindings);
    text("TVL_MOBILE_GATEWAYS", env.mobile_gateways);
    // Unset keeps the default, but any text other than "true" switches it off.
    if (auto v = lookup("TVL_USE_GPS_MSM")) env.use_gps_msm = parse_bool(*v);
    text("TVL_RELAY_UPSTREAM", env.relay_upstream);
    text("TVL_FORWARD_TYPES", env.forward_types);
    text("TVL_DERIVED_MOUNTPOINTS", env.derived_mountpoints);
    text("TVL_NEAREST_MOUNTPOINTS", env.nearest_mountpoints);
    text("TVL_ACCOUNTS_FILE", env.accounts_file);
    text("TVL_TLS_PORT", env.tls_port);
    text("TVL_TLS_CERT", env.tls_cert);
    text("TVL_TLS_KEY", env.tls_key);
    text("TVL_BIND_ADDRESS", env.bind_address);
    text("TVL_UDP_ALLOW", env.udp_allow);
    // Empty counts as unset here, without a warning. Zero is refused with one, and the field then
    // stays without a value, which limits_line shows as "auto".
    if (const auto v = lookup("TVL_MAX_CONNECTIONS"); v && !v->empty()) {
        const auto n = parse_u64(*v);
        if (n && *n > 0)
            env.max_connections = *n;
        else
            warnings.push_back(fmt::format("TVL_MAX_CONNECTIONS {} is not a whole number from 1; using the descriptor limit",
                                           logging::quoted(*v)));
    }
    parsed("TVL_MAX_CONNECTIONS_PER_ADDRESS", env.max_connections_per_address, parse_u64, "a whole number");
    text("TVL_BANS_FILE", env.bans_file);
    text("TVL_USAGE_LOG", env.usage_log);
    // Runs after all three TLS fields are read. A port without certificate or key throws, while
    // the reverse case below only warns.
    if (!env.tls_port.empty() && (env.tls_cert.empty() || env.tls_key.empty()))
        throw LoadError("TVL_TLS_PORT needs TVL_TLS_CERT and TVL_TLS_KEY");
    // Settings that leave the hub open or not as configured as it looks: said whatever TVL_LOG admits.
    if (env.auth_password.empty())
        warnings.push_back("TVL_AUTH_PASSWORD is empty: the caster is open to anyone who sends the user name");
    // At least one of the two is set inside this branch, so an empty certificate means that the
    // key is the one to name.
    if (env.tls_port.empty() && !(env.tls_cert.empty() && env.tls_key.empty()))
        warnings.push_back(fmt::format("{} set without TVL_TLS_PORT: there is no TLS listener",
                                       env.tls_cert.empty() ? "TVL_TLS_KEY is"
                                       : env.tls_key.empty() ? "TVL_TLS_CERT is"
                                                             : "TVL_TLS_CERT and TVL_TLS_KEY are"));
    return env;
}

std::string format_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    const double magnitude = std::fabs(value);
    // Zero is excluded because it would pass the lower bound and print in scientific form. The
    // bounds also keep the fixed form short enough for `buf`: 0.0001 stays "0.0001", while 0.00001
    // becomes "1e-5".
    if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        // "1.5e+16" -> "1.5e16", "1e-05" -> "1e-5"
        std::string s(buf, end);
        auto e = s.find('e');
        std::string exponent = s.substr(e + 1);
        bool neg = exponent.front() == '-';
        exponent.erase(0, exponent.find_first_not_of("+-"));
        // Were the exponent all zeros, the search would give npos, and the min would keep the last
        // digit.
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        return s.substr(0, e) + "e" + (neg ? "-" : "") + exponent;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string s(buf, end);
    // Whole numbers keep a fraction, so 60 prints as "60.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string mask_uri_password(std::string_view uri) {
    // The same reading as the connection's, mapped back onto the text as written.
    const auto url = runtime::clean_url(uri);
    const auto info = runtime::find_user_info(url.text);
    if (!info || !info->colon) return std::string(uri);
    const auto password_begin = url.written_at[*info->colon] + 1, password_end = url.written_at[info->at];
    return fmt::format("{}{}{}", uri.substr(0, password_begin), mask, uri.substr(password_end));
}

std::string mask_gateway_passwords(std::string_view list) {
    std::vector<std::string> entries;
    // split keeps empty pieces, so joining restores each separator: "a,b,c,d;e,f" changes only at
    // the d, and entries with fewer than four values come back as written.
    for (const auto entry : runtime::split(list, ';')) {
        auto values = runtime::split(entry, ',');
        if (values.size() > 3) values[3] = mask;
        entries.push_back(fmt::format("{}", fmt::join(values, ",")));
    }
    return fmt::format("{}", fmt::join(entries, ";"));
}

// The password is masked even when empty. The relay, stream, nearest, access and limit settings
// are left out here and have their own functions below.
std::string to_string(const Env& env) {
    return fmt::format(
        "Env {{ http_port: {}, tcp_port: {}, udp_port: {}, auth_username: {}, auth_password: {}, "
        "max_size: {}, mqtt_uri: {}, mqtt_topic: {}, mqtt_max_size: {}, mqtt_dev_type: {}, "
        "mqtt_interval: {}, mqtt_nbgateway_bindings: {}, mobile_gateways: {}, use_gps_msm: {} }}",
        logging::quoted(env.http_port), logging::quoted(env.tcp_port), logging::quoted(env.udp_port),
        logging::quoted(env.auth_username), mask, env.max_size,
        logging::quoted(mask_uri_password(env.mqtt_uri)), logging::quoted(env.mqtt_topic), env.mqtt_max_size,
        env.mqtt_dev_type, format_f64(env.mqtt_interval), logging::quoted(env.mqtt_nbgateway_bindings),
        logging::quoted(mask_gateway_passwords(env.mobile_gateways)), env.use_gps_msm);
}

std::string relay_line(const Env& env) {
    // Without a scheme the user information cannot be told from the rest: all before the last '@' goes.
    const std::string_view upstream = env.relay_upstream;
    const auto at = upstream.rfind('@');
    // "u:p@h" has no scheme, so it shows the mask followed by "@h", hiding the user name as well.
    // With a scheme, mask_uri_password keeps the user name.
    const auto shown = upstream.find("://") == std::string_view::npos && at != std::string_view::npos
                           ? fmt::format("{}{}", mask, upstream.substr(at))
                           : mask_uri_password(upstream);
    return fmt::format("Relay {{ upstream: {} }}", logging::quoted(shown));
}

std::string streams_line(const Env& env) {
    return fmt::format("Streams {{ forward_types: {}, derived_mountpoints: {} }}", logging::quoted(env.forward_types),
                       logging::quoted(env.derived_mountpoints));
}

std::string nearest_line(const Env& env) {
    return fmt::format("Nearest {{ mountpoints: {} }}", logging::quoted(env.nearest_mountpoints));
}

std::string access_to_string(const Env& env) {
    // Where the key lies is worth as little to a reader of the log as possible.
    const auto key = env.tls_key.empty() ? logging::quoted("") : std::string(mask);
    return fmt::format(
        "Access {{ accounts_file: {}, tls_port: {}, tls_cert: {}, tls_key: {}, bind_address: {}, udp_allow: {} }}",
        logging::quoted(env.accounts_file), logging::quoted(env.tls_port), logging::quoted(env.tls_cert), key,
        logging::quoted(env.bind_address), logging::quoted(env.udp_allow));
}

bool limits_set(const Env& env) {
    // A per-address limit of 0 counts as not set, whereas max_connections counts as soon as it
    // holds a value.
    return env.max_connections || env.max_connections_per_address != 0 || !env.bans_file.empty() ||
           !env.usage_log.empty();
}

std::string limits_line(const Env& env) {
    return fmt::format("Limits {{ max_connections: {}, max_connections_per_address: {}, bans_file: {}, usage_log: {} }}",
                       env.max_connections ? std::to_string(*env.max_connections) : std::string("auto"),
                       env.max_connections_per_address, logging::quoted(env.bans_file),
                       logging::quoted(env.usage_log));
}

}  // namespace tarnvale::settings
