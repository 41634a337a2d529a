/*
 * Runs `BrokerClient` against a local broker that the tests can stop and start again. Each publish
 * runs as a coroutine on the I/O thread and hands its result back through a future, so that thread
 * must be started before a test waits for one. `queued` does not mean delivered; delivery is
 * checked by what the subscriber received or the broker logged, and connection state by the
 * captured log lines.
 */
#include "mqtt/mqtt.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/broker.hpp"

namespace tarnvale::mqtt {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::PausedIoThread;
using test::LogLines;
using test::Subscriber;

// Topic and payload are moved into the call, so the future may outlive the arguments. An exception
// from `publish` comes out of `get()`.
std::future<PublishResult> publish(PausedIoThread& io, BrokerClient& client, std::string topic, std::string payload) {
    return boost::asio::co_spawn(
        io.executor(), client.publish(std::move(topic), std::make_shared<const std::string>(std::move(payload))),
        boost::asio::use_future);
}

// A zero wait only looks: false means that the publish is still pending.
bool ready(const std::future<PublishResult>& f) { return f.wait_for(0s) == std::future_status::ready; }

// A broker, a subscriber of everything and a client, all running.
struct ConnectedClient : ::testing::Test {
    // The order matters: the subscriber and the client need the broker's port, and the client
    // needs the executor of `io`. Destruction runs backwards, so the client goes first and the log
    // capture last.
    LogLines logs;
    Broker broker;
    Subscriber subscriber{broker.port()};
    PausedIoThread io;
    BrokerClient client{io.executor(), test::local_broker_options(broker.port())};

    void SetUp() override { io.start(); }
};

TEST_F(ConnectedClient, DeliversMessagesAndRefusesWhatWouldBreakTheConnection) {
    // Waiting for each result before the next publish fixes the order that is compared below.
    for (const auto* text : {"one", "two", "three"})
        EXPECT_EQ(publish(io, client, "a/b", text).get(), PublishResult::queued);
    ASSERT_TRUE(subscriber.wait_for_messages(3, 10s)) << logs.text();
    EXPECT_EQ(subscriber.messages(),
              (std::vector<Subscriber::Message>{{"a/b", "one"}, {"a/b", "two"}, {"a/b", "three"}}));
    EXPECT_EQ(logs.count(fmt::format(R"(INFO tarnvale::mqtt: Connecting to MQTT broker at ("127.0.0.1", {}))",
                                     broker.port())), 1u);
    EXPECT_EQ(logs.count("INFO tarnvale::mqtt: Connected to MQTT broker"), 1u);

    // Wildcards, an empty topic and a byte that is not UTF-8; the NUL case that follows needs an
    // explicit length.
    for (const auto* topic : {"a/+/b", "#", "", "a\xFF"})
        EXPECT_EQ(publish(io, client, topic, "x").get(), PublishResult::invalid_topic) << topic;
    EXPECT_EQ(publish(io, client, std::string("a\0b", 3), "x").get(), PublishResult::invalid_topic);
    // One-byte topic: 1 + 2 length bytes + 2 + 1 + payload make the packet.
    EXPECT_EQ(publish(io, client, "t", std::string(10235, 'x')).get(), PublishResult::too_large);
    // 1 + 2 + 2 + 1 + 10234 makes 10240 bytes, the largest packet accepted here; the payload above
    // was one byte longer.
    EXPECT_EQ(publish(io, client, "t", std::string(10234, 'x')).get(), PublishResult::queued);
    ASSERT_TRUE(subscriber.wait_for_messages(4, 10s));
    EXPECT_EQ(subscriber.messages().back().payload.size(), 10234u);
    EXPECT_EQ(logs.count("MQTT connection error"), 0u) << logs.text();
}

TEST(BrokerClient, QueuesTenWhileTheBrokerIsDownAndSendsThemOnceItIsUp) {
    LogLines logs;
    // Started and stopped at once, to have a port on which connections are refused.
    Broker broker;
    broker.stop();
    PausedIoThread io;
    io.start();
    BrokerClient client(io.executor(), test::local_broker_options(broker.port()));
    ASSERT_TRUE(logs.wait_for("ERROR tarnvale::mqtt: MQTT connection error: Io(Connection refused)", 2)) << logs.text();

    std::vector<std::future<PublishResult>> queued;
    for (int i = 0; i < 10; ++i) queued.push_back(publish(io, client, "q", std::to_string(i)));
    for (auto& f : queued) EXPECT_EQ(f.get(), PublishResult::queued);
    auto eleventh = publish(io, client, "q", "10");
    // Counted after the eleventh publish, so the next error shows that the client has been through
    // another failed attempt and the publish is still waiting, neither refused nor dropped.
    const auto errors = logs.count("MQTT connection error");
    ASSERT_TRUE(logs.wait_for("MQTT connection error", errors + 1));
    EXPECT_FALSE(ready(eleventh)) << "the queue holds ten";

    broker.start();
    ASSERT_EQ(eleventh.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(eleventh.get(), PublishResult::queued);
    // Counts the publishes in the broker's own log: the ten that were queued and the one that
    // waited.
    ASSERT_TRUE(test::wait_until(10s, [&] {
        const auto log = broker.log();
        std::size_t n = 0;
        for (auto at = log.find("Received PUBLISH from tarnvale-test"); at != std::string::npos;
             at = log.find("Received PUBLISH from tarnvale-test", at + 1))
            ++n;
        return n == 11;
    })) << broker.log();
    EXPECT_EQ(logs.count("Connected to MQTT broker"), 1u);
}

TEST(BrokerClient, LogsRefusalsByNameAndNeverTheSecret) {
    // At trace level, so that the most detailed lines are searched for the secret too. Both
    // passwords contain `s3cret`, so one search covers them.
    LogLines logs("trace");
    Broker broker(Broker::User{"hub", "right-s3cret"});
    PausedIoThread io;
    io.start();
    {
        BrokerClient wrong(io.executor(), test::local_broker_options(broker.port(), Credentials{"hub", "wr0ng-s3cret"}));
        ASSERT_TRUE(logs.wait_for("ERROR tarnvale::mqtt: Could not connect to mqtt broker: NotAuthorized", 2))
            << logs.text();
    }
    BrokerClient right(io.executor(), test::local_broker_options(broker.port(), Credentials{"hub", "right-s3cret"}));
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker")) << logs.text();
    EXPECT_EQ(logs.count("s3cret"), 0u) << logs.text();
}

TEST_F(ConnectedClient, ResumesAfterTheBrokerRestarts) {
    EXPECT_EQ(publish(io, client, "r", "before").get(), PublishResult::queued);
    ASSERT_TRUE(subscriber.wait_for_messages(1, 10s)) << logs.text();

    broker.stop();
    ASSERT_TRUE(logs.wait_for("MQTT connection error")) << logs.text();
    broker.start();
    // The second subscription is the one after the restart; a message sent before it could miss
    // the subscriber.
    ASSERT_TRUE(subscriber.wait_for_subscriptions(2, 10s));
    // Until the client is back, messages may go to the broker before the subscriber is.
    EXPECT_TRUE(test::wait_until(10s, [&] {
        // Each round publishes another copy, so more than two messages may arrive. That is why
        // only the last one is compared.
        publish(io, client, "r", "after").get();
        return subscriber.wait_for_messages(2, 100ms);
    })) << logs.text();
    EXPECT_EQ(subscriber.messages().back(), (Subscriber::Message{"r", "after"}));
    EXPECT_EQ(logs.count("Connected to MQTT broker"), 2u);
}

}  // namespace
}  // namespace tarnvale::mqtt
