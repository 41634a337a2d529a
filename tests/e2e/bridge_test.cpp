// MQTT past one broker: the hub publishes to one mosquitto, bridged to another; a subscriber
// of the other gets every record.
#include <gtest/gtest.h>

#include "hub_client.hpp"
#include "support/broker.hpp"
#include "support/process.hpp"

namespace tarnvale::test {
namespace {

TEST(Bridge, ASubscriberOfTheBridgedBrokerGetsEveryRecord) {
    Broker far;
    Broker near(std::nullopt, "connection to-far\n"
                              "address 127.0.0.1:" + std::to_string(far.port()) + "\n"
                              "remote_clientid bridge-to-far\n"
                              "topic # out 1\n"
                              "restart_timeout 1\n");
    ASSERT_TRUE(wait_until(10s, [&] { return far.log().find("bridge-to-far") != std::string::npos; })) << near.log();
    Subscriber direct(near.port()), bridged(far.port());

    auto env = base_env();
    env["TVL_MQTT_URI"] = near.uri();
    env["TVL_MQTT_TOPIC_PREFIX"] = "hub/bridged";
    env["TVL_MQTT_INTERVAL"] = "0.1";
    env["TVL_LOG"] = "info";
    Process hub(env);
    ASSERT_TRUE(hub.wait_for_line("Connected to MQTT broker")) << hub.out();
    ASSERT_TRUE(hub.wait_for_line("TCP Server listening")) << hub.out();

    auto station = upload(static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"])), "BRIDGED",
                          env["TVL_AUTH_PASSWORD"]);
    ASSERT_TRUE(station);
    // One record per frame: the next frame goes once the last record has reached the near broker.
    constexpr std::size_t records = 10;
    for (std::size_t i = 1; i <= records; ++i) {
        station->send(text_of(make_frame(1005, 19, static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(direct.wait_for_messages(i, 10s)) << hub.out();
    }
    ASSERT_TRUE(bridged.wait_for_messages(records, 10s)) << far.log();
    EXPECT_EQ(bridged.messages(), direct.messages());
    EXPECT_EQ(bridged.messages().size(), records);
}

}  // namespace
}  // namespace tarnvale::test
