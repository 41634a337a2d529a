// The whole hub at TRACE on every target, with a secret in every place that takes one and
// traffic through each: no secret, nor its Base64 form, reaches standard output or error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "e2e/hub_client.hpp"
#include "support/broker.hpp"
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
    hub.kill();

    const std::string output = hub.out() + hub.err();
    EXPECT_THAT(output, testing::HasSubstr("tarnvale::gateways")) << "TRACE output expected";
    for (const auto& [user, password] : {std::pair{"admin", caster_password}, {"admin", wrong_password},
                                         {"hub", broker_password}, {"rover", gateway_password}}) {
        SCOPED_TRACE(password);
        EXPECT_THAT(output, testing::Not(testing::HasSubstr(password)));
        EXPECT_THAT(output, testing::Not(testing::HasSubstr(runtime::base64_encode(std::string(user) + ":" + password))));
        EXPECT_THAT(output, testing::Not(testing::HasSubstr(runtime::base64_encode(password))));
    }
}

}  // namespace
}  // namespace tarnvale::test
