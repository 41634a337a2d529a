#include "caster/caster.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/base64.hpp"

namespace tarnvale::caster {
namespace {

const std::string basic = "Authorization: Basic " + runtime::base64_encode("user:pa55:word") + "\r\n";

ParsedRequest mounted(std::string mountpoint, std::size_t head_size, std::string user = "user",
                      std::string password = "pa55:word") {
    return CasterRequest{std::move(mountpoint), head_size, false, false, std::move(user), std::move(password)};
}

TEST(RequestKind, IsDecidedByTheFirstBytes) {
    EXPECT_EQ(request_kind("POST /"), RequestKind::upload);
    EXPECT_EQ(request_kind("GET /"), RequestKind::download);
    EXPECT_EQ(request_kind("GET /MNT HTTP/1.0\r\n"), RequestKind::download);
    EXPECT_EQ(request_kind("SOURCE pw M\r\n"), RequestKind::source);
    for (std::string_view other : {"POST ", "GET ", "GET  /M", "get /M", " GET /M", "SOURCE", "source pw M", "\xd3\x00\x13"})
        EXPECT_EQ(request_kind(other), std::nullopt) << other;
}

TEST(ParseRequest, ReadsTheMountpointAndCredentials) {
    const auto rtklib = "GET /MNT1 HTTP/1.0\r\nUser-Agent: NTRIP RTKLIB/2.4.3\r\n" + basic + "\r\n";
    const struct {
        const char* name;
        std::string read;
        ParsedRequest expected;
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
        {"other scheme first", "GET /M HTTP/1.1\r\nAuthorization: Digest x\r\n" + basic, RequestError::bad_authorization},
        {"scheme in lower case", "GET /M HTTP/1.1\r\nAuthorization: basic dXNlcjpwYTU1OndvcmQ=\r\n",
         RequestError::bad_authorization},
        {"two spaces after Basic", "GET /M HTTP/1.1\r\nAuthorization: Basic  dXNlcjpwYTU1OndvcmQ=\r\n",
         RequestError::bad_authorization},
        {"padding missing", "GET /M HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYTU1OndvcmQ\r\n", RequestError::bad_authorization},
        {"space behind the token", "GET /M HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYTU1OndvcmQ= \r\n",
         RequestError::bad_authorization},
        {"no colon", "GET /M HTTP/1.1\r\nAuthorization: Basic " + runtime::base64_encode("userpa55") + "\r\n",
         RequestError::bad_authorization},
        {"the password keeps its colons", "GET /M HTTP/1.1\r\nAuthorization: Basic " + runtime::base64_encode("u:p:q:") + "\r\n",
         mounted("M", 17 + 21 + 8 + 2, "u", "p:q:")},
        {"empty user and password", "GET /M HTTP/1.1\r\nAuthorization: Basic " + runtime::base64_encode(":") + "\r\n",
         mounted("M", 17 + 21 + 4 + 2, "", "")},
        {"credentials in the body only", "GET /M HTTP/1.1\r\n\r\n" + basic, RequestError::no_authorization},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_request(c.read), c.expected);
    }
}

TEST(ParseRequest, ReadsTheNtripHeaders) {
    const auto head = [](std::string_view first, std::string_view headers) {
        return fmt::format("{}\r\n{}{}\r\n", first, headers, basic);
    };
    const auto ntrip2 = "Ntrip-Version: Ntrip/2.0\r\n";
    const auto chunked = "Transfer-Encoding: chunked\r\n";
    const struct {
        const char* name;
        std::string read;
        bool ntrip2, chunked;
    } cases[] = {
        {"NTRIP 1.0", head("GET /M HTTP/1.0", ""), false, false},
        {"NTRIP 2.0 download", head("GET /M HTTP/1.1", ntrip2), true, false},
        {"NTRIP 2.0 upload", head("POST /M HTTP/1.1", std::string(ntrip2) + chunked), true, true},
        {"names and values without case, blanks around", head("POST /M HTTP/1.1", "ntrip-version:Ntrip/2.0 \r\ntransfer-encoding: \tCHUNKED\r\n"), true, true},
        {"other version", head("GET /M HTTP/1.1", "Ntrip-Version: Ntrip/1.0\r\n"), false, false},
        {"other coding", head("POST /M HTTP/1.1", "Transfer-Encoding: gzip\r\n"), false, false},
        {"in the body", "POST /M HTTP/1.1\r\n" + basic + "\r\n" + chunked, false, false},
        {"in the request line", head("GET /M Ntrip-Version: Ntrip/2.0", ""), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_request(c.read);
        ASSERT_TRUE(std::holds_alternative<CasterRequest>(parsed));
        EXPECT_EQ(std::get<CasterRequest>(parsed).ntrip2, c.ntrip2);
        EXPECT_EQ(std::get<CasterRequest>(parsed).chunked, c.chunked);
    }
}

TEST(ParseRequest, ReadsTheRoversPosition) {
    const std::string sentence = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
    const struct {
        const char* name;
        std::string headers;
        std::string gga;
    } cases[] = {
        {"none", "", ""},
        {"blanks around", "Ntrip-GGA:  " + sentence + " \r\n", sentence},
        {"name without case, the first of two", "ntrip-gga: " + sentence + "\r\nNtrip-GGA: $GNGGA\r\n", sentence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_request("GET /NEAR HTTP/1.1\r\n" + c.headers + basic + "\r\n");
        ASSERT_TRUE(std::holds_alternative<CasterRequest>(parsed));
        EXPECT_EQ(std::get<CasterRequest>(parsed).gga, c.gga);
    }
}

TEST(ParseRequest, SourcetableIsAskedWithoutCredentials) {
    const struct {
        const char* name;
        std::string read;
        ParsedRequest expected;
    } cases[] = {
        {"gpsd", "GET / HTTP/1.1\r\nUser-Agent: NTRIP gpsd/3.22\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         SourcetableRequest{false}},
        {"RTKLIB", "GET / HTTP/1.0\r\nUser-Agent: NTRIP RTKLIB/2.4.3\r\nAccept: */*\r\nConnection: close\r\n\r\n",
         SourcetableRequest{false}},
        {"NTRIP 2.0", "GET / HTTP/1.1\r\nHost: h\r\nNtrip-Version: Ntrip/2.0\r\n\r\n", SourcetableRequest{true}},
        {"with credentials it is a download", "GET / HTTP/1.1\r\n" + basic + "\r\n", mounted("", 16 + basic.size() + 2)},
        {"head cut short", "GET / HTTP/1.1\r\nHost: h\r\n", RequestError::no_authorization},
        {"a mountpoint", "GET /M HTTP/1.1\r\n\r\n", RequestError::no_authorization},
        {"an upload", "POST / HTTP/1.1\r\n\r\n", RequestError::no_authorization},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_request(c.read), c.expected);
    }
}

TEST(ParseSourceRequest, ReadsTheMountpointAndPassword) {
    const auto rtklib = std::string("SOURCE pa55:word MNT2\r\nSource-Agent: NTRIP RTKLIB/2.4.3\r\nSTR: \r\n\r\n");
    const struct {
        const char* name;
        std::string read;
        std::variant<CasterRequest, RequestError> expected;
    } cases[] = {
        {"RTKLIB", rtklib + "\xd3", CasterRequest{"MNT2", rtklib.size(), false, false, "", "pa55:word"}},
        {"leading slash", "SOURCE pa55:word /MNT\r\n\r\n", CasterRequest{"MNT", 25, false, false, "", "pa55:word"}},
        {"no header block end", "SOURCE pa55:word MNT", CasterRequest{"MNT", 20, false, false, "", "pa55:word"}},
        {"user name in front: all of it is the password", "SOURCE user:pa55:word MNT\r\n\r\n",
         CasterRequest{"MNT", 29, false, false, "", "user:pa55:word"}},
        {"no mountpoint", "SOURCE pa55:word\r\n\r\n", RequestError::malformed},
        {"only a slash", "SOURCE pa55:word /\r\n\r\n", RequestError::malformed},
        {"no password either", "SOURCE \r\n\r\n", RequestError::malformed},
        {"lower case", "source pa55:word MNT\r\n\r\n", RequestError::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_source_request(c.read), c.expected);
    }
}

TEST(ParseRequest, ReadsCredentialsAsUtf8) {
    // Bytes that are not UTF-8 read as U+FFFD, as the settings and the accounts file hold UTF-8.
    const auto request = [](std::string_view user_pass) {
        return "GET /M\r\nAuthorization: Basic " + runtime::base64_encode(user_pass) + "\r\n";
    };
    EXPECT_EQ(parse_request(request("\xC3\xBCser:\xff")), mounted("M", 8 + 21 + 12 + 2, "\xC3\xBCser", "\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace tarnvale::caster
