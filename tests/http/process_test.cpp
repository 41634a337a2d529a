// The status server inside the built binary: start-up, failure to bind, and data arriving by UDP.
#include "http/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"

namespace tarnvale::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

TEST(StatusServerProcess, StopsStartUpWhenItCannotBind) {
    net::io_context ioc;
    net::ip::tcp::acceptor holder(ioc, {net::ip::make_address_v4("127.0.0.1"), 0});
    auto env = test::base_env();
    env["TVL_HTTP_PORT"] = std::to_string(holder.local_endpoint().port());
    // At this level the listening line would be visible, which gives its absence below a meaning.
    env["TVL_LOG"] = "info";

    test::Process hub(env);
    ASSERT_EQ(hub.wait_exit(), 1) << hub.out() << hub.err();
    EXPECT_EQ(hub.err(), fmt::format("Error: cannot bind the HTTP server to 0.0.0.0:{}: Address already in use\n",
                                     env["TVL_HTTP_PORT"]));
    EXPECT_EQ(hub.out().find("HTTP Server listening on"), std::string::npos) << hub.out();
}

TEST(StatusServerProcess, ListsAStationThatSendsByUdp) {
    auto env = test::base_env();
    env["TVL_LOG"] = "info";
    test::Process hub(env);
    const auto http_port = static_cast<unsigned short>(std::stoi(env["TVL_HTTP_PORT"]));
    const auto udp_port = static_cast<unsigned short>(std::stoi(env["TVL_UDP_PORT"]));
    ASSERT_TRUE(hub.wait_for_line("HTTP Server listening on 0.0.0.0:" + env["TVL_HTTP_PORT"])) << hub.out() << hub.err();
    // A datagram sent before the socket is bound would be lost, and nothing here sends it again.
    ASSERT_TRUE(hub.wait_for_line("UDP Server listening on 0.0.0.0:" + env["TVL_UDP_PORT"])) << hub.out();

    test::HttpClient client(http_port);
    auto listing = client.exchange(test::get_sources);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->body(), "[]");

    // A station 12.5 m above the ellipsoid on the equator at the prime meridian, in two datagrams.
    const auto frame = test::make_position_frame(1006, 63'781'495'000, 0, 0);
    net::io_context ioc;
    net::ip::udp::socket sender(ioc, net::ip::udp::v4());
    const net::ip::udp::endpoint hub_udp(net::ip::make_address_v4("127.0.0.1"), udp_port);
    // The cut after 10 bytes falls inside the frame, so the hub has to join the bytes of both
    // datagrams to decode the position.
    sender.send_to(net::buffer(frame.data(), 10), hub_udp);
    sender.send_to(net::buffer(frame.data() + 10, frame.size() - 10), hub_udp);

    nlohmann::json entry;
    ASSERT_TRUE(test::wait_until(5s, [&] {
        listing = client.exchange(test::get_sources);
        if (!listing) return false;
        const auto body = nlohmann::json::parse(listing->body());
        // The source may be listed before its position is known, so null means try again, not
        // failure.
        if (body.size() != 1 || body[0]["position"].is_null()) return false;
        entry = body[0];
        return true;
    })) << "no position listed for udp; last body: " << (listing ? listing->body() : "none");
    EXPECT_EQ(entry["mountpoint"], "udp");
    EXPECT_EQ(entry["subscribers"], 0);
    // The stamp was set in another process at an unknown moment, so it only has to lie within 10 s
    // of now.
    EXPECT_NEAR(entry["timestamp"].get<std::int64_t>(), sources::now_millis(), 10'000);
    EXPECT_NEAR(entry["position"][0].get<double>(), 0, 1e-9);
    EXPECT_NEAR(entry["position"][1].get<double>(), 0, 1e-9);
    EXPECT_NEAR(entry["position"][2].get<double>(), 12.5, 1e-3);
}

// One client holding far more connections than its share keeps nobody else from the status.
TEST(StatusServerProcess, AClientHoldingManyConnectionsDoesNotBlindOthers) {
    auto env = test::base_env();
    env["TVL_LOG"] = "info";
    test::Process hub(env);
    const auto http_port = static_cast<unsigned short>(std::stoi(env["TVL_HTTP_PORT"]));
    ASSERT_TRUE(hub.wait_for_line("HTTP Server listening on 0.0.0.0:" + env["TVL_HTTP_PORT"])) << hub.out() << hub.err();

    // Pointers, because a client owns an io_context and cannot be moved into a vector.
    std::vector<std::unique_ptr<test::HttpClient>> hog;
    // Connecting works even beyond the share: the system completes the handshake before the server
    // accepts, so the server can only close afterwards.
    for (int i = 0; i < 200; ++i) hog.push_back(std::make_unique<test::HttpClient>(http_port));
    // Its share is taken: one more of its connections is closed unread.
    ASSERT_TRUE(hog.back()->closed_by_server());
    // Another loopback address counts as another client, with a share of its own.
    test::HttpClient other(http_port, "127.0.0.2");
    const auto status = other.exchange("GET /status HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->result_int(), 200);
}

}  // namespace
}  // namespace tarnvale::http
