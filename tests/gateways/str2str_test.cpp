/*
 * Uses a real str2str process as the caster and the gateway as its NTRIP client. Frames written to
 * the program's TCP input must come out under M0 unchanged. Where the program is not installed,
 * the test is skipped.
 */
#include "gateways/gateways.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "gateway_harness.hpp"
#include "support/frames.hpp"

namespace tarnvale::gateways::test {
namespace {

using tarnvale::test::Connection;
using tarnvale::test::connect_to;
using tarnvale::test::FakeCaster;
using tarnvale::test::make_frame;

std::optional<std::string> on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    // Cuts one directory off the front per pass. For "/usr/bin:/bin" the colon is at 8, so 9
    // characters go; the last entry has no colon, and the min calls keep the cut within the
    // string.
    for (std::string_view dirs = path ? path : ""; !dirs.empty();) {
        const auto colon = std::min(dirs.find(':'), dirs.size());
        auto candidate = fmt::format("{}/{}", dirs.substr(0, colon), program);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        dirs.remove_prefix(std::min(colon + 1, dirs.size()));
    }
    return std::nullopt;
}

using Str2strCaster = GatewayHarness;

// str2str relays what its TCP input receives to the NTRIP clients of its caster output.
TEST_F(Str2strCaster, ItsStreamArrivesUnderM0ByteForByte) {
    const auto str2str = on_path("str2str");
    if (!str2str) GTEST_SKIP() << "str2str (Debian package rtklib) is not installed";
    const auto feed_port = tarnvale::test::free_tcp_port(), caster_port = tarnvale::test::free_tcp_port();
    tarnvale::test::Process caster({}, {"-in", fmt::format("tcpsvr://:{}", feed_port), "-out",
                                        fmt::format("ntripc://rover:s3cret@:{}/RTCM32", caster_port)},
                                   *str2str);
    std::optional<Connection> feed;
    ASSERT_TRUE(tarnvale::test::wait_until(10s, [&] { return (feed = connect_to(feed_port)).has_value(); }))
        << "str2str never listened:\n" << caster.err();

    auto receiver = subscribe("M0");
    // The wait above covers only the input port. The caster port may open later, and short pauses
    // let the gateway try again soon.
    start({"127.0.0.1", caster_port, "rover", "s3cret", "RTCM32", {35, 139, 50, 10, 1.2f}}, 0,
          {.retry_after_failure = 200ms, .retry_after_stream = 200ms});
    // Frames are relayed to connected clients, so none may be sent before this.
    ASSERT_TRUE(logged("Authentication success")) << log_text() << caster.err();

    const auto frames = text(tarnvale::test::concat(
        {make_frame(1005, 19), make_frame(1033, 40, 0x33), make_frame(1124, 600, 0xC4), make_frame(1127, 1000, 0x7F)}));
    feed->send(frames);
    const auto received = published(receiver, frames.size());
    EXPECT_EQ(received.size(), frames.size());
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing the binary data.
    EXPECT_TRUE(received == frames) << "the bytes differ";
}

}  // namespace
}  // namespace tarnvale::gateways::test
