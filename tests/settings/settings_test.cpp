#include "settings/settings.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace tarnvale::settings {
namespace {

// load_env reads through a plain function pointer, so the fake environment is a global.
std::map<std::string, std::string> fake_env;
std::optional<std::string> fake_lookup(const char* name) {
    auto it = fake_env.find(name);
    if (it == fake_env.end()) return std::nullopt;
    return it->second;
}

Env load_with(std::map<std::string, std::string> vars, std::vector<std::string>* warnings_out = nullptr) {
    fake_env = std::move(vars);
    std::vector<std::string> warnings;
    auto env = load_env(warnings, fake_lookup);
    if (warnings_out) *warnings_out = std::move(warnings);
    return env;
}

TEST(Settings, DefaultsNeedOnlyThePassword) {
    const auto env = load_with({{"TVL_AUTH_PASSWORD", ""}});
    EXPECT_EQ(to_string(env),
              "Env { http_port: \"2100\", tcp_port: \"2101\", udp_port: \"2102\", auth_username: \"admin\", "
              "auth_password: ***, max_size: 1024, mqtt_uri: \"\", mqtt_topic: \"kw/down/sgw\", "
              "mqtt_max_size: 600, mqtt_dev_type: 5, mqtt_interval: 5.0, mqtt_nbgateway_bindings: \"\", "
              "mobile_gateways: \"\", use_gps_msm: false }");
}

TEST(Settings, MissingPasswordNamesTheVariable) {
    try {
        load_with({});
        FAIL() << "loading succeeded without a password";
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("TVL_AUTH_PASSWORD"), std::string::npos);
    }
}

TEST(Settings, TextIsTakenUnchangedEvenWhenEmpty) {
    const auto env = load_with({{"TVL_AUTH_PASSWORD", "x"}, {"TVL_MQTT_TOPIC_PREFIX", ""}, {"TVL_HTTP_PORT", "abc"}});
    EXPECT_EQ(env.mqtt_topic, "");
    EXPECT_EQ(env.http_port, "abc");
}

TEST(Settings, UnsignedIntegers) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> u64;
        std::optional<std::uint8_t> u8;
    } cases[] = {
        {"+2048", 2048, std::nullopt},
        {"2048 ", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"0x400", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"18446744073709551615", 18446744073709551615u, std::nullopt},
        {"255", 255, 255},
        {"256", 256, std::nullopt},
        {"+7", 7, 7},
        {"007", 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_u64(c.text), c.u64);
        EXPECT_EQ(parse_u8(c.text), c.u8);
    }
    EXPECT_EQ(load_with({{"TVL_AUTH_PASSWORD", "x"}, {"TVL_MAX_SIZE", "2048 "}}).max_size, 1024u);
    EXPECT_EQ(load_with({{"TVL_AUTH_PASSWORD", "x"}, {"TVL_MQTT_DEV_TYPE", "256"}}).mqtt_dev_type, 5);
}

TEST(Settings, Interval) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"0.5", 0.5}, {"1e1", 10.0}, {".5", 0.5}, {"5.", 5.0}, {"-3", -3.0}, {"+2.5E-1", 0.25},
        {"1e400", HUGE_VAL}, {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
        {".", std::nullopt}, {"abc", std::nullopt}, {" 1", std::nullopt}, {"1e", std::nullopt},
        {"", std::nullopt}, {"0x10", std::nullopt}, {"1_0", std::nullopt}, {"nan(1)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_f64(c.text), c.value);
    }
    EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
}

TEST(Settings, NumbersThatCannotServeGiveTheDefaultAndOneLine) {
    const struct {
        const char* name;
        const char* value;
        double interval;  // what is used
    } intervals[] = {
        {"zero", "0", 5.0},          {"below a millisecond", "0.0009", 5.0}, {"negative", "-3", 5.0},
        {"not a number", "NaN", 5.0}, {"infinite", "inf", 5.0},              {"minus infinity", "-inf", 5.0},
        {"underflow", "1e-400", 5.0}, {"not a number at all", "abc", 5.0},  {"one millisecond", "0.001", 0.001},
        {"huge but finite", "1e300", 1e300},
    };
    for (const auto& c : intervals) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> warnings;
        EXPECT_EQ(load_with({{"TVL_AUTH_PASSWORD", "x"}, {"TVL_MQTT_INTERVAL", c.value}}, &warnings).mqtt_interval,
                  c.interval);
        if (c.interval == 5.0) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], fmt::format("TVL_MQTT_INTERVAL \"{}\" is not a finite number of seconds from "
                                               "0.001 up; using 5", c.value));
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }

    std::vector<std::string> warnings;
    const auto env = load_with({{"TVL_AUTH_PASSWORD", "x"}, {"TVL_MAX_SIZE", "-1"}, {"TVL_MQTT_MAX_SIZE", "1\n"},
                                {"TVL_MQTT_DEV_TYPE", "256"}}, &warnings);
    EXPECT_EQ(env.max_size, 1024u);
    EXPECT_EQ(env.mqtt_max_size, 600u);
    EXPECT_EQ(env.mqtt_dev_type, 5);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "TVL_MAX_SIZE \"-1\" is not a whole number; using 1024",
                            "TVL_MQTT_MAX_SIZE \"1\\n\" is not a whole number; using 600",
                            "TVL_MQTT_DEV_TYPE \"256\" is not a whole number up to 255; using 5",
                        }));
}

TEST(Settings, OnlyExactLowerCaseTrueIsTrue) {
    for (const char* text : {"True", "TRUE", "1", "yes", "true ", " true", ""}) EXPECT_FALSE(parse_bool(text)) << text;
    EXPECT_TRUE(parse_bool("true"));
}

TEST(Settings, PrintedNumbers) {
    const struct {
        double value;
        const char* text;
    } numbers[] = {
        {5.0, "5.0"}, {0.25, "0.25"}, {12.5, "12.5"}, {-3, "-3.0"}, {0, "0.0"}, {1e16, "1e16"},
        {1.5e16, "1.5e16"}, {1e-5, "1e-5"}, {1e-4, "0.0001"}, {9999999999999998.0, "9999999999999998.0"},
        {NAN, "NaN"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"},
    };
    for (const auto& c : numbers) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(Settings, SecretsAreNeverPrinted) {
    const struct {
        const char* name;
        const char* uri;
        const char* gateways;
        const char* uri_printed;
        const char* gateways_printed;
    } cases[] = {
        {"no secrets", "mqtt://broker:1883", "a,1,u", "mqtt://broker:1883", "a,1,u"},
        {"uri password", "mqtt://user:hunter2@broker:1883", "", "mqtt://user:***@broker:1883", ""},
        {"user only", "mqtt://user@broker", "", "mqtt://user@broker", ""},
        {"at sign in password", "mqtt://u:p@ss@b/x", "", "mqtt://u:***@b/x", ""},
        {"the last at sign before the host", "mqtt://u:hunter2@127.0.0.2@127.0.0.1:26300", "",
         "mqtt://u:***@127.0.0.1:26300", ""},
        {"at sign in the query is not user information", "mqtt://h?client_id=a@b", "", "mqtt://h?client_id=a@b", ""},
        {"password and at sign in the query", "mqtt://u:hunter2@h/?client_id=a@b", "",
         "mqtt://u:***@h/?client_id=a@b", ""},
        {"tab inside the slashes", "mqtt:/\t/u:hunter2@h", "", "mqtt:/\\t/u:***@h", ""},
        {"line break inside the scheme", "mq\ntt://u:hunter2@h", "", "mq\\ntt://u:***@h", ""},
        {"tab inside the password", "mqtt://u:hun\tter2@h", "", "mqtt://u:***@h", ""},
        {"blanks around", " \nmqtt://u:hunter2@h ", "", " \\nmqtt://u:***@h ", ""},
        {"not a URL the connection reads", "mqtt://u:hunter2@h:1 x", "", "mqtt://u:***@h:1 x", ""},
        {"gateway passwords", "", "h,2101,u,secret1,M,1,2,3;h2,2102,u2,secret2,N,4,5,6",
         "", "h,2101,u,***,M,1,2,3;h2,2102,u2,***,N,4,5,6"},
        {"short gateway entry", "", "h,2101,u;x", "", "h,2101,u;x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = load_with({{"TVL_AUTH_PASSWORD", "hunter2"}, {"TVL_MQTT_URI", c.uri}, {"TVL_MOBILE_GATEWAYS", c.gateways}});
        const auto printed = to_string(env);
        EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
        EXPECT_NE(printed.find(std::string("mqtt_uri: \"") + c.uri_printed + "\""), std::string::npos) << printed;
        EXPECT_NE(printed.find(std::string("mobile_gateways: \"") + c.gateways_printed + "\""), std::string::npos)
            << printed;
    }
    // The mask does not depend on the password's length.
    EXPECT_EQ(to_string(load_with({{"TVL_AUTH_PASSWORD", "a"}})),
              to_string(load_with({{"TVL_AUTH_PASSWORD", "a much longer password"}})));
}

TEST(Settings, AccessSettingsHaveALineOfTheirOwn) {
    EXPECT_EQ(access_to_string(load_with({{"TVL_AUTH_PASSWORD", "x"}})),
              "Access { accounts_file: \"\", tls_port: \"\", tls_cert: \"\", tls_key: \"\", "
              "bind_address: \"0.0.0.0\", udp_allow: \"\" }");
    const auto env = load_with({{"TVL_AUTH_PASSWORD", "x"},
                                {"TVL_ACCOUNTS_FILE", "accounts"},
                                {"TVL_TLS_PORT", "2443"},
                                {"TVL_TLS_CERT", "cert.pem"},
                                {"TVL_TLS_KEY", "secret-dir/key.pem"},
                                {"TVL_BIND_ADDRESS", "::"},
                                {"TVL_UDP_ALLOW", "192.0.2.0/24, 2001:db8::1"}});
    EXPECT_EQ(access_to_string(env),
              "Access { accounts_file: \"accounts\", tls_port: \"2443\", tls_cert: \"cert.pem\", tls_key: ***, "
              "bind_address: \"::\", udp_allow: \"192.0.2.0/24, 2001:db8::1\" }");
    // The existing line does not change with them.
    EXPECT_EQ(to_string(env), to_string(load_with({{"TVL_AUTH_PASSWORD", "x"}})));
}

TEST(Settings, LimitsHaveALineOfTheirOwnWhenOneIsSet) {
    const auto plain = load_with({{"TVL_AUTH_PASSWORD", "x"}});
    EXPECT_FALSE(limits_set(plain));
    EXPECT_EQ(limits_line(plain),
              "Limits { max_connections: auto, max_connections_per_address: 0, bans_file: \"\", usage_log: \"\" }");
    const auto env = load_with({{"TVL_AUTH_PASSWORD", "x"},
                                {"TVL_MAX_CONNECTIONS", "5000"},
                                {"TVL_MAX_CONNECTIONS_PER_ADDRESS", "20"},
                                {"TVL_BANS_FILE", "bans"},
                                {"TVL_USAGE_LOG", "usage.log"}});
    EXPECT_TRUE(limits_set(env));
    EXPECT_EQ(limits_line(env), "Limits { max_connections: 5000, max_connections_per_address: 20, bans_file: "
                                "\"bans\", usage_log: \"usage.log\" }");
    // The other lines do not change with them.
    EXPECT_EQ(to_string(env), to_string(plain));
    EXPECT_EQ(access_to_string(env), access_to_string(plain));

    std::vector<std::string> warnings;
    const auto bad = load_with(
        {{"TVL_AUTH_PASSWORD", "x"}, {"TVL_MAX_CONNECTIONS", "0"}, {"TVL_MAX_CONNECTIONS_PER_ADDRESS", "-1"}}, &warnings);
    EXPECT_EQ(bad.max_connections, std::nullopt);
    EXPECT_EQ(bad.max_connections_per_address, 0u);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "TVL_MAX_CONNECTIONS \"0\" is not a whole number from 1; using the descriptor limit",
                            "TVL_MAX_CONNECTIONS_PER_ADDRESS \"-1\" is not a whole number; using 0"}));
}

TEST(Settings, TlsPortNeedsCertificateAndKey) {
    for (const auto& [cert, key] : {std::pair{"", ""}, {"cert.pem", ""}, {"", "key.pem"}}) {
        SCOPED_TRACE(std::string(cert) + "|" + key);
        std::map<std::string, std::string> vars{{"TVL_AUTH_PASSWORD", "x"}, {"TVL_TLS_PORT", "2443"}};
        if (*cert) vars["TVL_TLS_CERT"] = cert;
        if (*key) vars["TVL_TLS_KEY"] = key;
        EXPECT_THROW(load_with(vars), LoadError);
    }
    // Without a port they are not used, and not asked for.
    EXPECT_NO_THROW(load_with({{"TVL_AUTH_PASSWORD", "x"}, {"TVL_TLS_CERT", "cert.pem"}}));
}

}  // namespace
}  // namespace tarnvale::settings
