#include "tcp/tcp.hpp"

#include <gtest/gtest.h>

#include "runtime/base64.hpp"

namespace tarnvale::tcp {
namespace {

const Credentials accepted{"user", "pa55:word"};
const std::string basic = "Authorization: Basic " + runtime::base64_encode("user:pa55:word") + "\r\n";

std::variant<CasterRequest, RequestError> mounted(std::string mountpoint, std::size_t head_size) {
    return CasterRequest{std::move(mountpoint), head_size};
}

TEST(RequestKind, IsDecidedByTheFirstBytes) {
    EXPECT_EQ(request_kind("POST /"), RequestKind::upload);
    EXPECT_EQ(request_kind("GET /"), RequestKind::download);
    EXPECT_EQ(request_kind("GET /MNT HTTP/1.0\r\n"), RequestKind::download);
    for (std::string_view other : {"POST ", "GET ", "GET  /M", "get /M", " GET /M", "SOURCE pw M", "\xd3\x00\x13"})
        EXPECT_EQ(request_kind(other), std::nullopt) << other;
}

TEST(ParseRequest, AcceptsOrRefuses) {
    const auto rtklib = "GET /MNT1 HTTP/1.0\r\nUser-Agent: NTRIP RTKLIB/2.4.3\r\n" + basic + "\r\n";
    const struct {
        const char* name;
        std::string read;
        std::variant<CasterRequest, RequestError> expected;
    } cases[] = {
        {"client request", rtklib, mounted("MNT1", rtklib.size())},
        {"upload", "POST /RTCM32 HTTP/1.1\r\n" + basic + "\r\n", mounted("RTCM32", 23 + basic.size() + 2)},
        {"query kept in the name", "GET /M?a=1&b HTTP/1.1\r\n" + basic, mounted("M?a=1&b", 23 + basic.size())},
        {"empty mountpoint", "GET / HTTP/1.1\r\n" + basic, mounted("", 16 + basic.size())},
        {"no protocol version", "GET /M\n" + basic, mounted("M", 7 + basic.size())},
        {"bare line feeds", "GET /M HTTP/1.0\n" + basic.substr(0, basic.size() - 2) + "\n\nDATA",
         mounted("M", 16 + basic.size() - 1 + 1)},
        {"unicode space separates", "GET\xC2\xA0/M\xE3\x80\x80HTTP/1.0\r\n" + basic, mounted("M", 20 + basic.size())},
        {"invalid UTF-8 in the name", "GET /\xff\xe2\x82 HTTP/1.0\r\n" + basic,
         mounted("\xEF\xBF\xBD\xEF\xBF\xBD", 19 + basic.size())},
        {"credentials inside the request line", "GET /M " + basic, RequestError::no_authorization},
        {"only GET /", "GET /", RequestError::no_authorization},
        {"runs of spaces (request_kind refuses them)", "GET  /M HTTP/1.1\r\n" + basic, mounted("M", 18 + basic.size())},
        {"no slash", "GET M HTTP/1.1\r\n" + basic, RequestError::malformed},
        {"one word", "GET\r\n" + basic, RequestError::malformed},
        {"header in lower case", "GET /M HTTP/1.1\r\nauthorization: Basic dXNlcjpwYTU1OndvcmQ=\r\n",
         RequestError::no_authorization},
        {"no space after the colon", "GET /M HTTP/1.1\r\nAuthorization:Basic dXNlcjpwYTU1OndvcmQ=\r\n",
         RequestError::no_authorization},
        {"other scheme first", "GET /M HTTP/1.1\r\nAuthorization: Digest x\r\n" + basic, RequestError::refused},
        {"scheme in lower case", "GET /M HTTP/1.1\r\nAuthorization: basic dXNlcjpwYTU1OndvcmQ=\r\n",
         RequestError::refused},
        {"two spaces after Basic", "GET /M HTTP/1.1\r\nAuthorization: Basic  dXNlcjpwYTU1OndvcmQ=\r\n",
         RequestError::refused},
        {"padding missing", "GET /M HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYTU1OndvcmQ\r\n", RequestError::refused},
        {"space behind the token", "GET /M HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYTU1OndvcmQ= \r\n",
         RequestError::refused},
        {"no colon", "GET /M HTTP/1.1\r\nAuthorization: Basic " + runtime::base64_encode("userpa55") + "\r\n",
         RequestError::refused},
        {"password cut at the second colon",
         "GET /M HTTP/1.1\r\nAuthorization: Basic " + runtime::base64_encode("user:pa55") + "\r\n",
         RequestError::refused},
        {"password longer", "GET /M HTTP/1.1\r\nAuthorization: Basic " + runtime::base64_encode("user:pa55:word2") + "\r\n",
         RequestError::refused},
        {"user differs in case", "GET /M HTTP/1.1\r\nAuthorization: Basic " + runtime::base64_encode("User:pa55:word") + "\r\n",
         RequestError::refused},
        {"credentials in the body only", "GET /M HTTP/1.1\r\n\r\n" + basic, RequestError::no_authorization},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_request(c.read, accepted), c.expected);
    }
}

TEST(ParseRequest, ComparesCredentialsByteForByte) {
    // The settings may hold any UTF-8; bytes that are not UTF-8 read as U+FFFD.
    const Credentials unicode{"\xC3\xBCser", "\xEF\xBF\xBD"};
    const auto request = [](std::string_view user_pass) {
        return "GET /M\r\nAuthorization: Basic " + runtime::base64_encode(user_pass) + "\r\n";
    };
    EXPECT_EQ(parse_request(request("\xC3\xBCser:\xff"), unicode), mounted("M", 8 + 21 + 12 + 2));
    EXPECT_EQ(parse_request(request("user:\xff"), unicode), (std::variant<CasterRequest, RequestError>(RequestError::refused)));
    EXPECT_EQ(parse_request(request(":"), Credentials{}), mounted("M", 8 + 21 + 4 + 2));
}

}  // namespace
}  // namespace tarnvale::tcp
