/*
 * Runs uplinks against a test broker. start_uplink gives a feeder, which moves batches from the
 * source's channel into a FrameQueue, and a publisher, which empties the queue once per interval
 * and sends one record to each topic through the shared BrokerClient. Where a test has to know
 * what the first record holds, it sends the batches before the io_context runs. Results are read
 * from the subscriber's messages, the log lines and the counters, and TearDown checks that aborted
 * tasks really end.
 */
#include "mqtt/uplink/uplink.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "mqtt/records/records.hpp"
#include "sources/sources.hpp"
#include "support/broker.hpp"

namespace tarnvale::mqtt {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::Bytes;
using test::PausedIoThread;
using test::LogLines;
using test::make_frame;
using test::Subscriber;
using Messages = std::vector<Subscriber::Message>;

// Joins the frames into one batch, where ends holds the running end offset of each: two 200-byte
// frames give 200 and 400. An empty list still sends a batch, one without frames, as TearDown
// needs.
void send(sources::SourceRegistry& registry, std::string_view mount, std::initializer_list<Bytes> frames) {
    auto batch = std::make_shared<rtcm::FrameBatch>();
    for (const auto& frame : frames) {
        batch->bytes.insert(batch->bytes.end(), frame.begin(), frame.end());
        batch->ends.push_back(static_cast<std::uint32_t>(batch->bytes.size()));
    }
    registry.get_sender(mount).send(std::move(batch));
}

// Device type 5 matches the UplinkState that the expected records are composed with, and a 100 ms
// period lets many cycles pass within one wait.
UplinkConfig config_for(std::vector<std::string> topics, std::uint64_t budget = 600) {
    return {std::move(topics), budget, 5, 100ms};
}

// Upper case, like the digits of a record, so a payload can be searched for a whole frame.
std::string hex(const Bytes& bytes) {
    std::string out;
    for (const auto b : bytes) out += fmt::format("{:02X}", b);
    return out;
}

// Every test starts its tasks before the io_context runs, so the batches it sends first are
// all queued before the first cycle.
struct Uplink : ::testing::Test {
    // Members are destroyed in reverse order, so the io thread is joined while broker, stats,
    // registry and logs still exist. logs comes first and captures the lines of everything built
    // after it.
    LogLines logs;
    sources::SourceRegistry registry;
    stats::HubStats stats;
    Broker broker;
    PausedIoThread io;
    // Takes the executor and the broker's port, so it has to be declared after both.
    std::shared_ptr<BrokerClient> client =
        std::make_shared<BrokerClient>(io.executor(), test::local_broker_options(broker.port()));
    std::vector<std::pair<std::string, UplinkTasks>> started;

    void start(const std::string& mount, UplinkConfig config) {
        started.emplace_back(mount, start_uplink(io.executor(), registry, mount, std::move(config), client, stats));
    }

    void TearDown() override {
        for (auto& [mount, tasks] : started) {
            tasks.feeder.abort();
            tasks.publisher.abort();
        }
        // finish() drops the work guard and is true only if the io_context then runs out of work
        // in time; a task that outlived its abort would keep it busy.
        EXPECT_TRUE(io.finish()) << "every task ends once aborted";
        EXPECT_EQ(logs.count("task failed"), 0u) << logs.text();
        // An ended receiver stays registered for a wake-up until its channel's next send;
        // have that send while this io_context still exists.
        for (auto& [mount, tasks] : started) {
            const auto receiver = registry.subscribe(mount, io.executor());
            send(registry, mount, {});
        }
    }
};

TEST_F(Uplink, PublishesOneRecordPerCycleToEveryTopic) {
    Subscriber subscriber(broker.port());
    start("uplink-golden", config_for({"a/1", "a/2", "a/3"}));
    send(registry, "uplink-golden", {test::reference_station_frame()});
    io.start();

    ASSERT_TRUE(subscriber.wait_for_messages(3, 10s)) << logs.text();
    const std::string reference = R"({"cmd":100,"ver":"v2.0","src":0,"fmt":"hex","bc":)"
                                  R"("7E002505FFFFFF05000000D300133ED00003000000000000000000000000000000950A66A6"})";
    // The three payloads are equal down to the sequence number 00: a record is composed once per
    // cycle, not once per topic.
    EXPECT_EQ(subscriber.messages(), (Messages{{"a/1", reference}, {"a/2", reference}, {"a/3", reference}}));
    // The size counts the 25 frame bytes, not the 37-byte packet. The line break in the needle
    // keeps longer numbers from matching.
    EXPECT_EQ(logs.count("INFO tarnvale::mqtt::start: Composed. Size = 25\n"), 1u);
    for (const auto* topic : {"a/1", "a/2", "a/3"})
        EXPECT_EQ(logs.count(fmt::format("INFO tarnvale::mqtt::start: Publishing to topic: {}\n", topic)), 1u);

    // Empty cycles publish nothing.
    ASSERT_TRUE(logs.wait_for("Composed. Size = 0\n", 2));
    EXPECT_EQ(subscriber.messages().size(), 3u);
}

TEST_F(Uplink, GathersTheFramesOfOneIntervalIntoOneRecord) {
    Subscriber subscriber(broker.port());
    const Bytes first = make_frame(1077, 30), second = make_frame(1087, 40), third = make_frame(1230, 4);
    start("uplink-gather", config_for({"g"}));
    send(registry, "uplink-gather", {first});
    send(registry, "uplink-gather", {second, make_frame(1074), third});
    io.start();

    // Follows the uplink's own state: the first compose_record below uses number 0, the second 1.
    // The 1074 frame is missing from the expected record because the queue skips that type.
    UplinkState state{5, 0};
    ASSERT_TRUE(subscriber.wait_for_messages(1, 10s)) << logs.text();
    EXPECT_EQ(subscriber.messages()[0].payload, compose_record(state, test::concat({first, second, third})));

    send(registry, "uplink-gather", {first});
    ASSERT_TRUE(subscriber.wait_for_messages(2, 10s));
    EXPECT_EQ(subscriber.messages()[1].payload, compose_record(state, first)) << "the sequence number goes on";
}

TEST_F(Uplink, AFeederThatFellBehindSaysSoAndGoesOn) {
    Subscriber subscriber(broker.port());
    start("uplink-lag", config_for({"lag"}));
    // Nothing is received before io.start(), so the channel overflows: 1030 batches sent and 6
    // missed means that it holds 1024.
    for (int i = 0; i < 1030; ++i) send(registry, "uplink-lag", {make_frame(1005)});
    io.start();

    ASSERT_TRUE(logs.wait_for(
        "WARN tarnvale::mqtt::start: MQTT uplink of mountpoint \"uplink-lag\" fell behind and missed 6 batches"))
        << logs.text();
    ASSERT_TRUE(subscriber.wait_for_messages(1, 10s));
    // An empty cycle after the first record shows that the queue has been drained, so the later
    // frame gets a record of its own.
    const auto idle = logs.count("Composed. Size = 0\n");
    ASSERT_TRUE(logs.wait_for("Composed. Size = 0\n", idle + 1));

    const Bytes later = make_frame(1230, 12, 0x33);
    send(registry, "uplink-lag", {later});
    ASSERT_TRUE(subscriber.wait_for_messages(2, 10s));
    EXPECT_NE(subscriber.messages()[1].payload.find(hex(later)), std::string::npos);
    EXPECT_EQ(logs.count("fell behind"), 1u);
}

TEST_F(Uplink, FramesOverTheBudgetAreCountedAndReportedOnceAMinute) {
    Subscriber subscriber(broker.port());
    start("uplink-budget", config_for({"budget"}));
    const Bytes frame = make_frame(1230, 194);  // 200 bytes: the third reaches the budget
    // The first batch reaches 600 bytes, drops one frame and logs the line, leaving 400. The
    // second batch brings the size to 600 again and costs one more frame, which makes 2.
    send(registry, "uplink-budget", {frame, frame, frame});
    send(registry, "uplink-budget", {frame});
    io.start();

    ASSERT_TRUE(subscriber.wait_for_messages(1, 10s)) << logs.text();
    EXPECT_EQ(started.front().second.queue->dropped_frames(), 2u);
    EXPECT_EQ(logs.count("WARN tarnvale::mqtt::start: MQTT uplink of mountpoint \"uplink-budget\": 1 frame(s) dropped "
                         "to fit TVL_MQTT_MAX_SIZE (600 bytes) since the last line about it\n"),
              1u) << logs.text();
    EXPECT_EQ(logs.count("dropped to fit"), 1u) << "the second drop within the minute only counts";
}

TEST_F(Uplink, ARecordOverThePacketLimitIsLeftOutAndTheConnectionStays) {
    Subscriber subscriber(broker.port());
    // The budget of 20000 lets all six frames into the queue, so only the finished record meets
    // the packet limit. The small uplink uses the same client and shows whether its connection
    // survives.
    start("uplink-big", config_for({"big"}, 20000));
    start("uplink-small", config_for({"small"}));
    const Bytes kilobyte = make_frame(1230, 1000);
    send(registry, "uplink-big", {kilobyte, kilobyte, kilobyte, kilobyte, kilobyte, kilobyte});
    send(registry, "uplink-small", {make_frame(1230)});
    io.start();

    // 6036 frame bytes make a 6048-byte packet and a record of 52 + 2 * 6048 bytes.
    ASSERT_TRUE(logs.wait_for("ERROR tarnvale::mqtt::start: Record of mountpoint \"uplink-big\" not sent: "
                              "12148 bytes do not fit the 10240-byte MQTT packet limit"))
        << logs.text();
    ASSERT_TRUE(subscriber.wait_for_messages(1, 10s));
    // Sent after the error has been logged, so its arrival shows that the client still publishes.
    send(registry, "uplink-small", {make_frame(1230)});
    ASSERT_TRUE(subscriber.wait_for_messages(2, 10s));
    for (const auto& m : subscriber.messages()) EXPECT_EQ(m.topic, "small");
    EXPECT_EQ(logs.count("not sent"), 1u);
    EXPECT_EQ(logs.count("MQTT connection error"), 0u) << logs.text();
}

TEST_F(Uplink, FramesStillOnTheirWayWhenTheSourceLeavesArePublishedOrCounted) {
    Subscriber subscriber(broker.port());
    // No cycle comes before the source leaves: only the stop publishes.
    start("uplink-leave", {{"leave"}, 600, 5, std::chrono::hours(1)});
    std::vector<Bytes> frames;
    for (int i = 0; i < 24; ++i) {
        // A fill byte of its own makes each frame findable by its hex digits. The 24 frames of 10
        // bytes make 240 bytes, under the budget of 600, so none is dropped for size.
        frames.push_back(make_frame(1230, 4, static_cast<std::uint8_t>(i)));
        send(registry, "uplink-leave", {frames.back()});
    }
    io.start();
    // The source leaves while its frames are in the channel or in the queue.
    auto& tasks = started.front().second;
    // The aborts race with the running tasks, so any split between published and dropped frames is
    // accepted; only the sum has to be 24.
    tasks.feeder.abort();
    tasks.publisher.abort();
    // The counters are read once both tasks have finished, as they could still change before that.
    ASSERT_TRUE(test::wait_until(10s, [&] { return tasks.feeder.finished() && tasks.publisher.finished(); }));
    const auto counters = stats.mqtt().snapshot();
    // When nothing was published, waiting for a message would only run into the timeout and fail
    // the test.
    if (counters.records_published > 0) ASSERT_TRUE(subscriber.wait_for_messages(1, 10s)) << logs.text();
    std::size_t published = 0;
    for (const auto& frame : frames)
        published += std::ranges::count_if(subscriber.messages(),
                                           [&](const auto& m) { return m.payload.find(hex(frame)) != std::string::npos; });
    EXPECT_EQ(published + counters.frames_dropped, frames.size()) << logs.text();
    EXPECT_EQ(logs.count("dropped to fit"), 0u) << "frames of a source that left are not over the budget";
}

TEST_F(Uplink, RecordsFlowOnceTheBrokerIsUpAndAgainAfterARestart) {
    broker.stop();
    start("uplink-outage", config_for({"o"}));
    io.start();
    // A second error shows that the client tries again after a failure; local_broker_options sets
    // the pause to 100 ms.
    ASSERT_TRUE(logs.wait_for("MQTT connection error", 2));

    const auto arrives = [&](Subscriber& subscriber, std::size_t count) {
        // Until our client is back, a record may reach the broker before the subscriber does.
        return test::wait_until(10s, [&] {
            // Each attempt sends a new frame, since a record published before the subscriber was
            // there does not reach it later.
            send(registry, "uplink-outage", {make_frame(1230)});
            return subscriber.wait_for_messages(count, 200ms);
        });
    };
    broker.start();
    {
        // The block ends this subscriber before the broker stops. The one made after the restart
        // begins with no messages, so a count of 1 means a record that arrived since.
        Subscriber subscriber(broker.port());
        EXPECT_TRUE(arrives(subscriber, 1)) << logs.text();
    }
    // Counted before the stop, so the last check allows exactly one new connection for the
    // restart.
    const auto connections = logs.count("Connected to MQTT broker");
    broker.stop();
    broker.start();
    Subscriber subscriber(broker.port());
    EXPECT_TRUE(arrives(subscriber, 1)) << logs.text();
    EXPECT_EQ(logs.count("Connected to MQTT broker"), connections + 1);
}

}  // namespace
}  // namespace tarnvale::mqtt
