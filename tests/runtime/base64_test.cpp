#include "runtime/base64.hpp"

#include <gtest/gtest.h>

using tarnvale::runtime::base64_decode;
using tarnvale::runtime::base64_encode;

namespace {

TEST(Base64, RoundTripsTheStandardVectors) {
    // RFC 4648 section 10, plus bytes that use '+' and '/'.
    const struct { std::string_view plain, encoded; } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"user:pa55", "dXNlcjpwYTU1"}, {"\xfb\xff\xbf", "+/+/"}, {std::string_view("\0\0", 2), "AAA="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(base64_encode(c.plain), c.encoded);
        EXPECT_EQ(base64_decode(c.encoded), c.plain);
    }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
    const char* cases[] = {
        "Zg",        // padding missing
        "Zg=",       // length not a multiple of four
        "Zg===",     // too much padding
        "====",      // padding only
        "Z===",      // one symbol cannot hold a byte
        "Zh==",      // unused bits set
        "Zm9=",      // unused bits set
        "Zm=v",      // padding inside the block
        "Zg==Zg==",  // padding before the end
        "Zm9v\r\n",  // line break
        " Zm9v",     // white space
        "Zm9-",      // URL-safe alphabet
        "Zm9_",
        "Zm9\xff",   // not ASCII
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_decode(text), std::nullopt);
    }
}

}  // namespace
