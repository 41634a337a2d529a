/*
 * Checks how failed logins turn into blocks and how warnings are thinned out. Each call to
 * record_failure returns the episodes it has just started, and blocked tells what holds for an
 * address at a given moment. Time enters only as an argument, t0 plus an offset, so minutes pass
 * without sleeping and the edges can be hit to the second. Every test builds its own throttle or
 * limiter, so no counts carry over between tests.
 */
#include "access/access.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace tarnvale::access {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const auto attacker = net::ip::make_address("192.0.2.7");
const auto neighbour = net::ip::make_address("192.0.2.8");
const Clock::time_point t0{};

TEST(LoginThrottle, BlocksAnAddressForAMinuteAfterTenFailuresWithinOne) {
    LoginThrottle throttle;
    // Failures at 0, 6, ... 48 s make nine, one short of a block.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(throttle.record_failure(attacker, t0 + i * 6s).empty()) << i;
    EXPECT_EQ(throttle.blocked(attacker, t0 + 54s), LoginThrottle::Block::none);
    // The tenth failure starts the episode, reported once.
    const std::vector<LoginThrottle::Episode> episode{{LoginThrottle::Block::address, "192.0.2.7", 10}};
    // At 59 s the failure at 0 s is still inside the window, which makes ten. The block runs 60 s
    // from here, so it holds at 118 s and has ended at 119 s.
    EXPECT_EQ(throttle.record_failure(attacker, t0 + 59s), episode);
    EXPECT_EQ(throttle.blocked(attacker, t0 + 59s), LoginThrottle::Block::address);
    EXPECT_EQ(throttle.blocked(attacker, t0 + 118s), LoginThrottle::Block::address);
    EXPECT_EQ(throttle.blocked(neighbour, t0 + 60s), LoginThrottle::Block::none);
    // It ends after the block, and the count starts afresh.
    EXPECT_EQ(throttle.blocked(attacker, t0 + 119s), LoginThrottle::Block::none);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(throttle.record_failure(attacker, t0 + 120s).empty()) << i;
    EXPECT_EQ(throttle.record_failure(attacker, t0 + 120s), episode);
}

// Steps of 7 s put at most nine failures into 60 s: offsets 0 to 56 are nine, and when the tenth
// comes at 63 s the first has dropped out.
TEST(LoginThrottle, CountsOnlyFailuresWithinTheWindow) {
    LoginThrottle throttle;
    // Ten failures, but never ten within any 60 s.
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(throttle.record_failure(attacker, t0 + i * 7s).empty()) << i;
    EXPECT_EQ(throttle.blocked(attacker, t0 + 210s), LoginThrottle::Block::none);
}

TEST(LoginThrottle, ARefusalCheckedAgainstManyPasswordsCountsAsManyFailures) {
    LoginThrottle throttle;
    // The third argument is how many failures one call stands for, so 9 here and 1 below reach
    // ten.
    EXPECT_TRUE(throttle.record_failure(attacker, t0, 9).empty());
    const std::vector<LoginThrottle::Episode> address{{LoginThrottle::Block::address, "192.0.2.7", 10}};
    EXPECT_EQ(throttle.record_failure(attacker, t0, 1), address);
    // Elsewhere, 31 checks at once block the address and its network, each counting what a block
    // takes.
    LoginThrottle elsewhere;
    const std::vector<LoginThrottle::Episode> both{{LoginThrottle::Block::address, "192.0.2.8", 10},
                                                   {LoginThrottle::Block::network, "192.0.2.0/24", 30}};
    EXPECT_EQ(elsewhere.record_failure(neighbour, t0, 31), both);
}

TEST(LoginThrottle, SeesAV4MappedAddressAsItsIPv4Address) {
    LoginThrottle throttle;
    const auto mapped = net::ip::make_address("::ffff:192.0.2.7");
    // Five failures in one form, four and then one in the other reach ten only if both forms share
    // a count. The size of 1 shows that the network, at 10 of 30, starts no episode.
    for (int i = 0; i < 5; ++i) throttle.record_failure(attacker, t0);
    for (int i = 0; i < 4; ++i) throttle.record_failure(mapped, t0);
    EXPECT_EQ(throttle.record_failure(mapped, t0).size(), 1u);
    EXPECT_EQ(throttle.blocked(attacker, t0), LoginThrottle::Block::address);
}

TEST(LoginThrottle, StaysBoundedUnderFailuresFromManyAddresses) {
    LoginThrottle throttle({.capacity = 1000});
    for (int i = 0; i < 10; ++i) throttle.record_failure(attacker, t0);
    ASSERT_EQ(throttle.blocked(attacker, t0), LoginThrottle::Block::address);
    // 100,000 failed logins from as many addresses.
    for (std::uint32_t i = 0; i < 100'000; ++i) {
        net::ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
        // The counter fills the last four bytes, so each address is different. Byte order does not
        // matter for that.
        std::memcpy(bytes.data() + 12, &i, sizeof i);
        throttle.record_failure(net::ip::address_v6(bytes), t0 + 1s);
    }
    EXPECT_EQ(throttle.tracked(), 1000u);
    // The oldest made room.
    EXPECT_EQ(throttle.blocked(attacker, t0 + 1s), LoginThrottle::Block::none);
}

TEST(LoginThrottle, CountsFailuresPerNetworkAndThenRefusesOnlyNewCredentialsThere) {
    using Block = LoginThrottle::Block;
    // The limits are spelled out because the counts of 29 and 30 below depend on them.
    LoginThrottle throttle({.failures = 10, .network_failures = 30});
    const struct {
        const char* network;
        std::string (*address)(int);
        const char* outside;
    } cases[] = {
        {"192.0.2.0/24", [](int i) { return "192.0.2." + std::to_string(i); }, "192.0.3.1"},
        {"2001:db8:0:1::/64", [](int i) { return "2001:db8:0:1:" + std::to_string(i) + "::1"; }, "2001:db8:0:2::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        // 29 failures from as many addresses: no address, no network blocked yet.
        for (int i = 1; i < 30; ++i)
            EXPECT_EQ(throttle.record_failure(net::ip::make_address(c.address(i)), t0), std::vector<LoginThrottle::Episode>{});
        // Address 200 has no failures of its own, so a block seen on it can only come from its
        // network.
        EXPECT_EQ(throttle.blocked(net::ip::make_address(c.address(200)), t0), Block::none);
        EXPECT_EQ(throttle.record_failure(net::ip::make_address(c.address(30)), t0),
                  (std::vector<LoginThrottle::Episode>{{Block::network, c.network, 30}}));
        EXPECT_EQ(throttle.blocked(net::ip::make_address(c.address(200)), t0 + 59s), Block::network);
        // The outside address differs in the last part of the prefix, 192.0.3 against 192.0.2, so
        // it must not share the block.
        EXPECT_EQ(throttle.blocked(net::ip::make_address(c.outside), t0), Block::none);
        EXPECT_EQ(throttle.blocked(net::ip::make_address(c.address(200)), t0 + 60s), Block::none);
    }
    // A v4-mapped address and its IPv4 form are one address.
    for (int i = 0; i < 9; ++i) throttle.record_failure(net::ip::make_address("::ffff:198.51.100.1"), t0);
    // Nine and one make ten for the address, while its network, not used before, stays below 30.
    EXPECT_EQ(throttle.record_failure(net::ip::make_address("198.51.100.1"), t0),
              (std::vector<LoginThrottle::Episode>{{Block::address, "198.51.100.1", 10}}));
    EXPECT_EQ(throttle.blocked(net::ip::make_address("::ffff:198.51.100.1"), t0), Block::address);
}

TEST(WarnLimiter, WarnsOncePerSenderAndMinute) {
    WarnLimiter limiter;
    EXPECT_TRUE(limiter.should_warn(attacker, t0));
    EXPECT_FALSE(limiter.should_warn(attacker, t0 + 59s));
    EXPECT_TRUE(limiter.should_warn(neighbour, t0 + 59s));
    // The minute runs from the last warning given: the refused call at 59 s did not extend it, and
    // this one starts a new minute.
    EXPECT_TRUE(limiter.should_warn(attacker, t0 + 60s));
    EXPECT_FALSE(limiter.should_warn(attacker, t0 + 61s));
}

}  // namespace
}  // namespace tarnvale::access
