/*
 * Checks the set of message numbers that MessageTypes parses from text such as "1005,1074-1077" or
 * "all". The members helper turns a set back into a list through contains, so the tests compare
 * plain numbers. Rejected texts must throw an error that quotes the offending item, and the
 * default set is pinned with and without its MSM entries.
 */
#include "rtcm/rtcm.hpp"

#include <gtest/gtest.h>

namespace tarnvale::rtcm {
namespace {

// Lists the set in ascending order without duplicates, whatever the order of the text, so
// "1006,1005,1006" gives 1005, 1006.
std::vector<std::uint16_t> members(const MessageTypes& types) {
    std::vector<std::uint16_t> out;
    for (std::uint16_t type = 0; type < MessageTypes::count; ++type)
        if (types.contains(type)) out.push_back(type);
    return out;
}

TEST(MessageTypes, ParsesNumbersRangesAndAll) {
    const std::pair<const char*, std::vector<std::uint16_t>> cases[] = {
        {"1005", {1005}},
        {"1005,1006,1033,1074-1077,1230", {1005, 1006, 1033, 1074, 1075, 1076, 1077, 1230}},
        {"1077-1077", {1077}},
        {"0,4095", {0, 4095}},
        {"1006,1005,1006", {1005, 1006}},
        {"01005", {1005}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(members(MessageTypes::parse(text)), expected) << text;

    EXPECT_EQ(members(MessageTypes::parse("all")).size(), MessageTypes::count);
    EXPECT_EQ(MessageTypes::parse("0-4095"), MessageTypes::all());
    EXPECT_FALSE(MessageTypes{}.contains(1005));
    // 4096 needs a thirteenth bit. Cut to twelve bits it would become 0, which is in the full set,
    // so this also rules out wrapping.
    EXPECT_FALSE(MessageTypes::all().contains(4096));
}

// Each text is paired with the item as it must appear in the message, quotes included. Items are
// what stands between commas with spaces kept, so "1005, 1006" names " 1006" and a missing item
// shows as two quotes.
TEST(MessageTypes, ErrorsNameTheBadItem) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "\"\""},
        {"1005,", "\"\""},
        {",1005", "\"\""},
        {"1005,,1006", "\"\""},
        {"1005, 1006", "\" 1006\""},
        {"10x5", "\"10x5\""},
        {"4096", "\"4096\""},
        {"99999999999999999999", "\"99999999999999999999\""},
        {"-5", "\"-5\""},
        {"+5", "\"+5\""},
        {"1077-1071", "\"1077-1071\""},
        {"1071-", "\"1071-\""},
        {"1071-1074-1077", "\"1071-1074-1077\""},
        {"ALL", "\"ALL\""},
        {"all,1005", "\"all\""},
    };
    for (const auto& [text, named] : cases) {
        try {
            MessageTypes::parse(text);
            // Reached only when parse did not throw. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted \"" << text << '"';
        } catch (const MessageTypesError& error) {
            EXPECT_NE(std::string(error.what()).find(named), std::string::npos) << error.what();
        }
    }
}

TEST(MessageTypes, DefaultForwardedSetIsTodaysFilter) {
    const std::vector<std::uint16_t> without_msm{1005, 1006, 1033, 1042, 1121, 1122, 1123, 1124, 1125, 1126, 1127};
    EXPECT_EQ(members(MessageTypes::default_forwarded(false)), without_msm);
    auto with_msm = without_msm;
    // Position 4 lies between 1042 and 1121, which keeps the list ascending as members returns it.
    with_msm.insert(with_msm.begin() + 4, {1071, 1072, 1073, 1074, 1075, 1076, 1077});
    EXPECT_EQ(members(MessageTypes::default_forwarded(true)), with_msm);
}

}  // namespace
}  // namespace tarnvale::rtcm
