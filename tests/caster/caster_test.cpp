/*
 * Drives the caster through real loopback connections that act as stations, rovers, sourcetable
 * clients and broken peers. A test starts a listener on a free port, sends requests and frames,
 * and then looks at three things: the bytes that come back, the source registry, and the captured
 * log. The hub works on its own threads, so effects without an answer are awaited through a log
 * line or wait_until before they are asserted. The registry is also used directly, to publish
 * without a station or to list many names. Each fixture test has its own hub, while the log
 * capture is shared, hence the mountpoints named after tests.
 */
#include "caster/caster.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/base64.hpp"
#include "support/broker.hpp"
#include "support/frames.hpp"
#include "support/hub.hpp"
#include "caster/loopback.hpp"

namespace tarnvale::caster {
namespace {

using namespace test;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::trace;
using spdlog::level::warn;

// The hub's one account.
settings::Env caster_settings() {
    // The password holds a colon on purpose: user and password must be split at the first one
    // only.
    auto env = test_settings();
    env.auth_username = "user";
    env.auth_password = "s3cret:pw";
    return env;
}

// The header brings its own line end, so a request that puts it last needs just one more CRLF to
// close the head.
std::string authorization(std::string_view user_pass = "user:s3cret:pw") {
    return "Authorization: Basic " + runtime::base64_encode(user_pass) + "\r\n";
}
std::string download(std::string_view mountpoint, std::string_view user_pass = "user:s3cret:pw") {
    return fmt::format("GET /{} HTTP/1.0\r\nUser-Agent: NTRIP test\r\n{}\r\n", mountpoint, authorization(user_pass));
}
// An upload head without a length or chunking: what follows it is the raw stream until the
// connection ends.
std::string upload(std::string_view mountpoint, std::string_view user_pass = "user:s3cret:pw") {
    return fmt::format("POST /{} HTTP/1.1\r\n{}\r\n", mountpoint, authorization(user_pass));
}
std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

constexpr std::string_view upload_response = "HTTP/1.1 200 OK\r\n\r\n";
constexpr std::string_view gga = "$GNGGA,021039.78,3500.0000000,N,13900.0000000,E,1,00,1.0,10.633,M,39.367,M,0.0,0000*69\r\n";

class Caster : public ::testing::Test {
protected:
    LogCapture& log() { return captured_log(); }
    sources::SourceRegistry& registry() { return hub_->registry(); }
    void publish(std::string_view m, std::string_view bytes) { test::publish(registry(), m, bytes); }
    std::uint32_t subscriber_count(std::string_view m) { return test::subscriber_count(registry(), m); }
    bool is_source(std::string_view m) { return test::is_source(registry(), m); }

    // Returns only after the listen line was logged, so the test can connect at once without being
    // refused.
    unsigned short start(CasterOptions options = {}) {
        const auto port = free_tcp_port();
        start_caster(*hub_, "127.0.0.1:" + std::to_string(port), options);
        EXPECT_TRUE(log().wait_for(info, "TCP Server listening on 127.0.0.1:" + std::to_string(port)));
        return port;
    }

    // A mountpoint name no other test uses.
    static std::string mountpoint(std::string_view suffix = "") {
        // The test's name alone would give one mountpoint, so tests that need several add a
        // suffix.
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + std::string(suffix);
    }

    // Sends a plain download and returns after the whole answer was read. The subscription exists
    // by then, so callers may publish or count right away. A small receive_buffer makes a client
    // that stalls the caster's writes early.
    static std::unique_ptr<Connection> subscriber(unsigned short port, std::string_view mountpoint, int receive_buffer = 0) {
        auto client = std::make_unique<Connection>(port, receive_buffer);
        client->send(download(mountpoint));
        EXPECT_THAT(client->read_until("\r\n\r\n"),
                    ::testing::Optional(::testing::MatchesRegex(
                        "ICY 200 OK\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                        "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n\r\n")));
        return client;
    }

    // As with subscriber, the answer is read before returning, so what the test reads later starts
    // behind it.
    static std::unique_ptr<Connection> source(unsigned short port, std::string_view mountpoint) {
        auto client = std::make_unique<Connection>(port);
        client->send(upload(mountpoint));
        EXPECT_EQ(client->read(upload_response.size()), upload_response);
        return client;
    }

    // The capture comes first: the hub's loggers are made with its levels. Tests here end many
    // uploads without a frame from one address, which the caster would otherwise ban.
    const std::unique_ptr<hub::Hub> hub_ = (captured_log(), make_hub(caster_settings(), {.failed_uploads = 1000}));
};

TEST_F(Caster, UploadReachesEverySubscriberIntact) {
    const auto port = start();
    const auto m = mountpoint();
    auto first = subscriber(port, m);
    // A second subscriber shows that a frame is copied to each one and not handed to whoever comes
    // first.
    auto second = subscriber(port, m);
    EXPECT_EQ(subscriber_count(m), 2u);

    const auto station = text(make_position_frame(1005, 38'000'000'000, 3'000'000'000, 50'000'000'000));
    const auto descriptor = text(make_frame(1033, 30));
    const auto msm = text(make_frame(1124, 300));
    // Message 1004 does not pass the caster's filter, so this frame is sent but missing from what
    // the subscribers expect.
    const auto filtered_out = text(make_frame(1004, 50));
    Connection source(port);
    // Stream data in the same read as the request is not lost.
    source.send(upload(m) + station + filtered_out + descriptor.substr(0, 10));
    EXPECT_EQ(source.read(upload_response.size()), upload_response);
    EXPECT_TRUE(is_source(m));
    // The descriptor was cut after 10 bytes, so the caster must keep its start from the first read
    // and join it with this one.
    source.send(descriptor.substr(10) + msm);

    // The frames that pass arrive in the order they were sent, byte for byte, with no gap where
    // the filtered one was.
    const auto expected = station + descriptor + msm;
    EXPECT_EQ(first->read(expected.size()), expected);
    EXPECT_EQ(second->read(expected.size()), expected);

    source.close();
    // The log line comes after the clean-up, so the registry can be checked right behind it
    // without polling.
    ASSERT_TRUE(log().wait_for(info, "TCP client disconnected from " + source.address()));
    EXPECT_FALSE(is_source(m));
    EXPECT_TRUE(log().has(info, "TCP client connected from " + source.address()));
    EXPECT_TRUE(log().has(trace, "TCP client connected from " + source.address()));
    EXPECT_TRUE(log().has(info, "Source " + source.address() + " mounted at " + m));
    EXPECT_TRUE(log().has(info, "Subscriber " + first->address() + " connected to " + m));
    EXPECT_TRUE(log().has(trace, "Connection closed by client"));
    // The debug dump of the first read starts behind the request head. It shows the stream bytes
    // in hex but nothing of the credentials before them.
    const auto behind_request = station + filtered_out + descriptor.substr(0, 10);
    EXPECT_TRUE(log().has(debug, fmt::format("Received [{:02x}]", fmt::join(Bytes(behind_request.begin(), behind_request.end()), ", "))));

    first->close();
    second->close();
    EXPECT_TRUE(wait_until(30s, [&] { return !registry().copy_subscriber_table().contains(m); }));
}

// Follows one connection through mounts of A, A again and B, then lets a second connection join B.
// A listing belongs to the connections that feed it and ends with the last of them.
TEST_F(Caster, MountpointsAreListedWhileAConnectionIsTheirSource) {
    const auto port = start();
    const auto a = mountpoint("A"), b = mountpoint("B");
    // Subscribes before B has any source, which is allowed; the stream starts when one mounts.
    auto rover = subscriber(port, b);
    const auto frame = text(make_frame(1033, 30));

    Connection source(port);
    for (const auto& m : {a, a, b}) {  // a second mount of A is answered again
        source.send(upload(m));
        EXPECT_EQ(source.read(upload_response.size()), upload_response);
    }
    EXPECT_FALSE(is_source(a)) << "nothing feeds A any more";

    // A second source of B is allowed, and said so; B stays listed until both have gone.
    Connection other(port);
    other.send(upload(b));
    EXPECT_EQ(other.read(upload_response.size()), upload_response);
    // The warning names the newcomer first and then the source that was there before.
    EXPECT_TRUE(log().has(warn,
                          fmt::format("Mountpoint {} has more than one source: {} joins {}", b, other.address(), source.address())));
    other.close();
    ASSERT_TRUE(log().wait_for(info, "TCP client disconnected from " + other.address()));
    // The second source has left, but the first one still feeds B, so B must stay listed.
    EXPECT_TRUE(is_source(b));
    source.send(frame);
    EXPECT_EQ(rover->read(frame.size()), frame);

    source.close();
    EXPECT_TRUE(wait_until(30s, [&] { return !is_source(b); }));
    rover->close();
    // The channel is kept while a source or a subscriber uses it, so it goes only after both
    // connections are closed.
    EXPECT_TRUE(wait_until(30s, [&] { return registry().channel_count() == 0; })) << "B is used by nobody";
}

TEST_F(Caster, SourceThatSubscribesNoLongerFeedsItsMountpoint) {
    const auto port = start();
    const auto station = mountpoint("Station"), other = mountpoint("Other");
    auto rover = subscriber(port, station);
    auto former_source = source(port, station);

    // A download request on a connection that was a source changes its role. From here on its
    // bytes are ignored like those of a rover.
    former_source->send(download(other));
    EXPECT_THAT(former_source->read_until("\r\n\r\n"), ::testing::Optional(::testing::StartsWith("ICY 200 OK\r\n")));
    former_source->send(text(make_frame(1033, 30)));
    // The frame of 30 payload bytes takes 36 on the wire, with a 3-byte header and a 3-byte
    // checksum.
    EXPECT_TRUE(log().wait_for(debug, "Ignored 36 bytes from subscriber " + former_source->address()));
    publish(other, "for the new subscriber");
    EXPECT_EQ(former_source->read(22), "for the new subscriber");
    // The former mountpoint must stay quiet. An empty result after 200 ms means that nothing
    // arrived.
    EXPECT_EQ(rover->read(1, 200ms), "");
}

// Opens 200 bad connections of four kinds, fifty each, beside one station and one rover, and then
// checks that the stream still flows. Those with i % 4 == 0 connect and say nothing.
TEST_F(Caster, HostilePeersDoNotDisturbAStream) {
    const auto port = start();
    const auto m = mountpoint();
    auto rover = subscriber(port, m);
    auto station = source(port, m);

    std::vector<std::unique_ptr<Connection>> hostile;
    for (int i = 0; i < 200; ++i) {
        hostile.push_back(std::make_unique<Connection>(port));
        if (i % 4 == 1) hostile.back()->send("\x16\x03\x01 garbage\r\n\r\n");
        if (i % 4 == 2) hostile.back()->send("GET /" + m + " HTTP/1.1\r\nAuthor");  // a request cut short
        // Only this kind leaves at once. The others stay open until the end, so the stream below
        // has to run beside them.
        if (i % 4 == 3) hostile.back()->close();
    }
    // Each head is over 1 MiB with no line end, once for each kind of upload request. The caster
    // must give up on it instead of collecting it without limit.
    for (const auto& endless_head : {"POST /" + std::string(1 << 20, 'a'), "SOURCE wrong " + std::string(1 << 20, 'a')}) {
        Connection endless(port);
        try {
            endless.send(endless_head);
        } catch (const std::runtime_error&) {  // the hub may close before all is sent
        }
        EXPECT_TRUE(endless.read_to_end().has_value()) << "a header without end was not refused";
    }

    const auto frame = text(make_frame(1124, 200));
    for (int i = 0; i < 20; ++i) {
        station->send(frame);
        // Each frame is read before the next is sent, so a delay or a lost frame shows at its own
        // turn.
        EXPECT_EQ(rover->read(frame.size()), frame);
    }
    // Closes them only now, after the stream was checked.
    hostile.clear();
}

// What fails here gets no error response at all: the read ends with not a single byte. The last
// row shows that the first Authorization header decides, even when a valid one follows it.
TEST_F(Caster, ClosesWithoutAnswerOnAFirstReadThatIsNoAcceptedRequest) {
    const auto port = start();
    const auto m = mountpoint();
    // The wrong password is the right one cut at its colon, so it would pass if the credentials
    // were split at every colon and the rest dropped.
    const struct {
        const char* name;
        std::string read;
    } cases[] = {
        {"not a request", "hello\r\n\r\n"},
        {"stream data", text(make_frame(1005, 19))},
        {"two spaces after the method", "GET  /" + m + " HTTP/1.0\r\n" + authorization() + "\r\n"},
        {"lower-case method", "get /" + m + " HTTP/1.0\r\n" + authorization() + "\r\n"},
        {"no credentials", "GET /" + m + " HTTP/1.0\r\n\r\n"},
        {"wrong password", download(m, "user:s3cret")},
        {"other scheme first",
         "GET /" + m + " HTTP/1.0\r\nAuthorization: Digest x\r\n" + authorization() + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection client(port);
        client.send(c.read);
        EXPECT_EQ(client.read_to_end(), "");
        // The disconnect is awaited for each client, so the count below is taken after all of them
        // are gone.
        EXPECT_TRUE(log().wait_for(info, "TCP client disconnected from " + client.address()));
    }
    EXPECT_EQ(subscriber_count(m), 0u);
}

// Takes one rover through a position report, a change of mountpoint and a refused request. The
// first must change nothing, the second must move it completely, and the third must end it.
TEST_F(Caster, SubscriberIgnoresPositionReportsAndSwitchesMountpoints) {
    const auto port = start();
    const auto a = mountpoint("A"), b = mountpoint("B");
    auto rover = subscriber(port, a);

    // Rovers report their position on the same connection; that must not cost them the stream.
    rover->send(gga);
    // Waiting for this line makes sure that the report was handled before the frame is published.
    EXPECT_TRUE(log().wait_for(debug, fmt::format("Ignored {} bytes from subscriber {}", gga.size(), rover->address())));
    publish(a, "frame of A");
    EXPECT_EQ(rover->read(10), "frame of A");

    rover->send(download(b));
    EXPECT_THAT(rover->read_until("\r\n\r\n"), ::testing::Optional(::testing::StartsWith("ICY 200 OK\r\n")));
    // Both counts are right as soon as the answer was read, so the old subscription ends before
    // the new one is confirmed.
    EXPECT_EQ(subscriber_count(a), 0u);
    EXPECT_EQ(subscriber_count(b), 1u);
    // Published on A first: were the rover still subscribed there, it would read "old" and not
    // "new".
    publish(a, "old");
    publish(b, "new");
    EXPECT_EQ(rover->read(3), "new");

    // A refused download still ends the connection.
    rover->send(download(a, "user:wrong"));
    EXPECT_EQ(rover->read_to_end(), "");
    EXPECT_TRUE(wait_until(30s, [&] { return subscriber_count(b) == 0; }));
}

// The middle one leaves first, so the count must follow the connection that closed and not the
// order in which they came.
TEST_F(Caster, SubscriberCountsFollowConnections) {
    const auto port = start();
    const auto m = mountpoint();
    auto one = subscriber(port, m);
    auto two = subscriber(port, m);
    auto three = subscriber(port, m);
    EXPECT_EQ(subscriber_count(m), 3u);
    two->close();
    EXPECT_TRUE(wait_until(30s, [&] { return subscriber_count(m) == 2; }));
    one->close();
    three->close();
    // With the last subscriber the mountpoint's entry disappears, instead of staying in the table
    // with a count of 0.
    EXPECT_TRUE(wait_until(30s, [&] { return !registry().copy_subscriber_table().contains(m); }));
}

TEST_F(Caster, ClosesConnectionsWithoutAcceptedRequestAfterTheRequestTimeout) {
    // Short enough to wait for; the reads below allow 10 s, so a slow machine does not fail the
    // test.
    const auto port = start({.request_timeout = 2s});
    const auto m = mountpoint();
    // Opened before the three others, so that it has outlived the timeout once they are closed.
    auto quiet_subscriber = subscriber(port, m);
    Connection silent(port);
    Connection refused(port);
    // A refused request does not count as an accepted one, so the timeout applies to this
    // connection too.
    refused.send(upload(m, "user:wrong"));
    Connection unfinished(port);
    unfinished.send("GET /");

    EXPECT_EQ(silent.read_to_end(10s), "");
    EXPECT_EQ(refused.read_to_end(10s), "");
    EXPECT_EQ(unfinished.read_to_end(10s), "");
    EXPECT_TRUE(log().has(info, "Closing connection from " + silent.address() + ": no accepted request within 2 s"));
    EXPECT_FALSE(is_source(m));

    // It connected first, so its own 2 s have passed too: a quiet subscriber is normal.
    publish(m, "still here");
    EXPECT_EQ(quiet_subscriber->read(10), "still here");
}

// One client stops reading while another reads on. The caster must notice the stalled write, drop
// only that client, and not hold back the other.
TEST_F(Caster, StuckSubscriberIsDroppedWhileOthersKeepTheirStream) {
    const auto port = start({.write_timeout = 3s});
    const auto m = mountpoint();
    // Its receive buffer is small and it does not read until the end of the test, so the caster's
    // write soon has nowhere to go.
    auto stuck = subscriber(port, m, 4096);
    auto reader = subscriber(port, m);

    // Larger than every socket buffer on the way, so the stuck client blocks its writer.
    const std::string big(16 << 20, 'x');
    publish(m, big);
    publish(m, "after");
    // The 5 extra bytes are "after". With the "x" before it, the ending shows that the two batches
    // follow each other without loss.
    const auto got = reader->read(big.size() + 5, 30s);
    EXPECT_EQ(got.size(), big.size() + 5);
    EXPECT_TRUE(got.ends_with("xafter"));

    EXPECT_TRUE(log().wait_for(err, "Subscriber " + stuck->address() + " disconnected: write stalled for 3 s", 30s));
    // Reads what was still in the buffers and then the end. Getting less than the whole batch
    // proves that the write was cut off.
    const auto rest = stuck->read_to_end(10s);
    ASSERT_TRUE(rest.has_value()) << "the stuck subscriber's connection is still open";
    EXPECT_LT(rest->size(), big.size());
    EXPECT_TRUE(wait_until(30s, [&] { return subscriber_count(m) == 1; }));
}

// A subscriber that falls behind the channel has lost batches and cannot be given a whole stream
// any more, so it is disconnected instead of skipping ahead.
TEST_F(Caster, LaggingSubscriberIsDisconnected) {
    const auto port = start();
    const auto m = mountpoint();
    auto slow = subscriber(port, m, 4096);

    const std::string big(16 << 20, 'x');
    publish(m, big);
    // The first byte can only come from the big batch, so its write is under way and the forwarder
    // takes nothing else meanwhile.
    ASSERT_TRUE(slow->read(1).size() == 1) << "the forwarder never started writing";
    // While it is stuck in that write, the channel overwrites what it has not taken.
    for (int i = 0; i < 1100; ++i) publish(m, "s");

    const auto rest = slow->read_to_end(30s);
    ASSERT_TRUE(rest.has_value()) << "the lagging subscriber's connection is still open";
    // The batch in progress is completed, with one byte read above and the rest here. None of the
    // short messages follows it.
    EXPECT_EQ(rest->size() + 1, big.size());
    // Of the 1100 messages sent meanwhile 76 were lost, so the channel kept the last 1024.
    EXPECT_TRUE(log().has(err, "Subscriber " + slow->address() + " disconnected: channel lagged by 76"));
}

TEST_F(Caster, RetriesToBindEveryInterval) {
    const auto port = free_tcp_port();
    const auto address = "127.0.0.1:" + std::to_string(port);
    // Holds the port before the caster starts, so that the first attempt to bind must fail.
    auto blocker = std::make_unique<net::ip::tcp::acceptor>(
        hub_->threads().executor(), net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));

    // Called directly, because start() would expect the listen line while the port is still taken.
    start_caster(*hub_, address, {.bind_retry = 100ms});
    ASSERT_TRUE(log().wait_for(err, "Failed to bind to " + address + ": Address already in use"));
    // Frees the port; one of the next attempts, 100 ms apart, can then succeed.
    blocker.reset();
    ASSERT_TRUE(log().wait_for(info, "TCP Server listening on " + address));
    // A download that is answered shows that the late listener really serves.
    subscriber(port, mountpoint());
}

// The older SOURCE request carries a password and a mountpoint but no user. It is answered with
// the ICY line, and stream bytes sent right behind the head must be kept.
TEST_F(Caster, Ntrip1StationsUploadWithSource) {
    const auto port = start({.request_timeout = 1s});
    const auto m = mountpoint();
    auto rover = subscriber(port, m);
    const auto frame = text(make_frame(1033, 30));

    // As str2str sends it: the password only, no leading slash, an empty STR line.
    Connection station(port);
    station.send("SOURCE s3cret:pw " + m + "\r\nSource-Agent: NTRIP RTKLIB/2.4.3\r\nSTR: \r\n\r\n" + frame.substr(0, 10));
    // The status line is 12 bytes long, and no Date header is expected here, unlike in the answer
    // to a download.
    EXPECT_EQ(station.read(12), "ICY 200 OK\r\n");
    EXPECT_TRUE(is_source(m));
    station.send(frame.substr(10));
    EXPECT_EQ(rover->read(frame.size()), frame);
    EXPECT_TRUE(log().has(info, "Source " + station.address() + " mounted at " + m));

    // Refused ones get nothing and are closed like every connection without an accepted request.
    const std::string refused[] = {"SOURCE wrong " + m + "\r\n\r\n", "SOURCE s3cret:pw\r\n\r\n", "SOURCE s3cret:pw /\r\n\r\n",
                                   "SOURCE user:s3cret:pw " + m + "\r\n\r\n"};
    // The refused requests have a wrong password, no mountpoint, an empty one after the slash, and
    // a user name in front of the password, which is then compared as part of it.
    std::vector<std::unique_ptr<Connection>> clients;
    for (const auto& request : refused) {
        clients.push_back(std::make_unique<Connection>(port));
        clients.back()->send(request);
    }
    // An empty read up to the end means closed without an answer, which must happen for all four.
    for (auto& client : clients) EXPECT_EQ(client->read_to_end(), "");

    station.close();
    EXPECT_TRUE(wait_until(30s, [&] { return !is_source(m); }));
}

// An NTRIP 2 upload head that announces a chunked body. Tests append the body themselves, so they
// decide where chunks and reads are cut.
std::string chunked_upload(std::string_view mountpoint) {
    return fmt::format("POST /{} HTTP/1.1\r\nHost: caster\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP test\r\n"
                       "Transfer-Encoding: chunked\r\n{}\r\n",
                       mountpoint, authorization());
}

// The chunk framing must be gone before frames are looked for. The rover expects the frames alone:
// neither chunk sizes nor the request-like line at the start of the body may reach it.
TEST_F(Caster, ChunkedUploadsAreDechunkedBeforeIngest) {
    const auto port = start();
    const auto m = mountpoint();
    auto rover = subscriber(port, m);
    const auto frames = text(make_position_frame(1005, 38'000'000'000, 3'000'000'000, 50'000'000'000)) +
                        text(make_frame(1124, 300)) + text(make_frame(1033, 30));
    // Chunk edges inside frames, reads cut inside chunk-size lines; data that looks like a
    // request is still data.
    const auto body = chunk_encode("GET /x HTTP/1.1\r\n" + frames, 50);

    Connection station(port);
    // The head and the first bytes of the body arrive together, so dechunking has to start in the
    // same read.
    station.send(chunked_upload(m) + body.substr(0, 30));
    EXPECT_EQ(station.read(upload_response.size()), upload_response);
    // Chunks of 50 bytes and sends of 41 do not line up, so the cuts fall at changing places in
    // the chunks.
    for (std::size_t at = 30; at < body.size(); at += 41) {
        station.send(std::string_view(body).substr(at, 41));
        // A check in the middle of the body: the fourth send starts at 30 + 123 = 153, and the
        // source must still be listed.
        if (at == 30 + 41 * 3) EXPECT_TRUE(is_source(m));
    }
    EXPECT_EQ(rover->read(frames.size()), frames);
    // The last chunk ends the upload.
    EXPECT_EQ(station.read_to_end(), "");
    EXPECT_TRUE(log().wait_for(info, "Source " + station.address() + " ended its chunked body"));
    // The end of the body takes the source off the list, although the station has not closed its
    // side.
    EXPECT_TRUE(wait_until(30s, [&] { return !is_source(m); }));
}

// Each row breaks the chunked framing in another way and must cost only its own connection. A
// healthy station on another mountpoint sends a frame after every row to prove it.
TEST_F(Caster, MalformedChunkingEndsOnlyThatSource) {
    const auto port = start();
    const auto m = mountpoint(), other = mountpoint("Other");
    auto rover = subscriber(port, other);
    auto station = source(port, other);
    const auto frame = text(make_frame(1033, 30));

    // In "size that lies" three bytes are announced, so a line end is due where "def" begins. In
    // "size beyond 64 bits" there are more than 16 hex digits, each of 4 bits. The endless rows
    // have no line end, so only a length limit can stop them.
    const struct {
        const char* name;
        std::string body;
        std::string_view error;
    } cases[] = {
        {"size that lies", "3\r\nabcdef\r\n", "a chunk is longer than its size"},
        {"not a size", "3\r\nabc\r\nGET /x\r\n", "a chunk size is not a hexadecimal number"},
        {"size beyond 64 bits", "fffffffffffffffff\r\n", "a chunk size does not fit in 64 bits"},
        {"endless size line", std::string(8192, '0'), "a chunk-size line or the trailer is too long"},
        {"endless trailer", "0\r\n" + std::string(8192, 'x'), "a chunk-size line or the trailer is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection bad(port);
        bad.send(chunked_upload(m));
        // The head is fine and is answered. The error comes later, in the body, when only closing
        // is left as a reply.
        EXPECT_EQ(bad.read(upload_response.size()), upload_response);
        try {
            bad.send(c.body);
        } catch (const std::runtime_error&) {  // the hub may close before all is sent
        }
        EXPECT_TRUE(bad.read_to_end().has_value()) << "the connection is still open";
        // The line holds the client's address, so a row cannot pass on the line of an earlier one.
        EXPECT_TRUE(log().wait_for(err, fmt::format("Closing source {}: malformed chunked body: {}", bad.address(), c.error)));
        station->send(frame);
        EXPECT_EQ(rover->read(frame.size()), frame);
    }
}

// An NTRIP 2 download is answered with chunked transfer. Each published batch becomes one chunk,
// so the client can see the batch limits.
TEST_F(Caster, Ntrip2DownloadsGetOneChunkPerBatch) {
    const auto port = start();
    const auto a = mountpoint("A"), b = mountpoint("B");
    Connection rover(port);
    // The Ntrip-Version header makes the difference: without it, the same GET would get the ICY
    // answer and a raw stream.
    rover.send(fmt::format("GET /{} HTTP/1.1\r\nHost: caster\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP test\r\n{}\r\n", a,
                           authorization()));
    EXPECT_THAT(rover.read_until("\r\n\r\n"),
                ::testing::Optional(::testing::MatchesRegex("HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\n"
                                        "Cache-Control: no-store\r\nTransfer-Encoding: chunked\r\n"
                                        "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT\r\n\r\n")));
    EXPECT_EQ(subscriber_count(a), 1u);

    // An empty batch would be the last chunk: it is not sent.
    const std::string big(300, 'x');
    publish(a, "first batch");
    publish(a, "");
    publish(a, big);
    // The sizes are hexadecimal: "first batch" has 11 bytes, which is b, and 300 is 12c. The empty
    // batch between them leaves no trace.
    const auto expected = "b\r\nfirst batch\r\n12c\r\n" + big + "\r\n";
    EXPECT_EQ(rover.read(expected.size()), expected);

    // Another request on the connection ends the chunked body first.
    rover.send(download(b));
    // The zero chunk closes the old body before the new answer starts. Without it the client would
    // read the answer as a chunk size.
    EXPECT_THAT(rover.read_until("GMT\r\n\r\n"), ::testing::Optional(::testing::StartsWith("0\r\n\r\nICY 200 OK\r\nDate: ")));
    publish(b, "plain");
    // The second request was a plain one, so the batch now comes without a size line.
    EXPECT_EQ(rover.read(5), "plain");
}

// Asks for the sourcetable in both protocol versions and compares the headers, the length, the
// record of one station, and the ending.
TEST_F(Caster, SourcetableListsTheMountedSources) {
    const auto port = start();
    // Fields of a sourcetable record are separated by semicolons, so a name that holds one would
    // shift all fields behind it. Such a source may mount but is left out of the table.
    const auto m = mountpoint(), unlisted = mountpoint(";Odd");
    auto station = source(port, m);
    auto odd = source(port, unlisted);
    station->send(text(make_position_frame(1005, 38'000'000'000, 3'000'000'000, 50'000'000'000)));
    // The record takes its coordinates from the position frame, so the test waits until that frame
    // was decoded before it builds the expected text.
    ASSERT_TRUE(wait_until(30s, [&] { return registry().get_position(m).has_value(); }));
    const auto position = *registry().get_position(m);
    // Filled from the stream: its one message type so far, no interval yet; the bitrate depends on
    // how long the machine took to get here.
    const auto record = fmt::format("\nSTR;{0};{0};RTCM 3;1005;0;;;;{1:.2f};{2:.2f};0;0;tarnvale;none;B;N;[0-9]+;\r\n",
                                    m, position.latitude, position.longitude);

    // Only the status line and some headers differ between the two versions; Content-Length and
    // the table are checked in the same way for both.
    const struct {
        const char* name;
        std::string request;
        std::string status;  // and the headers that differ
    } cases[] = {
        {"NTRIP 1.0 (gpsd)", "GET / HTTP/1.1\r\nUser-Agent: NTRIP gpsd/3.22\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "SOURCETABLE 200 OK\r\nServer: tarnvale\r\nDate: [^\r]+ GMT\r\nConnection: close\r\nContent-Type: text/plain\r\n"},
        {"NTRIP 2.0", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNtrip-Version: Ntrip/2.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nServer: tarnvale\r\nDate: [^\r]+ GMT\r\nConnection: close\r\n"
         "Content-Type: gnss/sourcetable\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection client(port);
        client.send(c.request);
        const auto table = client.read_to_end();
        ASSERT_TRUE(table.has_value()) << "the connection stays open after the table";
        // Skips the 4 bytes of the blank line, so body_at is the length of the head and the rest
        // is the body.
        const auto body_at = table->find("\r\n\r\n") + 4;
        EXPECT_THAT(table->substr(0, body_at), ::testing::MatchesRegex(c.status + "Content-Length: [0-9]+\r\n\r\n"));
        // The announced length must be that of the body actually received, without the head.
        EXPECT_THAT(*table, ::testing::HasSubstr(fmt::format("Content-Length: {}\r\n", table->size() - body_at)));
        EXPECT_THAT(*table, ::testing::ContainsRegex(record));
        EXPECT_THAT(*table, ::testing::Not(::testing::HasSubstr(unlisted)));
        EXPECT_TRUE(table->ends_with("\r\nENDSOURCETABLE\r\n"));
        EXPECT_TRUE(log().wait_for(info, "Sent the sourcetable to " + client.address()));
    }
}

// A table is written to the client like a stream and falls under the same write timeout, so a
// client that does not read cannot hold its connection open.
TEST_F(Caster, SourcetableClientThatNeverReadsIsDropped) {
    const auto port = start({.write_timeout = 1s});
    // A table larger than every socket buffer on the way.
    auto& listing = registry();
    std::vector<std::string> listed;
    // Lists 40,000 names in the registry directly, since opening as many connections would take
    // too long. No connection owns them, so the test has to remove them itself.
    for (int i = 0; i < 40'000; ++i) listing.touch_source(listed.emplace_back(mountpoint(std::to_string(i))));

    Connection client(port, 4096);
    client.send("GET / HTTP/1.1\r\n\r\n");
    // The wait is much longer than the 1 s timeout, because the big table must first be built and
    // fill the buffers.
    EXPECT_TRUE(log().wait_for(err, "Failed to write to socket: stalled for 1 s", 60s));
    EXPECT_TRUE(client.read_to_end(10s).has_value()) << "the connection is still open";
    for (const auto& m : listed) listing.remove_source(m);
}

// Sends the credentials in accepted, split and refused requests, then searches all captured lines
// for three forms of them: the plain password, its Base64 header value, and the hex of a debug
// dump.
TEST_F(Caster, NoLogLineShowsTheCredentials) {
    const auto port = start();
    const auto m = mountpoint();
    std::string credentials_in_hex;
    {
        auto rover = subscriber(port, m);
        auto station = source(port, m);
        station->send(text(make_frame(1033, 30)));
        // Reads the whole frame of 30 + 6 bytes, so that nothing of it is left over for the next
        // comparison.
        EXPECT_EQ(rover->read(36).size(), 36u);

        // The station asks again in three reads, cut inside its credentials and between a CR and
        // its LF: the rest of the head is no stream data, so it is neither dumped nor forwarded.
        const auto again = "POST /" + m + " HTTP/1.1\r\n" + authorization() + "User-Agent: NTRIP test\r\n\r\n";
        // Four characters behind "Basic ", so the first read ends within the encoded credentials.
        const auto cut = again.find("Basic ") + 10;
        const auto frame = text(make_frame(1033, 20));
        station->send(again.substr(0, cut));
        // Waits until the caster has taken the piece. Otherwise TCP could join it with the next
        // one, and the split would not be tested.
        ASSERT_TRUE(station->wait_read_by_peer());
        station->send(again.substr(cut, again.size() - 3 - cut));
        ASSERT_TRUE(station->wait_read_by_peer());
        // The head ends with CR LF CR LF. The last three bytes start with an LF, so its CR came in
        // the read before.
        station->send(again.substr(again.size() - 3) + frame);
        EXPECT_EQ(rover->read(frame.size()), frame);
        // Eight bytes of the head's second piece, written as the debug dump writes bytes. They
        // would show up if that piece were taken for stream data.
        credentials_in_hex = fmt::format("{:02x}", fmt::join(Bytes(again.begin() + cut, again.begin() + cut + 8), ", "));

        Connection refused(port);
        // The wrong password begins with the right one, so a log line that shows the refused
        // attempt is caught by the same search.
        refused.send(download(m, "user:s3cret:pw2"));
        EXPECT_EQ(refused.read_to_end(), "");
    }
    // Once the subscriber is gone, the lines about its closing can be searched as well.
    EXPECT_TRUE(wait_until(30s, [&] { return subscriber_count(m) == 0; }));
    for (const auto& line : log().lines()) {
        SCOPED_TRACE(line.text);
        EXPECT_EQ(line.text.find("s3cret"), std::string::npos);
        EXPECT_EQ(line.text.find(runtime::base64_encode("user:s3cret:pw")), std::string::npos);
        EXPECT_EQ(line.text.find(credentials_in_hex), std::string::npos);
    }
}

// Every role change on one connection: requests in, bytes out, what the registry knows after.
TEST_F(Caster, RoleChangesLeaveOnlyTheLastRole) {
    // All rows use one listener. Each has its own pair of mountpoints, and nothing may be left of
    // a row when the next begins.
    const auto port = start();
    // The star stands for the date, which changes from run to run; what is received gets the same
    // replacement before it is compared.
    const std::string date_free_download = "ICY 200 OK\r\nDate: *\r\n\r\n";
    const std::string ntrip2_download = "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\n"
                                        "Cache-Control: no-store\r\nTransfer-Encoding: chunked\r\nDate: *\r\n\r\n";
    const auto ntrip2 = [](std::string_view m) {
        return fmt::format("GET /{} HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\n{}\r\n", m, authorization());
    };
    const auto source_request = [](std::string_view m) { return fmt::format("SOURCE s3cret:pw /{}\r\n\r\n", m); };
    // Each row lists the requests sent on one connection, all answers to them joined, and the
    // state expected afterwards. In the last two rows the second request is refused without an
    // answer and the first role goes on, unlike a refused download, which ends a subscriber's
    // connection.
    const struct {
        const char* name;
        std::function<std::vector<std::string>(const std::string& a, const std::string& b)> requests;
        std::string answers;
        bool source_a, source_b;
        std::uint32_t subscribers_a, subscribers_b;
        std::string receives;  // after "a" is published on A and "b" on B
    } rows[] = {
        {"download, upload", [&](auto& a, auto& b) { return std::vector{download(a), upload(b)}; },
         date_free_download + std::string(upload_response), false, true, 0, 0, ""},
        {"NTRIP 2 download, upload", [&](auto& a, auto& b) { return std::vector{ntrip2(a), upload(b)}; },
         ntrip2_download + "0\r\n\r\n" + std::string(upload_response), false, true, 0, 0, ""},
        {"upload, upload", [&](auto& a, auto& b) { return std::vector{upload(a), upload(b)}; },
         std::string(upload_response) + std::string(upload_response), false, true, 0, 0, ""},
        {"upload, upload of the same", [&](auto& a, auto&) { return std::vector{upload(a), upload(a)}; },
         std::string(upload_response) + std::string(upload_response), true, false, 0, 0, ""},
        {"upload, SOURCE", [&](auto& a, auto& b) { return std::vector{upload(a), source_request(b)}; },
         std::string(upload_response) + "ICY 200 OK\r\n", false, true, 0, 0, ""},
        {"upload, download", [&](auto& a, auto& b) { return std::vector{upload(a), download(b)}; },
         std::string(upload_response) + date_free_download, false, false, 0, 1, "b"},
        {"download, download", [&](auto& a, auto& b) { return std::vector{download(a), download(b)}; },
         date_free_download + date_free_download, false, false, 0, 1, "b"},
        {"NTRIP 2 download, download", [&](auto& a, auto& b) { return std::vector{ntrip2(a), download(b)}; },
         ntrip2_download + "0\r\n\r\n" + date_free_download, false, false, 0, 1, "b"},
        {"download, refused upload", [&](auto& a, auto& b) { return std::vector{download(a), upload(b, "user:wrong")}; },
         date_free_download, false, false, 1, 0, "a"},
        {"upload, refused upload", [&](auto& a, auto& b) { return std::vector{upload(a), upload(b, "user:wrong")}; },
         std::string(upload_response), true, false, 0, 0, ""},
    };
    const auto without_dates = [](std::string bytes) { return std::regex_replace(bytes, std::regex("Date: [^\r]*"), "Date: *"); };
    // Dates are written in 29 characters: "Mon, 01 Jan 2024 00:00:00 GMT".
    const auto size_with_dates = [](std::string_view answers) {
        // Each "Date: *" has one character where the real answer has 29, so every date adds 28 to
        // the number of bytes to read.
        std::size_t size = answers.size();
        for (auto at = answers.find("Date: *"); at != std::string_view::npos; at = answers.find("Date: *", at + 1)) size += 28;
        return size;
    };
    int row_number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The number is raised in the second declaration, after the first has used it, so both
        // names of a row share it: A0 and B0, then A1 and B1.
        const auto a = mountpoint(fmt::format("A{}", row_number)), b = mountpoint(fmt::format("B{}", row_number++));
        {
            // Lives only in this inner block, so the connection is closed before the clean-up is
            // checked.
            Connection client(port);
            for (const auto& request : row.requests(a, b)) {  // each in a read of its own
                client.send(request);
                ASSERT_TRUE(client.wait_read_by_peer());
            }
            // Reads exactly as many bytes as the answers take, so a missing one shows here and an
            // extra one shows in the single read below.
            EXPECT_EQ(without_dates(client.read(size_with_dates(row.answers))), row.answers);
            EXPECT_EQ(is_source(a), row.source_a);
            EXPECT_EQ(is_source(b), row.source_b);
            EXPECT_EQ(subscriber_count(a), row.subscribers_a);
            EXPECT_EQ(subscriber_count(b), row.subscribers_b);
            publish(a, "a");
            publish(b, "b");
            // One byte is enough to tell "a" from "b". When nothing is expected, 200 ms of silence
            // count as proof; otherwise up to 5 s are allowed for the byte to come.
            EXPECT_EQ(client.read(1, row.receives.empty() ? 200ms : 5s), row.receives);
        }
        EXPECT_TRUE(wait_until(30s, [&] { return !is_source(a) && !is_source(b); }));
        EXPECT_TRUE(wait_until(30s, [&] { return registry().copy_subscriber_table().empty(); }));
        for (const auto& m : {a, b}) hub_->release(m);  // the test's own publisher leaves
        // Without the release above, the test's own publishing would keep both channels in use and
        // the count would not reach 0.
        EXPECT_TRUE(wait_until(30s, [&] { return registry().channel_count() == 0; }));
    }
}

// A head may arrive in pieces. It has to be kept until its blank line is there, and bytes behind
// that line belong to the stream.
TEST_F(Caster, RequestsSplitAcrossReadsAreAnswered) {
    const auto port = start();
    const auto m = mountpoint();
    const auto frame = text(make_frame(1033, 30));

    Connection rover(port);
    const auto request = download(m);
    // Cuts between two header lines, so the first piece looks like a request without credentials
    // and must not be refused yet.
    const auto cut = request.find("Authorization");
    rover.send(request.substr(0, cut));
    ASSERT_TRUE(rover.wait_read_by_peer());
    rover.send(request.substr(cut));
    EXPECT_THAT(rover.read_until("\r\n\r\n"), ::testing::Optional(::testing::StartsWith("ICY 200 OK\r\n")));

    Connection station(port);
    const auto head = upload(m);
    // Just "POS", not even a whole method, so the caster cannot tell yet what kind of request it
    // is.
    station.send(head.substr(0, 3));
    ASSERT_TRUE(station.wait_read_by_peer());
    // This piece holds both the end of the head and the start of a frame, whose remaining bytes
    // come in a third send.
    station.send(head.substr(3) + frame.substr(0, 7));
    EXPECT_EQ(station.read(upload_response.size()), upload_response);
    station.send(frame.substr(7));
    EXPECT_EQ(rover.read(frame.size()), frame);
}

TEST_F(Caster, SilentSourceIsClosedAndUnlisted) {
    // Only sources fall under this limit; the rover on the same mountpoint is quiet just as long
    // and stays.
    const auto port = start({.source_silence = 1s});
    const auto m = mountpoint();
    auto rover = subscriber(port, m);
    auto station = source(port, m);
    const auto frame = text(make_frame(1033, 30));
    station->send(frame);
    // Shows that the source was working, so it is closed for its later silence and not for a bad
    // start.
    EXPECT_EQ(rover->read(frame.size()), frame);

    // The station freezes: no FIN, no RST, no data.
    EXPECT_TRUE(log().wait_for(info, fmt::format("Closing source {} at {}: no data for 1 s", station->address(), m)));
    // The client never closed its side, so the end that it reads comes from the caster.
    EXPECT_EQ(station->read_to_end(), "");
    EXPECT_TRUE(wait_until(30s, [&] { return !is_source(m); }));
    publish(m, "still subscribed");
    EXPECT_EQ(rover->read(16), "still subscribed") << "a quiet subscriber is normal";
}

TEST_F(Caster, SourcetableIsReadWholeByClientsThatSendMore) {
    const auto port = start();
    std::vector<std::string> listed;
    // The names make the table long enough to be still on its way while the extra bytes lie
    // unread.
    for (int i = 0; i < 2000; ++i) registry().touch_source(listed.emplace_back(mountpoint(std::to_string(i))));

    Connection client(port);
    // Bytes behind the request that the caster never asked for are drained, not taken for a
    // request, and the table arrives whole.
    client.send("GET / HTTP/1.1\r\n\r\n" + std::string(16 * 1024, 'x'));
    // Closing a socket with unread input makes TCP send a reset, which can destroy data the client
    // has not read yet. A table cut short would show that.
    const auto table = client.read_to_end();
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE(table->ends_with("ENDSOURCETABLE\r\n")) << table->size() << " bytes arrived";
    // Listed without connections, so no disconnect would take them off the registry.
    for (const auto& m : listed) registry().remove_source(m);
}

// Under a sanitizer RSS says nothing: AddressSanitizer keeps freed memory in quarantine, and
// ThreadSanitizer's allocator and shadow memory grow with what was touched.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool rss_is_meaningful = false;
#else
constexpr bool rss_is_meaningful = true;
#endif

// The first number in statm is the total size and the second the resident part, both in pages,
// hence the factor. Works on Linux only.
long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Uses 10,000 mountpoint names once each and checks that neither the registry nor the memory of
// the process keeps a trace of them.
TEST_F(Caster, FreshNamesCostNothingOnceTheirConnectionsLeave) {
    const auto port = start();
    // Connects in groups of 50. Each group is closed when its vector goes out of scope, so no more
    // than 50 connections of the test are open at a time.
    const auto subscribe_and_leave = [&](int from, int to) {
        constexpr int at_once = 50;
        for (int i = from; i < to; i += at_once) {
            std::vector<std::unique_ptr<Connection>> clients;
            for (int j = i; j < std::min(to, i + at_once); ++j) {
                clients.push_back(std::make_unique<Connection>(port));
                clients.back()->send(download(mountpoint(std::to_string(j))));
            }
            // Reading each answer makes sure that the subscription was really made before the
            // group leaves.
            for (auto& client : clients) ASSERT_TRUE(client->read_until("\r\n\r\n").has_value());
        }
    };
    subscribe_and_leave(0, 200);  // warms up the allocator and the io threads
    ASSERT_TRUE(wait_until(10s, [&] { return registry().channel_count() == 0; }));
    // Measured after the warm-up, once its channels are gone, so one-time allocations do not count
    // as growth.
    const auto before = resident_bytes();

    subscribe_and_leave(200, 10'200);
    EXPECT_TRUE(wait_until(10s, [&] { return registry().channel_count() == 0; }));
    EXPECT_TRUE(registry().copy_subscriber_table().empty());
    // 2 MiB spread over 10,000 names are about 210 bytes each, so even a small leftover for every
    // name would exceed the limit.
    if (rss_is_meaningful) EXPECT_LT(resident_bytes() - before, 2 << 20);
}

// Two connections feed one mountpoint and the older one is closed for silence. Its MQTT publisher
// must end with it, or each later frame would reach the broker twice.
TEST(CasterUplink, AStationsPublisherEndsWithItsConnection) {
    // Fetched before the hub is made, as in the fixture, because the hub's loggers take their
    // levels from the capture.
    auto& log = captured_log();
    Broker broker;
    // Subscribed before the hub exists, so no message can be missed.
    Subscriber records(broker.port());
    auto settings = caster_settings();
    settings.mqtt_uri = broker.uri();
    settings.mqtt_interval = 0.2;
    const auto hub = make_hub(settings);
    // The uplink connects in the background. A frame sent earlier might not reach the broker, and
    // the count below would mean nothing.
    ASSERT_TRUE(wait_until(10s, [&] { return log.has(info, "Connected to MQTT broker", "tarnvale::mqtt"); }));
    const auto port = free_tcp_port();
    start_caster(*hub, "127.0.0.1:" + std::to_string(port), {.source_silence = 1s});
    ASSERT_TRUE(log.wait_for(info, "TCP Server listening on 127.0.0.1:" + std::to_string(port)));
    const std::string m = "UplinkStation";
    const auto frame = text(make_frame(1033, 30));

    // The station's link dies silently; it reconnects before the hub notices.
    Connection frozen(port);
    frozen.send(upload(m));
    EXPECT_EQ(frozen.read(upload_response.size()), upload_response);
    // Same mountpoint, while the first connection is still open and counted as a source.
    Connection reconnected(port);
    reconnected.send(upload(m));
    EXPECT_EQ(reconnected.read(upload_response.size()), upload_response);
    // The new connection sends bytes that hold no frame, so only the old one falls silent.
    ASSERT_TRUE(wait_until(10s, [&] {
        // Each round of the wait sends one more byte, which keeps this connection from falling
        // silent. A zero byte cannot start an RTCM 3 frame, so nothing is published yet.
        reconnected.send(std::string(1, '\0'));
        return log.has(info, fmt::format("Closing source {} at {}: no data for 1 s", frozen.address(), m));
    }));

    // The first whole frame of the test, sent after the old connection was closed, so exactly one
    // message is due.
    reconnected.send(frame);
    ASSERT_TRUE(records.wait_for_messages(1, 10s));
    // Waits a full second for a duplicate that must not come; a timeout is the good result here.
    EXPECT_FALSE(records.wait_for_messages(2, 1s)) << "the frame was published by a second publisher";

    reconnected.close();
    frozen.close();
    EXPECT_TRUE(wait_until(30s, [&] { return hub->registry().channel_count() == 0; })) << "a stopped publisher holds its channel";
}

}  // namespace
}  // namespace tarnvale::caster
