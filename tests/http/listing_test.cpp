/*
 * Checks the JSON text of list_sources, largely as exact strings, because key order, number format
 * and escaping are all fixed here. Each test fills a registry of its own with the calls that
 * sources and subscribers cause, then lists it. Exact timestamps are read back from the registry,
 * not predicted.
 */
#include "http/http.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnvale::http {
namespace {

std::int64_t last_data(const sources::SourceRegistry& registry, const std::string& mount) {
    // at throws for a mountpoint that is not a source, so call this only after touch_source.
    return registry.copy_source_table().at(mount);
}

TEST(Listing, FollowsTheRegistryThroughAMountpointsLife) {
    sources::SourceRegistry registry;
    EXPECT_EQ(list_sources(registry), "[]");

    // Subscribers and a channel alone do not make a source.
    registry.add_subscriber("M0");
    registry.subscribe("M0", boost::asio::system_executor());
    EXPECT_EQ(list_sources(registry), "[]");

    registry.touch_source("M0");
    auto t = last_data(registry, "M0");
    // The subscriber added before the source existed counts now. The channel from subscribe does
    // not, or this would be 2.
    EXPECT_EQ(list_sources(registry),
              fmt::format(R"([{{"mountpoint":"M0","timestamp":{},"subscribers":1,"position":null}}])", t));

    registry.add_subscriber("M0");
    registry.set_position("M0", {31.5, 121.25, 12.5});
    // Still the stamp from touch_source: neither a new subscriber nor a position may renew it.
    EXPECT_EQ(list_sources(registry),
              fmt::format(R"([{{"mountpoint":"M0","timestamp":{},"subscribers":2,"position":[31.5,121.25,12.5]}}])", t));

    // The last subscriber leaving shows as 0, not as a missing field.
    registry.remove_subscriber("M0");
    registry.remove_subscriber("M0");
    EXPECT_EQ(list_sources(registry),
              fmt::format(R"([{{"mountpoint":"M0","timestamp":{},"subscribers":0,"position":[31.5,121.25,12.5]}}])", t));

    // The source leaves: unlisted, but its position waits for its return.
    registry.remove_source("M0");
    EXPECT_EQ(list_sources(registry), "[]");
    registry.touch_source("M0");
    // Touching the source stamps it anew, so the old value may no longer match.
    t = last_data(registry, "M0");
    EXPECT_EQ(list_sources(registry),
              fmt::format(R"([{{"mountpoint":"M0","timestamp":{},"subscribers":0,"position":[31.5,121.25,12.5]}}])", t));
}

TEST(Listing, ListsEverySourceOnce) {
    sources::SourceRegistry registry;
    const std::set<std::string> names{"udp", "M0", "M1", "ABC", "abc", ""};
    for (const auto& name : names) registry.touch_source(name);
    registry.add_subscriber("abc");
    registry.set_position("udp", {1, 2, 3});

    // ordered_json keeps the keys as they stand in the text; plain json would sort them and break
    // the order check below.
    const auto listing = nlohmann::ordered_json::parse(list_sources(registry));
    std::set<std::string> listed;
    for (const auto& entry : listing) {
        const std::string name = entry.at("mountpoint");
        listed.insert(name);
        EXPECT_EQ(entry.at("subscribers"), name == "abc" ? 1 : 0) << name;
        EXPECT_EQ(entry.at("position").is_null(), name != "udp") << name;
        std::vector<std::string> keys;
        for (const auto& item : entry.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"mountpoint", "timestamp", "subscribers", "position"}));
    }
    EXPECT_EQ(listed, names);
    // The set hides duplicates, so the number of entries is compared as well.
    EXPECT_EQ(listing.size(), names.size());
}

TEST(Listing, WritesPositionsAsShortestDecimalsWithAPoint) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The largest double has 309 digits before the point: 17 significant ones and 292 zeros. The
    // smallest, 5e-324, has 323 zeros between the point and its 5.
    const struct {
        const char* name;
        rtcm::StationPosition position;
        std::string json;
    } cases[] = {
        {"whole numbers keep a point", {30, -0.0, 0}, "[30.0,-0.0,0.0]"},
        {"shortest digits", {0.1 + 0.2, -33.8688, 151.20929999999998}, "[0.30000000000000004,-33.8688,151.20929999999998]"},
        {"no exponent when large", {100000.0, 1e21, -1.5e16}, "[100000.0,1000000000000000000000.0,-15000000000000000.0]"},
        {"no exponent when small", {0.0001, 1e-7, -2.5e-10}, "[0.0001,0.0000001,-0.00000000025]"},
        {"extremes", {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 0.5},
         "[17976931348623157" + std::string(292, '0') + ".0,0." + std::string(323, '0') + "5,0.5]"},
        {"not finite", {nan, inf, -inf}, "[null,null,null]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sources::SourceRegistry registry;
        registry.touch_source("P");
        registry.set_position("P", c.position);
        const auto body = list_sources(registry);
        // 11 is the length of the key with its quotes and colon. The position comes last, so only
        // the closing brackets follow it.
        EXPECT_EQ(body.substr(body.find(R"("position":)") + 11), c.json + "}]");
        // null cannot be read as a double. Latitude alone decides, because the one row with
        // non-finite values has no finite one.
        if (std::isfinite(c.position.latitude)) {
            const auto read_back = nlohmann::json::parse(body)[0]["position"];
            // Exact equality is meant: the shortest digits still identify one double, so
            // 0.30000000000000004 must come back as 0.1 + 0.2.
            EXPECT_EQ(read_back[0].get<double>(), c.position.latitude);
            EXPECT_EQ(read_back[1].get<double>(), c.position.longitude);
            EXPECT_EQ(read_back[2].get<double>(), c.position.height);
        }
    }
}

TEST(Listing, EscapesNamesAndReplacesInvalidUtf8) {
    // The explicit length 6 keeps the final zero byte, which would otherwise end the string.
    // Invalid bytes are replaced one by one: two of them give two replacement characters.
    const struct {
        const char* name;
        std::string mount;
        std::string json;
    } cases[] = {
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"control bytes", std::string("t\tn\n\x01\0", 6), R"("t\tn\n\u0001\u0000")"},
        {"UTF-8 kept", "Zürich", "\"Zürich\""},
        {"invalid UTF-8 replaced", "M\xff\xfe", "\"M\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sources::SourceRegistry registry;
        registry.touch_source(c.mount);
        const auto body = list_sources(registry);
        EXPECT_EQ(body.substr(0, body.find(R"(,"timestamp")")), R"([{"mountpoint":)" + c.json);
        EXPECT_TRUE(nlohmann::json::accept(body));
    }
}

}  // namespace
}  // namespace tarnvale::http
