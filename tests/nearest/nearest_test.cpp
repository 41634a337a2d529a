#include "nearest/nearest.hpp"

#include <gtest/gtest.h>

namespace tarnvale::nearest {
namespace {

using namespace std::chrono_literals;

TEST(NearestList, ParsesEntries) {
    const auto list = parse_nearest_mountpoints(" NEAR=BASE*,*-4,ZUR1 max_km=20.5 hysteresis_km=0; ;NET=*");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (NearestMountpoint{"NEAR", {"BASE*", "*-4", "ZUR1"}, 20.5, 0}));
    EXPECT_EQ(list[1], (NearestMountpoint{"NET", {"*"}, 50, 1}));
    EXPECT_TRUE(parse_nearest_mountpoints("").empty());
}

TEST(NearestList, RefusesNamingTheEntry) {
    const std::vector<std::string> taken{"D-4", "M0"};
    const struct {
        const char* name;
        std::string text;
        std::string_view message;
    } cases[] = {
        {"no pool", "A=B; NEAR", "nearest mountpoint entry \"NEAR\": expected NAME=POOL followed by options"},
        {"empty pool name", "NEAR=A,,B", "nearest mountpoint entry \"NEAR=A,,B\": an empty name in the pool"},
        {"unknown option", "NEAR=* max=3", "nearest mountpoint entry \"NEAR=* max=3\": unknown option \"max=3\" (expected max_km=K or hysteresis_km=H)"},
        {"zero range", "NEAR=* max_km=0", "nearest mountpoint entry \"NEAR=* max_km=0\": \"max_km=0\" is not a distance in km above 0"},
        {"not a number", "NEAR=* hysteresis_km=x", "nearest mountpoint entry \"NEAR=* hysteresis_km=x\": \"hysteresis_km=x\" is not a distance in km"},
        {"negative", "NEAR=* hysteresis_km=-1", "nearest mountpoint entry \"NEAR=* hysteresis_km=-1\": \"hysteresis_km=-1\" is not a distance in km"},
        {"infinite", "NEAR=* max_km=inf", "nearest mountpoint entry \"NEAR=* max_km=inf\": \"max_km=inf\" is not a distance in km above 0"},
        {"used twice", "NEAR=A; NEAR=B", "nearest mountpoint entry \"NEAR=B\": the name \"NEAR\" is used twice"},
        {"another setting's", "D-4=*", "nearest mountpoint entry \"D-4=*\": \"D-4\" is already the name of another setting's mountpoint"},
        {"long name", "NEAR=" + std::string(256, 'a'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_nearest_mountpoints(c.text, taken);
            ADD_FAILURE() << "accepted";
        } catch (const NearestListError& error) {
            if (!c.message.empty()) EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(NearestList, MatchesPatterns) {
    const struct {
        std::string_view pattern, name;
        bool match;
    } cases[] = {
        {"*", "ANY", true},       {"*", "", true},           {"BASE*", "BASE1", true}, {"BASE*", "BASE", true},
        {"BASE*", "XBASE", false}, {"*-4", "ZUR1-4", true},   {"*-4", "ZUR1-44", false}, {"A*B*C", "AxxBxxBxC", true},
        {"A*B*C", "AxxCxxB", false}, {"ZUR1", "ZUR1", true}, {"ZUR1", "ZUR", false},   {"**", "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + std::string(c.name));
        EXPECT_EQ(matches(c.pattern, c.name), c.match);
    }
}

TEST(Distance, KnownDistances) {
    EXPECT_NEAR(distance_km({0, 0}, {0, 1}), 111.195, 0.001);         // a degree of the equator
    EXPECT_NEAR(distance_km({47, 8}, {47, 8.05}), 3.791, 0.001);       // shrinks with the latitude's cosine
    EXPECT_NEAR(distance_km({90, 0}, {-90, 0}), 20015.1, 0.1);          // pole to pole
    EXPECT_NEAR(distance_km({0, 179.99}, {0, -179.99}), 2.224, 0.001);  // across the antimeridian
    EXPECT_EQ(distance_km({47, 8}, {47, 8}), 0);
}

// Bases on one parallel, 3.8 km apart, and one far to the north.
constexpr LatLon at_a{47, 8.00}, at_b{47, 8.05}, at_c{47, 8.10}, far_north{48.5, 8.0};

struct Event {
    std::chrono::milliseconds at;
    std::optional<LatLon> rover;    // a position reported then
    std::string_view live = "ABC";  // the members live then
    std::string expected;           // "stay", "close: LINE" or "move: LINE"
};

std::string describe(const Turn& turn) {
    if (std::holds_alternative<turn::Stay>(turn)) return "stay";
    if (const auto* close = std::get_if<turn::Close>(&turn)) return "close: " + close->line;
    return "move: " + std::get<turn::Move>(turn).line;
}

TEST(NearestRover, ChoosesAndMovesOverTime) {
    const struct {
        const char* name;
        std::vector<Event> events;
    } cases[] = {
        {"first position chooses at once",
         {{0ms, LatLon{47, 8.01}, "ABC", "move: Rover P of NEAR: A (0.8 km)"}}},
        {"silent rover closes after 30 s",
         {{29'999ms, {}, "ABC", "stay"}, {30s, {}, "ABC", "close: Rover P of NEAR closed: sent no position"}}},
        {"moves once past the hysteresis",
         {{0ms, at_a, "ABC", "move: Rover P of NEAR: A (0.0 km)"},
          {10s, LatLon{47, 8.03}, "ABC", "stay"},  // B nearer by 0.76 km only
          {20s, LatLon{47, 8.045}, "ABC", "move: Rover P of NEAR: A -> B (3.4 km -> 0.4 km)"},
          {30s, at_a, "ABC", "move: Rover P of NEAR: B -> A (3.8 km -> 0.0 km)"}}},
        {"recomputed at most every 10 s",
         {{0ms, at_a, "ABC", "move: Rover P of NEAR: A (0.0 km)"},
          {1s, at_c, "ABC", "stay"},
          {9'999ms, {}, "ABC", "stay"},
          {10s, {}, "ABC", "move: Rover P of NEAR: A -> C (7.6 km -> 0.0 km)"}}},
        {"a base that stops moves its rover at once",
         {{0ms, at_a, "ABC", "move: Rover P of NEAR: A (0.0 km)"},
          {1s, {}, "BC", "move: Rover P of NEAR: A -> B (0.0 km -> 3.8 km)"}}},
        {"a nearer base that comes back waits for the recompute",
         {{0ms, at_a, "BC", "move: Rover P of NEAR: B (3.8 km)"},
          {5s, {}, "ABC", "stay"},
          {10s, {}, "ABC", "move: Rover P of NEAR: B -> A (3.8 km -> 0.0 km)"}}},
        {"no base within reach closes after 30 s",
         {{0ms, far_north, "ABC", "stay"},
          {10s, {}, "ABC", "stay"},
          {29'999ms, {}, "ABC", "stay"},
          {30s, {}, "ABC", "close: Rover P of NEAR closed: no base within 50 km"}}},
        {"the last base stops: none, then it returns",
         {{0ms, at_a, "A", "move: Rover P of NEAR: A (0.0 km)"},
          {1s, {}, "", "move: Rover P of NEAR: A -> none (0.0 km -> no live base within 50 km)"},
          {5s, {}, "A", "stay"},
          {11s, {}, "A", "move: Rover P of NEAR: A (0.0 km)"}}},
        {"the last base stops for good",
         {{0ms, at_a, "A", "move: Rover P of NEAR: A (0.0 km)"},
          {1s, {}, "", "move: Rover P of NEAR: A -> none (0.0 km -> no live base within 50 km)"},
          {11s, {}, "", "stay"},
          {31s, {}, "", "close: Rover P of NEAR closed: no base within 50 km"}}},
        {"a rover that drives out of reach",
         {{0ms, at_a, "ABC", "move: Rover P of NEAR: A (0.0 km)"},
          {10s, LatLon{47.6, 8.0}, "ABC", "move: Rover P of NEAR: A -> none (66.7 km -> no live base within 50 km)"}}},
        {"a dead nearer member is no candidate",
         {{0ms, at_a, "BC", "move: Rover P of NEAR: B (3.8 km)"}}},
    };
    const NearestMountpoint nearest{"NEAR", {"*"}, 50, 1};
    const std::vector<std::pair<std::string_view, LatLon>> bases{{"A", at_a}, {"B", at_b}, {"C", at_c}};
    const auto start = Clock::time_point{} + 1h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rover rover("P", nearest, start);
        for (const auto& event : c.events) {
            SCOPED_TRACE(event.at.count());
            if (event.rover) rover.report({event.rover->latitude, event.rover->longitude, 0});
            std::vector<Member> members;
            for (const auto& [name, position] : bases)
                members.push_back({name, position, event.live.find(name) != std::string_view::npos});
            EXPECT_EQ(describe(rover.decide(members, start + event.at)), event.expected);
        }
    }
}

TEST(NearestRover, SaysWhenToDecideNext) {
    const NearestMountpoint nearest{"NEAR", {"*"}, 50, 1};
    const auto start = Clock::time_point{} + 1h;
    const Timing timing{2s, 3s, 7s};
    Rover rover("P", nearest, start, timing);
    EXPECT_EQ(rover.next_decision(), start + 7s);  // to close it if it never reports
    rover.report({47, 8, 0});
    EXPECT_LE(rover.next_decision(), start);  // a first position: at once
    const Member a{"A", at_a, true};
    EXPECT_TRUE(std::holds_alternative<turn::Move>(rover.decide({&a, 1}, start + 1s)));
    EXPECT_EQ(rover.next_decision(), start + 4s);
    EXPECT_EQ(rover.base(), "A");
}

// A rover at rest among members that did not change (one generation) keeps its base without a
// recompute; new members, or a new position, are looked at again.
TEST(NearestRover, SkipsARecomputeWhenNothingChanged) {
    const NearestMountpoint nearest{"NEAR", {"*"}, 50, 1};
    const auto start = Clock::time_point{} + 1h;
    const Timing timing{2s, 3s, 7s};
    Rover rover("P", nearest, start, timing);
    rover.report({47, 8.045, 0});
    const Member far[] = {{"A", at_a, true}};
    ASSERT_TRUE(std::holds_alternative<turn::Move>(rover.decide(far, start, 1)));  // measured at generation 1
    // Told the members are those of generation 1, it does not measure again, from its first
    // choice on as after a recompute.
    const Member nearer[] = {{"A", at_a, true}, {"B", at_b, true}};
    EXPECT_TRUE(std::holds_alternative<turn::Stay>(rover.decide(nearer, start + 3s, 1)));
    EXPECT_TRUE(std::holds_alternative<turn::Stay>(rover.decide(nearer, start + 6s, 1)));
    EXPECT_TRUE(rover.settled(1));
    EXPECT_FALSE(rover.settled(2)) << "other members";
    EXPECT_TRUE(std::holds_alternative<turn::Move>(rover.decide(nearer, start + 9s, 2)));
    EXPECT_TRUE(rover.settled(2));
    rover.report({47.01, 8.045, 0});
    EXPECT_FALSE(rover.settled(2)) << "another position";
    EXPECT_EQ(rover.base(), "B");

    Group group({"NEAR", {"*"}, 50, 1});
    group.update({{"A", at_a, true}});
    const auto generation = group.members()->generation;
    group.update({{"A", at_a, true}});
    EXPECT_EQ(group.members()->generation, generation) << "the same members";
    group.update({{"A", at_a, false}});
    EXPECT_NE(group.members()->generation, generation);
}

TEST(NearestGroup, KeepsMembersRoversAndSwitches) {
    Group group({"NEAR", {"*"}, 50, 1});
    EXPECT_TRUE(group.update({{"B", at_b, true}, {"A", at_a, true}, {"C", at_c, false}}).empty());
    ASSERT_EQ(group.members()->members.size(), 3u);
    EXPECT_EQ(group.members()->members[0].name, "A");  // in name order, for lookups by name
    // A stops and B goes: the rovers of every member before are to choose again.
    EXPECT_EQ(group.update({{"A", at_a, false}, {"C", at_c, false}}), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(group.update({{"C", at_c, false}, {"A", at_a, false}}).empty()) << "nothing changed";

    const auto first = group.join("10.0.0.5:1");
    const auto second = group.join("10.0.0.6:2");
    group.moved(first, "A", 1.5);   // a first choice is no switch
    group.moved(first, "B", 0.5);
    group.moved(second, "B", 2.0);
    group.moved(second, std::nullopt, 0);
    group.moved(99, "A", 1);        // gone: ignored
    auto view = group.view();
    EXPECT_EQ(view.rovers, 2u);
    EXPECT_EQ(view.switches, 2u);
    EXPECT_EQ(view.rovers_per_base, (std::map<std::string, std::size_t, std::less<>>{{"B", 1}}));
    ASSERT_EQ(view.recent.size(), 2u);
    EXPECT_EQ(view.recent[0], (Group::RoverView{"10.0.0.6:2", std::nullopt, 0, std::nullopt}));  // the most recent first
    EXPECT_FALSE(view.average);  // no live member

    group.leave(second);
    for (int i = 0; i < 1100; ++i) group.join("10.0.1.1:" + std::to_string(i));
    view = group.view();
    EXPECT_EQ(view.rovers, 1101u);
    ASSERT_EQ(view.recent.size(), Group::max_rovers_shown);
    EXPECT_EQ(view.recent.front().peer, "10.0.1.1:1099");
}

}  // namespace
}  // namespace tarnvale::nearest
