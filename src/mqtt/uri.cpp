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

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Appends `part` with every byte `keep` refuses percent-encoded; an escape already written
// ("%" and two hex digits) stays as it is.
template <typename Keep>
void append_escaped(std::string& out, std::string_view part, Keep keep) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        const auto c = static_cast<unsigned char>(part[i]);
        if (c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2]))
            out += '%';
        else if (keep(c))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
}

// What RFC 3986 (and so Boost.URL) takes as it is, in the user information and after the host.
bool unreserved_or_sub_delim(unsigned char c) {
    return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool user_info_char(unsigned char c) { return unreserved_or_sub_delim(c) || c == ':'; }
bool tail_char(unsigned char c) {  // path, query and fragment, whose '?' and '#' are already placed
    return unreserved_or_sub_delim(c) || std::string_view(":@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

// The user information as a browser writes it in the URL it serialises: the user
// information percent-encode set escaped, other bytes as typed ('%' included).
std::string serialised_user_info_part(std::string_view part) {
    std::string out;
    for (const char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"#<>?`{}/:;=@[\\]^|").find(ch) != std::string_view::npos)
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
    return out;
}

// A typed URL read as browsers read it, in two forms: the text Boost.URL parses, in which
// every byte a browser would percent-encode in the user information, path, query or fragment
// is escaped (a space in "client_id=gw 1" or non-ASCII text do not make the URL invalid),
// and the user information as a browser serialises it. Only the host and port are left to
// Boost.URL to judge.
struct ReadUrl {
    std::string parsable;
    std::optional<Credentials> user_info;  // user name and password as serialised, when written
};

ReadUrl read_url(std::string_view typed) {
    const auto text = runtime::clean_url(typed).text;
    const auto info = runtime::find_user_info(text);
    const auto scheme_end = text.find(':');
    if (scheme_end == std::string::npos || scheme_end == 0) return {text, std::nullopt};

    ReadUrl url;
    auto tail_begin = scheme_end + 1;
    if (text.compare(tail_begin, 2, "//") == 0) tail_begin = std::min(text.find_first_of("/?#", tail_begin + 2), text.size());
    if (info && info->at < tail_begin) {
        const auto user_end = info->colon.value_or(info->at);
        const auto user = std::string_view(text).substr(info->begin, user_end - info->begin);
        const auto password = info->colon ? std::string_view(text).substr(*info->colon + 1, info->at - *info->colon - 1)
                                          : std::string_view();
        url.user_info = Credentials{serialised_user_info_part(user), serialised_user_info_part(password)};
        url.parsable = text.substr(0, info->begin);
        append_escaped(url.parsable, user, user_info_char);
        if (info->colon) {
            url.parsable += ':';
            append_escaped(url.parsable, password, user_info_char);
        }
        url.parsable += text.substr(info->at, tail_begin - info->at);
    } else {
        url.parsable = text.substr(0, tail_begin);
    }
    // The path, the query from the first '?' and the fragment from the first '#'.
    const auto fragment = std::min(text.find('#', tail_begin), text.size());
    const auto query = std::min(text.find('?', tail_begin), fragment);
    const std::string_view all(text);
    append_escaped(url.parsable, all.substr(tail_begin, query - tail_begin), tail_char);
    if (query < fragment) {
        url.parsable += '?';
        append_escaped(url.parsable, all.substr(query + 1, fragment - query - 1), tail_char);
    }
    if (fragment < text.size()) {
        url.parsable += '#';
        append_escaped(url.parsable, all.substr(fragment + 1), tail_char);
    }
    return url;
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
    const auto read = read_url(uri);
    const auto& text = read.parsable;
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

    if (read.user_info && !read.user_info->username.empty()) options.credentials = read.user_info;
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
