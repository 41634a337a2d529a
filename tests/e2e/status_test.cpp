// What the running hub tells about its streams, read by the programs people read it with: a
// Prometheus server scraping /metrics, promtool, and a browser showing the status page.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/hub_client.hpp"
#include "e2e/prometheus.hpp"
#include "http/client.hpp"
#include "support/captures.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"
#include "support/tools.hpp"

namespace tarnvale::test {
namespace {

// A live station and a rover on the hub; its figures as /status, /metrics and the page show them.
TEST(Status, AStationAsPrometheusPromtoolAndABrowserSeeIt) {
    constexpr auto capture_name = "ntrip-msm7-plain.rtcm3";
    const auto capture = read_capture(capture_name);
    ASSERT_TRUE(capture) << "capture missing from the data folder";
    const auto& facts = *std::ranges::find_if(capture_inventory(),
                                              [&](const auto& f) { return std::string_view(f.name) == capture_name; });

    auto env = base_env();
    env["TVL_LOG"] = "info";
    const auto tcp_port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
    const auto http_port = static_cast<unsigned short>(std::stoi(env["TVL_HTTP_PORT"]));
    Process hub(env);
    for (const char* line : {"TCP Server listening on", "HTTP Server listening on"})
        ASSERT_TRUE(hub.wait_for_line(line)) << line << " missing; output:\n" << hub.out() << hub.err();

    auto station = upload(tcp_port, "BASE", "pw");
    ASSERT_TRUE(station);
    auto rover = download(tcp_port, "BASE", "pw");
    ASSERT_TRUE(rover);
    // Ten times as fast as it was recorded, which leaves no epoch stale.
    send_paced(*capture, 10, [&](std::string_view piece) { station->send(piece); });

    nlohmann::json base;
    ASSERT_TRUE(wait_until(30s, [&] {
        const auto status = get(http_port, "/status");
        if (!status) return false;
        const auto document = nlohmann::json::parse(*status);
        for (const auto& stream : document["mountpoints"])
            if (stream["mountpoint"] == "BASE") base = stream;
        return base.is_object() && base["bytes_in"] == capture->size();
    })) << "the station's bytes never all showed; last: " << base.dump();
    EXPECT_EQ(base["frames_in"], facts.frames);
    std::map<std::uint16_t, std::size_t> types;
    for (const auto& message : base["messages"]) types[message["type"].get<std::uint16_t>()] = message["count"];
    EXPECT_EQ(types, facts.types);
    EXPECT_EQ(base["station_id"], 25);
    EXPECT_EQ(base["systems"], nlohmann::json({"GPS", "GLO", "GAL", "BDS"}));
    EXPECT_EQ(base["subscribers"], 1);
    EXPECT_GT(base["bytes_out"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(base["frames_dropped"]["trim"], 0);

    // promtool's parser and linter accept the live exposition.
    const auto metrics = get(http_port, "/metrics");
    ASSERT_TRUE(metrics);
    const auto checked = run_command("timeout 60 promtool check metrics", *metrics);
    EXPECT_EQ(checked.status, 0) << checked.output << "\n--- metrics:\n" << *metrics;

    // A real Prometheus scrapes the hub and counts the frames the station sent.
    PrometheusServer prometheus(http_port);
    ASSERT_TRUE(prometheus.ready(60s)) << prometheus.log();
    std::optional<double> frames;
    EXPECT_TRUE(wait_until(60s, [&] {
        frames = prometheus.query("sum(tarnvale_frames_in_total%7Bmountpoint%3D%22BASE%22%7D)");
        return frames && *frames == static_cast<double>(facts.frames);
    })) << "Prometheus answered " << (frames ? std::to_string(*frames) : "nothing") << "\n" << prometheus.log();

    // A browser shows the mountpoint and its message types, read from /status by the page.
    const auto page = "http://127.0.0.1:" + std::to_string(http_port) + "/";
    const auto dom = chromium("--dump-dom", page);
    ASSERT_NE(dom.find("</html>"), std::string::npos) << "chromium printed no page";
    EXPECT_NE(dom.find("<h2>BASE</h2>"), std::string::npos) << dom;
    for (const auto& [type, count] : facts.types)
        EXPECT_NE(dom.find(fmt::format("<td>{}</td>", type)), std::string::npos) << type;

    // Kept beside the test binary: the page as a phone shows it.
    const auto screenshot = artefact_path("hub-status-page.png");
    chromium("--hide-scrollbars --window-size=420,1200 --screenshot='" + screenshot.string() + "'", page);
    EXPECT_TRUE(std::filesystem::exists(screenshot));
}

// The /status document's object for `mountpoint`, or null.
nlohmann::json mountpoint_in(const nlohmann::json& status, std::string_view mountpoint) {
    for (const auto& stream : status["mountpoints"])
        if (stream["mountpoint"] == mountpoint) return stream;
    return nullptr;
}

// UDP names its last sender, a gateway its upstream and its state, and no secret shows.
TEST(Status, InputsNameTheirSourcesAndGatewaysTheirState) {
    FakeCaster upstream;
    auto env = base_env();
    env["TVL_LOG"] = "info";
    env["TVL_MOBILE_GATEWAYS"] = "127.0.0.1," + std::to_string(upstream.port()) + ",rover,gw-secret,UP,52.0,4.0,10.0,12,0.9";
    const auto udp_port = static_cast<unsigned short>(std::stoi(env["TVL_UDP_PORT"]));
    const auto http_port = static_cast<unsigned short>(std::stoi(env["TVL_HTTP_PORT"]));
    Process hub(env);
    for (const char* line : {"UDP Server listening on", "HTTP Server listening on"})
        ASSERT_TRUE(hub.wait_for_line(line)) << line << " missing; output:\n" << hub.out() << hub.err();

    auto pulled = upstream.accept(30s);
    ASSERT_TRUE(pulled) << hub.out();
    ASSERT_TRUE(pulled->read_until("\r\n\r\n", 30s));
    pulled->send("ICY 200 OK\r\n" + text_of(make_frame(1005, 19)));

    boost::asio::io_context io;
    boost::asio::ip::udp::socket station(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    station.send_to(boost::asio::buffer(make_frame(1033, 20)), {boost::asio::ip::make_address_v4("127.0.0.1"), udp_port});

    nlohmann::json status;
    const auto read_status = [&] {
        const auto body = get(http_port, "/status");
        status = body ? nlohmann::json::parse(*body) : nlohmann::json();
        return body.has_value();
    };
    ASSERT_TRUE(wait_until(30s, [&] {
        return read_status() && mountpoint_in(status, "udp").is_object() && mountpoint_in(status, "M0").is_object() &&
               !mountpoint_in(status, "M0")["sources"].empty();
    })) << status.dump();
    EXPECT_EQ(mountpoint_in(status, "udp")["sources"],
              nlohmann::json::parse(fmt::format(R"([{{"kind": "udp", "peer": "127.0.0.1:{}", "since": {}, "standby": false}}])",
                                                station.local_endpoint().port(),
                                                mountpoint_in(status, "udp")["sources"][0]["since"].dump())));
    const auto gateway_source = mountpoint_in(status, "M0")["sources"][0];
    EXPECT_EQ(gateway_source["kind"], "gateway");
    EXPECT_EQ(gateway_source["peer"], "127.0.0.1:" + std::to_string(upstream.port()));
    EXPECT_EQ(status["gateways"], nlohmann::json::parse(
                                      R"([{"mountpoint": "M0", "state": "connected", "reconnects": 0, "last_error": ""}])"));
    EXPECT_EQ(status["mqtt"]["enabled"], false);

    // The upstream ends the stream (once it has read the GGA sentence, so the close is orderly):
    // the gateway waits to reconnect and says why.
    ASSERT_TRUE(pulled->read_until("\r\n", 30s));
    pulled->close();
    ASSERT_TRUE(wait_until(30s, [&] { return read_status() && status["gateways"][0]["state"] != "connected"; }))
        << status.dump();
    EXPECT_EQ(status["gateways"][0]["last_error"], "connection closed by the server");
    EXPECT_TRUE(mountpoint_in(status, "M0")["sources"].empty());

    for (const char* path : {"/status", "/metrics"}) EXPECT_EQ(get(http_port, path).value_or("").find("gw-secret"), std::string::npos);
}

// What an operator needs to see beyond live stations: a rover waiting on a name nobody sends
// (a mistyped name otherwise looks like a healthy connection) and a listener that cannot bind.
TEST(Status, WaitingRoversAndListenersThatCannotBindShow) {
    boost::asio::io_context io;
    // Holds the UDP port on every interface, as another program would.
    boost::asio::ip::udp::socket holder(io, {boost::asio::ip::address_v4::any(), 0});
    auto env = base_env();
    env["TVL_UDP_PORT"] = std::to_string(holder.local_endpoint().port());
    const auto tcp_port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
    const auto http_port = static_cast<unsigned short>(std::stoi(env["TVL_HTTP_PORT"]));
    Process hub(env);
    ASSERT_TRUE(wait_until(30s, [&] { return get(http_port, "/status").has_value(); })) << hub.err();

    auto station = upload(tcp_port, "BASE", "pw");
    ASSERT_TRUE(station);
    auto fed = download(tcp_port, "BASE", "pw");
    auto lost = download(tcp_port, "NOPE", "pw");
    auto also_lost = download(tcp_port, "NOPE", "pw");
    ASSERT_TRUE(fed && lost && also_lost);

    nlohmann::json status;
    std::map<std::string, std::string> listeners;
    ASSERT_TRUE(wait_until(30s, [&] {
        status = nlohmann::json::parse(get(http_port, "/status").value_or("{}"));
        listeners.clear();
        for (const auto& listener : status["listeners"]) listeners[listener["name"]] = listener["state"];
        return listeners.size() == 3 && !status["waiting"].empty() && status["waiting"][0]["subscribers"] == 2;
    })) << status.dump();
    EXPECT_EQ(status["waiting"], nlohmann::json::parse(R"([{"mountpoint": "NOPE", "subscribers": 2}])"));
    EXPECT_EQ(listeners["caster"], "listening") << status["listeners"];
    EXPECT_EQ(listeners["http"], "listening");
    EXPECT_THAT(listeners["udp"], testing::StartsWith("retrying: ")) << status["listeners"];

    const auto metrics = get(http_port, "/metrics").value_or("");
    EXPECT_THAT(metrics, testing::HasSubstr(fmt::format("\ntarnvale_listener_up{{listener=\"udp\",address=\"0.0.0.0:{}\"}} 0\n",
                                                        holder.local_endpoint().port())));
    EXPECT_THAT(metrics, testing::HasSubstr(
                             fmt::format("\ntarnvale_listener_up{{listener=\"caster\",address=\"0.0.0.0:{}\"}} 1\n", tcp_port)));

    const auto dom = chromium("--dump-dom", "http://127.0.0.1:" + std::to_string(http_port) + "/");
    EXPECT_THAT(dom, testing::HasSubstr("NOPE (2)"));
    EXPECT_THAT(dom, testing::HasSubstr("retrying: "));
}

}  // namespace
}  // namespace tarnvale::test
