// One station per stream, seen from outside: two stations on one name, and a relayed name a
// local station mounts. A rover gets one station's frames only, and a takeover starts with the
// new station's position.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/hub_client.hpp"
#include "support/process.hpp"

namespace tarnvale::test {
namespace {

unsigned short port_of(std::map<std::string, std::string>& env, const char* name) {
    return static_cast<unsigned short>(std::stoi(env[name]));
}

Connection station(unsigned short port, const std::string& mount) {
    auto c = upload(port, mount, "pw");
    if (!c) throw std::runtime_error("upload of " + mount + " refused");
    return std::move(*c);
}

Connection rover(unsigned short port, const std::string& mount) {
    auto c = download(port, mount, "pw");
    if (!c) throw std::runtime_error("download of " + mount + " refused");
    return std::move(*c);
}

// A frame the hub forwards, marked by its filling.
Bytes marked(std::uint8_t mark) { return make_frame(1042, 12, mark); }

// Sends `bytes` and waits until the hub has read them, so that what another connection sends
// next is read after them.
void send_read(Connection& c, const Bytes& bytes) {
    c.send(text_of(bytes));
    if (!c.wait_read_by_peer(10s)) throw std::runtime_error("the hub did not read");
}

TEST(Stations, TwoOnOneNameAreNeverInterleavedAndTheOldestStandbyTakesOver) {
    auto env = base_env();
    env["TVL_LOG"] = "info";
    const auto tcp = port_of(env, "TVL_TCP_PORT");
    Process hub(env);
    ASSERT_TRUE(hub.wait_for_line("TCP Server listening on")) << hub.out() << hub.err();

    auto base_rover = rover(tcp, "BASE");
    auto first = station(tcp, "BASE");
    auto second = station(tcp, "BASE");
    ASSERT_TRUE(hub.wait_for_line("Mountpoint BASE has more than one source: " + second.address() + " joins " +
                                  first.address()))
        << hub.out();
    const auto second_position = make_position_frame(1005, 1, 2, 3);

    // Only the first one's frames reach the rover, whatever the second sends meanwhile.
    send_read(first, marked(0xA1));
    send_read(second, concat({second_position, marked(0xB1)}));
    send_read(first, marked(0xA2));
    EXPECT_EQ(base_rover.read(2 * marked(0).size(), 10s), text_of(concat({marked(0xA1), marked(0xA2)})));

    nlohmann::json status;
    ASSERT_TRUE(wait_until(10s, [&] {
        status = nlohmann::json::parse(http_get(port_of(env, "TVL_HTTP_PORT"), "/status"), nullptr, false);
        return status.is_object() && !status["mountpoints"].empty();
    }));
    const auto& base = status["mountpoints"][0];
    EXPECT_EQ(base["standby_sources"], 1) << base.dump();
    ASSERT_EQ(base["sources"].size(), 2u) << base.dump();
    EXPECT_EQ(base["sources"][0]["peer"], first.address());
    EXPECT_EQ(base["sources"][0]["standby"], false);
    EXPECT_EQ(base["sources"][1]["peer"], second.address());
    EXPECT_EQ(base["sources"][1]["standby"], true);

    // The first one leaves: the second takes over, its stream led by its last position.
    auto third = station(tcp, "BASE");
    const auto third_position = make_position_frame(1006, 4, 5, 6);
    send_read(third, concat({third_position, marked(0xC1)}));
    first.close();
    ASSERT_TRUE(hub.wait_for_line("Mountpoint \"BASE\": " + second.address() + " takes over from " + first.address() +
                                  ", which left"))
        << hub.out();
    const auto silent_since = std::chrono::steady_clock::now();
    send_read(second, marked(0xB2));
    const auto led = concat({second_position, marked(0xB2)});
    EXPECT_EQ(base_rover.read(led.size(), 10s), text_of(led));

    // The second one falls silent: after 10 s the third takes over at its next read.
    const auto took_over = "Mountpoint \"BASE\": " + third.address() + " takes over from " + second.address() +
                           ", silent for 10 s";
    for (int i = 0; i < 120 && hub.out().find(took_over) == std::string::npos; ++i) {
        send_read(third, marked(0xC2));
        (void)hub.wait_for_line(took_over, 250ms);
    }
    ASSERT_NE(hub.out().find(took_over), std::string::npos) << hub.out();
    EXPECT_GE(std::chrono::steady_clock::now() - silent_since, 9s);  // the hub's clock reads coarsely
    const auto takeover = concat({third_position, marked(0xC2)});
    EXPECT_EQ(base_rover.read(takeover.size(), 10s), text_of(takeover));
}

TEST(Stations, ALocalStationMountingARelayedNameStopsThePullAndTheNameStaysRelayable) {
    auto origin_env = base_env();
    origin_env["TVL_LOG"] = "info";
    const auto origin_tcp = port_of(origin_env, "TVL_TCP_PORT");
    Process origin(origin_env);
    ASSERT_TRUE(origin.wait_for_line("TCP Server listening on")) << origin.out() << origin.err();
    auto upstream_station = station(origin_tcp, "R");
    send_read(upstream_station, marked(0x01));  // listed at the origin

    auto edge_env = base_env();
    edge_env["TVL_LOG"] = "info";
    edge_env["TVL_RELAY_UPSTREAM"] = "ntrip://admin:pw@127.0.0.1:" + std::to_string(origin_tcp);
    const auto edge_tcp = port_of(edge_env, "TVL_TCP_PORT");
    Process edge(edge_env);
    ASSERT_TRUE(edge.wait_for_line("lists 1 mountpoints to relay")) << edge.out() << edge.err();

    auto edge_rover = rover(edge_tcp, "R");
    ASSERT_TRUE(edge.wait_for_line("Relaying R from")) << edge.out();
    // The pull is on once what the origin's station sends reaches the edge's rover.
    std::string got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
        send_read(upstream_station, marked(0x02));
        got = edge_rover.read(marked(0).size(), 200ms);
    }
    ASSERT_EQ(got, text_of(marked(0x02))) << edge.out();

    // A station at the edge mounts the name: the pull stops and only the local frames come.
    auto local = station(edge_tcp, "R");
    ASSERT_TRUE(edge.wait_for_line("Stopped relaying R from 127.0.0.1:" + std::to_string(origin_tcp) +
                                   ": a local source feeds it"))
        << edge.out();
    send_read(upstream_station, marked(0x03));
    send_read(local, marked(0x11));
    std::string after = edge_rover.read(marked(0).size(), 10s);
    // What the origin sent before the pull stopped may still be on its way; nothing after it.
    for (int i = 0; i < 10 && after == text_of(marked(0x02)); ++i) after = edge_rover.read(marked(0).size(), 10s);
    EXPECT_EQ(after, text_of(marked(0x11)));

    // It leaves: the name stays listed, and the rover is fed from the origin again.
    local.close();
    std::string again;
    for (int i = 0; i < 100 && again != text_of(marked(0x04)); ++i) {
        EXPECT_NE(http_get(port_of(edge_env, "TVL_HTTP_PORT"), "/sources").find(R"("mountpoint":"R")"), std::string::npos);
        send_read(upstream_station, marked(0x04));
        again = edge_rover.read(marked(0).size(), 200ms);
    }
    EXPECT_EQ(again, text_of(marked(0x04))) << edge.out();
}

// The origin filtered what it relays: an edge passes it on as it came, unless a list of its own
// says otherwise.
TEST(Stations, ARelayedNameIsForwardedAsTheOriginSentIt) {
    auto origin_env = base_env();
    origin_env["TVL_LOG"] = "info";
    origin_env["TVL_FORWARD_TYPES"] = "all";
    const auto origin_tcp = port_of(origin_env, "TVL_TCP_PORT");
    Process origin(origin_env);
    ASSERT_TRUE(origin.wait_for_line("TCP Server listening on")) << origin.out() << origin.err();
    auto upstream_station = station(origin_tcp, "R");
    send_read(upstream_station, marked(0x01));  // listed at the origin

    // 1230 is not among the types forwarded by default.
    const auto biases = make_frame(1230, 12, 0x05);
    const struct {
        const char* forward_types;  // on the edge; empty: unset
        Bytes expected;
    } cases[] = {
        {"", concat({biases, marked(0x06)})},
        {"1042", marked(0x06)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forward_types);
        auto edge_env = base_env();
        edge_env["TVL_RELAY_UPSTREAM"] = "ntrip://admin:pw@127.0.0.1:" + std::to_string(origin_tcp);
        if (*c.forward_types) edge_env["TVL_FORWARD_TYPES"] = c.forward_types;
        Process edge(edge_env);
        auto edge_rover = std::optional<Connection>();
        ASSERT_TRUE(wait_until(30s, [&] { return (edge_rover = download(port_of(edge_env, "TVL_TCP_PORT"), "R", "pw")).has_value(); }))
            << edge.out() << edge.err();
        // The pull is on once what the origin's station sends reaches the edge's rover.
        std::string got;
        for (int i = 0; i < 100 && got.empty(); ++i) {
            send_read(upstream_station, marked(0x02));
            got = edge_rover->read(marked(0).size(), 200ms);
        }
        ASSERT_EQ(got, text_of(marked(0x02))) << edge.out() << edge.err();
        send_read(upstream_station, concat({biases, marked(0x06)}));
        // Marks sent while the pull started may still be on their way.
        std::string next = edge_rover->read(marked(0).size(), 10s);
        for (int i = 0; i < 100 && next == text_of(marked(0x02)); ++i) next = edge_rover->read(marked(0).size(), 10s);
        next += edge_rover->read(c.expected.size() - marked(0).size(), 10s);
        EXPECT_EQ(next, text_of(c.expected));
    }
}

}  // namespace
}  // namespace tarnvale::test
