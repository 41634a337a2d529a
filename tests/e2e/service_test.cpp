// The systemd unit as the package installs it, checked by systemd itself.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/programs.hpp"

namespace tarnvale::test {
namespace {

TEST(Service, UnitPassesSystemdVerify) {
    std::string analyze;
    try {
        analyze = find_program("systemd-analyze");
    } catch (const std::exception&) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    // The build configures the unit next to the binary.
    const auto configured = std::filesystem::path(TARNVALE_BINARY).parent_path() / "tarnvale.service";
    std::stringstream unit;
    unit << std::ifstream(configured).rdbuf();
    ASSERT_THAT(unit.str(), testing::HasSubstr("ExecStart="));
    for (const char* line : {"LoadCredential=tarnvale:/etc/tarnvale/credentials\n", "ExecReload=kill -HUP $MAINPID\n",
                             "TimeoutStopSec="})
        EXPECT_THAT(unit.str(), testing::HasSubstr(line));

    // The installed binary is not here: the built one stands in, so that verify checks the rest.
    std::string text = unit.str();
    const auto start = text.find("ExecStart=") + std::string_view("ExecStart=").size();
    text.replace(start, text.find('\n', start) - start, TARNVALE_BINARY);
    TempDir dir;
    std::ofstream(dir.path() / "tarnvale.service") << text;
    const auto log = dir.path() / "verify.log";
    const int status = run_program({analyze, "verify", "--man=no", (dir.path() / "tarnvale.service").string()}, log);
    std::stringstream output;
    output << std::ifstream(log).rdbuf();
    EXPECT_EQ(status, 0) << output.str();
    EXPECT_EQ(output.str(), "");
}

}  // namespace
}  // namespace tarnvale::test
