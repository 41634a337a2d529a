/*
 * Plays NTRIP casters on loopback and checks both sides of a gateway: the bytes the caster
 * receives, and what the gateway publishes and logs. A test starts a gateway, takes its connection
 * through next_request, answers by hand, and reads the published stream from a receiver subscribed
 * before the start. The GGA sentences sent by the gateway also serve as a clock and as a sign that
 * a reply was accepted. The last test runs the hub as a separate process instead.
 */
#include "gateways/gateways.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "gateway_harness.hpp"
#include "support/frames.hpp"

namespace tarnvale::gateways::test {
namespace {

using namespace std::chrono;
using tarnvale::test::Connection;
using tarnvale::test::connect_to;
using tarnvale::test::FakeCaster;
using tarnvale::test::make_frame;

// Shared by gateway_to and expect_gga, and repeated as text in the environment of the process
// test: change them together.
const ReportedFix fix{31.2304, 121.4737, 10.5, 12, 0.9f};

MobileGateway gateway_to(const FakeCaster& caster, std::string password = "s3cret") {
    return {"127.0.0.1", caster.port(), "rover", std::move(password), "RTCM32", fix};
}

// Short enough for tests, long enough that a loaded machine does not trip them by accident.
const GatewayTimes quick{.retry_after_failure = 200ms,
                         .retry_after_stream = 100ms,
                         .no_data_limit = 2s,
                         .connect_limit = 2s,
                         .response_limit = 2s,
                         .gga_interval = 100ms};

// Compared byte for byte, so it depends on gateway_to: the path carries its mountpoint, the Basic
// value its user and password. Gateways with other settings pass std::nullopt to next_request to
// skip the comparison.
const std::string request =
    "GET /RTCM32 HTTP/1.0\r\nUser-Agent: NTRIP GNSSInternetRadio/1.4.10\r\nAccept: */*\r\n"
    "Connection: close\r\nAuthorization: Basic cm36ASB2njOquuC2\r\n\r\n";

// The gateway's next connection, once its whole request has come (and matched `expected`).
std::optional<Connection> next_request(FakeCaster& caster, const std::optional<std::string>& expected = request) {
    auto upstream = caster.accept();
    if (!upstream) return std::nullopt;
    const auto got = upstream->read_until("\r\n\r\n");
    if (!got) return std::nullopt;
    // EXPECT, since ASSERT needs a function returning void. After a mismatch the connection is
    // still handed back.
    if (expected) EXPECT_EQ(*got, *expected);
    return upstream;
}

// A GGA sentence as sent, checked against a fresh one for the time of day it carries.
void expect_gga(const std::optional<std::string>& line) {
    ASSERT_TRUE(line) << "no GGA sentence came";
    // "$GNGGA," takes 7 characters and hhmmss the next 6, so the time needs a line of at least 13.
    ASSERT_GE(line->size(), 13u) << *line;
    const auto field = [&](std::size_t at) { return std::stoi(line->substr(at, 2)); };
    // The time is taken from the line itself, so the check does not depend on the clock: 080509
    // becomes 8 h, 5 min and 9 s after midnight. The date does not matter, as the sentence holds
    // only the time of day.
    EXPECT_EQ(*line, build_gga(fix, sys_days{} + hours{field(7)} + minutes{field(9)} + seconds{field(11)}));
}

using Gateway = GatewayHarness;

TEST_F(Gateway, StreamsWhatFollowsTheReplyAndReportsItsPosition) {
    FakeCaster caster;
    auto receiver = subscribe("M0");
    start(gateway_to(caster), 0, quick);

    auto upstream = next_request(caster);
    ASSERT_TRUE(upstream);
    const auto first = text(make_frame(1005, 19)), second = text(make_frame(1033, 40, 0xFF));
    // The status line and the first bytes of the stream in one segment, as real casters send them.
    upstream->send("ICY 200 OK\r\n" + first);
    expect_gga(upstream->read_until("\r\n"));
    expect_gga(upstream->read_until("\r\n"));  // the next one, an interval later
    upstream->send(second);

    EXPECT_EQ(published(receiver, first.size() + second.size()), first + second);
    // The whole list is compared, so an extra message, say one for each frame or sentence, fails
    // here.
    EXPECT_EQ(log_->messages(), (std::vector<std::string>{
                                 fmt::format("Connected to Mobile RTK Server 127.0.0.1:{}", caster.port()),
                                 "Authentication success"}));
}

TEST_F(Gateway, SkipsTheHeaderBlockOfTheReply) {
    FakeCaster caster;
    auto receiver = subscribe("M3");
    start(gateway_to(caster), 3, quick);
    auto upstream = next_request(caster);
    ASSERT_TRUE(upstream);
    const auto frame = text(make_frame(1005, 19));
    // No blank line yet, so the header block is still open. The sentence must come all the same:
    // the status line alone starts the reports. The blank line sent afterwards ends the headers,
    // and only the frame behind it is published.
    upstream->send("ICY 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n");
    expect_gga(upstream->read_until("\r\n"));
    upstream->send("\r\n" + frame);
    EXPECT_EQ(published(receiver, frame.size()), frame);
}

TEST_F(Gateway, ReconnectsAfterTheServerCloses) {
    FakeCaster caster;
    // One sentence per connection: a second one unread at the close would make it a reset.
    auto times = quick;
    times.gga_interval = 1min;
    start(gateway_to(caster), 0, times);
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto upstream = next_request(caster);
        ASSERT_TRUE(upstream) << log_text();
        upstream->send("ICY 200 OK\r\n");
        expect_gga(upstream->read_until("\r\n"));
        upstream->close();
        ASSERT_TRUE(logged("Connection closed by the Mobile RTK Server.", round)) << log_text();
    }
    EXPECT_EQ(log_->count(fmt::format("Connected to Mobile RTK Server 127.0.0.1:{}", caster.port())), 2u);
}

TEST_F(Gateway, RetriesARefusedOrMissingReply) {
    // An empty reply differs from none: with "" nothing is sent but the connection closes at once,
    // with std::nullopt it stays open until the response_limit of 2 s runs out.
    const struct {
        const char* name;
        std::optional<std::string> reply;  // nothing: the server stays silent
        std::string line;
    } cases[] = {
        {"unauthorized", "HTTP/1.1 401 Unauthorized\r\n\r\n",
         "Invalid response from server: HTTP/1.1 401 Unauthorized\\r\\n\\r\\n"},
        {"closed without a word", "", "Invalid response from server: "},
        {"no reply at all", std::nullopt, "No response from server within 2 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCaster caster;
        start(gateway_to(caster), 0, quick);
        for (std::size_t round = 1; round <= 2; ++round) {
            auto upstream = next_request(caster);
            ASSERT_TRUE(upstream) << log_text();
            if (c.reply) {
                upstream->send(*c.reply);
                upstream->close();
            } else {
                EXPECT_TRUE(upstream->wait_closed()) << "the gateway should hang up";
            }
        }
        // At least one, not two: the second connection shows that the first failure has been dealt
        // with, while the line for the second may still be on its way. The port in the text keeps
        // the cases apart, as they share one log.
        EXPECT_GE(log_->count(c.line + fmt::format(" (gateway M0 at 127.0.0.1:{})", caster.port())), 1u) << log_text();
        EXPECT_EQ(log_->count("Authentication success"), 0u);
    }
}

TEST_F(Gateway, HangsUpOnASilentStream) {
    FakeCaster caster;
    start(gateway_to(caster), 0, quick);
    auto upstream = next_request(caster);
    ASSERT_TRUE(upstream);
    upstream->send("ICY 200 OK\r\n");
    // GGA sentences keep coming until the gateway gives up on the silent server.
    EXPECT_TRUE(upstream->wait_closed());
    // The 2 comes from no_data_limit. Sentences going out do not count as data, only bytes coming
    // in.
    EXPECT_TRUE(logged(fmt::format("No frame received for 2 seconds. Closing connection. (gateway M0 at 127.0.0.1:{})",
                                   caster.port())))
        << log_text();
    EXPECT_TRUE(caster.accept()) << "no new connection after the watchdog";
}

TEST_F(Gateway, KeepsStreamingWhileBytesArriveWithinTheLimit) {
    FakeCaster caster;
    auto receiver = subscribe("M0");
    auto times = quick;
    // Well below the length of the test: 25 frames, one per 100 ms sentence, take about 2.5 s, so
    // a deadline counted from the start of the stream would strike before the end.
    times.no_data_limit = 1s;
    start(gateway_to(caster), 0, times);
    auto upstream = next_request(caster);
    ASSERT_TRUE(upstream);
    upstream->send("ICY 200 OK\r\n");
    // A frame for every sentence, about 100 ms apart, for well over the limit: each one moves
    // the deadline on.
    const auto frame = text(make_frame(1005, 19));
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(upstream->read_until("\r\n"));
        upstream->send(frame);
    }
    EXPECT_EQ(published(receiver, 25 * frame.size()).size(), 25 * frame.size());
    EXPECT_EQ(log_->count(fmt::format("No frame received for 1 seconds. Closing connection. (gateway M0 at 127.0.0.1:{})",
                                      caster.port())),
              0u)
        << log_text();
}

TEST_F(Gateway, ReportsAnUnreachableServerAndTriesAgain) {
    const auto port = tarnvale::test::free_tcp_port();
    start({"127.0.0.1", port, "u", "p", "M", fix}, 0, quick);
    EXPECT_TRUE(logged(fmt::format("Connection refused (gateway M0 at 127.0.0.1:{})", port), 2)) << log_text();
}

TEST_F(Gateway, StartGatewaysPublishesEachUnderItsIndex) {
    FakeCaster first, second;
    auto m0 = subscribe("M0");
    auto m1 = subscribe("M1");
    // Semicolons separate the gateways, and the place in the list gives the index: the first is
    // published as M0, the second as M1.
    start_gateways(*hub_, fmt::format("127.0.0.1,{},a,b,X,1,2,3,4,5;127.0.0.1,{},c,d,Y,1,2,3,4,5",
                                                    first.port(), second.port()));
    // Different last arguments make the frames differ, so swapped gateways would show.
    const auto frame_a = text(make_frame(1005, 19, 0xA1)), frame_b = text(make_frame(1005, 19, 0xB2));
    for (auto [caster, frame] : {std::pair{&first, frame_a}, std::pair{&second, frame_b}}) {
        auto upstream = next_request(*caster, std::nullopt);
        ASSERT_TRUE(upstream);
        upstream->send("ICY 200 OK\r\n" + frame);
        ASSERT_TRUE(upstream->read_until("\r\n"));  // the first GGA: the stream is established
    }
    EXPECT_EQ(published(m0, frame_a.size()), frame_a);
    EXPECT_EQ(published(m1, frame_b.size()), frame_b);
}

TEST(GatewayInTheHub, LogsItsProgressWithoutItsCredentials) {
    FakeCaster caster;
    auto env = tarnvale::test::base_env();
    env["TVL_LOG"] = "tarnvale::mobile=info";
    // The same values as gateway_to(caster), so next_request and expect_gga can check this process
    // too.
    env["TVL_MOBILE_GATEWAYS"] = fmt::format("127.0.0.1,{},rover,s3cret,RTCM32,31.2304,121.4737,10.5,12,0.9", caster.port());
    tarnvale::test::Process hub(env);
    auto upstream = next_request(caster);
    ASSERT_TRUE(upstream) << hub.out() << hub.err();
    upstream->send("ICY 200 OK\r\n");
    expect_gga(upstream->read_until("\r\n"));
    const auto line = hub.wait_for_line("Authentication success");
    ASSERT_TRUE(line) << hub.out();
    EXPECT_THAT(*line, testing::EndsWith(" INFO tarnvale::mobile: Authentication success"));
    // This line is logged before the success line already waited for, so the test relies on
    // wait_for_line finding earlier lines too.
    EXPECT_TRUE(hub.wait_for_line(fmt::format("Connected to Mobile RTK Server 127.0.0.1:{}", caster.port())));
    upstream->close();
    EXPECT_TRUE(hub.wait_for_line("Connection closed by the Mobile RTK Server."));
    EXPECT_TRUE(next_request(caster)) << "no reconnection:\n" << hub.out();
    // Checked last, when the output covers connecting, streaming, the close and a second request.
    // Neither the plain password nor its encoded form from the Authorization header may appear.
    for (const auto& secret : {"s3cret", "cm36ASB2njOquuC2"}) EXPECT_THAT(hub.out() + hub.err(), testing::Not(testing::HasSubstr(secret)));
}

}  // namespace
}  // namespace tarnvale::gateways::test
