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
    for (int i = 0; i < 9; ++i) EXPECT_EQ(throttle.record_failure(attacker, t0 + i * 6s), std::nullopt) << i;
    EXPECT_FALSE(throttle.blocked(attacker, t0 + 54s));
    // The tenth failure starts the episode, reported once.
    EXPECT_EQ(throttle.record_failure(attacker, t0 + 59s), 10u);
    EXPECT_TRUE(throttle.blocked(attacker, t0 + 59s));
    EXPECT_TRUE(throttle.blocked(attacker, t0 + 118s));
    EXPECT_FALSE(throttle.blocked(neighbour, t0 + 60s));
    // It ends after the block, and the count starts afresh.
    EXPECT_FALSE(throttle.blocked(attacker, t0 + 119s));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(throttle.record_failure(attacker, t0 + 120s), std::nullopt) << i;
    EXPECT_EQ(throttle.record_failure(attacker, t0 + 120s), 10u);
}

TEST(LoginThrottle, CountsOnlyFailuresWithinTheWindow) {
    LoginThrottle throttle;
    // Ten failures, but never ten within any 60 s.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(throttle.record_failure(attacker, t0 + i * 7s), std::nullopt) << i;
    EXPECT_FALSE(throttle.blocked(attacker, t0 + 210s));
}

TEST(LoginThrottle, SeesAV4MappedAddressAsItsIPv4Address) {
    LoginThrottle throttle;
    const auto mapped = net::ip::make_address("::ffff:192.0.2.7");
    for (int i = 0; i < 5; ++i) throttle.record_failure(attacker, t0);
    for (int i = 0; i < 4; ++i) throttle.record_failure(mapped, t0);
    EXPECT_EQ(throttle.record_failure(mapped, t0), 10u);
    EXPECT_TRUE(throttle.blocked(attacker, t0));
}

TEST(LoginThrottle, StaysBoundedUnderFailuresFromManyAddresses) {
    LoginThrottle throttle({.capacity = 1000});
    for (int i = 0; i < 10; ++i) throttle.record_failure(attacker, t0);
    ASSERT_TRUE(throttle.blocked(attacker, t0));
    // 100,000 failed logins from as many addresses.
    for (std::uint32_t i = 0; i < 100'000; ++i) {
        net::ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
        std::memcpy(bytes.data() + 12, &i, sizeof i);
        throttle.record_failure(net::ip::address_v6(bytes), t0 + 1s);
    }
    EXPECT_EQ(throttle.tracked(), 1000u);
    // The oldest made room.
    EXPECT_FALSE(throttle.blocked(attacker, t0 + 1s));
}

TEST(WarnLimiter, WarnsOncePerSenderAndMinute) {
    WarnLimiter limiter;
    EXPECT_TRUE(limiter.should_warn(attacker, t0));
    EXPECT_FALSE(limiter.should_warn(attacker, t0 + 59s));
    EXPECT_TRUE(limiter.should_warn(neighbour, t0 + 59s));
    EXPECT_TRUE(limiter.should_warn(attacker, t0 + 60s));
    EXPECT_FALSE(limiter.should_warn(attacker, t0 + 61s));
}

}  // namespace
}  // namespace tarnvale::access
