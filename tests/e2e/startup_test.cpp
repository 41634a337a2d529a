// The binary's start-up as a user sees it: command line, settings line, errors and exit statuses.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tarnvale::test {
namespace {

TEST(Startup, CommandLineEndsTheProcessBeforeAnythingElse) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"version", {"--version"}, 0, "tarnvale 0.2.0\n", ""},
        {"short version", {"-V"}, 0, "tarnvale 0.2.0\n", ""},
        {"unknown option", {"--port", "1"}, 2, "", "--port"},
        {"positional", {"serve"}, 2, "", "serve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Process p({}, c.args);  // no TVL_AUTH_PASSWORD: settings must not be read
        EXPECT_EQ(p.wait_exit(), c.status);
        EXPECT_EQ(p.out().find("Env {"), std::string::npos);
        if (c.status == 0)
            EXPECT_EQ(p.out(), c.out);
        else {
            EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
            EXPECT_NE(p.err().find("--help"), std::string::npos) << p.err();
        }
    }
    Process help({}, {"--help"});
    EXPECT_EQ(help.wait_exit(), 0);
    for (const char* text : {"Tarnvale", "tarnvale", "--help", "--version"})
        EXPECT_NE(help.out().find(text), std::string::npos) << help.out();
}

TEST(Startup, MissingPasswordIsAnErrorNamingTheVariable) {
    auto env = base_env();
    env.erase("TVL_AUTH_PASSWORD");
    Process p(env);
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_TRUE(p.err().starts_with("Error: ")) << p.err();
    EXPECT_NE(p.err().find("TVL_AUTH_PASSWORD"), std::string::npos) << p.err();
    EXPECT_EQ(p.out().find("Env {"), std::string::npos);
}

TEST(Startup, StreamListsThatCannotBeParsedStopStartUpNamingTheItem) {
    const struct {
        const char* variable;
        const char* value;
        const char* named;
    } cases[] = {
        {"TVL_FORWARD_TYPES", "1005,10x6", "\"10x6\""},
        {"TVL_FORWARD_TYPES", "1127-1121", "\"1127-1121\""},
        {"TVL_DERIVED_MOUNTPOINTS", "A=BASE msm4; B=BASE mystery", "B=BASE mystery"},
        {"TVL_DERIVED_MOUNTPOINTS", "A=B msm4; B=A msm4", "derived mountpoint entry \""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto env = base_env();
        env[c.variable] = c.value;
        Process p(env);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_TRUE(p.err().starts_with("Error: ")) << p.err();
        EXPECT_NE(p.err().find(c.named), std::string::npos) << p.err();
    }
}

// Whatever TVL_LOG admits (here: errors only), on standard error, and the hub runs.
TEST(Startup, SettingsThatLeaveTheHubOpenOrHalfConfiguredAreSaidOnStandardError) {
    const struct {
        std::map<std::string, std::string> set;
        const char* said;
    } cases[] = {
        {{{"TVL_AUTH_PASSWORD", ""}}, "TVL_AUTH_PASSWORD is empty: the caster is open to anyone who sends the user name\n"},
        {{{"TVL_TLS_CERT", "server.pem"}, {"TVL_TLS_KEY", "server.key"}},
         "TVL_TLS_CERT and TVL_TLS_KEY are set without TVL_TLS_PORT: there is no TLS listener\n"},
        {{{"TVL_TLS_KEY", "server.key"}}, "TVL_TLS_KEY is set without TVL_TLS_PORT: there is no TLS listener\n"},
        {{{"TVL_MQTT_URI", "mqtt://127.0.0.1:1"}, {"TVL_MQTT_MAX_SIZE", "6000"}},
         "TVL_MQTT_MAX_SIZE 6000 is more than one record can carry: records of more than "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        auto env = base_env();
        for (const auto& [name, value] : c.set) env[name] = value;
        Process p(env);
        ASSERT_TRUE(p.wait_for_line("Env {")) << p.err();
        EXPECT_TRUE(wait_until(10s, [&] { return p.err().find(c.said) != std::string::npos; })) << p.err();
        EXPECT_FALSE(p.wait_exit(100ms)) << "the process keeps running";
    }
}

TEST(Startup, PrintsTheSettingsOnceWithSecretsMasked) {
    auto env = base_env();
    env["TVL_AUTH_PASSWORD"] = "caster-secret";
    env["TVL_MQTT_URI"] = "mqtt://hub:uri-secret@127.0.0.1:1?client_id=x";
    env["TVL_MQTT_INTERVAL"] = "0.25";
    env["TVL_MAX_SIZE"] = "+2048";
    env["TVL_LOG"] = "trace";
    Process p(env);
    const auto line = p.wait_for_line("Env {");
    ASSERT_TRUE(line) << p.out() << p.err();
    EXPECT_TRUE(line->starts_with("Env { http_port: \"" + env["TVL_HTTP_PORT"] + "\", ")) << *line;
    EXPECT_NE(line->find("auth_password: ***, max_size: 2048, mqtt_uri: \"mqtt://hub:***@127.0.0.1:1?client_id=x\""),
              std::string::npos) << *line;
    EXPECT_NE(line->find("mqtt_interval: 0.25,"), std::string::npos) << *line;
    p.kill();
    for (const auto& text : {p.out(), p.err()}) {
        EXPECT_EQ(text.find("caster-secret"), std::string::npos);
        EXPECT_EQ(text.find("uri-secret"), std::string::npos);
    }
}

TEST(Startup, AnIntervalThatWouldSpinIsReplacedByTheDefaultWithOneLine) {
    auto env = base_env();
    env["TVL_MQTT_INTERVAL"] = "0";
    Process p(env);
    const auto line = p.wait_for_line("Env {");
    ASSERT_TRUE(line) << p.err();
    EXPECT_NE(line->find("mqtt_interval: 5.0,"), std::string::npos) << *line;
    EXPECT_TRUE(wait_until(10s, [&] {
        return p.err() == "TVL_MQTT_INTERVAL \"0\" is not a finite number of seconds from 0.001 up; using 5\n";
    })) << p.err();
}

TEST(Startup, ReportsBadLogDirectivesAndGoesOn) {
    auto env = base_env();
    env["TVL_LOG"] = "info,tarnvale::tcp=loud";
    Process p(env);
    ASSERT_TRUE(p.wait_for_line("Env {")) << p.err();
    ASSERT_TRUE(wait_until(10s, [&] { return p.err().find("ignoring `tarnvale::tcp=loud`: ") != std::string::npos; }))
        << p.err();
    EXPECT_FALSE(p.wait_exit(100ms)) << "the process keeps running";
}

}  // namespace
}  // namespace tarnvale::test
