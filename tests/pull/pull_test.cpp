#include "pull/pull.hpp"

#include <gtest/gtest.h>

#include "support/frames.hpp"

namespace tarnvale::pull {
namespace {

TEST(PullRequest, CarriesTheMountBasicCredentialsAndThePosition) {
    const struct {
        const char* name;
        Target target;
        std::string_view gga;
        const char* first_line;
        const char* headers;
    } cases[] = {
        {"plain", {"h", 1, "rover", "s3cret", "RTCM32"}, "", "GET /RTCM32 HTTP/1.0\r\n",
         "Authorization: Basic cm92ZXI6czNjcmV0\r\n"},
        {"empty password", {"h", 1, "rover", "", "M"}, "", "GET /M HTTP/1.0\r\n", "Authorization: Basic cm92ZXI6\r\n"},
        {"empty mount asks for the root", {"h", 1, "", "", ""}, "", "GET / HTTP/1.0\r\n", "Authorization: Basic Og==\r\n"},
        {"a rover's position", {"h", 1, "rover", "", "NET"}, "$GNGGA,1*00", "GET /NET HTTP/1.0\r\n",
         "Authorization: Basic cm92ZXI6\r\nNtrip-GGA: $GNGGA,1*00\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_request(c.target, c.gga),
                  std::string(c.first_line) +
                      "User-Agent: NTRIP GNSSInternetRadio/1.4.10\r\nAccept: */*\r\nConnection: close\r\n" +
                      c.headers + "\r\n");
    }
}

using State = ReplyReader::State;

std::string text(const tarnvale::test::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Read {
    State state;
    std::string stream;
};

// Feeds `reply` in pieces of `piece` bytes, then the close when `closed`.
Read read_reply(std::string_view reply, std::size_t piece, bool closed) {
    ReplyReader reader;
    std::string stream;
    for (std::size_t at = 0; at < reply.size(); at += piece) {
        auto data = reader.feed(bytes_of(reply.substr(at, piece)));
        stream.append(data.begin(), data.end());
    }
    if (closed) reader.end();
    return {reader.state(), stream};
}

TEST(ReplyReader, SeparatesTheHeadFromTheStreamAtEverySplit) {
    const auto frame = text(tarnvale::test::make_frame(1005, 19));
    const std::string long_header = "ICY 200 OK\r\nX-Long: " + std::string(2000, 'a');
    const struct {
        const char* name;
        std::string reply;
        bool closed;
        State state;
        std::string stream;
    } cases[] = {
        {"status line and data in one piece", "ICY 200 OK\r\n" + frame + frame, false, State::stream, frame + frame},
        {"blank line after the status", "ICY 200 OK\r\n\r\n" + frame, false, State::stream, frame},
        {"header block", "ICY 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nServer: x\r\n\r\n" + frame, false,
         State::stream, frame},
        {"bare line feeds", "ICY 200 OK\nA: b\n\n" + frame, false, State::stream, frame},
        {"lone carriage return", "ICY 200 OK\r\n\r" + frame, false, State::stream, frame},
        {"status with more words", "ICY 200 OKAY fine\r\n" + frame, false, State::stream, frame},
        {"status line only", "ICY 200 OK\r\n", false, State::head, ""},
        {"status line only, then closed", "ICY 200 OK\r\n", true, State::head, ""},
        {"head beyond its limit is stream", long_header, false, State::stream,
         long_header.substr(10 + ReplyReader::head_limit)},
        {"http refusal", "HTTP/1.0 401 Unauthorized\r\n", false, State::refused, ""},
        {"source table", "SOURCETABLE 200 OK\r\n\r\nSTR;MNTC;\r\nENDSOURCETABLE\r\n", false, State::refused, ""},
        {"lower case", "icy 200 ok\r\n" + frame, false, State::refused, ""},
        {"binary", frame, false, State::refused, ""},
        {"closed inside the status", "ICY 200 O", true, State::refused, ""},
        {"closed at once", "", true, State::refused, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece = 1; piece <= std::max<std::size_t>(1, c.reply.size()); ++piece) {
            SCOPED_TRACE(piece);
            const auto read = read_reply(c.reply, piece, c.closed);
            ASSERT_EQ(read.state, c.state);
            ASSERT_EQ(read.stream, c.stream);
        }
    }
}

TEST(ReplyReader, RefusalShowsTheReplyOnOneLine) {
    const struct {
        std::string reply;
        std::string line;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", "Invalid response from server: HTTP/1.1 401 Unauthorized\\r\\n\\r\\n"},
        {std::string("ICY 200\xd3\x00\x13\t\\", 12), "Invalid response from server: ICY 200\\xd3\\0\\u{13}\\t\\\\"},
        {"", "Invalid response from server: "},
        {std::string(5000, 'E'), "Invalid response from server: " + std::string(ReplyReader::head_limit, 'E')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ReplyReader reader;
        reader.feed(bytes_of(c.reply));
        reader.end();
        ASSERT_EQ(reader.state(), State::refused);
        EXPECT_EQ(reader.refusal(), c.line);
    }
}

}  // namespace
}  // namespace tarnvale::pull
