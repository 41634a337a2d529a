// The hub's settings, read once from the TVL_ environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::settings {

// A user name and password, of the caster's clients or of the broker.
struct Credentials {
    std::string username;
    std::string password;
    bool operator==(const Credentials&) const = default;
};

struct Env {
    std::string http_port = "2100";
    std::string tcp_port = "2101";
    std::string udp_port = "2102";
    std::string auth_username = "admin";
    std::string auth_password;
    std::uint64_t max_size = 1024;
    std::string mqtt_uri;
    std::string mqtt_topic = "kw/down/sgw";
    std::uint64_t mqtt_max_size = 600;
    std::uint8_t mqtt_dev_type = 5;
    double mqtt_interval = 5.0;
    std::string mqtt_nbgateway_bindings;
    std::string mobile_gateways;
    bool use_gps_msm = false;
    std::string forward_types;        // empty: the default set
    std::string derived_mountpoints;
    std::string nearest_mountpoints;  // names that serve each rover its nearest live base
    std::string relay_upstream;  // ntrip://user:password@host:port of the caster this hub relays
    // Who may use the hub and where it listens; printed on a line of their own.
    std::string accounts_file;  // empty: only the TVL_AUTH_ account
    std::string tls_port;       // empty: no TLS listener
    std::string tls_cert;
    std::string tls_key;
    std::string bind_address = "0.0.0.0";
    std::string udp_allow;  // empty: any sender
    // Limits of a caster sold as a service; printed on a line of their own when one is set.
    std::optional<std::uint64_t> max_connections;  // none: the descriptor limit less a reserve
    std::uint64_t max_connections_per_address = 0;  // 0: no limit
    std::string bans_file;                          // empty: no address is banned by a file
    std::string usage_log;                          // empty: no usage record
};

struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a variable; unset and invalid UTF-8 both give nothing.
using Lookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> lookup_process_env(const char* name);

// Builds the record from the variables; throws LoadError when TVL_AUTH_PASSWORD is missing or
// TVL_TLS_PORT is set without TVL_TLS_CERT and TVL_TLS_KEY.
// A number that cannot be used leaves the default and adds a line to `warnings`.
Env load_env(std::vector<std::string>& warnings, Lookup lookup = lookup_process_env);

// The printed form, with every secret masked.
std::string to_string(const Env& env);
// The relay's settings, printed on a line of their own after the first, masked the same way.
std::string relay_line(const Env& env);
// The stream settings, on a line of their own: forwarded types and derived mountpoints.
std::string streams_line(const Env& env);
// The nearest mountpoints, on a line of their own when set.
std::string nearest_line(const Env& env);
// The printed form of the access and listening settings, the key file's path masked.
std::string access_to_string(const Env& env);
// Whether a limit setting is set, and their printed form, on a line of their own.
bool limits_set(const Env& env);
std::string limits_line(const Env& env);

// What stands in for a secret in output.
inline constexpr std::string_view mask = "***";

// Value parsers: nothing when the text is not acceptable.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint8_t> parse_u8(std::string_view text);
std::optional<double> parse_f64(std::string_view text);
bool parse_bool(std::string_view text);

// Formatting helpers of the printed form (texts are quoted by logging::quoted).
std::string format_f64(double value);
std::string mask_uri_password(std::string_view uri);
std::string mask_gateway_passwords(std::string_view list);

}  // namespace tarnvale::settings
