#include <mosquitto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <random>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "mqtt/mqtt.hpp"
#include "runtime/text.hpp"
#include "runtime/url.hpp"

namespace tarnvale::mqtt {

namespace urls = boost::urls;

namespace {

// The text Boost.URL reads: the typed URL as a browser cleans it, with every '@' of the user
// information but the last escaped, so that Boost.URL ends it where a browser does.
std::string parsable_text(std::string_view uri) {
    auto text = runtime::clean_url(uri).text;
    if (const auto info = runtime::find_user_info(text)) {
        const auto user_info = text.substr(info->begin, info->at - info->begin);
        std::string escaped;
        for (const char c : user_info) {
            if (c == '@')
                escaped += "%40";
            else
                escaped += c;
        }
        text.replace(info->begin, user_info.size(), escaped);
    }
    return text;
}

// A port equal to its scheme's default is not part of a URL, so it does not count as written.
bool is_default_port(std::string_view scheme, std::uint16_t port) {
    static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> defaults{{
        {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};
    return std::any_of(defaults.begin(), defaults.end(), [&](const auto& d) {
        return d.second == port && runtime::equal_ignoring_case(scheme, d.first);
    });
}

std::optional<std::string> query_value(const urls::url_view& url, std::string_view key) {
    // Boost.URL 1.81 counts one parameter too many in an empty query before a fragment ("?#")
    // and its iteration runs off the end; an empty query has no pairs anyway.
    if (url.encoded_query().empty()) return std::nullopt;
    for (const auto& param : url.params(urls::encoding_opts(/*space_as_plus=*/true)))
        if (param.key == key) return param.has_value ? param.value : std::string();
    return std::nullopt;
}

}  // namespace

std::variant<BrokerOptions, UriError> broker_options_from_uri(std::string_view uri) {
    const auto text = parsable_text(uri);
    const auto parsed = urls::parse_uri(text);
    if (!parsed)
        return UriError{urls::parse_relative_ref(text) ? "relative URL without a base" : "invalid URL syntax"};
    const urls::url_view& url = *parsed;

    BrokerOptions options;
    options.host = url.encoded_host();
    if (!url.has_authority() || options.host.empty()) return UriError{"Invalid host"};

    if (url.has_port() && !url.port().empty()) {
        const auto digits = url.port();
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535)
            return UriError{"Invalid port number"};
        if (!is_default_port(url.scheme(), static_cast<std::uint16_t>(value)))
            options.port = static_cast<std::uint16_t>(value);
    }

    if (auto id = query_value(url, "client_id")) {
        if (!is_mqtt_string(*id)) return UriError{"client_id is not a valid MQTT string"};
        options.client_id = std::move(*id);
    } else {
        options.client_id = generate_client_id();
    }

    if (!url.encoded_user().empty())
        options.credentials = Credentials{std::string(url.encoded_user()), std::string(url.encoded_password())};
    return options;
}

bool is_mqtt_string(std::string_view text) {
    return text.find('\0') == std::string_view::npos &&
           mosquitto_validate_utf8(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 65536))) ==
               MOSQ_ERR_SUCCESS;
}

std::string generate_client_id() {
    // The object id: seconds since the epoch, a value drawn once per process, a running counter.
    static const std::uint64_t process_value = [] {
        std::random_device random;
        return (std::uint64_t{random()} << 32 | random()) & 0xFF'FFFF'FFFF;
    }();
    static std::atomic<std::uint32_t> counter{std::random_device{}()};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("tarnvale-collector-{:08x}{:010x}{:06x}", static_cast<std::uint32_t>(seconds.count()),
                       process_value, counter.fetch_add(1) & 0xFF'FFFF);
}

}  // namespace tarnvale::mqtt
