/*
 * Checks how a broker URI becomes BrokerOptions or a UriError with a reason. The parsing is as
 * lenient as a browser's: tabs and line breaks vanish, the last at sign ends the user information,
 * and odd characters are percent-encoded instead of refused. The client_id is taken from the query
 * in decoded form, while user name and password stay percent-encoded. A URI without a client_id
 * gets a generated one, and generate_client_id is tested on its own at the end.
 */
#include "mqtt/mqtt.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace tarnvale::mqtt {
namespace {

// Marks rows whose client id cannot be known beforehand, so the loop compares only its prefix. An
// empty string could not serve as the mark, because an empty client_id is a result of its own.
constexpr std::string_view generated = "<generated>";

TEST(BrokerUri, GivesOptionsOrAReason) {
    const struct {
        const char* name;
        std::string_view uri;
        std::string host;
        std::uint16_t port;
        // The value after form decoding: gw%2B01 gives gw+01, while a bare plus gives a blank.
        std::string_view client_id;
        // Escapes are kept, so h%40b stays as it is, and a raw at sign is turned into one: a@b
        // gives a%40b. A user without a password gets an empty password, but a password without a
        // user gives no credentials.
        std::optional<Credentials> credentials;
    } accepted[] = {
        {"host only", "mqtt://broker.example", "broker.example", 1883, generated, std::nullopt},
        {"form-decoded client_id", "mqtt://h:2883?client_id=gw%2B01&x=1", "h", 2883, "gw+01", std::nullopt},
        {"plus is a blank", "mqtt://h?client_id=a+b", "h", 1883, "a b", std::nullopt},
        {"first client_id counts", "mqtt://h?client_id=one&client_id=two", "h", 1883, "one", std::nullopt},
        {"empty client_id stays empty", "mqtt://h?client_id=", "h", 1883, "", std::nullopt},
        {"user without password", "mqtt://hub@h", "h", 1883, generated, Credentials{"hub", ""}},
        {"password without user", "mqtt://:pw@h", "h", 1883, generated, std::nullopt},
        {"escapes reach the broker", "mqtt://h%40b:p%3Aw@h", "h", 1883, generated, Credentials{"h%40b", "p%3Aw"}},
        {"the last at sign ends the user information", "mqtt://u:p@127.0.0.2@127.0.0.1:26300", "127.0.0.1", 26300,
         generated, Credentials{"u", "p%40127.0.0.2"}},
        {"at signs in the user name", "mqtt://a@b@h", "h", 1883, generated, Credentials{"a%40b", ""}},
        {"at sign in the query", "mqtt://h?client_id=a@b", "h", 1883, "a@b", std::nullopt},
        {"line breaks dropped anywhere", "mqtt:/\t/u:p\nw@h", "h", 1883, generated, Credentials{"u", "pw"}},
        {"mqtts is plain TCP to 1883", "mqtts://h", "h", 1883, generated, std::nullopt},
        {"http's default port is not written", "http://h:80", "h", 1883, generated, std::nullopt},
        {"HTTPS's neither", "HTTPS://h:443", "h", 1883, generated, std::nullopt},
        {"port 80 with mqtt", "mqtt://h:80", "h", 80, generated, std::nullopt},
        {"empty port", "mqtt://h:", "h", 1883, generated, std::nullopt},
        {"IPv6 literal keeps brackets", "mqtt://[::1]:1884", "[::1]", 1884, generated, std::nullopt},
        {"blanks around", " \tmqtt://h:1\n", "h", 1, generated, std::nullopt},
        // Found by fuzzing: an empty query before a fragment.
        {"empty query, fragment", "mqtt://user:pw@q8/?#OOO~mqtt:/allOh", "q8", 1883, generated, Credentials{"user", "pw"}},
        {"empty query, empty fragment", "mqtt://h?#", "h", 1883, generated, std::nullopt},
        // What browsers percent-encode rather than refuse.
        {"blank in the client_id", "mqtt://h?client_id=gw 1", "h", 1883, "gw 1", std::nullopt},
        {"signs and non-ASCII in the query", "mqtt://h?client_id=a^{|}\\`\"<>\xC3\xA9#x y#z", "h", 1883,
         "a^{|}\\`\"<>\xC3\xA9", std::nullopt},
        {"signs and non-ASCII in the user information", "mqtt://us er:p^w|{\xC3\xA9}@h/pa th^{|}\xC3\xA9", "h", 1883,
         generated, Credentials{"us%20er", "p%5Ew%7C%7B%C3%A9%7D"}},
        {"a further colon of the password", "mqtt://u:a:b;c=@h", "h", 1883, generated, Credentials{"u", "a%3Ab%3Bc%3D"}},
        {"a percent sign that escapes nothing", "mqtt://u:50%@h?client_id=100%", "h", 1883, "100%", Credentials{"u", "50%"}},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        const auto result = broker_options_from_uri(c.uri);
        // The reason is read only when the assertion fails, which is when the variant holds a
        // UriError; on success this std::get would throw.
        ASSERT_TRUE(std::holds_alternative<BrokerOptions>(result)) << std::get<UriError>(result).reason;
        const auto& options = std::get<BrokerOptions>(result);
        EXPECT_EQ(options.host, c.host);
        EXPECT_EQ(options.port, c.port);
        if (c.client_id == generated)
            EXPECT_TRUE(options.client_id.starts_with("tarnvale-collector-")) << options.client_id;
        else
            EXPECT_EQ(options.client_id, c.client_id);
        EXPECT_EQ(options.credentials, c.credentials);
        EXPECT_EQ(options.keep_alive, std::chrono::seconds(5));
        // Holds for all accepted rows. The broker keeps a session that is not clean under its
        // client id, so the id matters beyond a single connection.
        EXPECT_FALSE(options.clean_session);
    }

    // localhost:1883 reads as scheme localhost with path 1883 and lacks a host, while
    // broker.example has no colon and so no scheme. Port 70000 is above 65535. The last two rows
    // are valid URIs, but their client_id decodes to a NUL and to the lone byte FF, which is not
    // UTF-8.
    const struct {
        const char* name;
        std::string_view uri;
        std::string_view reason;
    } refused[] = {
        {"host:port is a scheme and a path", "localhost:1883", "Invalid host"},
        {"bare host name", "broker.example", "relative URL without a base"},
        {"empty text", "", "relative URL without a base"},
        {"empty host", "mqtt://hub:s3cret@:1883", "Invalid host"},
        {"no authority", "mqtt:/path", "Invalid host"},
        {"port beyond 16 bits", "mqtt://hub:s3cret@h:70000", "Invalid port number"},
        {"broken syntax", "mqtt://hub:s3cret@h:1 x", "invalid URL syntax"},
        {"client_id with NUL", "mqtt://h?client_id=a%00b", "client_id is not a valid MQTT string"},
        {"client_id not UTF-8", "mqtt://h?client_id=%FF", "client_id is not a valid MQTT string"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = broker_options_from_uri(c.uri);
        ASSERT_TRUE(std::holds_alternative<UriError>(result));
        // The whole reason is compared, so it cannot repeat any part of the URI, such as the
        // password that three of the rows carry.
        EXPECT_EQ(std::get<UriError>(result).reason, c.reason);
    }
}

TEST(BrokerUri, GeneratedClientIdsAreObjectIds) {
    const auto first = generate_client_id(), second = generate_client_id();
    const std::regex form("tarnvale-collector-[0-9a-f]{24}");
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    // As the ten digits checked below are shared, two ids can differ only in the first eight or
    // the last six.
    EXPECT_NE(first, second);
    // Digits 9 to 18 are the value drawn once per process.
    const std::size_t digits = std::string_view("tarnvale-collector-").size();
    // The prefix has 19 characters, so the slice starts at 27, with 8 digits before it and 6 after
    // it.
    EXPECT_EQ(first.substr(digits + 8, 10), second.substr(digits + 8, 10));
}

}  // namespace
}  // namespace tarnvale::mqtt
