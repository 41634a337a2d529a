// A log reader that stalls (a hung log shipper, a stopped terminal) must not stall the hub.
#include <gtest/gtest.h>

#include "e2e/hub_client.hpp"
#include "support/process.hpp"

namespace tarnvale::test {
namespace {

TEST(LogOutput, AStalledReaderHoldsUpNoStationAndNoRover) {
    auto env = base_env();
    // Every received chunk is written to the log in hex, so the pipe fills within the first frames.
    env["TVL_LOG"] = "info,tarnvale::sources=debug";
    env["TVL_MAX_SIZE"] = "1000000";
    Process hub(env);
    ASSERT_TRUE(hub.wait_for_line("TCP Server listening on")) << hub.out() << hub.err();
    const auto port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
    auto station = upload(port, "STALL", "pw");
    ASSERT_TRUE(station);
    auto rover = download(port, "STALL", "pw");
    ASSERT_TRUE(rover);
    hub.stall_output(true);

    // Some 2 MB of frames, each 20 kB read back before the next is sent, so that a stalled hub
    // fails the read's deadline instead of blocking the station; their hex fills the log queue.
    for (int round = 0; round < 100; ++round) {
        std::string sent;
        for (int i = 0; i < 100; ++i) sent += text_of(make_frame(1042, 194, static_cast<std::uint8_t>(round + i)));
        station->send(sent);
        const auto received = rover->read(sent.size(), 10s);
        ASSERT_EQ(received.size(), sent.size()) << "round " << round;
        ASSERT_TRUE(received == sent) << "every frame arrives, in order";
    }

    hub.stall_output(false);
    const auto report = hub.wait_for_line("log lines dropped: the log output did not keep up");
    ASSERT_TRUE(report) << hub.err();
    EXPECT_TRUE(report->find(" WARN tarnvale::logging: ") != std::string::npos) << *report;
}

}  // namespace
}  // namespace tarnvale::test
