/*
 * Covers three kinds of bookkeeping on clients: a fixed list of banned addresses read from text or
 * a file, temporary bans earned by failed uploads or refusals, and counted holds under a limit.
 * The temporary bans take the current time as an argument, so the tests step through minutes
 * without waiting. Windows and bans are half-open: at the very instant one ends, it no longer
 * applies. Holds give their place back when they are destroyed.
 */
#include "access/access.hpp"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "access/fixtures.hpp"

namespace tarnvale::access {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = AutoBans::Clock;

TEST(BanList, MatchesAddressesAndRanges) {
    const auto bans = BanList::parse("# scanners\r\n"
                                     "192.0.2.7\n"
                                     "  198.51.100.77/24   # a whole network, host bits ignored\n"
                                     "\n"
                                     "2001:db8::/32\n"
                                     "10.0.0.0/9\n"
                                     "192.0.2.7/32\n");
    EXPECT_EQ(bans.size(), 4u);  // the second 192.0.2.7 is the same entry
    const struct {
        const char* address;
        bool banned;
    } cases[] = {
        {"192.0.2.7", true},          {"192.0.2.8", false},        {"::ffff:192.0.2.7", true},
        {"198.51.100.0", true},       {"198.51.100.255", true},    {"198.51.101.0", false},
        {"10.127.255.255", true},     {"10.128.0.0", false},
        {"2001:db8:ffff::1", true},   {"2001:db9::1", false},      {"::192.0.2.7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(bans.banned(net::ip::make_address(c.address)), c.banned);
    }
    // A default-built list bans nobody.
    EXPECT_FALSE(BanList{}.banned(net::ip::make_address("192.0.2.7")));
    EXPECT_TRUE(BanList::parse("::/0").banned(net::ip::make_address("2001:db8::1")));
    EXPECT_TRUE(BanList::parse("0.0.0.0/0").banned(net::ip::make_address("203.0.113.1")));
    EXPECT_FALSE(BanList::parse("0.0.0.0/0").banned(net::ip::make_address("2001:db8::1")));
}

TEST(BanList, ErrorsNameTheLine) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"192.0.2.7\n192.0.2.300\n", "line 2: not an IP address or CIDR range"},
        {"\n\n192.0.2.0/33", "line 3: not an IP address or CIDR range"},
        {"2001:db8::/129", "line 1: not an IP address or CIDR range"},
        {"192.0.2.0/", "line 1: not an IP address or CIDR range"},
        {"192.0.2.7 192.0.2.8", "line 1: not an IP address or CIDR range"},
        {"fe80::1%eth0", "line 1: not an IP address or CIDR range"},
        {"example.com", "line 1: not an IP address or CIDR range"},
        {std::string(BanList::max_line + 1, ' '), "line 1: longer than 1024 bytes"},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters, because the last row's text is over a thousand long.
        SCOPED_TRACE(c.text.substr(0, 40));
        try {
            BanList::parse(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const BansError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    const test::TempDir dir;
    EXPECT_THROW(BanList::load(dir.path() / "missing"), BansError);
    // The temporary stream closes the file at the end of the statement, so load() on the next line
    // sees its content.
    std::ofstream(dir.path() / "bans") << "192.0.2.0/24\n";
    EXPECT_TRUE(BanList::load(dir.path() / "bans").banned(net::ip::make_address("192.0.2.200")));
}

const auto station = net::ip::make_address("192.0.2.7");
const auto neighbour = net::ip::make_address("192.0.2.8");
// The clock's epoch; the tests use only times counted from it.
const Clock::time_point t0{};

TEST(AutoBans, ThreeEmptyUploadsInTenMinutesStopUploadsForTen) {
    AutoBans bans;
    EXPECT_EQ(bans.record_failed_upload(station, t0), std::nullopt);
    // The first has left the window by the third: no ban yet.
    EXPECT_EQ(bans.record_failed_upload(station, t0 + 5min), std::nullopt);
    // The first upload is now exactly ten minutes old and no longer counts, leaving those of 5 and
    // 10 minutes. The one at 11 minutes is then the third in the window, and the ban runs ten
    // minutes from it, to 21.
    EXPECT_EQ(bans.record_failed_upload(station, t0 + 10min), std::nullopt);
    const auto ban = bans.record_failed_upload(station, t0 + 11min);
    ASSERT_TRUE(ban);
    EXPECT_EQ(*ban, (AutoBans::Ban{station, AutoBans::Kind::uploads, t0 + 21min}));
    EXPECT_FALSE(bans.may_upload(station, t0 + 20min));
    EXPECT_TRUE(bans.may_connect(station, t0 + 20min));  // it may still download
    EXPECT_TRUE(bans.may_upload(neighbour, t0 + 20min));
    EXPECT_EQ(bans.banned(t0 + 20min), std::vector<AutoBans::Ban>{*ban});
    EXPECT_TRUE(bans.may_upload(station, t0 + 21min));
    // An ended ban disappears from the listing at the same instant at which uploads are allowed
    // again.
    EXPECT_TRUE(bans.banned(t0 + 21min).empty());
}

TEST(AutoBans, MoreThanSixtyRefusalsInAMinuteCloseTheAddressForTen) {
    AutoBans bans;
    // The sixtieth refusal falls at 59 * 900 ms = 53.1 s, so all sixty lie within the minute and
    // still bring no ban. The next one, at 59 s, is the sixty-first and does.
    for (int i = 0; i < 60; ++i) EXPECT_EQ(bans.record_refusal(station, t0 + i * 900ms), std::nullopt) << i;
    const auto ban = bans.record_refusal(station, t0 + 59s);
    ASSERT_TRUE(ban);
    EXPECT_EQ(*ban, (AutoBans::Ban{station, AutoBans::Kind::connections, t0 + 59s + 10min}));
    EXPECT_FALSE(bans.may_connect(station, t0 + 5min));
    // What it closes does not prolong it.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(bans.record_refusal(station, t0 + 5min), std::nullopt);
    // The ban still ends at 10 min 59 s, although a hundred more refusals were recorded at 5 min.
    EXPECT_TRUE(bans.may_connect(station, t0 + 59s + 10min));
    // Sixty a minute, every minute, is allowed.
    AutoBans steady;
    // One refusal a second for three minutes. At 60 s the refusal made at 0 s must have stopped
    // counting, or this would be the sixty-first.
    for (int minute = 0; minute < 3; ++minute)
        for (int i = 0; i < 60; ++i)
            EXPECT_EQ(steady.record_refusal(station, t0 + minute * 1min + i * 1s), std::nullopt);
}

TEST(AutoBans, RemembersABoundedNumberOfAddresses) {
    // With refusals = 0 the first refusal already bans, so each address in the loop gets a ban and
    // only the capacity limits how many are kept.
    AutoBans bans({.refusals = 0, .capacity = 3});
    for (unsigned i = 0; i < 10; ++i) {
        const auto address = net::ip::make_address_v4(0xC0000200u + i);
        EXPECT_TRUE(bans.record_refusal(address, t0));
    }
    EXPECT_EQ(bans.tracked(), 3u);
    const auto banned = bans.banned(t0);
    ASSERT_EQ(banned.size(), 3u);
    // The listing starts with the latest ban.
    EXPECT_EQ(banned.front().address, net::ip::make_address("192.0.2.9"));
    EXPECT_TRUE(banned.front().address.is_v4());
    // The oldest entries give way to new ones, and their bans go with them: this address was
    // banned at the same t0 and may connect again. Nothing can have expired, as no time has
    // passed.
    EXPECT_TRUE(bans.may_connect(net::ip::make_address("192.0.2.0"), t0));
}

}  // namespace
}  // namespace tarnvale::access

namespace tarnvale::access {
namespace {

TEST(Tally, HoldsPlacesUnderALimitAndGivesThemBack) {
    Tally tally;
    auto first = tally.try_hold("rover", 2);
    auto second = tally.try_hold("rover", 2);
    // An ASSERT, as *second is dereferenced further down.
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(tally.try_hold("rover", 2));
    // The hold returned here is a temporary and gives its place back at the end of the statement.
    EXPECT_TRUE(tally.try_hold("other", 2));  // each key its own
    EXPECT_EQ(tally.held("rover"), 2u);
    first.reset();
    EXPECT_EQ(tally.held("rover"), 1u);
    // The count follows the hold, not the optional around it: "second" still contains an object
    // after the move, but "moved" now owns the place, so the reset below must leave the count at
    // 1.
    auto moved = std::move(*second);
    second.reset();  // a moved-from hold gives nothing back
    EXPECT_EQ(tally.held("rover"), 1u);
    EXPECT_TRUE(tally.try_hold("rover", 2));
    {
        // A limit of 0 means no limit rather than no places.
        const auto unlimited = tally.try_hold("any", 0);
        EXPECT_TRUE(unlimited);
    }
    EXPECT_EQ(tally.held("any"), 0u);
}

}  // namespace
}  // namespace tarnvale::access
