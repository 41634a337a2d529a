// The whole hub under faults of its peers and its machine. After each: the process is alive,
// a stream that was not at fault kept flowing, and memory came back near its earlier level.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "e2e/hub_client.hpp"
#include "rtcm/rtcm.hpp"
#include "support/broker.hpp"
#include "support/process.hpp"

namespace tarnvale::test {
namespace {

using Env = std::map<std::string, std::string>;

// A small sanitizer quarantine that hands freed memory back to the system, so that freed
// memory shows as freed; batches large enough that no test frame is trimmed away.
Env fault_env() {
    auto env = base_env();
    env["TVL_MAX_SIZE"] = "1000000";
    env["ASAN_OPTIONS"] = "quarantine_size_mb=16:allocator_release_to_os_interval_ms=500";
    return env;
}

unsigned short caster_port(const Env& env) { return static_cast<unsigned short>(std::stoi(env.at("TVL_TCP_PORT"))); }

// A station uploading a mountpoint and a subscriber downloading it.
class Stream {
public:
    static std::optional<Stream> open(unsigned short port, const std::string& mount) {
        auto station = upload(port, mount, "pw");
        if (!station) return std::nullopt;
        auto subscriber = download(port, mount, "pw");
        if (!subscriber) return std::nullopt;
        return Stream(std::move(*station), std::move(*subscriber));
    }

    // Sends `count` fresh frames; true when exactly they reach the subscriber.
    bool flows(int count = 10) {
        std::string frames;
        for (int i = 0; i < count; ++i, ++sent_)
            frames += text_of(make_frame(1033, 20 + sent_ * 37 % 1000, static_cast<std::uint8_t>(sent_)));
        station_.send(frames);
        return subscriber_.read_until(frames, 30s) == frames;
    }

private:
    Stream(Connection station, Connection subscriber) : station_(std::move(station)), subscriber_(std::move(subscriber)) {}

    Connection station_, subscriber_;
    int sent_ = 0;
};

// The hub started with `env`, the caster listening and one stream flowing.
struct Hub {
    explicit Hub(Env e, Limits limits = {}) : env(std::move(e)), process(env, {}, TARNVALE_BINARY, limits) {
        if (!wait_until(30s, [&] { return connect_to(port()).has_value(); })) return;
        stream = Stream::open(port(), "STEADY");
    }

    unsigned short port() const { return caster_port(env); }
    long rss_kb() const { return proc_status(process.pid(), "VmRSS"); }
    bool alive() { return !process.wait_exit(0ms); }

    // Memory back near `before_kb` while the stream flows: allocators keep some, so the bound
    // is generous; a leak that grows with the load still shows.
    bool memory_back(long before_kb) {
        return wait_until(30s, [&] { return stream->flows() && rss_kb() < before_kb + 64 * 1024; });
    }

    Env env;
    Process process;
    std::optional<Stream> stream;
};

#define ASSERT_RUNNING(hub) ASSERT_TRUE((hub).stream && (hub).stream->flows()) << (hub).process.err()

TEST(Faults, BrokerKilledAndRestartedWhilePublishing) {
    Broker broker;
    Subscriber mqtt(broker.port());
    auto env = fault_env();
    env["TVL_MQTT_URI"] = broker.uri();
    env["TVL_MQTT_INTERVAL"] = "0.2";
    Hub hub(env);
    ASSERT_RUNNING(hub);
    ASSERT_TRUE(wait_until(30s, [&] { return hub.stream->flows() && !mqtt.messages().empty(); })) << hub.process.out();
    const long before = hub.rss_kb();

    broker.stop();
    ASSERT_TRUE(hub.process.wait_for_line("MQTT connection error", 30s)) << hub.process.out();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(hub.stream->flows()) << "caster stalled without the broker";
    broker.start();
    ASSERT_TRUE(mqtt.wait_for_subscriptions(2, 30s));
    const auto published = mqtt.messages().size();
    EXPECT_TRUE(wait_until(30s, [&] { return hub.stream->flows() && mqtt.messages().size() > published; }))
        << "no record after the broker came back\n" << hub.process.out();
    EXPECT_TRUE(hub.alive());
    EXPECT_TRUE(hub.memory_back(before)) << hub.rss_kb() << " kB after, " << before << " kB before";
}

TEST(Faults, ThousandsOfConnectionsOpenedAndDroppedAtOnce) {
    Hub hub(fault_env());
    ASSERT_RUNNING(hub);
    const long before = hub.rss_kb(), descriptors = open_descriptors(hub.process.pid());

    constexpr int count = 5000;
    std::vector<Connection> burst;
    burst.reserve(count);
    for (int i = 0; i < count; ++i) {
        auto c = connect_to(hub.port());
        ASSERT_TRUE(c) << "connection " << i << " refused";
        if (i % 3 == 0) c->send("GET /STEADY HTTP/1.0\r\n");  // a request cut short
        burst.push_back(std::move(*c));
    }
    for (std::size_t i = 0; i < burst.size(); ++i) i % 2 ? burst[i].reset() : burst[i].close();
    burst.clear();

    EXPECT_TRUE(hub.stream->flows());
    EXPECT_TRUE(wait_until(30s, [&] { return open_descriptors(hub.process.pid()) <= descriptors; }))
        << open_descriptors(hub.process.pid()) << " descriptors open, " << descriptors << " before";
    EXPECT_TRUE(Stream::open(hub.port(), "NEW")) << "no new client served";
    EXPECT_TRUE(hub.alive());
    EXPECT_TRUE(hub.memory_back(before)) << hub.rss_kb() << " kB after, " << before << " kB before";
}

TEST(Faults, UpstreamCasterStallsResetsAndSendsGarbage) {
    FakeCaster upstream;
    auto env = fault_env();
    env["TVL_MOBILE_GATEWAYS"] = fmt::format("127.0.0.1,{},rover,pw,UP,48.1,11.5,500,12,0.9", upstream.port());
    Hub hub(env);
    ASSERT_RUNNING(hub);
    const long before = hub.rss_kb();
    const auto next_request = [&](std::chrono::milliseconds timeout) {
        auto gateway = upstream.accept(timeout);
        if (gateway && !gateway->read_until("\r\n\r\n")) gateway.reset();
        return gateway;
    };
    std::string garbage;
    for (int i = 0; i < 8192; ++i) garbage += static_cast<char>(i % 7 == 0 ? 0xD3 : (i * 131) & 0xFF);
    // Zeros settle every frame the garbage seemed to begin.
    const std::string settled = garbage + std::string(rtcm::max_frame_size, '\0');
    const auto frame = text_of(make_frame(1005, 19));
    auto m0 = download(hub.port(), "M0", "pw");
    ASSERT_TRUE(m0);

    // Garbage inside the stream: the frames after it still come through.
    auto gateway = next_request(30s);
    ASSERT_TRUE(gateway) << hub.process.out();
    gateway->send("ICY 200 OK\r\n" + settled + frame);
    EXPECT_TRUE(m0->read_until(frame, 30s));

    // Reset mid-stream, then garbage for a reply, then a server that never answers: the
    // gateway reconnects after each.
    gateway->reset();
    gateway = next_request(30s);
    ASSERT_TRUE(gateway) << "no reconnection after a reset\n" << hub.process.out();
    gateway->send(garbage);
    ASSERT_TRUE(hub.stream->flows());
    gateway = next_request(30s);
    ASSERT_TRUE(gateway) << "no reconnection after a garbage reply\n" << hub.process.out();
    ASSERT_TRUE(hub.stream->flows());
    auto stalled = std::move(gateway);
    gateway = next_request(45s);
    ASSERT_TRUE(gateway) << "no reconnection after a silent server\n" << hub.process.out();
    gateway->send("ICY 200 OK\r\n" + frame);
    EXPECT_TRUE(m0->read_until(frame, 30s)) << "the gateway did not recover";

    EXPECT_TRUE(hub.stream->flows());
    EXPECT_TRUE(hub.alive());
    EXPECT_TRUE(hub.memory_back(before)) << hub.rss_kb() << " kB after, " << before << " kB before";
}

// Clients resetting their connections by the thousand: a few lines a second, each naming a
// peer and counting the resets it stands for, while the stream flows on.
TEST(Faults, AResetFloodWritesAFewLinesASecond) {
    Hub hub(fault_env());
    ASSERT_RUNNING(hub);
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 3; ++round) {
        std::vector<Connection> burst;
        for (int i = 0; i < 500; ++i) {
            auto c = connect_to(hub.port());
            ASSERT_TRUE(c) << "connection " << i << " refused";
            c->send("GET /STEADY HTTP/1.0\r\n");
            burst.push_back(std::move(*c));
        }
        for (auto& c : burst) c.reset();
        ASSERT_TRUE(hub.stream->flows());
    }
    // The resets left out are counted in the next line, a second after the last one at most.
    ASSERT_TRUE(wait_until(30s, [&] {
        if (auto c = connect_to(hub.port())) {
            c->send("GET /");
            c->reset();
        }
        return hub.process.out().find("more since the last such line") != std::string::npos;
    })) << hub.process.out();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto lines = hub.process.out_lines();
    const auto resets = std::ranges::count_if(lines, [](const std::string& line) {
        return line.find("ERROR") != std::string::npos &&
               line.find("Failed to read from socket: Connection reset by peer (from 127.0.0.1:") != std::string::npos;
    });
    EXPECT_GE(resets, 2);
    EXPECT_LE(resets, seconds + 2) << hub.process.out();
    EXPECT_TRUE(hub.stream->flows());
    EXPECT_TRUE(hub.alive());
}

// Escape codes in a name a client chose reach the log as text, never the terminal.
TEST(Faults, NamesFromClientsAreEscapedInTheLog) {
    auto env = fault_env();
    env["TVL_LOG"] = "info";
    Hub hub(env);
    ASSERT_RUNNING(hub);
    auto station = upload(hub.port(), "EVIL\x1b[2J\x07", "pw");
    ASSERT_TRUE(station);
    EXPECT_TRUE(hub.process.wait_for_line("mounted at EVIL\\u{1b}[2J\\u{7}", 30s)) << hub.process.out();
    EXPECT_EQ(hub.process.out().find("\x1b[2J"), std::string::npos);
}

TEST(Faults, SubscriberThatNeverReads) {
    Hub hub(fault_env());
    ASSERT_RUNNING(hub);
    const long before = hub.rss_kb();
    auto idle = download(hub.port(), "STEADY", "pw");
    ASSERT_TRUE(idle);
    // About 13 MB: far more than the socket buffers on both sides hold.
    for (int round = 0; round < 250; ++round) ASSERT_TRUE(hub.stream->flows(100)) << "round " << round;
    EXPECT_TRUE(hub.alive());
    idle.reset();
    EXPECT_TRUE(hub.stream->flows());
    EXPECT_TRUE(hub.memory_back(before)) << hub.rss_kb() << " kB after, " << before << " kB before";
}

TEST(Faults, DescriptorLimitHitByABurstThenNewClientsServed) {
    auto env = fault_env();
    env["TVL_MAX_CONNECTIONS"] = "100000";  // the caster's own cap would close the burst at accept
    Hub hub(env, Limits{.open_files = 256});
    ASSERT_RUNNING(hub);
    const long before = hub.rss_kb();
    std::vector<Connection> burst;
    for (int i = 0; i < 400; ++i)
        if (auto c = connect_to(hub.port())) burst.push_back(std::move(*c));
    EXPECT_TRUE(hub.process.wait_for_line("Failed to accept a connection", 30s)) << "no report of the failed accepts\n" << hub.process.out();
    EXPECT_TRUE(hub.stream->flows()) << "an open stream stalled at the limit";
    burst.clear();

    std::optional<Stream> fresh;
    EXPECT_TRUE(wait_until(30s, [&] { return (fresh = Stream::open(hub.port(), "AFTER")).has_value(); }))
        << hub.process.out();
    EXPECT_TRUE(fresh && fresh->flows());
    EXPECT_TRUE(hub.stream->flows());
    EXPECT_TRUE(hub.alive());
    EXPECT_TRUE(hub.memory_back(before)) << hub.rss_kb() << " kB after, " << before << " kB before";
}

}  // namespace
}  // namespace tarnvale::test
