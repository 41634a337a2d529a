// RTKLIB's str2str, a client that rovers and relays really use, downloads from the built hub.
#include "tcp/tcp.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "runtime/base64.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"
#include "tcp/loopback.hpp"

namespace tarnvale::tcp {
namespace {

using namespace test;

constexpr const char* str2str = "/usr/bin/str2str";

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Str2str, DownloadsTheUploadedFramesWithAndWithoutPositionReports) {
    if (!std::filesystem::exists(str2str)) GTEST_SKIP() << str2str << " is missing; scripts/deps installs rtklib";

    auto env = base_env();
    env["TVL_AUTH_USERNAME"] = "rover";
    env["TVL_AUTH_PASSWORD"] = "s3cret-pw";
    env["TVL_LOG"] = "info,tarnvale::tcp=debug";
    const auto port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
    Process hub(env);
    ASSERT_TRUE(hub.wait_for_line("TCP Server listening on 0.0.0.0:" + env["TVL_TCP_PORT"]))
        << "the hub did not start; its output:\n" << hub.out() << hub.err();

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
        std::vector<std::string> args{"-in", "ntrip://rover:s3cret-pw@127.0.0.1:" + env["TVL_TCP_PORT"] + "/" + c.mountpoint,
                                      "-out", "file://" + output.string()};
        args.insert(args.end(), c.gga_options.begin(), c.gga_options.end());
        Process rover({}, args, str2str);

        // It writes the response's lines behind "ICY 200 OK" to its output: then it is subscribed.
        ASSERT_TRUE(wait_until(10s, [&] { return file_text(output).ends_with("GMT\r\n\r\n"); }))
            << "str2str got no response; hub output:\n" << hub.out() << "\nstr2str:\n" << rover.err();
        if (!c.gga_options.empty())
            ASSERT_TRUE(hub.wait_for_line("bytes from subscriber 127.0.0.1:"))
                << "str2str sent no position report; its output:\n" << rover.err();

        Client station(port);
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

}  // namespace
}  // namespace tarnvale::tcp
