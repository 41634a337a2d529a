// The built hub's listener when the process runs out of file descriptors.
#include "caster/caster.hpp"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/base64.hpp"
#include "support/process.hpp"
#include "caster/loopback.hpp"

namespace tarnvale::caster {
namespace {

using namespace test;

constexpr const char* prlimit = "/usr/bin/prlimit";
constexpr std::string_view accept_error = "Failed to accept a connection: Too many open files";

TEST(Listener, PausesAfterAcceptErrorsAndRecovers) {
    if (!std::filesystem::exists(prlimit)) GTEST_SKIP() << prlimit << " is missing";
    auto env = base_env();
    env["TVL_LOG"] = "info";
    env["TVL_MAX_CONNECTIONS"] = "100000";  // the caster's own cap would close them at accept
    const auto port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
    Process hub(env, {"--nofile=64", TARNVALE_BINARY}, prlimit);
    ASSERT_TRUE(hub.wait_for_line("TCP Server listening on")) << hub.out() << hub.err();

    // The kernel completes connections into the backlog even when the hub cannot accept them.
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(hub.wait_for_line(accept_error)) << hub.out();

    const auto errors = [&] {
        const auto lines = hub.out_lines();
        return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with(accept_error); });
    };
    // A listener that spins would have logged thousands by the time the second line appears.
    ASSERT_TRUE(wait_until(10s, [&] { return errors() >= 2; }));
    EXPECT_LT(errors(), 5);

    clients.clear();
    ASSERT_TRUE(wait_until(20s, [&] {
        Connection rover(port);
        rover.send("GET /M HTTP/1.0\r\nAuthorization: Basic " + runtime::base64_encode("admin:pw") + "\r\n\r\n");
        return rover.read_until("\r\n\r\n", 2s).value_or("").starts_with("ICY 200 OK\r\n");
    })) << hub.out();
}

}  // namespace
}  // namespace tarnvale::caster
