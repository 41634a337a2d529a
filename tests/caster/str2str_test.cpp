// RTKLIB's str2str, a client that rovers and relays really use, downloads from the built hub.
#include "caster/caster.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rtcm/rtcm.hpp"
#include "runtime/base64.hpp"
#include "support/captures.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"
#include "caster/loopback.hpp"

namespace tarnvale::caster {
namespace {

using namespace test;

constexpr const char* str2str = "/usr/bin/str2str";

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Str2str, DownloadsTheUploadedFramesWithAndWithoutPositionReports) {
    if (!std::filesystem::exists(str2str)) GTEST_SKIP() << str2str << " is missing; scripts/deps installs rtklib";

    const auto started = start_hub({{"TVL_LOG", "info,tarnvale::tcp=debug"}});
    ASSERT_TRUE(started.process) << "the hub did not start";
    auto& hub = *started.process;
    const auto port = started.port("TVL_TCP_PORT");

    Bytes frames;
    for (const auto& frame : {make_position_frame(1005, 38'000'000'000, 3'000'000'000, 50'000'000'000),
                              make_frame(1033, 40), make_frame(1124, 400), make_frame(1042, 64)})
        frames.insert(frames.end(), frame.begin(), frame.end());
    const std::string expected(frames.begin(), frames.end());

    const struct {
        const char* mountpoint;
        std::vector<std::string> gga_options;
    } cases[] = {
        {"PLAIN", {}},
        {"GGA", {"-n", "1000", "-p", "35.0", "139.0", "50.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mountpoint);
        const auto output = std::filesystem::path(::testing::TempDir()) / (std::string("str2str-") + c.mountpoint);
        std::filesystem::remove(output);
        std::vector<std::string> args{"-in", "ntrip://rover:s3cret-pw@127.0.0.1:" + started.tcp_port() + "/" + c.mountpoint,
                                      "-out", "file://" + output.string()};
        args.insert(args.end(), c.gga_options.begin(), c.gga_options.end());
        Process rover({}, args, str2str);

        // It writes the response's lines behind "ICY 200 OK" to its output: then it is subscribed.
        ASSERT_TRUE(wait_until(10s, [&] { return file_text(output).ends_with("GMT\r\n\r\n"); }))
            << "str2str got no response; hub output:\n" << hub.out() << "\nstr2str:\n" << rover.err();
        if (!c.gga_options.empty())
            ASSERT_TRUE(hub.wait_for_line("bytes from subscriber 127.0.0.1:"))
                << "str2str sent no position report; its output:\n" << rover.err();

        Connection station(port);
        station.send("POST /" + std::string(c.mountpoint) + " HTTP/1.1\r\nAuthorization: Basic " +
                     runtime::base64_encode("rover:s3cret-pw") + "\r\n\r\n");
        ASSERT_EQ(station.read(19), "HTTP/1.1 200 OK\r\n\r\n");
        // In pieces, so frames are cut across reads.
        for (std::size_t at = 0; at < expected.size(); at += 150) station.send(std::string_view(expected).substr(at, 150));

        std::string got;
        EXPECT_TRUE(wait_until(10s, [&] {
            got = file_text(output);
            const auto first_frame = got.find('\xd3');
            return first_frame != std::string::npos && got.substr(first_frame) == expected;
        })) << "str2str wrote " << got.size() << " bytes; hub output:\n" << hub.out();
    }

    const auto out = hub.out();
    EXPECT_EQ(out.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(out.find(runtime::base64_encode("rover:s3cret-pw")), std::string::npos);
}

// The frames of `capture` that the hub forwards by default, in order.
std::string forwarded_frames(const Bytes& capture) {
    rtcm::FrameScanner scanner;
    scanner.append(capture);
    std::string frames;
    while (const auto frame = scanner.next()) {
        const auto type = rtcm::message_number(*frame);
        if (type == 1005 || type == 1006 || type == 1033 || type == 1042 || (type >= 1121 && type <= 1127))
            frames.append(frame->begin(), frame->end());
    }
    return frames;
}

TEST(Str2str, UploadsARealCaptureAsAStation) {
    if (!std::filesystem::exists(str2str)) GTEST_SKIP() << str2str << " is missing; scripts/deps installs rtklib";
    const std::string capture = "qzs-oem729-2022-msm7.rtcm3";
    const auto bytes = read_capture(capture);
    if (!bytes) GTEST_SKIP() << "no RTCM captures at " << TARNVALE_DATA_DIR;
    const auto expected = forwarded_frames(*bytes);
    ASSERT_EQ(expected.size(), 49582u) << "the inventory's count of forwarded bytes";

    const auto started = start_hub({{"TVL_MAX_SIZE", "1000000"}});
    ASSERT_TRUE(started.process) << "the hub did not start";
    const auto& hub = started.process;
    const auto port = started.port("TVL_TCP_PORT");

    const auto authorization = "Authorization: Basic " + runtime::base64_encode("rover:s3cret-pw") + "\r\n\r\n";
    Connection ntrip1(port), ntrip2(port);
    ntrip1.send("GET /QZS HTTP/1.0\r\n" + authorization);
    ASSERT_TRUE(ntrip1.read_until("\r\n\r\n").value_or("").starts_with("ICY 200 OK\r\n"));
    ntrip2.send("GET /QZS HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\n" + authorization);
    ASSERT_TRUE(ntrip2.read_until("\r\n\r\n").value_or("").starts_with("HTTP/1.1 200 OK\r\n"));

    // The capture reaches str2str over TCP once it is mounted: read from a file, it would be
    // read in full, and mostly dropped, before the upload is up.
    const auto input_port = free_tcp_port();
    Process station({}, {"-in", "tcpsvr://:" + std::to_string(input_port), "-out",
                         "ntrips://:s3cret-pw@127.0.0.1:" + started.tcp_port() + "/QZS"},
                    str2str);
    ASSERT_TRUE(hub->wait_for_line("mounted at QZS", 20s)) << "str2str:\n" << station.err();
    std::unique_ptr<Connection> input;
    ASSERT_TRUE(wait_until(10s, [&] {
        try {
            input = std::make_unique<Connection>(input_port);
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }));
    // Ten times as fast as recorded: str2str drops what its upload cannot take at once, and the
    // hub what is stale.
    send_paced(*bytes, 10, [&](std::string_view piece) { input->send(piece); });

    const auto got = ntrip1.read(expected.size(), 20s);
    EXPECT_TRUE(got == expected) << "got " << got.size() << " of " << expected.size() << " bytes; str2str:\n" << station.err();
    Dechunker dechunker;
    std::string body;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         body.size() < expected.size() && std::chrono::steady_clock::now() < deadline;) {
        const auto got = ntrip2.read(1 << 16, 200ms);
        std::vector<std::uint8_t> piece(got.begin(), got.end());
        const auto decoded = dechunker.decode(piece);
        body.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(decoded.body_size));
        ASSERT_FALSE(decoded.error) << describe(*decoded.error);
    }
    EXPECT_TRUE(body == expected) << "got " << body.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(hub->out().find("Source 127.0.0.1:") != std::string::npos);
    EXPECT_EQ(hub->out().find("s3cret-pw"), std::string::npos);
}

// The sourcetable as curl (NTRIP 2.0 and 1.0) and str2str read it, while a station uploads a
// real capture in two parts a second apart, so that every message type shows an interval.
TEST(Str2str, TheFilledSourcetableReadsTheSameInEveryClient) {
    if (!std::filesystem::exists(str2str)) GTEST_SKIP() << str2str << " is missing; scripts/deps installs rtklib";
    const auto bytes = read_capture("ntrip-msm7-plain.rtcm3");
    if (!bytes) GTEST_SKIP() << "no RTCM captures at " << TARNVALE_DATA_DIR;
    const auto started = start_hub({{"TVL_MAX_SIZE", "1000000"}});
    ASSERT_TRUE(started.process) << "the hub did not start";
    Connection station(started.port("TVL_TCP_PORT"));
    station.send("POST /MSM7 HTTP/1.1\r\nAuthorization: Basic " + runtime::base64_encode("rover:s3cret-pw") + "\r\n\r\n");
    ASSERT_EQ(station.read(19), "HTTP/1.1 200 OK\r\n\r\n");
    const std::string_view capture(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    station.send(capture);
    std::this_thread::sleep_for(1100ms);  // the station's pace, not a wait for the hub
    station.send(capture);

    const auto caster = "127.0.0.1:" + started.tcp_port() + "/";
    const auto run = [](std::vector<std::string> args, const std::string& program) {
        Process client({}, std::move(args), program);
        EXPECT_EQ(client.wait_exit(), 0) << client.err();
        return client.out();
    };
    const auto str2str_file = std::filesystem::path(::testing::TempDir()) / "str2str-sourcetable";
    std::filesystem::remove(str2str_file);
    std::string record;
    ASSERT_TRUE(wait_until(10s, [&] {
        const auto table = run({"-s", "-H", "Ntrip-Version: Ntrip/2.0", "http://" + caster}, "/usr/bin/curl");
        const auto at = table.find("STR;MSM7;");
        record = at == std::string::npos ? "" : table.substr(at, table.find("\r\n", at) - at);
        return std::regex_search(record, std::regex("1077\\([0-9]+\\)"));
    })) << "the record: " << record;
    // All but the bitrate, which moves with time.
    const auto steady = record.substr(0, record.rfind(';', record.size() - 2) + 1);
    EXPECT_THAT(run({"-s", "--http0.9", "http://" + caster}, "/usr/bin/curl"),
                ::testing::AllOf(::testing::StartsWith("SOURCETABLE 200 OK\r\n"), ::testing::HasSubstr(steady),
                                 ::testing::EndsWith(";\r\nENDSOURCETABLE\r\n")));
    Process rtklib({}, {"-in", "ntrip://" + caster, "-out", "file://" + str2str_file.string()}, str2str);
    EXPECT_TRUE(wait_until(10s, [&] { return file_text(str2str_file).find("ENDSOURCETABLE") != std::string::npos; }));
    EXPECT_THAT(file_text(str2str_file), ::testing::HasSubstr(steady));

    std::vector<std::string> fields;
    for (std::size_t at = 0; at <= record.size();) {
        const auto end = std::min(record.find(';', at), record.size());
        fields.push_back(record.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(fields.size(), 19u) << record;
    EXPECT_EQ(fields[3], "RTCM 3");
    EXPECT_THAT(fields[4], ::testing::MatchesRegex("([0-9]+\\([0-9]+\\),)*[0-9]+\\([0-9]+\\)")) << "every type with its interval";
    EXPECT_EQ(fields[5], "2") << "two carriers in the MSM signal masks";
    EXPECT_EQ(fields[6], "GPS+GLO+GAL+BDS");
    const auto facts = std::ranges::find(capture_inventory(), std::string_view("ntrip-msm7-plain.rtcm3"), &CaptureFacts::name);
    ASSERT_NE(facts, capture_inventory().end());
    EXPECT_EQ(fields[9], fmt::format("{:.2f}", facts->position->latitude));
    EXPECT_EQ(fields[10], fmt::format("{:.2f}", facts->position->longitude));
    EXPECT_EQ(fields[13], "tarnvale");
    EXPECT_GT(std::stol(fields[17]), 0) << "bitrate";
}

}  // namespace
}  // namespace tarnvale::caster
