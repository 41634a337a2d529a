// The built hub with stations and rovers behind emulated links (delay, jitter, loss, Nagle,
// blackouts): nothing that arrives in time is lost, and what is stale is dropped.
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/hub_client.hpp"
#include "rtcm/batching.hpp"
#include "support/captures.hpp"
#include "support/link.hpp"
#include "support/process.hpp"

namespace tarnvale::test {
namespace {

constexpr auto capture_name = "ntrip-msm7-plain.rtcm3";

struct RunningHub {
    RunningHub() : env(base_env()) {
        env["TVL_LOG"] = "info";
        env["TVL_FORWARD_TYPES"] = "all";  // every frame of a station counts
        process = std::make_unique<Process>(env);
        for (const char* line : {"TCP Server listening on", "HTTP Server listening on"})
            if (!process->wait_for_line(line)) throw std::runtime_error("the hub did not start: " + process->out());
    }
    unsigned short port(const char* name) const { return static_cast<unsigned short>(std::stoi(env.at(name))); }
    std::uint64_t stale_drops(const std::string& mount) const {
        const auto status = nlohmann::json::parse(http_get(port("TVL_HTTP_PORT"), "/status"), nullptr, false);
        for (const auto& stream : status["mountpoints"])
            if (stream["mountpoint"] == mount) return stream["frames_dropped"]["trim"].get<std::uint64_t>();
        return 0;
    }

    std::map<std::string, std::string> env;
    std::unique_ptr<Process> process;
};

// The frames of `bytes`, in order.
std::vector<std::string> frames_of(std::string_view bytes) {
    rtcm::FrameScanner scanner;
    scanner.append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    std::vector<std::string> frames;
    while (const auto frame = scanner.next()) frames.emplace_back(frame->begin(), frame->end());
    return frames;
}

// True when `part` is `whole` with some frames left out, the rest in order.
bool in_order_within(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    std::size_t at = 0;
    for (const auto& frame : part) {
        while (at < whole.size() && whole[at] != frame) ++at;
        if (at++ == whole.size()) return false;
    }
    return true;
}

// The frames a rover reads until `last` arrives, or until 30 s have passed.
std::vector<std::string> frames_until(auto& rover, const std::string& last) {
    std::vector<std::string> got;
    std::string bytes;
    wait_until(30s, [&] {
        bytes += rover.read(1 << 16, 100ms);
        got = frames_of(bytes);
        return !got.empty() && got.back() == last;
    });
    return got;
}

// The first `seconds` of the capture's epochs, paced as recorded.
std::vector<PacedPiece> capture_slice(const Bytes& capture, int seconds) {
    auto pieces = paced_pieces(capture, 1);
    std::erase_if(pieces, [&](const auto& p) { return p.at > std::chrono::seconds(seconds); });
    return pieces;
}

std::string joined(const std::vector<PacedPiece>& pieces) {
    std::string out;
    for (const auto& p : pieces) out.append(p.bytes.begin(), p.bytes.end());
    return out;
}

void send_pieces(const std::vector<PacedPiece>& pieces, const std::function<void(std::string_view)>& send,
                 std::size_t piece_size = SIZE_MAX) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& p : pieces) {
        std::this_thread::sleep_until(start + p.at);  // the station's pace, not a wait for the hub
        const std::string_view bytes(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
        for (std::size_t at = 0; at < bytes.size(); at += piece_size) send(bytes.substr(at, piece_size));
    }
}

class Links : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = EmulatedLink::unavailable()) GTEST_SKIP() << *why;
        capture_ = read_capture(capture_name);
        if (!capture_) GTEST_SKIP() << "no RTCM captures at " << TARNVALE_DATA_DIR;
    }
    std::optional<Bytes> capture_;
};

// Stations upload over slow and lossy links: every frame reaches a rover, in order.
TEST_F(Links, AStationOnARealUplinkLosesNothing) {
    const auto slice = capture_slice(*capture_, 12);
    const auto sent = joined(slice);
    const auto expected = frames_of(sent);
    std::size_t expected_bytes = 0;
    for (const auto& frame : expected) expected_bytes += frame.size();
    // The station is a program that waits for its socket, writing each epoch at once, or in
    // 200-byte pieces with Nagle on. (str2str drops what its socket does not take at once: a
    // station's own loss, before the hub, seen over these links too.)
    const struct {
        const char* name;
        LinkShape shape;
        std::size_t piece_size;
    } cases[] = {
        {"300 ms", {300, 0, 0, 0}, SIZE_MAX},
        {"300 ms and 1 % loss", {300, 0, 1, 0}, SIZE_MAX},
        {"800 ms +- 50 ms and 5 % loss", {800, 50, 5, 0}, SIZE_MAX},
        {"200-byte pieces with Nagle over 300 ms", {300, 0, 0, 0}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningHub hub;
        const auto tcp_port = hub.port("TVL_TCP_PORT");
        auto rover = download(tcp_port, "LINK", "pw");
        ASSERT_TRUE(rover);
        EmulatedLink link(c.shape);
        auto station = link.connect(tcp_port);
        station.send("POST /LINK HTTP/1.1\r\n" + basic_auth("admin", "pw") + "\r\n");
        ASSERT_TRUE(station.read_until("\r\n\r\n", 30s));
        send_pieces(slice, [&](std::string_view bytes) { station.send(bytes); }, c.piece_size);

        const auto got = frames_of(rover->read(expected_bytes, 60s));
        std::cout << c.name << ": " << got.size() << " of " << expected.size() << " frames reached the rover\n";
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the rover's frames differ from the station's";
        EXPECT_EQ(hub.stale_drops("LINK"), 0u);
    }
}

// A rover behind a link that goes dark for 20 s gets every frame, in order, once it is back.
TEST_F(Links, ARoverRidesOutABlackout) {
    RunningHub hub;
    const auto tcp_port = hub.port("TVL_TCP_PORT");
    EmulatedLink link({20, 0, 0, 0});
    auto rover = link.connect(tcp_port);
    rover.send("GET /DARK HTTP/1.0\r\n" + basic_auth("admin", "pw") + "\r\n");
    ASSERT_TRUE(rover.read_until("\r\n\r\n", 30s).value_or("").starts_with("ICY 200 OK"));
    auto station = upload(tcp_port, "DARK", "pw");
    ASSERT_TRUE(station);

    const auto slice = capture_slice(*capture_, 30);
    std::thread dark([&] {
        std::this_thread::sleep_for(5s);  // the scenario's timing: the link fails mid-stream
        link.blackout(true);
        std::this_thread::sleep_for(20s);
        link.blackout(false);
    });
    send_pieces(slice, [&](std::string_view bytes) { station->send(bytes); });
    dark.join();
    const auto expected = frames_of(joined(slice));
    std::size_t expected_bytes = 0;
    for (const auto& frame : expected) expected_bytes += frame.size();
    EXPECT_TRUE(frames_of(rover.read(expected_bytes, 90s)) == expected);
}

// A station's stream that stalls for 50 s (a source silent for 60 s is closed) and then sends
// its backlog: epochs older than the stale bound behind the station's time go, everything else
// reaches the rover in order.
TEST_F(Links, AStreamResumingAfterAStallDropsWhatIsStale) {
    RunningHub hub;
    const auto tcp_port = hub.port("TVL_TCP_PORT");
    auto rover = download(tcp_port, "STALL", "pw");
    auto station = upload(tcp_port, "STALL", "pw");
    ASSERT_TRUE(rover && station);

    // Five BeiDou epochs a second, stamped with the time they are made.
    const auto start = std::chrono::steady_clock::now();
    const auto epoch_now = [&] {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    std::vector<std::string> sent;
    std::string backlog;
    std::uint32_t resumed_at = 0;
    constexpr std::uint32_t tow = 10'000'000;  // the epoch field at the start
    for (int i = 0; i < 275; ++i) {
        std::this_thread::sleep_until(start + i * 200ms);  // the station's pace
        const auto frame = text_of(make_observation_frame(1127, tow + epoch_now()));
        sent.push_back(frame);
        const bool stalled = i >= 10 && i < 260;  // from 2 s to 52 s
        if (stalled) {
            backlog += frame;
            continue;
        }
        if (!backlog.empty()) {
            resumed_at = epoch_now();
            station->send(backlog);
            backlog.clear();
        }
        station->send(frame);
    }
    const auto got = frames_until(*rover, sent.back());
    ASSERT_TRUE(in_order_within(got, sent));
    const auto lost = sent.size() - got.size();
    EXPECT_EQ(hub.stale_drops("STALL"), lost);
    // What went is the oldest part of the backlog: its epochs end a bound before it was sent.
    ASSERT_GT(lost, 0u);
    auto kept = sent;
    kept.erase(kept.begin() + 10, kept.begin() + 10 + static_cast<std::ptrdiff_t>(lost));
    EXPECT_TRUE(got == kept) << "what went is not the backlog's oldest part";
    const auto& last = sent[10 + lost - 1];
    // BeiDou time is 14 s behind GPS time, which epochs are given in.
    const auto last_lost = *rtcm::observation_epoch(std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size())) -
                           tow - 14'000;
    const auto bound = static_cast<std::uint32_t>(rtcm::StaleFilter::default_bound.count());
    EXPECT_LE(last_lost + bound, resumed_at + 3'000) << "an epoch younger than the bound was dropped";
    EXPECT_GE(last_lost + bound + 1'500, resumed_at) << "a stale epoch was kept";
}

// A capture of minutes sent at once reaches rovers as its newest part only.
TEST_F(Links, AFileUploadedAtOnceKeepsItsNewestEpochs) {
    const auto file = read_capture("rtklib-gmsd7-2012-msm7.rtcm3");
    ASSERT_TRUE(file);
    RunningHub hub;
    const auto tcp_port = hub.port("TVL_TCP_PORT");
    auto rover = download(tcp_port, "FILE", "pw");
    auto station = upload(tcp_port, "FILE", "pw");
    ASSERT_TRUE(rover && station);
    const auto sent = frames_of(text_of(*file));
    station->send(text_of(*file));

    const auto got = frames_until(*rover, sent.back());
    ASSERT_TRUE(in_order_within(got, sent));
    EXPECT_LT(got.size(), sent.size()) << "minutes of epochs at once are mostly stale";
    EXPECT_EQ(hub.stale_drops("FILE"), sent.size() - got.size());
    // The file's last epochs, all of them.
    const auto tail = std::vector(sent.end() - 20, sent.end());
    EXPECT_EQ(std::vector(got.end() - 20, got.end()), tail);
}

}  // namespace
}  // namespace tarnvale::test
