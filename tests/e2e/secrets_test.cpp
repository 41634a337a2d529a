// The whole hub at TRACE on every target, with a secret in every place that takes one and
// traffic through each: no secret, nor its Base64 form, reaches standard output or error; nor
// does any part of the accounts file or the TLS key, through start-up and reloads.
#include <signal.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/fixtures.hpp"
#include "e2e/hub_client.hpp"
#include "runtime/text.hpp"
#include "support/broker.hpp"
#include "support/certificates.hpp"
#include "support/process.hpp"

namespace tarnvale::test {
namespace {

TEST(Secrets, NeverReachTheOutputAtTrace) {
    const std::string caster_password = "caster-pw-Q7x", wrong_password = "wrong-pw-K2v";
    const std::string broker_password = "broker-pw-Z9m", gateway_password = "gateway-pw-J4t";
    Broker broker(Broker::User{"hub", broker_password});
    FakeCaster upstream;

    auto env = base_env();
    env["TVL_LOG"] = "trace";
    env["TVL_AUTH_PASSWORD"] = caster_password;
    env["TVL_MQTT_URI"] = broker.uri("hub:" + broker_password + "@");
    env["TVL_MQTT_INTERVAL"] = "0.2";
    env["TVL_MOBILE_GATEWAYS"] =
        fmt::format("127.0.0.1,{},rover,{},UP,48.1,11.5,500,12,0.9", upstream.port(), gateway_password);
    // An accounts file whose every part is worth hiding, and a TLS key.
    const Certificates certificates;
    const TempDir dir;
    const auto accounts = dir.path() / "accounts";
    const std::string hash(access::test::correct_horse_hash);
    const std::string accounts_text = "# comment-secret-W3n\nstation1:" + hash + ":BASE1:\nrovers:" + hash + "::*\n";
    std::ofstream(accounts) << accounts_text;
    env["TVL_ACCOUNTS_FILE"] = accounts.string();
    env["TVL_TLS_PORT"] = std::to_string(free_tcp_port());
    env["TVL_TLS_CERT"] = certificates.path("server.pem");
    env["TVL_TLS_KEY"] = certificates.path("server.key");
    Process hub(env);
    ASSERT_TRUE(hub.wait_for_line("Env {")) << hub.err();
    const auto port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
    ASSERT_TRUE(wait_until(20s, [&] { return connect_to(port).has_value(); })) << hub.err();

    // The gateway: its request carries its credentials, the reply and a frame come back.
    auto gateway = upstream.accept(20s);
    ASSERT_TRUE(gateway);
    ASSERT_TRUE(gateway->read_until("\r\n\r\n"));
    gateway->send("ICY 200 OK\r\n" + text_of(make_frame(1005, 19)));
    ASSERT_TRUE(gateway->read_until("\r\n", 20s)) << "no GGA from the gateway";

    // A refused upload and download, then an accepted pair with frames flowing.
    EXPECT_FALSE(upload(port, "BASE", wrong_password));
    EXPECT_FALSE(download(port, "BASE", wrong_password));
    auto station = upload(port, "BASE", caster_password);
    ASSERT_TRUE(station) << hub.err();
    auto subscriber = download(port, "BASE", caster_password);
    ASSERT_TRUE(subscriber) << hub.err();
    const auto frame = text_of(make_frame(1033, 40));
    station->send(frame);
    EXPECT_TRUE(subscriber->read_until(frame, 20s));
    EXPECT_TRUE(hub.wait_for_line("Connected to MQTT broker", 20s)) << broker.log();
    EXPECT_TRUE(hub.wait_for_line("Publishing to topic", 20s));

    // A reload that succeeds, then one that fails on a line holding a hash.
    ::kill(hub.pid(), SIGHUP);
    EXPECT_TRUE(hub.wait_for_line("Reloaded: "));
    std::ofstream(accounts) << accounts_text << "broken:" << hash << "\n";
    ::kill(hub.pid(), SIGHUP);
    EXPECT_TRUE(hub.wait_for_line("Reload failed"));
    hub.kill();

    const std::string output = hub.out() + hub.err();
    EXPECT_THAT(output, testing::HasSubstr("tarnvale::mobile")) << "TRACE output expected";
    for (const auto& [user, password] : {std::pair{"admin", caster_password}, {"admin", wrong_password},
                                         {"hub", broker_password}, {"rover", gateway_password}}) {
        SCOPED_TRACE(password);
        EXPECT_THAT(output, testing::Not(testing::HasSubstr(password)));
        EXPECT_THAT(output, testing::Not(testing::HasSubstr(runtime::base64_encode(std::string(user) + ":" + password))));
        EXPECT_THAT(output, testing::Not(testing::HasSubstr(runtime::base64_encode(password))));
    }
    // The hash's salt and digest, the comment, and every stretch of the key's PEM body.
    for (const auto& part : runtime::split(hash, '$'))
        if (part.size() >= 16) EXPECT_THAT(output, testing::Not(testing::HasSubstr(std::string(part))));
    EXPECT_THAT(output, testing::Not(testing::HasSubstr("comment-secret-W3n")));
    std::stringstream key_file;
    key_file << std::ifstream(certificates.path("server.key")).rdbuf();
    const std::string key = key_file.str();
    EXPECT_THAT(output, testing::Not(testing::HasSubstr("PRIVATE KEY")));
    for (const auto& line : runtime::split(key, '\n')) {
        if (line.starts_with("-----")) continue;
        for (std::size_t at = 0; at + 12 <= line.size(); at += 6)
            EXPECT_THAT(output, testing::Not(testing::HasSubstr(std::string(line.substr(at, 12)))));
    }
}

// Upstreams that refuse a gateway's and a relay pull's request by echoing it back: the
// credentials reach no output of the hub, at trace, while the refusals are shown.
TEST(Secrets, AnUpstreamEchoingTheRequestShowsNoCredential) {
    const std::string gateway_password = "gw-pw-E8r", relay_password = "relay-pw-T5k";
    FakeCaster gateway_upstream, relay_upstream;
    auto env = base_env();
    env["TVL_LOG"] = "trace";
    env["TVL_MOBILE_GATEWAYS"] =
        fmt::format("127.0.0.1,{},rover,{},UP,48.1,11.5,500,12,0.9", gateway_upstream.port(), gateway_password);
    env["TVL_RELAY_UPSTREAM"] = fmt::format("ntrip://edge:{}@127.0.0.1:{}", relay_password, relay_upstream.port());
    Process hub(env);
    const auto port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
    const auto http_port = static_cast<unsigned short>(std::stoi(env["TVL_HTTP_PORT"]));

    // Answers the upstream's next request: a sourcetable request with the table, any other by
    // echoing it in a refusal. The request, or nothing.
    const auto answer = [](FakeCaster& upstream) -> std::optional<std::string> {
        auto connection = upstream.accept(20s);
        if (!connection) return std::nullopt;
        auto request = connection->read_until("\r\n\r\n");
        if (!request) return std::nullopt;
        if (request->starts_with("GET / "))
            connection->send("SOURCETABLE 200 OK\r\n\r\nSTR;R;\r\nENDSOURCETABLE\r\n");
        else
            connection->send("HTTP/1.0 401 Unauthorized\r\n\r\n" + *request);
        return request;
    };
    const auto gateway_request = answer(gateway_upstream);
    ASSERT_TRUE(gateway_request) << hub.err();
    EXPECT_THAT(*gateway_request, testing::HasSubstr("Authorization: Basic "));
    ASSERT_THAT(answer(relay_upstream), testing::Optional(testing::StartsWith("GET / "))) << hub.err();
    std::optional<Connection> rover;
    ASSERT_TRUE(wait_until(20s, [&] { return (rover = download(port, "R", "pw")).has_value(); })) << "R was not listed";
    bool refused = false;
    for (int i = 0; i < 5 && !refused; ++i) {
        const auto request = answer(relay_upstream);
        ASSERT_TRUE(request) << "no pull of R";
        refused = request->starts_with("GET /R ");
    }
    ASSERT_TRUE(refused);

    // Both refusals shown, then every output read.
    std::string status;
    ASSERT_TRUE(wait_until(20s, [&] {
        status = http_get(http_port, "/status");
        const auto document = nlohmann::json::parse(status, nullptr, false);
        if (document.is_discarded()) return false;
        std::size_t shown = 0;
        for (const auto& gateway : document["gateways"])
            if (gateway["last_error"].is_string() && gateway["last_error"].get<std::string>().find("401") != std::string::npos)
                ++shown;
        return shown == 2;
    })) << status;
    EXPECT_THAT(status, testing::HasSubstr("Authorization: Basic ***"));
    const std::string outputs[] = {status, http_get(http_port, "/metrics"), http_get(http_port, "/")};
    hub.kill();
    for (const auto& [user, password] : {std::pair{"rover", gateway_password}, {"edge", relay_password}}) {
        SCOPED_TRACE(password);
        const auto basic = runtime::base64_encode(std::string(user) + ":" + password);
        for (const auto& output : outputs) {
            EXPECT_THAT(output, testing::Not(testing::HasSubstr(password)));
            EXPECT_THAT(output, testing::Not(testing::HasSubstr(basic)));
        }
        EXPECT_THAT(hub.out() + hub.err(), testing::Not(testing::HasSubstr(password)));
        EXPECT_THAT(hub.out() + hub.err(), testing::Not(testing::HasSubstr(basic)));
    }
}

}  // namespace
}  // namespace tarnvale::test
