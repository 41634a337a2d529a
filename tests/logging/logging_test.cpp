#include "logging/logging.hpp"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace tarnvale::logging {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, LongestTargetWins) {
    const struct {
        const char* directives;
        const char* target;
        level_enum level;
    } cases[] = {
        {"", "tarnvale::caster", spdlog::level::err},
        {"info", "tarnvale::caster", spdlog::level::info},
        {"info,tarnvale::caster=debug", "tarnvale::caster", spdlog::level::debug},
        {"info,tarnvale::caster=debug", "tarnvale::udp", spdlog::level::info},
        {"tarnvale=warn,tarnvale::mqtt=trace", "tarnvale::mqtt::uplink", spdlog::level::trace},
        {"tarnvale::mqtt=trace,tarnvale=warn", "tarnvale::mqtt::uplink", spdlog::level::trace},
        {"tarnvale::mqtt::uplink=off,tarnvale=info", "tarnvale::mqtt", spdlog::level::info},
        {"tarnvale::mqtt::uplink=off,tarnvale=info", "tarnvale::mqtt::uplink", spdlog::level::off},
        {"DEBUG", "x", spdlog::level::debug},
        {",, info ,", "x", spdlog::level::info},
        {"debug,info", "x", spdlog::level::info},
        {"tarnvale::caster", "tarnvale::caster", spdlog::level::trace},
        {"tarnvale::caster=loud", "tarnvale::caster", spdlog::level::err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
        std::vector<std::string> errors;
        EXPECT_EQ(Filter::parse(c.directives, errors).level_for(c.target), c.level);
    }
}

TEST(LogFilter, ReportsEachSkippedDirective) {
    std::vector<std::string> errors;
    const auto filter = Filter::parse("info,tarnvale::caster=loud,=debug,a=b=c", errors);
    EXPECT_EQ(filter.level_for("tarnvale::caster"), spdlog::level::info);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "ignoring `tarnvale::caster=loud`: invalid level filter `loud`");
    EXPECT_TRUE(errors[1].starts_with("ignoring `=debug`: "));
    EXPECT_TRUE(errors[2].starts_with("ignoring `a=b=c`: "));
}

std::string one_line(bool color, level_enum level) {
    std::ostringstream out;
    install("trace", color, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    auto log = get("tarnvale::http");
    log->log(level, "HTTP Server listening on 0.0.0.0:2100");
    log->flush();
    return out.str();
}

TEST(LogFormat, PlainLine) {
    const std::regex plain(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  INFO tarnvale::http: HTTP Server listening on 0\.0\.0\.0:2100\n)");
    const auto line = one_line(false, spdlog::level::info);
    EXPECT_TRUE(std::regex_match(line, plain)) << line;
    const struct {
        level_enum level;
        const char* text;
    } levels[] = {{spdlog::level::trace, " TRACE "}, {spdlog::level::debug, " DEBUG "}, {spdlog::level::warn, "  WARN "},
                  {spdlog::level::err, " ERROR "}};
    for (const auto& l : levels) EXPECT_EQ(one_line(false, l.level).substr(23, 7), l.text);
}

TEST(LogFormat, ColouredLine) {
    const auto line = one_line(true, spdlog::level::warn);
    const std::regex coloured(
        "\x1b\\[2m\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\x1b\\[0m \x1b\\[33m WARN\x1b\\[0m "
        "\x1b\\[2mtarnvale::http\x1b\\[0m\x1b\\[2m:\x1b\\[0m HTTP Server listening on 0\\.0\\.0\\.0:2100\n");
    EXPECT_TRUE(std::regex_match(line, coloured)) << line;
}

}  // namespace
}  // namespace tarnvale::logging
