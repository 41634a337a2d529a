/*
 * Pins down how a gateway list written as text becomes MobileGateway values, and the exact words
 * of the error when it does not. Semicolons part the entries and commas the ten positional values
 * of each. The tables call the parser directly, each row on its own, around one shared valid entry
 * and its parsed form. The last two tests pass lists through start_gateways on a hub in this
 * process, then through the environment of a real hub process, where a bad list must end start-up.
 */
#include "gateways/gateways.hpp"

#include <cmath>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hub.hpp"
#include "support/process.hpp"

namespace tarnvale::gateways {
namespace {

// The text form of the gateway below, value for value: change both together, since the tables
// expect one to parse into the other.
const std::string entry = "192.0.2.10,2101,rover,s3cret,RTCM32,31.2304,121.4737,10.5,12,0.9";
const MobileGateway gateway{"192.0.2.10", 2101, "rover", "s3cret", "RTCM32", {31.2304, 121.4737, 10.5, 12, 0.9f}};

// Changes a copy, so the shared gateway stays as it is for the other rows.
MobileGateway with(std::function<void(MobileGateway&)> change) {
    auto g = gateway;
    change(g);
    return g;
}

// A text that parses gives "(parsed)", which equals no expected message, so a row that should fail
// but does not shows up as a plain mismatch. An exception of another type is not caught here and
// fails the test.
std::string error_of(std::string_view text) {
    try {
        parse_gateway_list(text);
    } catch (const GatewayListError& e) {
        return e.what();
    }
    return "(parsed)";
}

// Values are taken by position, so a shift goes unseen while each still fits its type. In the last
// row "31,2304" fills latitude and longitude, 121.4737 becomes the altitude, 10 the satellites and
// 5 the hdop; 12 and 0.9 fall past the tenth value and are ignored.
TEST(GatewayList, ParsesEntriesInOrder) {
    const struct {
        const char* name;
        std::string text;
        std::vector<MobileGateway> expected;
    } cases[] = {
        {"one entry", entry, {gateway}},
        {"two entries", entry + ";10.0.0.1,+2102,u,p,M,-1,-2,-3,0,1", {gateway, {"10.0.0.1", 2102, "u", "p", "M", {-1, -2, -3, 0, 1}}}},
        {"eleventh value ignored", entry + ",extra,more", {gateway}},
        {"empty texts kept", ",0,,,,0,0,0,0,0", {{"", 0, "", "", "", {}}}},
        {"spaces are part of texts", " h ,2101, user , pass word , M ,31.2304,121.4737,10.5,12,0.9",
         {with([](auto& g) { g.tcp_ip = " h "; g.username = " user "; g.password = " pass word "; g.source_node = " M "; })}},
        {"number forms", "h,65535,u,p,M,+1e2,-.5,5.,255,1E-1",
         {{"h", 65535, "u", "p", "M", {100, -0.5, 5, 255, 0.1f}}}},
        {"out of range values accepted", "h,1,u,p,M,200,-400,1e300,0,-1", {{"h", 1, "u", "p", "M", {200, -400, 1e300, 0, -1}}}},
        // A decimal comma shifts every later value one place and still parses here.
        {"decimal comma shifts", "h,2101,u,p,M,31,2304,121.4737,10,5,12,0.9", {{"h", 2101, "u", "p", "M", {31, 2304, 121.4737, 10, 5}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_gateway_list(c.text), c.expected);
    }
}

// Kept out of the table above because NaN equals nothing, itself included, so comparing whole
// lists could not succeed.
TEST(GatewayList, ReadsInfinityAndNanInAnyCase) {
    const auto list = parse_gateway_list("h,1,u,p,M,INF,-Infinity,nAn,1,inf");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].fix.latitude, HUGE_VAL);
    EXPECT_EQ(list[0].fix.longitude, -HUGE_VAL);
    EXPECT_TRUE(std::isnan(list[0].fix.altitude));
    EXPECT_EQ(list[0].fix.hdop, HUGE_VALF);
}

// Messages count entries from 1 but name them from M0, so the second entry is "entry 2 (M1)". An
// empty entry still has an empty host, hence the first value it lacks is the port. In the last row
// 10.5 lands on satellites, a whole number, and its point is the invalid digit.
TEST(GatewayList, ReportsTheFirstErrorMet) {
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"empty text", "", "TVL_MOBILE_GATEWAYS entry 1 (M0): Missing tcp_port"},
        {"trailing semicolon", entry + ";", "TVL_MOBILE_GATEWAYS entry 2 (M1): Missing tcp_port"},
        {"empty entry between", entry + ";;" + entry, "TVL_MOBILE_GATEWAYS entry 2 (M1): Missing tcp_port"},
        {"host only", "h", "TVL_MOBILE_GATEWAYS entry 1 (M0): Missing tcp_port"},
        {"no username", "h,1", "TVL_MOBILE_GATEWAYS entry 1 (M0): Missing username"},
        {"no password", "h,1,u", "TVL_MOBILE_GATEWAYS entry 1 (M0): Missing password"},
        {"no source_node", "h,1,u,p", "TVL_MOBILE_GATEWAYS entry 1 (M0): Missing source_node"},
        {"no latitude", "h,1,u,p,M", "TVL_MOBILE_GATEWAYS entry 1 (M0): Missing latitude"},
        {"no longitude", "h,1,u,p,M,1", "TVL_MOBILE_GATEWAYS entry 1 (M0): Missing longitude"},
        {"no altitude", "h,1,u,p,M,1,2", "TVL_MOBILE_GATEWAYS entry 1 (M0): Missing altitude"},
        {"no satellites", "h,1,u,p,M,1,2,3", "TVL_MOBILE_GATEWAYS entry 1 (M0): Missing satellites"},
        {"nine values", "h,1,u,p,M,1,2,3,4", "TVL_MOBILE_GATEWAYS entry 1 (M0): Missing hdop"},
        {"port too large", "h,70000,u,p,M,1,2,3,4,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), tcp_port: number too large to fit in target type"},
        {"port with a space", "h, 2101,u,p,M,1,2,3,4,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), tcp_port: invalid digit found in string"},
        {"port empty", "h,,u,p,M,1,2,3,4,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), tcp_port: cannot parse integer from empty string"},
        {"port lone plus", "h,+,u,p,M,1,2,3,4,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), tcp_port: invalid digit found in string"},
        {"port negative", "h,-1,u,p,M,1,2,3,4,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), tcp_port: invalid digit found in string"},
        {"port huge", "h,99999999999999999999999,u,p,M,1,2,3,4,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), tcp_port: number too large to fit in target type"},
        {"256 satellites", "h,1,u,p,M,1,2,3,256,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), satellites: number too large to fit in target type"},
        {"satellites letter", "h,1,u,p,M,1,2,3,x,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), satellites: invalid digit found in string"},
        {"latitude empty", "h,1,u,p,M,,2,3,4,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), latitude: cannot parse float from empty string"},
        {"latitude with a space", "h,1,u,p,M, 1,2,3,4,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), latitude: invalid float literal"},
        {"longitude word", "h,1,u,p,M,1,east,3,4,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), longitude: invalid float literal"},
        {"altitude hex", "h,1,u,p,M,1,2,0x10,4,5", "TVL_MOBILE_GATEWAYS entry 1 (M0), altitude: invalid float literal"},
        {"hdop lone point", "h,1,u,p,M,1,2,3,4,.", "TVL_MOBILE_GATEWAYS entry 1 (M0), hdop: invalid float literal"},
        {"hdop bare exponent", "h,1,u,p,M,1,2,3,4,1e", "TVL_MOBILE_GATEWAYS entry 1 (M0), hdop: invalid float literal"},
        {"error in the second entry", entry + ";h,1,u,p,M,1,2,3,4", "TVL_MOBILE_GATEWAYS entry 2 (M1): Missing hdop"},
        {"decimal comma runs out", "h,2101,u,p,M,31,2304,121.4737,10.5,12,0.9", "TVL_MOBILE_GATEWAYS entry 1 (M0), satellites: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.text), c.error);
    }
}

TEST(StartGateways, AcceptsAnEmptyListAndThrowsTheParseError) {
    const auto hub = tarnvale::test::make_hub();
    // The parser itself rejects an empty text, as the table above shows, so start_gateways has to
    // accept this case on its own.
    start_gateways(*hub, "");
    // Both the exception type and the whole message must match; the trailing semicolon makes an
    // empty second entry.
    EXPECT_THAT([&] { start_gateways(*hub, entry + ";"); },
                testing::ThrowsMessage<GatewayListError>(testing::StrEq("TVL_MOBILE_GATEWAYS entry 2 (M1): Missing tcp_port")));
}

TEST(StartGateways, BadListEndsStartUpWithItsError) {
    auto env = test::base_env();
    // The eleventh value x of the first entry is ignored, so the error must come from the second,
    // whose 256 satellites exceed the limit of 255.
    env["TVL_MOBILE_GATEWAYS"] = entry + ",x;h,1,u,p,M,1,2,3,256,1";
    test::Process hub(env);
    ASSERT_EQ(hub.wait_exit(), 1) << hub.out() << hub.err();
    EXPECT_THAT(hub.err(), testing::HasSubstr("Error: TVL_MOBILE_GATEWAYS entry 2 (M1), satellites: number too large to fit in target type\n"));
    // The first entry parses and carries this password, which must not reach standard output even
    // when start-up fails.
    EXPECT_THAT(hub.out(), testing::Not(testing::HasSubstr("s3cret")));
}

}  // namespace
}  // namespace tarnvale::gateways
