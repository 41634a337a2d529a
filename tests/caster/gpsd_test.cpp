// gpsd, an NTRIP client that asks for the sourcetable before it subscribes, against the built hub.
#include "caster/caster.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/base64.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"
#include "caster/loopback.hpp"

namespace tarnvale::caster {
namespace {

using namespace test;

constexpr const char* gpsd = "/usr/sbin/gpsd";

// The subscriber count of `mountpoint` in the hub's source listing; nothing when it is not listed.
std::optional<unsigned> listed_subscribers(unsigned short http_port, const std::string& mountpoint) {
    Connection client(http_port);
    client.send("GET /sources HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto response = client.read_to_end();
    if (!response || response->find("\r\n\r\n") == std::string::npos) return std::nullopt;
    const auto listing = nlohmann::json::parse(response->substr(response->find("\r\n\r\n") + 4), nullptr, false);
    if (!listing.is_array()) return std::nullopt;
    for (const auto& source : listing)
        if (source.value("mountpoint", "") == mountpoint) return source.value("subscribers", 0u);
    return std::nullopt;
}

TEST(Gpsd, ReadsTheSourcetableAndSubscribes) {
    if (!std::filesystem::exists(gpsd)) GTEST_SKIP() << gpsd << " is missing; scripts/deps installs gpsd";

    const auto started = start_hub();
    ASSERT_TRUE(started.process) << "the hub did not start";
    const auto& hub = started.process;
    const auto port = started.port("TVL_TCP_PORT"), http_port = started.port("TVL_HTTP_PORT");

    // gpsd subscribes only to a mountpoint the sourcetable lists.
    Connection station(port);
    station.send("POST /GPSD HTTP/1.1\r\nAuthorization: Basic " + runtime::base64_encode("rover:s3cret-pw") + "\r\n\r\n");
    ASSERT_EQ(station.read(19), "HTTP/1.1 200 OK\r\n\r\n");
    const auto frame = make_position_frame(1005, 38'000'000'000, 3'000'000'000, 50'000'000'000);
    station.send(std::string(frame.begin(), frame.end()));
    ASSERT_TRUE(wait_until(10s, [&] { return listed_subscribers(http_port, "GPSD") == 0u; }));

    // In the foreground, on a loopback port of its own, with no control socket.
    Process client({}, {"-N", "-n", "-D", "2", "-S", std::to_string(free_tcp_port()),
                        "ntrip://rover:s3cret-pw@127.0.0.1:" + started.tcp_port() + "/GPSD"},
                   gpsd);
    EXPECT_TRUE(hub->wait_for_line("Sent the sourcetable to 127.0.0.1:", 20s)) << "gpsd:\n" << client.err();
    EXPECT_TRUE(wait_until(20s, [&] { return listed_subscribers(http_port, "GPSD") == 1u; }))
        << "gpsd did not subscribe; gpsd:\n" << client.err() << "\nhub:\n" << hub->out();
    EXPECT_EQ(hub->out().find("s3cret-pw"), std::string::npos);
}

}  // namespace
}  // namespace tarnvale::caster
