#include "hub/hub.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "main/services.hpp"
#include "runtime/base64.hpp"
#include "support/frames.hpp"
#include "support/hub.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

namespace tarnvale::hub {
namespace {

using namespace std::chrono_literals;
using test::Connection;

// A hub of its own settings running every service, as main runs it.
struct RunningHub {
    explicit RunningHub(settings::Env env) : hub(test::make_hub(std::move(env))) {
        boost::asio::co_spawn(hub->threads().executor(), services::run_services(*hub), boost::asio::detached);
    }
    unsigned short caster_port() const { return static_cast<unsigned short>(std::stoi(hub->settings().tcp_port)); }

    std::unique_ptr<Hub> hub;
};

settings::Env settings_of(std::string username, std::string password, std::uint64_t max_size) {
    auto env = test::test_settings();
    env.tcp_port = std::to_string(test::free_tcp_port());
    env.http_port = std::to_string(test::free_tcp_port());
    env.udp_port = std::to_string(test::free_udp_port());
    env.auth_username = std::move(username);
    env.auth_password = std::move(password);
    env.max_size = max_size;
    return env;
}

std::string request(std::string_view method, std::string_view mountpoint, std::string_view user_pass) {
    return fmt::format("{} /{} HTTP/1.0\r\nAuthorization: Basic {}\r\n\r\n", method, mountpoint,
                       runtime::base64_encode(user_pass));
}

// Connects once the hub listens.
std::optional<Connection> connect(unsigned short port) {
    std::optional<Connection> connection;
    test::wait_until(10s, [&] {
        try {
            connection.emplace(port);
        } catch (const std::system_error&) {
        }
        return connection.has_value();
    });
    return connection;
}

TEST(Hub, TwoHubsInOneProcessKeepTheirOwnSettingsAndStreams) {
    RunningHub wide(settings_of("alpha", "pa", 4096));
    RunningHub narrow(settings_of("beta", "pb", 64));
    const auto big = test::make_frame(1005, 200, 0xA1);    // over the narrow hub's max_size
    const auto small = test::make_frame(1006, 21, 0xB2);
    const std::string big_text(big.begin(), big.end()), small_text(small.begin(), small.end());

    // Each hub takes its own credentials only.
    auto refused = connect(narrow.caster_port());
    ASSERT_TRUE(refused);
    refused->send(request("GET", "BASE", "alpha:pa"));
    EXPECT_TRUE(refused->wait_closed());
    EXPECT_EQ(refused->read_to_end(1s).value_or("?"), "");

    // One mountpoint name in both hubs: two streams.
    auto wide_rover = connect(wide.caster_port());
    auto narrow_rover = connect(narrow.caster_port());
    ASSERT_TRUE(wide_rover && narrow_rover);
    wide_rover->send(request("GET", "BASE", "alpha:pa"));
    narrow_rover->send(request("GET", "BASE", "beta:pb"));
    ASSERT_TRUE(wide_rover->read_until("\r\n\r\n"));
    ASSERT_TRUE(narrow_rover->read_until("\r\n\r\n"));

    Connection wide_station(wide.caster_port()), narrow_station(narrow.caster_port());
    wide_station.send(request("POST", "BASE", "alpha:pa"));
    narrow_station.send(request("POST", "BASE", "beta:pb"));
    ASSERT_TRUE(wide_station.read_until("\r\n\r\n"));
    ASSERT_TRUE(narrow_station.read_until("\r\n\r\n"));
    wide_station.send(big_text);
    narrow_station.send(big_text + small_text);

    EXPECT_EQ(wide_rover->read(big_text.size()), big_text);
    // The narrow hub forwards the big frame as a batch of its own, then the small one.
    EXPECT_EQ(narrow_rover->read(big_text.size() + small_text.size()), big_text + small_text);
    EXPECT_EQ(wide.hub->registry().copy_subscriber_table().at("BASE"), 1u);
    EXPECT_EQ(narrow.hub->registry().copy_subscriber_table().at("BASE"), 1u);
}

// Anyone may ask for the sourcetable: within a period requests share one body, built once, and
// a station that mounts shows in a later one.
TEST(Hub, TheSourcetableIsBuiltOnceAPeriodAndShared) {
    const auto hub = test::make_hub();
    const auto asked = std::chrono::steady_clock::now();
    const auto first = hub->sourcetable();
    EXPECT_EQ(*first, "ENDSOURCETABLE\r\n");
    auto feed = hub->registry().add_source("BASE", stats::SourceKind::caster, "127.0.0.1:1");
    hub->ingest(feed, test::make_frame(1005, 19));
    const auto second = hub->sourcetable();
    // A loaded machine may take longer than a period to get here.
    if (std::chrono::steady_clock::now() - asked < Hub::sourcetable_period) EXPECT_EQ(second.get(), first.get());
    EXPECT_TRUE(test::wait_until(10s, [&] { return hub->sourcetable()->starts_with("STR;BASE;BASE;RTCM 3;1005;"); }))
        << *hub->sourcetable();
}

}  // namespace
}  // namespace tarnvale::hub
