// An edge relaying an upstream that computes a stream for each rover's position (NMEA 1 in its
// sourcetable) and serves a plain one too: each rover of the first gets a pull of its own that
// carries its position, the second is pulled once for all.
#include <csignal>

#include <gtest/gtest.h>

#include "e2e/hub_client.hpp"
#include "gateways/gateways.hpp"
#include "nmea/nmea.hpp"
#include "support/process.hpp"
#include "support/upstream.hpp"

namespace tarnvale::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string table =
    "STR;NET;Network;RTCM 3.2;1004(1);2;GPS;NET;DEU;50.00;10.00;1;1;Caster;none;B;N;9600;\r\n"
    "STR;BASE;Base;RTCM 3.2;1004(1);2;GPS;NET;DEU;50.00;10.00;0;0;Caster;none;B;N;9600;\r\n"
    "STR;DENIED;Network;RTCM 3.2;1004(1);2;GPS;NET;DEU;50.00;10.00;1;1;Caster;none;B;N;9600;\r\n"
    "ENDSOURCETABLE\r\n";
const std::string secret = "up5tream";

// A rover's sentence at `latitude`, without its line end.
std::string gga_at(double latitude) {
    auto sentence = gateways::build_gga({.latitude = latitude, .longitude = 10.0, .altitude = 100, .satellites = 8, .hdop = 1},
                                        std::chrono::system_clock::now());
    sentence.resize(sentence.size() - 2);
    return sentence;
}

// What the upstream computes for a position: a frame marked by its whole degrees of latitude.
Bytes stream_for(double latitude) { return make_frame(1042, 12, static_cast<std::uint8_t>(latitude)); }

// The position a pull's request carries in its Ntrip-GGA header.
std::optional<nmea::Fix> header_position(const std::string& head) {
    const std::string name = "Ntrip-GGA: ";
    const auto at = head.find(name);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + name.size();
    return nmea::parse_gga(head.substr(from, head.find("\r\n", from) - from));
}

// Serves a pull of the upstream as the upstream would: the stream of the position it was sent.
std::optional<double> serve(FakeUpstream::Stream& pull) {
    const auto position = header_position(pull.head);
    if (!position) return std::nullopt;
    pull.connection.send(text_of(stream_for(position->latitude)));
    return position->latitude;
}

class RelayedNetwork : public testing::Test {
protected:
    RelayedNetwork() {
        env_["TVL_LOG"] = "info";
        env_["TVL_RELAY_UPSTREAM"] = fmt::format("ntrip://edge:{}@127.0.0.1:{}", secret, upstream_.port());
    }

    Connection rover(const std::string& mount, const std::string& headers = {}) {
        auto c = download(tcp_, mount, "pw", "admin", headers);
        if (!c) throw std::runtime_error("download of " + mount + " refused");
        return std::move(*c);
    }

    FakeUpstream upstream_{table, {"DENIED"}};  // refused with an echo of the request
    std::map<std::string, std::string> env_ = base_env();
    const unsigned short tcp_ = static_cast<unsigned short>(std::stoi(env_["TVL_TCP_PORT"]));
};

TEST_F(RelayedNetwork, EachRoverGetsTheStreamOfItsOwnPositionFromAPullThatEndsWithIt) {
    Process edge(env_);
    ASSERT_TRUE(edge.wait_for_line("lists 3 mountpoints to relay")) << edge.out() << edge.err();

    // Two rovers at different positions: a pull each, sent its rover's position.
    const auto north_at = gga_at(48.5), south_at = gga_at(45.5);
    auto north = rover("NET", "Ntrip-GGA: " + north_at + "\r\n");
    auto north_pull = upstream_.take_stream("NET");
    ASSERT_TRUE(north_pull) << edge.out();
    auto south = rover("NET", "Ntrip-GGA: " + south_at + "\r\n");
    auto south_pull = upstream_.take_stream("NET");
    ASSERT_TRUE(south_pull) << edge.out();
    EXPECT_EQ(serve(*north_pull), 48.5);
    EXPECT_EQ(serve(*south_pull), 45.5);
    EXPECT_EQ(north.read(stream_for(48).size(), 10s), text_of(stream_for(48)));
    EXPECT_EQ(south.read(stream_for(45).size(), 10s), text_of(stream_for(45)));
    // Each pull is sent its position in the stream too, for an upstream that reads no header.
    EXPECT_EQ(north_pull->connection.read_until("\r\n", 10s), north_at + "\r\n");
    EXPECT_EQ(south_pull->connection.read_until("\r\n", 10s), south_at + "\r\n");

    // The first rover leaves: its pull ends, the other goes on.
    north.close();
    EXPECT_TRUE(north_pull->connection.wait_closed(10s)) << "the pull outlived its rover";
    EXPECT_TRUE(edge.wait_for_line(fmt::format("Stopped relaying NET from 127.0.0.1:{} for ", upstream_.port())))
        << edge.out();
    south_pull->connection.send(text_of(stream_for(45)));
    EXPECT_EQ(south.read(stream_for(45).size(), 10s), text_of(stream_for(45)));
    EXPECT_EQ(upstream_.requests("NET").size(), 2u);

    // A refusal that echoes the request names the rover and shows no credential.
    auto refused = rover("DENIED");
    const auto failed =
        edge.wait_for_line(fmt::format("Relay of DENIED from 127.0.0.1:{} for {} failed: ", upstream_.port(), refused.address()));
    ASSERT_TRUE(failed) << edge.out();
    EXPECT_NE(failed->find("Authorization: Basic ***"), std::string::npos) << *failed;
    for (const auto& shown : {edge.out(), edge.err()}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
        EXPECT_EQ(shown.find(runtime::base64_encode("edge:" + secret)), std::string::npos) << shown;
    }

    // The hub stops: the rover's own stream ends like any other, and the pulls go cleanly.
    ::kill(edge.pid(), SIGTERM);
    EXPECT_TRUE(south.wait_closed(10s)) << "the rover's response did not end";
    EXPECT_EQ(edge.wait_exit(), 0) << edge.err();
    EXPECT_TRUE(south_pull->connection.wait_closed(10s));
}

// The upstream filtered what it computes: the edge passes all of it on, as for a shared pull.
TEST_F(RelayedNetwork, ARoversOwnPullIsForwardedAsTheUpstreamSentIt) {
    Process edge(env_);
    ASSERT_TRUE(edge.wait_for_line("lists 3 mountpoints to relay")) << edge.out() << edge.err();
    auto north = rover("NET", "Ntrip-GGA: " + gga_at(48.5) + "\r\n");
    auto pull = upstream_.take_stream("NET");
    ASSERT_TRUE(pull) << edge.out();
    // 1230 is not among the types forwarded by default.
    const auto sent = concat({make_frame(1230, 12, 7), stream_for(48)});
    pull->connection.send(text_of(sent));
    EXPECT_EQ(north.read(sent.size(), 10s), text_of(sent));
}

// A rover that has sent no position yet is pulled at once, as it would connect itself; what it
// sends goes upstream as it comes, the newest sentence of each second.
TEST_F(RelayedNetwork, ARoversSentencesGoUpstreamAtMostOneASecondAndTheNewestIsKept) {
    Process edge(env_);
    ASSERT_TRUE(edge.wait_for_line("lists 3 mountpoints to relay")) << edge.out() << edge.err();
    auto moving = rover("NET");
    auto pull = upstream_.take_stream("NET");
    ASSERT_TRUE(pull) << edge.out();
    EXPECT_FALSE(header_position(pull->head)) << pull->head;

    // A flood, in separate reads and cut inside a sentence.
    const auto started = Clock::now();
    std::string last;
    for (int i = 0; i < 20; ++i) {
        last = gga_at(47.0 + i / 100.0);
        const auto line = last + "\r\n";
        moving.send(line.substr(0, 10));
        moving.send(line.substr(10));
    }
    std::vector<std::string> received;
    for (int i = 0; i < 20 && (received.empty() || received.back() != last + "\r\n"); ++i)
        if (auto line = pull->connection.read_until("\r\n", 10s)) received.push_back(*line); else break;
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), last + "\r\n") << "the newest sentence never went upstream";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    EXPECT_LE(received.size(), static_cast<std::size_t>(seconds) + 1) << "more than one sentence a second";

    // After a reconnection the request carries the newest position.
    pull->connection.close();
    auto again = upstream_.take_stream("NET");
    ASSERT_TRUE(again) << edge.out();
    EXPECT_NE(again->head.find("Ntrip-GGA: " + last + "\r\n"), std::string::npos) << again->head;
}

TEST_F(RelayedNetwork, APlainMountpointIsPulledOnceForAllItsRovers) {
    Process edge(env_);
    ASSERT_TRUE(edge.wait_for_line("lists 3 mountpoints to relay")) << edge.out() << edge.err();
    auto first = rover("BASE", "Ntrip-GGA: " + gga_at(48.5) + "\r\n");
    auto second = rover("BASE");
    auto pull = upstream_.take_stream("BASE");
    ASSERT_TRUE(pull) << edge.out();
    ASSERT_TRUE(edge.wait_for_line("Relaying BASE from")) << edge.out();
    // Both are subscribed once the second's request has been read; the frame goes after it.
    const auto frame = make_frame(1042, 12, 0x33);
    std::string got_first, got_second;
    for (int i = 0; i < 100 && got_second.empty(); ++i) {
        pull->connection.send(text_of(frame));
        got_second = second.read(frame.size(), 200ms);
    }
    EXPECT_EQ(got_second, text_of(frame));
    EXPECT_EQ(first.read(frame.size(), 10s), text_of(frame));
    EXPECT_EQ(upstream_.requests("BASE").size(), 1u);
    EXPECT_FALSE(upstream_.take_stream("BASE", 0ms));
}

}  // namespace
}  // namespace tarnvale::test
