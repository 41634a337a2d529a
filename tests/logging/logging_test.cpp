/*
 * Checks logging from the choice of level to the bytes that reach the output. `Filter` is tested
 * on its own, line formats through a string stream, and `AsyncSink` through a small pipe that the
 * test leaves unread to make it fill. Tests that log through `get` call `install` first, which
 * sets the filter, the colouring and the sink.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

namespace tarnvale::logging {
namespace {

using spdlog::level::level_enum;

// The longest matching target decides, wherever it stands in the list; between two directives of
// equal reach the later one does, so `debug,info` gives info. With no match the level is err.
TEST(LogFilter, LongestTargetWins) {
    // A target without a level means trace, while one with an unknown level is skipped, which
    // leaves err here. A directive for `tarnvale::mqtt::start` does not reach up to
    // `tarnvale::mqtt`.
    const struct {
        const char* directives;
        const char* target;
        level_enum level;
    } cases[] = {
        {"", "tarnvale::tcp", spdlog::level::err},
        {"info", "tarnvale::tcp", spdlog::level::info},
        {"info,tarnvale::tcp=debug", "tarnvale::tcp", spdlog::level::debug},
        {"info,tarnvale::tcp=debug", "tarnvale::udp", spdlog::level::info},
        {"tarnvale=warn,tarnvale::mqtt=trace", "tarnvale::mqtt::start", spdlog::level::trace},
        {"tarnvale::mqtt=trace,tarnvale=warn", "tarnvale::mqtt::start", spdlog::level::trace},
        {"tarnvale::mqtt::start=off,tarnvale=info", "tarnvale::mqtt", spdlog::level::info},
        {"tarnvale::mqtt::start=off,tarnvale=info", "tarnvale::mqtt::start", spdlog::level::off},
        {"DEBUG", "x", spdlog::level::debug},
        {",, info ,", "x", spdlog::level::info},
        {"debug,info", "x", spdlog::level::info},
        {"tarnvale::tcp", "tarnvale::tcp", spdlog::level::trace},
        {"tarnvale::tcp=loud", "tarnvale::tcp", spdlog::level::err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
        std::vector<std::string> errors;
        EXPECT_EQ(Filter::parse(c.directives, errors).level_for(c.target), c.level);
    }
}

TEST(LogFilter, ReportsEachSkippedDirective) {
    std::vector<std::string> errors;
    // One good directive among three bad ones: `info` still applies, and the errors come in the
    // order of the input.
    const auto filter = Filter::parse("info,tarnvale::tcp=loud,=debug,a=b=c", errors);
    EXPECT_EQ(filter.level_for("tarnvale::tcp"), spdlog::level::info);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "ignoring `tarnvale::tcp=loud`: invalid level filter `loud`");
    EXPECT_TRUE(errors[1].starts_with("ignoring `=debug`: "));
    EXPECT_TRUE(errors[2].starts_with("ignoring `a=b=c`: "));
}

// Installs a fresh sink for each call, so the result holds this one line. The trace filter lets
// every level used here through.
std::string one_line(bool color, level_enum level) {
    std::ostringstream out;
    install("trace", color, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    auto log = get("tarnvale::http");
    log->log(level, "HTTP Server listening on 0.0.0.0:2100");
    log->flush();
    return out.str();
}

TEST(LogFormat, PlainLine) {
    // `regex_match` has to cover the whole text, so extra output before or after the line fails as
    // well.
    const std::regex plain(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  INFO tarnvale::http: HTTP Server listening on 0\.0\.0\.0:2100\n)");
    const auto line = one_line(false, spdlog::level::info);
    EXPECT_TRUE(std::regex_match(line, plain)) << line;
    const struct {
        level_enum level;
        const char* text;
    } levels[] = {{spdlog::level::trace, " TRACE "}, {spdlog::level::debug, " DEBUG "}, {spdlog::level::warn, "  WARN "},
                  {spdlog::level::err, " ERROR "}};
    // The timestamp takes 23 characters: 10 for the date, a space and 12 for the time. The next
    // seven are a space, the level right-aligned in five columns, and a space.
    for (const auto& l : levels) EXPECT_EQ(one_line(false, l.level).substr(23, 7), l.text);
}

TEST(LogFormat, ColouredLine) {
    const auto line = one_line(true, spdlog::level::warn);
    const std::regex coloured(
        "\x1b\\[2m\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\x1b\\[0m \x1b\\[33m WARN\x1b\\[0m "
        "\x1b\\[2mtarnvale::http\x1b\\[0m\x1b\\[2m:\x1b\\[0m HTTP Server listening on 0\\.0\\.0\\.0:2100\n");
    EXPECT_TRUE(std::regex_match(line, coloured)) << line;
}

TEST(LogText, EscapesWhatCouldBreakOrForgeALine) {
    // Control characters are escaped, U+0085 included, while other valid UTF-8 stays readable.
    // Bytes that are not valid UTF-8 are shown one by one: `\xc3` lacks its continuation byte, so
    // it is escaped alone and the `(` after it is kept.
    const struct {
        // A string and not a pointer, since one case begins with a NUL and needs its length given.
        std::string text;
        const char* escaped;
    } cases[] = {
        {"a\"b\\c\n\r\t", R"(a\"b\\c\n\r\t)"},
        {std::string("\0\x01\x7f\x1b", 4), R"(\0\u{1}\u{7f}\u{1b})"},
        {"Zürich \u20ac \U0001F600", "Zürich \u20ac \U0001F600"},
        {"\u0085", R"(\u{85})"},
        {"\xff\xc3(\xe2\x82", R"(\xff\xc3(\xe2\x82)"},
        {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // a surrogate
        {"\xc0\xaf", R"(\xc0\xaf)"},          // overlong
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(logging::escaped(c.text), c.escaped);
        EXPECT_EQ(logging::quoted(c.text), std::string("\"") + c.escaped + "\"");
    }
}

// A pipe the test reads when it chooses, as small as Linux allows, so that it fills at once.
struct SmallPipe {
    int read_end = -1, write_end = -1;
    SmallPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = fds[0];
        write_end = fds[1];
        fcntl(write_end, F_SETPIPE_SZ, 4096);
    }
    ~SmallPipe() {
        close(read_end);
        close(write_end);
    }
    // Reads until `text` has arrived or `timeout` passed.
    std::string read_until(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Returns whatever came, even without `text`, so callers must search the result. Bytes
        // that arrive in the same chunk after `text` are returned too, and a later call will not
        // see them.
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{read_end, POLLIN, 0};
            // Polls for at most 100 ms at a time; a plain `read` on an empty pipe would block past
            // the deadline.
            if (poll(&ready, 1, 100) != 1) continue;
            char chunk[4096];
            const auto n = read(read_end, chunk, sizeof chunk);
            if (n <= 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }
};

TEST(AsyncSink, DropsAndCountsWhenFullAndSaysSoOnceDrained) {
    SmallPipe output;
    const auto sink = std::make_shared<AsyncSink>(output.write_end, 1024);
    install("info", false, sink);
    auto log = get("tarnvale::test");
    int logged = 0;
    for (; logged < 100000 && sink->dropped() == 0; ++logged) log->info("line {}", logged);
    ASSERT_GT(sink->dropped(), 0u) << "a reader that does not read fills the queue";
    // Nothing more is logged until the notice has been read, so this is the number it must give.
    const auto dropped = sink->dropped();

    const auto text = output.read_until("log lines dropped");
    EXPECT_NE(text.find("  INFO tarnvale::test: line 0\n"), std::string::npos) << "lines keep their format";
    EXPECT_NE(text.find(fmt::format("  WARN tarnvale::logging: {} log lines dropped: the log output did not keep up\n",
                                    dropped)),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(fmt::format("line {}\n", logged - 1)), std::string::npos) << "the last line was dropped";

    log->info("after");
    EXPECT_NE(output.read_until("after\n").find("after\n"), std::string::npos);
    EXPECT_TRUE(sink->drain(std::chrono::seconds(5)));
    // Takes the place of the sink under test, which must not stay installed once `output` has
    // closed the descriptor it writes to.
    install("", false, std::make_shared<spdlog::sinks::null_sink_mt>());
}

TEST(AsyncSink, StopsEvenWhileTheReaderStalls) {
    SmallPipe output;
    {
        // Used without `install`, so the sink gets its pattern directly.
        AsyncSink sink(output.write_end, 1 << 20);
        sink.set_pattern("%v");
        const std::string line(1000, 'x');
        for (int i = 0; i < 100; ++i)
            sink.log(spdlog::details::log_msg("t", spdlog::level::info, line));
        // The 100 lines come to about 100,000 bytes, far more than the pipe takes, so draining
        // must time out and report it.
        EXPECT_FALSE(sink.drain(std::chrono::milliseconds(200)));
    }  // ends without the reader
    // Getting here is the test: a destructor that waited for the reader would hang.
    SUCCEED();
}

}  // namespace
}  // namespace tarnvale::logging
