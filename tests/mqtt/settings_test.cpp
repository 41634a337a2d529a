/*
 * Checks how the uplink's settings turn into topics, a publishing period and a warning about the
 * frame budget. parse_bindings reads the text into bindings, and topics_for looks a mountpoint up
 * in them or falls back to the prefix. record_capacity and budget_warning have to agree on one
 * packet limit, so the capacity is checked against records that compose_record really builds.
 */
#include "mqtt/uplink/uplink.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mqtt/records/records.hpp"

namespace tarnvale::mqtt {
namespace {

using Topics = std::vector<std::string>;

TEST(UplinkBindings, ParseLikeTheSettingSays) {
    const struct {
        const char* name;
        std::string_view text;
        std::vector<std::pair<std::string, Topics>> expected;
    } cases[] = {
        {"two mountpoints", "BASE1:kw/down/sgw/0001,kw/down/sgw/0002;ROVER:kw/down/sgw/0003",
         {{"BASE1", {"kw/down/sgw/0001", "kw/down/sgw/0002"}}, {"ROVER", {"kw/down/sgw/0003"}}}},
        {"separators around", ";;A:t1,t2;;", {{"A", {"t1", "t2"}}}},
        {"no colon, no binding", "A", {}},
        {"empty topic list gives one empty topic", "A:", {{"A", {""}}}},
        {"second colon ends the list", "A:t1:t2", {{"A", {"t1"}}}},
        {"a later entry replaces", "A:t1;A:t2", {{"A", {"t2"}}}},
        {"blanks stay", "A: t1,,t2 ", {{"A", {" t1", "", "t2 "}}}},
        {"empty mountpoint name", ":t", {{"", {"t"}}}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bindings = parse_bindings(c.text);
        // The size is needed as well: topics_for answers with the prefix for an unbound name, so
        // the loop below cannot notice extra bindings and checks nothing where none are expected.
        EXPECT_EQ(bindings.size(), c.expected.size());
        for (const auto& [mount, topics] : c.expected) EXPECT_EQ(topics_for(bindings, mount, "prefix"), topics);
    }
}

TEST(UplinkBindings, UnboundMountpointsUseThePrefixWhole) {
    const auto bindings = parse_bindings("A:t1");
    EXPECT_EQ(topics_for(bindings, "B", "kw/down/sgw"), Topics{"kw/down/sgw"});
    EXPECT_EQ(topics_for(bindings, "a", "kw/down/sgw"), Topics{"kw/down/sgw"}) << "names compare exactly";
}

TEST(UplinkPeriod, WholeMillisecondsOfTheInterval) {
    using std::chrono::milliseconds;
    // Fractions are cut, not rounded: 0.0019 s is 1.9 ms and gives 1. Negative values and NaN give
    // 0, and values too large for the type stop at its maximum, since converting such a double to
    // an integer is undefined in C++.
    const struct {
        double seconds;
        milliseconds expected;
    } cases[] = {
        {5.0, milliseconds(5000)}, {2.5, milliseconds(2500)},       {0.0005, milliseconds(0)},
        {0.0019, milliseconds(1)}, {-1.0, milliseconds(0)},         {std::nan(""), milliseconds(0)},
        {1e300, milliseconds::max()}, {INFINITY, milliseconds::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(publishing_period(c.seconds), c.expected);
    }
}

TEST(UplinkBudget, OneRecordCarriesWhatFitsOnePacketAndABudgetBeyondItWarns) {
    for (const std::size_t topic_size : {std::size_t{11}, std::size_t{300}}) {
        SCOPED_TRACE(topic_size);
        const auto capacity = record_capacity(topic_size, 5);
        UplinkState state{5, 0};
        // One byte more than fits. Each frame byte becomes two hex digits, so the second record is
        // two characters longer than the first; the sequence number that moves on between them
        // does not change the length.
        const std::vector<std::uint8_t> frames(capacity + 1, 0xD3);
        EXPECT_LE(publish_packet_size(topic_size, compose_record(state, {frames.data(), capacity}).size()),
                  max_packet_size);
        EXPECT_GT(publish_packet_size(topic_size, compose_record(state, frames).size()), max_packet_size);
    }
    // The queue holds fewer bytes than its budget; the longest topic decides.
    const auto prefix = std::string(11, 'p'), bound = std::string(300, 't');
    // A queue with budget fits holds at most fits - 1 bytes, which is the capacity. A budget of
    // fits + 1 lets in one byte too many, and the warning names fits - 1 as the limit.
    const auto fits = record_capacity(prefix.size(), 5) + 1;
    EXPECT_EQ(budget_warning({}, prefix, 600, 5), std::nullopt) << "the default";
    EXPECT_EQ(budget_warning({}, prefix, fits, 5), std::nullopt);
    EXPECT_EQ(budget_warning({}, prefix, fits + 1, 5),
              fmt::format("TVL_MQTT_MAX_SIZE {} is more than one record can carry: records of more than {} bytes of "
                          "frames do not fit the 10240-byte MQTT packet limit and are not sent",
                          fits + 1, fits - 1));
    // A 300-character topic leaves less room for frames than the 11-character prefix, so the
    // budget that passed above now warns.
    EXPECT_NE(budget_warning(parse_bindings("A:" + bound), prefix, fits, 5), std::nullopt);
}

}  // namespace
}  // namespace tarnvale::mqtt
