#include "usage/usage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"

namespace tarnvale::usage {
namespace {

using namespace std::chrono_literals;

std::vector<nlohmann::json> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST(UsageRecord, IsOneLineOfJsonWithEveryField) {
    Record record{.start_ms = 1'766'000'000'000,
                  .end_ms = 1'766'000'060'500,
                  .role = "subscriber",
                  .mountpoint = "NEAR",
                  .account = "rover \"7\"",
                  .peer = "192.0.2.7:40312",
                  .tls = true,
                  .agent = "NTRIP Rover\n\xff" + std::string(400, 'a'),
                  .ntrip_version = "2.0",
                  .bytes_in = 120,
                  .bytes_out = 98'765,
                  .ended = "client closed",
                  .bases = {"BASE1", "BASE2"}};
    const auto line = json_line(record);
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json, nlohmann::json::parse(R"({
        "start": 1766000000000, "end": 1766000060500, "role": "subscriber", "mountpoint": "NEAR",
        "account": "rover \"7\"", "peer": "192.0.2.7:40312", "tls": true,
        "agent": ")" + std::string("NTRIP Rover\\n\\ufffd") + std::string(256 - 13, 'a') + R"(",
        "ntrip_version": "2.0", "bytes_in": 120, "bytes_out": 98765, "ended": "client closed",
        "bases": ["BASE1", "BASE2"]})"));
}

TEST(UsageLog, AppendsRecordsAndReopensAfterARotation) {
    const test::TempDir dir;
    const auto file = dir.path() / "usage.log";
    std::ofstream(file) << "{\"earlier\": true}\n";
    {
        UsageLog log(file);
        log.write({.role = "source", .mountpoint = "BASE1"});
        ASSERT_TRUE(test::wait_until(10s, [&] { return lines_of(file).size() == 2; }));
        std::filesystem::rename(file, dir.path() / "usage.log.1");
        log.reopen();
        log.write({.role = "refused", .ended = "no_right"});
    }  // the destructor writes what is queued
    EXPECT_EQ(lines_of(dir.path() / "usage.log.1").back()["mountpoint"], "BASE1");
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["ended"], "no_right");
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    EXPECT_THROW(UsageLog(dir.path() / "missing" / "usage.log"), std::system_error);
}

// Records are gathered after a write, but a burst that fills half the queue is written at once
// rather than dropped while the writer waits.
TEST(UsageLog, WritesABurstThatFillsHalfItsQueueWithoutWaitingToGather) {
    const test::TempDir dir;
    const auto file = dir.path() / "usage.log";
    UsageLog log(file, 100, std::chrono::hours(1));
    log.write({.role = "source"});
    ASSERT_TRUE(test::wait_until(30s, [&] { return lines_of(file).size() == 1; }));  // woken by the first
    for (int i = 0; i < 49; ++i) log.write({.role = "subscriber"});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines_of(file).size(), 1u) << "gathering";
    log.write({.role = "subscriber"});  // the fiftieth: half the queue
    EXPECT_TRUE(test::wait_until(30s, [&] { return lines_of(file).size() == 51; }));
    EXPECT_EQ(log.dropped(), 0u);
}

// A writer that cannot keep up (here a pipe no one reads) loses records, never holds up the
// callers, and says how many once it catches up.
TEST(UsageLog, DropsWhenTheQueueIsFullAndTellsOnceItDrains) {
    const auto capture = test::LogCapture::install();
    const test::TempDir dir;
    const auto fifo = dir.path() / "usage.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        UsageLog log(fifo, 8);
        const Record record{.role = "subscriber", .agent = std::string(200, 'x')};
        for (int i = 0; i < 100'000 && log.dropped() == 0; ++i) log.write(record);
        ASSERT_GT(log.dropped(), 0u);
        const auto dropped = log.dropped();
        // Read until the writer has drained its queue and told about the drops.
        char buffer[65536];
        const auto message = fmt::format("Usage log: {} records dropped while its queue was full", dropped);
        EXPECT_TRUE(test::wait_until(30s, [&] {
            while (::read(reader, buffer, sizeof buffer) > 0) {
            }
            return capture->count(message) == 1;
        })) << fmt::format("{}", fmt::join(capture->messages(), "\n"));
        EXPECT_EQ(log.dropped(), dropped);
    }
    ::close(reader);
}

}  // namespace
}  // namespace tarnvale::usage
