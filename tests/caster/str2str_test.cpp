// RTKLIB's str2str, a client that rovers and relays really use, downloads from the built hub.
#include "caster/caster.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "rtcm/rtcm.hpp"
#include "runtime/base64.hpp"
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

    const auto started = start_hub({{"TVL_LOG", "info,tarnvale::caster=debug"}});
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

    // The capture arrives far faster than live: no batch may drop its oldest frames.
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
    // Paced like a receiver, if a fast one: str2str drops what its upload cannot take at once.
    for (std::size_t at = 0; at < bytes->size(); at += 1024) {
        input->send(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()).substr(at, 1024));
        std::this_thread::sleep_for(5ms);
    }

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

}  // namespace
}  // namespace tarnvale::caster
