// The whole hub as users run it: the real binary with a real broker, a fake upstream caster,
// an uploading station, UDP datagrams and subscribers, every output checked in one run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/hub_client.hpp"
#include "support/broker.hpp"
#include "support/process.hpp"

namespace tarnvale::test {
namespace {

// Subscribes to a mountpoint and returns the connection once the response head has arrived.
Connection subscribe(unsigned short port, const std::string& mount) {
    auto c = download(port, mount, "pw");
    if (!c) throw std::runtime_error("no download response for " + mount);
    return std::move(*c);
}

std::string hex_of(const Bytes& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02X}", b);
    return out;
}

void send_datagram(unsigned short port, const Bytes& payload) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

TEST(Hub, EveryInputReachesEveryOutput) {
    Broker broker;
    Subscriber records(broker.port());
    FakeCaster upstream;

    auto env = base_env();
    // Log pipelines filter on these targets: each service's lines carry its own, and nothing else shows.
    const std::vector<std::string> targets = {"tarnvale::tcp",  "tarnvale::udp",  "tarnvale::http",
                                              "tarnvale::mqtt", "tarnvale::mobile", "tarnvale::mqtt::start"};
    env["TVL_LOG"] = "tarnvale=off";
    for (const auto& target : targets) env["TVL_LOG"] += "," + target + "=info";
    env["TVL_MQTT_URI"] = broker.uri() + "?client_id=hub-e2e";
    env["TVL_MQTT_INTERVAL"] = "0.2";
    env["TVL_MQTT_TOPIC_PREFIX"] = "hub/all";
    env["TVL_MQTT_NBGATEWAY_BINDINGS"] = "BASE:hub/base";
    env["TVL_MOBILE_GATEWAYS"] = "127.0.0.1," + std::to_string(upstream.port()) + ",rover,gw-secret,UP,52.0,4.0,10.0,12,0.9";
    const auto tcp_port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
    const auto udp_port = static_cast<unsigned short>(std::stoi(env["TVL_UDP_PORT"]));
    const auto http_port = static_cast<unsigned short>(std::stoi(env["TVL_HTTP_PORT"]));

    Process hub(env);
    for (const char* line : {"TCP Server listening on", "UDP Server listening on", "HTTP Server listening on",
                             "Connected to MQTT broker"})
        ASSERT_TRUE(hub.wait_for_line(line)) << line << " missing; output:\n" << hub.out() << hub.err();

    // Two rovers on BASE, one on udp and one on the gateway's M0, all before any data.
    auto rover1 = subscribe(tcp_port, "BASE");
    auto rover2 = subscribe(tcp_port, "BASE");
    auto udp_rover = subscribe(tcp_port, "udp");
    auto gateway_rover = subscribe(tcp_port, "M0");

    // The gateway pulls from the upstream caster and reports its position.
    auto pulled = upstream.accept(30s);
    ASSERT_TRUE(pulled) << hub.out();
    const auto request = pulled->read_until("\r\n\r\n", 30s);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->starts_with("GET /UP HTTP/1.0\r\n")) << *request;
    EXPECT_NE(request->find(basic_auth("rover", "gw-secret")), std::string::npos) << *request;
    pulled->send("ICY 200 OK\r\n");
    const auto gga = pulled->read_until("\r\n", 30s);
    ASSERT_TRUE(gga);
    EXPECT_TRUE(gga->starts_with("$GPGGA,") || gga->starts_with("$GNGGA,")) << *gga;
    const auto upstream_frames = concat({make_frame(1125, 40, 0x11), make_position_frame(1006, 38000000000, 6000000000, 50000000000)});
    pulled->send(text_of(upstream_frames));

    // A station uploads to BASE: a position, an MSM7 that is not forwarded, a forwarded MSM.
    const auto station_position = make_position_frame(1005, -38692975138, 34365713345, 37173693757);
    const auto forwarded = make_frame(1127, 100, 0x22);
    auto station = connect_to(tcp_port);
    ASSERT_TRUE(station);
    station->send("POST /BASE HTTP/1.1\r\n" + basic_auth("admin", "pw") + "\r\n" +
                  text_of(concat({station_position, make_frame(1077, 60, 0x33), forwarded})));
    EXPECT_EQ(station->read_until("\r\n\r\n", 30s), "HTTP/1.1 200 OK\r\n\r\n");

    // UDP datagrams form the mountpoint "udp"; the listener is up (its line was logged).
    const auto udp_frames = concat({make_frame(1042, 30, 0x44), make_frame(1033, 20, 0x55)});
    send_datagram(udp_port, udp_frames);

    // Subscribers receive exactly the forwarded frames, byte for byte.
    const auto expected_base = text_of(concat({station_position, forwarded}));
    for (auto* rover : {&rover1, &rover2}) EXPECT_EQ(rover->read(expected_base.size(), 30s), expected_base);
    EXPECT_EQ(udp_rover.read(udp_frames.size(), 30s), text_of(udp_frames));
    EXPECT_EQ(gateway_rover.read(upstream_frames.size(), 30s), text_of(upstream_frames));

    // Each mountpoint's frames reach its topics as one record.
    ASSERT_TRUE(wait_until(30s, [&] {
        int topics = 0;
        for (const auto& m : records.messages())
            topics += (m.topic == "hub/base" && m.payload.find(hex_of(station_position)) != std::string::npos) ||
                      (m.topic == "hub/all" && m.payload.find(hex_of(udp_frames)) != std::string::npos);
        return topics >= 2;
    })) << hub.out();
    for (const auto& m : records.messages()) EXPECT_TRUE(m.payload.starts_with(R"({"cmd":100,"ver":"v2.0","src":0,"fmt":"hex","bc":"7E)"));

    // The listing shows the three producing mountpoints with counts and positions.
    nlohmann::json listing;
    ASSERT_TRUE(wait_until(30s, [&] {
        listing = nlohmann::json::parse(http_get(http_port, "/sources"), nullptr, false);
        return listing.is_array() && listing.size() == 3;
    })) << listing.dump();
    std::map<std::string, nlohmann::json> by_name;
    for (const auto& e : listing) by_name[e["mountpoint"].get<std::string>()] = e;
    EXPECT_EQ(by_name["BASE"]["subscribers"], 2);
    EXPECT_EQ(by_name["udp"]["subscribers"], 1);
    EXPECT_EQ(by_name["M0"]["subscribers"], 1);
    EXPECT_NEAR(by_name["BASE"]["position"][0].get<double>(), 35.872988846, 1e-8);
    EXPECT_NEAR(by_name["BASE"]["position"][1].get<double>(), 138.389665471, 1e-8);
    EXPECT_TRUE(by_name["udp"]["position"].is_null());
    EXPECT_FALSE(by_name["M0"]["position"].is_null());

    // A station that leaves takes its mountpoint off the listing.
    station->close();
    EXPECT_TRUE(wait_until(30s, [&] {
        const auto body = http_get(http_port, "/sources");
        return body.starts_with("[") && body.find("\"BASE\"") == std::string::npos;
    }));

    hub.kill();
    for (const auto& output : {hub.out(), hub.err()})
        for (const char* secret : {"gw-secret", "cm92ZXI6Z3ctc2VjcmV0"}) EXPECT_EQ(output.find(secret), std::string::npos);
    for (const char* line : {"INFO tarnvale::tcp: TCP Server listening on", "INFO tarnvale::tcp: Source 127.0.0.1:",
                             "INFO tarnvale::udp: UDP Server listening on", "INFO tarnvale::http: HTTP Server listening on",
                             "INFO tarnvale::mqtt: Connected to MQTT broker", "INFO tarnvale::mobile: Authentication success",
                             "INFO tarnvale::mqtt::start: Publishing to topic: hub/base"})
        EXPECT_NE(hub.out().find(line), std::string::npos) << line << " missing; output:\n" << hub.out();
    for (const auto& line : hub.out_lines()) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;  // the settings lines
        const auto target = line.substr(line.find(" tarnvale") + 1, line.find(": ") - line.find(" tarnvale") - 1);
        EXPECT_TRUE(std::ranges::any_of(targets, [&](const auto& t) { return target.starts_with(t); })) << line;
    }
}

TEST(Hub, TakenHttpPortEndsStartUpWhileATakenCasterPortIsRetried) {
    FakeCaster holder;  // a listening socket another process could own
    auto env = base_env();
    env["TVL_LOG"] = "info";
    env["TVL_HTTP_PORT"] = std::to_string(holder.port());
    {
        Process hub(env);
        EXPECT_EQ(hub.wait_exit(), 1);
        EXPECT_TRUE(hub.err().starts_with("Error: ")) << hub.err();
    }
    env = base_env();
    env["TVL_LOG"] = "info";
    env["TVL_TCP_PORT"] = std::to_string(holder.port());
    Process hub(env);
    EXPECT_TRUE(hub.wait_for_line("HTTP Server listening on")) << hub.out() << hub.err();
    EXPECT_FALSE(hub.wait_exit(200ms)) << "a caster that cannot bind does not stop the hub";
    EXPECT_EQ(hub.out().find("TCP Server listening on"), std::string::npos);
}

TEST(Hub, MalformedGatewayListEndsStartUp) {
    auto env = base_env();
    env["TVL_MOBILE_GATEWAYS"] = "127.0.0.1,2101,u,p,M,1,2,3,4,0.9;";
    Process hub(env);
    EXPECT_EQ(hub.wait_exit(), 1);
    EXPECT_EQ(hub.err(), "Error: TVL_MOBILE_GATEWAYS entry 2 (M1): Missing tcp_port\n");
}

}  // namespace
}  // namespace tarnvale::test
