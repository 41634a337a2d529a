/*
 * Parses comma-separated lists of IP addresses and CIDR ranges and asks whether given senders are
 * allowed. IPv4 senders written as IPv4-mapped IPv6 addresses must be treated as the IPv4 address
 * they carry, while plain IPv6 ones match only IPv6 entries. A bad item makes the whole parse
 * throw std::invalid_argument with that item quoted.
 */
#include "access/access.hpp"

#include <gtest/gtest.h>

namespace tarnvale::access {
namespace {

namespace net = boost::asio;

TEST(AllowList, MatchesAddressesAndRanges) {
    const auto list = AllowList::parse("192.0.2.7, 198.51.100.0/24,10.0.0.0/9 ,2001:db8::/32,fe80::1,203.0.113.5/32");
    const struct {
        const char* sender;
        bool allowed;
    } cases[] = {
        {"192.0.2.7", true},          {"192.0.2.8", false},
        {"198.51.100.0", true},       {"198.51.100.255", true},  {"198.51.101.0", false},
        {"10.127.255.255", true},     {"10.128.0.0", false},
        {"203.0.113.5", true},        {"203.0.113.4", false},
        {"::ffff:192.0.2.7", true},   {"::ffff:198.51.100.9", true},  {"::ffff:192.0.2.8", false},
        {"2001:db8:ffff::1", true},   {"2001:db9::1", false},
        {"fe80::1", true},            {"fe80::2", false},
        // An IPv4 address written as IPv4-compatible IPv6 is not that address.
        {"::192.0.2.7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        EXPECT_EQ(list.allow(net::ip::make_address(c.sender)), c.allowed);
    }
}

TEST(AllowList, EdgesOfPrefixes) {
    EXPECT_TRUE(AllowList::parse("0.0.0.0/0").allow(net::ip::make_address("255.1.2.3")));
    EXPECT_TRUE(AllowList::parse("0.0.0.0/0").allow(net::ip::make_address("::ffff:1.2.3.4")));
    // A range of length 0 still belongs to its family: all of IPv4 lets no IPv6 sender in.
    EXPECT_FALSE(AllowList::parse("0.0.0.0/0").allow(net::ip::make_address("2001:db8::1")));
    EXPECT_TRUE(AllowList::parse("::/0").allow(net::ip::make_address("2001:db8::1")));
    // Host bits in a range are ignored, as the prefix says.
    EXPECT_TRUE(AllowList::parse("192.0.2.77/25").allow(net::ip::make_address("192.0.2.1")));
    EXPECT_FALSE(AllowList::parse("192.0.2.77/25").allow(net::ip::make_address("192.0.2.128")));
    EXPECT_TRUE(AllowList::parse("::ffff:10.0.0.0/104").allow(net::ip::make_address("10.1.2.3")));
}

TEST(AllowList, NamesTheBadItem) {
    // One bad item spoils the list even next to good ones. An empty item is an error, so an empty
    // text is refused rather than read as a list that allows nobody.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"192.0.2.7,192.0.2.300", "\"192.0.2.300\" is not an IP address or CIDR range"},
        {"192.0.2.0/33", "\"192.0.2.0/33\" is not an IP address or CIDR range"},
        {"2001:db8::/129", "\"2001:db8::/129\" is not an IP address or CIDR range"},
        {"192.0.2.0/", "\"192.0.2.0/\" is not an IP address or CIDR range"},
        {"192.0.2.0/+8", "\"192.0.2.0/+8\" is not an IP address or CIDR range"},
        {"192.0.2.0/8/8", "\"192.0.2.0/8/8\" is not an IP address or CIDR range"},
        {"example.com", "\"example.com\" is not an IP address or CIDR range"},
        {"fe80::1%1", "\"fe80::1%1\" is not an IP address or CIDR range"},
        {"192.0.2.7,,192.0.2.8", "\"\" is not an IP address or CIDR range"},
        {"", "\"\" is not an IP address or CIDR range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            AllowList::parse(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace tarnvale::access
