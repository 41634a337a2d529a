/*
 * Checks the statistics of single streams and of the whole hub: bytes, frames, message intervals,
 * rates, drops and the facts read out of RTCM frames. Chunks mostly go through a Producer, which
 * frames them with its own scanner and records the frames into one StreamStats; a snapshot then
 * turns the running figures into what is reported at a given time. Times are passed in, so hours
 * go by without waiting. Small helpers build RTCM payloads byte by byte for the frame decoders,
 * and the hub tests cover which streams and gateways a snapshot holds and when their entries go.
 */
#include "stats/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/captures.hpp"
#include "support/frames.hpp"

namespace tarnvale::stats {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// A clock the test moves: whole seconds from an arbitrary start.
Clock::time_point at(Clock::duration since_start) { return Clock::time_point(1000s + since_start); }

// What the ingest path does with each chunk: frame it and record every frame.
struct Producer {
    StreamStats stats{"BASE"};
    rtcm::FrameScanner scanner;

    // A recording covers one chunk: all its bytes count as received, and they end up as skipped
    // unless a frame added here or the pending count accounts for them. The scanner outlives the
    // chunk, so a frame split over two calls is recorded in the call that completes it.
    void feed(std::span<const std::uint8_t> chunk, Clock::time_point now) {
        auto recording = stats.record(chunk.size(), now);
        scanner.append(chunk);
        while (const auto frame = scanner.next()) recording.add_frame(*frame);
        // Known only once next() has run dry. Without it the head of a frame still under way would
        // count as skipped.
        recording.set_pending(scanner.pending_size());
    }
};

std::map<std::uint16_t, std::size_t> counts_of(const StreamSnapshot& snapshot) {
    std::map<std::uint16_t, std::size_t> counts;
    for (const auto& message : snapshot.messages) counts[message.type] = message.frames;
    return counts;
}

// Station, systems, bands and descriptors as the data folder's inventory and RTKLIB's convbin
// (the observation types of the RINEX it writes) tell them, whatever the chunking.
TEST(StreamStats, ReadsWhatRealCapturesCarry) {
    using enum System;
    const struct {
        const char* name;
        std::uint64_t skipped;  // in no valid frame
        std::optional<std::uint16_t> station;
        std::vector<System> systems;
        int carrier;
        std::optional<Descriptors> descriptors;
    } cases[] = {
        {"ntrip-msm7-plain.rtcm3", 420, 25, {gps, glo, gal, bds}, 2,
         Descriptors{"LEIAR10         NONE", 0, "21204005", "TRIMBLE ALLOY", "Nav 6.23 / Boot 5.63", "5803R40146"}},
        {"qzs-oem729-2022-msm7.rtcm3", 306, 0, {gps, glo, gal, bds, qzs, irn}, 2,
         Descriptors{"JAVGRANT_G5T NONE", 0, "0", "NOV OEM729", "OM7MR0810RN0000", ""}},
        {"pyrtcm-ntrip-msm5.rtcm3", 0, 2690, {gps, glo, gal, bds}, 2, Descriptors{"HXCGPS500       NONE", 0, "", "PIKSI", "", ""}},
        {"qzs-reach-m8t-2019.rtcm3", 110, 0, {gps, gal, bds, qzs}, 1, std::nullopt},
        {"rtklib-testglo-legacy.rtcm3", 58, 0, {gps, glo}, 2, std::nullopt},
        {"pyrtcm-ntrip-uscl00chl0.rtcm3", 0, 0, {gps, glo, gal, bds, qzs, sbas, irn}, 2,
         Descriptors{"SEPCHOKE_B3E6   SPKE", 0, "5856", "SEPT POLARX5", "5.5.0", "3075024"}},
        {"pyrtcm-ssr-igs4076.rtcm3", 0, std::nullopt, {}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = test::read_capture(c.name);
        ASSERT_TRUE(bytes) << "capture missing from the data folder";
        const auto facts = std::ranges::find_if(test::capture_inventory(),
                                                [&](const auto& f) { return std::string_view(f.name) == c.name; });
        ASSERT_NE(facts, test::capture_inventory().end());
        // Two seeds cut the same capture at different places, each into a fresh Producer. Equal
        // results for both show that the figures do not depend on where the reads fall.
        for (const std::uint32_t seed : {1u, 2u}) {
            Producer producer;
            for (const auto chunk : test::random_chunks(*bytes, seed, 4096)) producer.feed(chunk, at(0s));
            const auto snapshot = producer.stats.snapshot(at(0s));
            EXPECT_EQ(snapshot.bytes_in, bytes->size());
            EXPECT_EQ(snapshot.frames_in, facts->frames);
            EXPECT_EQ(counts_of(snapshot), facts->types);
            // A frame cut short at the end of a capture is still kept by the scanner.
            EXPECT_EQ(snapshot.bytes_skipped + producer.scanner.pending_size(), c.skipped);
            EXPECT_EQ(snapshot.station_id, c.station);
            EXPECT_EQ(snapshot.systems, c.systems);
            EXPECT_EQ(snapshot.carrier, c.carrier);
            EXPECT_EQ(snapshot.descriptors, c.descriptors);
            EXPECT_EQ(snapshot.position.has_value(), facts->position.has_value());
        }
    }
}

// Bytes a scanner keeps for a frame that may still complete are not skipped yet; once the
// stream goes on without completing it, they are.
TEST(StreamStats, CountsPendingBytesAsSkippedOnlyOnceTheyFail) {
    const auto frame = test::make_frame(1005, 19);
    Producer producer;
    producer.feed(std::span(frame).first(10), at(0s));
    EXPECT_EQ(producer.stats.snapshot(at(0s)).bytes_skipped, 0u);
    // Long enough to fill up the frame announced by the 10 bytes held back, whose checksum then
    // fails. Zeros hold no 0xD3 preamble, so no new frame can seem to start among them.
    const Bytes garbage(2000, 0x00);
    producer.feed(garbage, at(1s));
    producer.feed(frame, at(2s));
    const auto snapshot = producer.stats.snapshot(at(2s));
    EXPECT_EQ(snapshot.bytes_skipped, 10u + garbage.size());
    EXPECT_EQ(snapshot.frames_in, 1u);
}

// Frames of one type less than 50 ms apart are one epoch; the interval is the median gap,
// so an hour's outage and a late epoch leave it where it was.
TEST(StreamStats, MessageIntervalsAreMedianGapsBetweenEpochs) {
    const auto msm = test::make_frame(1127, 40);
    const auto position = test::make_position_frame(1005, 1, 2, 3);
    const auto descriptors = test::make_frame(1033, 20);
    Producer producer;
    auto now = at(0s);
    // The argument only selects whether position and descriptors are sent along, which happens at
    // multiples of 10. The three MSM frames fall within 5 ms, below the 50 ms limit, so they make
    // one epoch.
    const auto epoch = [&](int second) {
        // An MSM epoch in three frames over two reads, 5 ms apart.
        producer.feed(test::concat({msm, msm}), now);
        producer.feed(msm, now + 5ms);
        if (second % 10 == 0) producer.feed(test::concat({position, descriptors}), now + 20ms);
    };
    for (int second = 0; second <= 30; ++second, now += 1s) epoch(second);
    // `now` stands at 31 s after the loop, so the next epoch is at 3631 s. The MSM gaps are then
    // 30 of 1 s, one of 3601 s and one of 1.5 s: the median is 1 s, where a mean would be above
    // 100 s.
    now += 1h;
    epoch(0);
    now += 1500ms;
    epoch(1);

    const auto snapshot = producer.stats.snapshot(now);
    ASSERT_EQ(snapshot.messages.size(), 3u);
    EXPECT_EQ(snapshot.messages[0].type, 1005);
    EXPECT_EQ(snapshot.messages[0].frames, 5u);
    // Sent at 0, 10, 20, 30 and 3631 s, each time 20 ms later: gaps of 10, 10, 10 and 3601 s,
    // whose median is 10 s.
    EXPECT_DOUBLE_EQ(snapshot.messages[0].interval_s.value(), 10.0);
    EXPECT_EQ(snapshot.messages[1].type, 1033);
    EXPECT_EQ(snapshot.messages[2].type, 1127);
    EXPECT_EQ(snapshot.messages[2].frames, 33u * 3);
    EXPECT_DOUBLE_EQ(snapshot.messages[2].interval_s.value(), 1.0);
    EXPECT_EQ(str_record(snapshot).value().substr(0, 47), "STR;BASE;BASE;RTCM 3;1005(10),1033(10),1127(1);");
}

// Other types are looked into once an epoch; every position frame is read, however many come
// in one read or one epoch: the last one is the station's position.
TEST(StreamStats, EveryPositionFrameIsRead) {
    const auto a = test::make_position_frame(1005, 38119656701, -1758000708, 50936155606);
    const auto b = test::make_position_frame(1005, -44723575368, 26704851794, -36693744263);
    const auto position_of = [](const Bytes& frame) {
        return std::get<rtcm::StationPosition>(rtcm::decode_station_position(frame));
    };
    Producer producer;
    // Both frames are in one epoch; looking only at the first of it would leave `a` as the
    // position.
    producer.feed(test::concat({a, b}), at(0s));
    EXPECT_EQ(producer.stats.snapshot(at(0s)).position, position_of(b));
    producer.feed(a, at(10ms));
    const auto snapshot = producer.stats.snapshot(at(1s));
    EXPECT_EQ(snapshot.position, position_of(a));
    EXPECT_EQ(counts_of(snapshot), (std::map<std::uint16_t, std::size_t>{{1005, 3}}));
}

// Reads are stamped with the coarse clock, snapshots with Clock: one clock, the coarse reading
// behind by a tick or so.
TEST(StreamStats, CoarseTimeIsClockTimeAsOfItsLastTick) {
    const auto before = Clock::now();
    const auto coarse = coarse_now();
    const auto after = Clock::now();
    EXPECT_LE(coarse, after);
    // The coarse reading may be older than `before` by a tick, so the lower bound is eased by a
    // second, far more than a tick lasts.
    EXPECT_GE(coarse, before - 1s);
}

TEST(StreamStats, AMessageSeenInOneEpochHasNoIntervalYet) {
    Producer producer;
    // Two frames 10 ms apart fall in one epoch: with no gap to take a median of, the interval
    // stays empty instead of reading as zero.
    producer.feed(test::make_frame(1230), at(0s));
    producer.feed(test::make_frame(1230), at(10ms));
    const auto snapshot = producer.stats.snapshot(at(1s));
    ASSERT_EQ(snapshot.messages.size(), 1u);
    EXPECT_EQ(snapshot.messages[0].frames, 2u);
    EXPECT_FALSE(snapshot.messages[0].interval_s);
}

// The rate is the mean of the last 10 whole seconds; the history holds 60 points of 10 s,
// oldest first, and an idle stream falls back to zero however long it sleeps.
TEST(StreamStats, RateAndItsTenMinuteHistory) {
    Producer producer;
    const Bytes second_of_data(1000, 0x00);
    // The last data falls in second 599, so at 600 s the ten whole seconds 590 to 599 hold 10,000
    // bytes: 1000 per second. At 605 s only five of the ten had data, which halves the rate.
    for (int second = 0; second < 600; ++second) producer.feed(second_of_data, at(std::chrono::seconds(second)));

    auto snapshot = producer.stats.snapshot(at(600s));
    EXPECT_DOUBLE_EQ(snapshot.rate_bps, 1000.0);
    ASSERT_EQ(snapshot.rate_history.size(), StreamStats::history_points);
    EXPECT_EQ(snapshot.rate_history, std::vector<double>(60, 1000.0));
    EXPECT_EQ(snapshot.last_data_age, Seconds(1));

    snapshot = producer.stats.snapshot(at(605s));
    EXPECT_DOUBLE_EQ(snapshot.rate_bps, 500.0);

    snapshot = producer.stats.snapshot(at(615s));
    EXPECT_DOUBLE_EQ(snapshot.rate_bps, 0.0);
    EXPECT_EQ(snapshot.rate_history.back(), 0.0);
    EXPECT_EQ(snapshot.rate_history.front(), 1000.0);

    snapshot = producer.stats.snapshot(at(24h));
    EXPECT_EQ(snapshot.rate_history, std::vector<double>(60, 0.0));
    EXPECT_EQ(snapshot.bytes_in, 600u * 1000);
}

TEST(StreamStats, AYoungStreamHasZerosBeforeItsStart) {
    StreamStats stats("NEW");
    stats.record(300, Clock::time_point(3s)).set_pending(0);
    const auto snapshot = stats.snapshot(Clock::time_point(25s));
    ASSERT_EQ(snapshot.rate_history.size(), 60u);
    // Points cover whole tens of seconds of the clock, and the one under way at 25 s is not shown:
    // the last, index 59, covers 10 to 20 s and index 58 covers 0 to 10 s, with 300 bytes over 10
    // s. Points before the clock's zero read as zero.
    EXPECT_EQ(snapshot.rate_history[58], 30.0);
    EXPECT_EQ(std::count(snapshot.rate_history.begin(), snapshot.rate_history.end(), 0.0), 59);
}

// Counters wrap modulo 2^64 as Prometheus counters may; rates stay finite.
TEST(StreamStats, CountersNearTwoToTheSixtyFourWrapWithoutHarm) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    StreamStats stats("BIG");
    // max - 9 is 2^64 - 10, so the 20 bytes recorded later bring the counter to 2^64 + 10, which
    // wraps to 10. The counters already at max go to 1 when 2 is added.
    stats.record(max - 9, at(0s)).add_bytes_out(max);
    stats.add_dropped(DropCause::mqtt, max);
    auto snapshot = stats.snapshot(at(1s));
    EXPECT_EQ(snapshot.bytes_in, max - 9);
    EXPECT_EQ(snapshot.bytes_skipped, max - 9);
    EXPECT_TRUE(std::isfinite(snapshot.rate_bps));
    EXPECT_GT(snapshot.rate_bps, 1e17);

    stats.record(20, at(1s)).add_bytes_out(2);
    stats.add_dropped(DropCause::mqtt, 2);
    snapshot = stats.snapshot(at(2s));
    EXPECT_EQ(snapshot.bytes_in, 10u);
    EXPECT_EQ(snapshot.bytes_skipped, 10u);
    EXPECT_EQ(snapshot.bytes_out, 1u);
    EXPECT_EQ(snapshot.frames_dropped[static_cast<std::size_t>(DropCause::mqtt)], 1u);
}

TEST(StreamStats, TracksAtMostSixtyFourTypesAndCountsTheRestAsOther) {
    Producer producer;
    Bytes stream;
    for (std::uint16_t type = 1; type <= 100; ++type) stream = test::concat({stream, test::make_frame(type)});
    producer.feed(stream, at(0s));
    const auto snapshot = producer.stats.snapshot(at(0s));
    EXPECT_EQ(snapshot.frames_in, 100u);
    ASSERT_EQ(snapshot.messages.size(), StreamStats::max_types);
    // Types get their slots in order of arrival, so 1 to 64 are tracked and the 36 from 65 to 100
    // are only counted together.
    EXPECT_EQ(snapshot.messages.back().type, 64);
    EXPECT_EQ(snapshot.other_frames, 36u);
}

TEST(StreamStats, CountsDrops) {
    StreamStats stats("M0");
    stats.record(0, at(0s)).add_trimmed(3);
    stats.add_dropped(DropCause::mqtt, 4);
    stats.add_dropped(DropCause::trim, 1);
    // Trimmed frames from the recording join those reported as DropCause::trim, 3 + 1 = 4, next to
    // 4 for mqtt. Totals do not fade with time: 65 s later they are unchanged.
    EXPECT_EQ(stats.snapshot(at(65s)).frames_dropped, (std::array<std::uint64_t, drop_cause_count>{4, 4, 0}));
}

// Truncated or lying frames give nothing rather than reading past their end.
TEST(FrameFacts, ShortOrLyingFramesGiveNothing) {
    // Type 1077 is 0x435: 0x43 in the first byte and 5 in the high half of the second. The zero
    // low half and the 0xFF after it form the 12-bit station ID, 0x0FF. The other bytes are all
    // ones, so a mask read from a payload that is too short would show bands.
    const auto msm_header = [](std::size_t size) {
        Bytes payload(size, 0xFF);
        payload[0] = 1077 >> 4;
        payload[1] = (1077 & 0xF) << 4 | 0x0;  // station ID 0x0FF...
        return test::frame_of_payload(payload);
    };
    EXPECT_EQ(observed_bands(msm_header(21)), 0u);  // the signal mask ends in byte 22
    EXPECT_NE(observed_bands(msm_header(22)), 0u);
    EXPECT_EQ(station_id(msm_header(2)), std::nullopt);
    EXPECT_EQ(station_id(msm_header(3)), 0x0FF);
    // 1019 is a satellite ephemeris: a satellite number follows its type where other messages have
    // the station ID.
    EXPECT_EQ(station_id(test::make_frame(1019, 10)), std::nullopt);
    EXPECT_EQ(observed_bands(Bytes{0xD3}), 0u);

    const auto descriptor_frame = [](Bytes fields) {
        Bytes payload = {1033 >> 4, (1033 & 0xF) << 4, 0x07};
        payload.insert(payload.end(), fields.begin(), fields.end());
        return test::frame_of_payload(payload);
    };
    // Strings are a count byte and then that many characters. Read in turn: antenna "A", setup ID
    // 3, empty antenna serial, receiver "R", empty firmware, empty receiver serial. The next case
    // lacks the last count byte, and then not even the fields before it are returned.
    EXPECT_EQ(decode_descriptors(descriptor_frame({1, 'A', 3, 0, 1, 'R', 0, 0})),
              (Descriptors{"A", 3, "", "R", "", ""}));
    EXPECT_EQ(decode_descriptors(descriptor_frame({1, 'A', 3, 0, 1, 'R', 0})), std::nullopt);  // no receiver serial count
    EXPECT_EQ(decode_descriptors(descriptor_frame({200, 'A'})), std::nullopt);                // count beyond the frame
    EXPECT_EQ(decode_descriptors(test::make_frame(1034, 12)), std::nullopt);
}

// Each system's signal table: the bands of a mask with one signal of each of its bands.
TEST(FrameFacts, SignalMasksGiveBands) {
    const auto msm = [](std::uint16_t type, std::initializer_list<int> signal_ids) {
        Bytes payload(22, 0);
        payload[0] = static_cast<std::uint8_t>(type >> 4);
        payload[1] = static_cast<std::uint8_t>((type & 0xF) << 4);
        for (const int id : signal_ids) {
            // The signal mask starts at bit 137 and IDs count from 1. ID 2 is thus bit 138, in
            // byte 17 under 0x20; the last, ID 32, is bit 168, in byte 21, which is why the
            // payload has 22 bytes.
            const int bit = 137 + id - 1;
            payload[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        }
        return test::frame_of_payload(payload);
    };
    // Bit n stands for band digit n: {1, 2, 5} gives 0x26. The digits are OR-ed, so their order in
    // the table does not matter.
    const auto bands = [](std::initializer_list<int> digits) {
        std::uint16_t mask = 0;
        for (const int digit : digits) mask |= static_cast<std::uint16_t>(1u << digit);
        return mask;
    };
    const struct {
        const char* name;
        Bytes frame;
        std::uint16_t expected;
    } cases[] = {
        {"GPS L1 C/A, L2 P, L2C, L5, L1C", msm(1077, {2, 9, 16, 23, 31}), bands({1, 2, 5})},
        {"GLONASS G1 C/A and P only", msm(1087, {2, 3}), bands({1})},
        {"Galileo E1, E6, E5b, E5ab, E5a", msm(1097, {2, 9, 15, 19, 23}), bands({1, 6, 7, 8, 5})},
        {"BeiDou B1I, B3I, B2I, B2a, B1C", msm(1127, {2, 8, 14, 22, 31}), bands({2, 6, 7, 5, 1})},
        {"QZSS L1 C/A, L6, L2C, L5", msm(1117, {2, 9, 15, 24}), bands({1, 6, 2, 5})},
        {"SBAS L1, L5", msm(1107, {2, 22}), bands({1, 5})},
        {"NavIC L5", msm(1137, {22}), bands({5})},
        {"unassigned IDs only", msm(1077, {1, 7, 13}), 0},
        {"GPS L1-only legacy", test::make_frame(1002, 10), bands({1})},
        {"GLONASS L1/L2 legacy", test::make_frame(1012, 10), bands({1, 2})},
        {"not an observation", msm(1078, {2, 9}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(observed_bands(c.frame), c.expected);
    }
}

TEST(HubStats, SnapshotsListedStreamsByNameAndForgetsRemovedOnes) {
    HubStats hub(at(0s));
    hub.stream("b")->record(7, at(0s)).set_pending(0);
    hub.stream("a");
    hub.stream("unlisted");
    hub.stream("gone");
    hub.remove_stream("gone");
    hub.remove_stream("never there");
    EXPECT_EQ(hub.stream("b")->snapshot(at(0s)).bytes_in, 7u);  // the same stream again
    auto gateway = hub.add_gateway("M0");
    gateway->set_state(GatewayState::connecting);
    gateway->count_reconnect();
    gateway->set_last_error(std::string(1000, 'x'));
    hub.count_refused("no_authorization");
    hub.count_refused("no_authorization");
    hub.connection_opened("subscriber");
    hub.connection_closed("subscriber");
    // One close more than there were opens must leave the count at 0 rather than wrap it. A kind
    // that was never opened gets no entry at all, which is why "source" is missing from the
    // snapshot below.
    hub.connection_closed("subscriber");
    hub.connection_closed("source");

    const auto snapshot = hub.snapshot([](std::string_view name) { return name != "unlisted"; }, at(90s));
    EXPECT_EQ(snapshot.uptime, Seconds(90));
    ASSERT_EQ(snapshot.mountpoints.size(), 2u);
    EXPECT_EQ(snapshot.mountpoints[0].mountpoint, "a");
    EXPECT_EQ(snapshot.mountpoints[1].mountpoint, "b");
    ASSERT_EQ(snapshot.gateways.size(), 1u);
    EXPECT_EQ(snapshot.gateways[0].state, GatewayState::connecting);
    EXPECT_EQ(snapshot.gateways[0].reconnects, 1u);
    EXPECT_EQ(snapshot.gateways[0].last_error.size(), GatewayStats::max_error_size);
    EXPECT_EQ(snapshot.refused_requests, (decltype(snapshot.refused_requests){{"no_authorization", 2}}));
    EXPECT_EQ(snapshot.connections, (decltype(snapshot.connections){{"subscriber", 0}}));
}

TEST(HubStats, APullsFiguresLeaveWithIt) {
    HubStats hub(at(0s));
    const auto listed = [](std::string_view) { return true; };
    auto lasting = hub.add_gateway("GW");
    // The returned handle is dropped at once, and the entry has to go with it; a hub that kept
    // them would show 1002 gateways below instead of 2.
    for (int i = 0; i < 1000; ++i) hub.add_gateway("RELAYED");  // pulls started and ended on demand
    auto current = hub.add_gateway("RELAYED");
    auto snapshot = hub.snapshot(listed, at(1s));
    ASSERT_EQ(snapshot.gateways.size(), 2u);
    EXPECT_EQ(snapshot.gateways[0].mountpoint, "GW");
    EXPECT_EQ(snapshot.gateways[1].mountpoint, "RELAYED");
    current.reset();
    EXPECT_EQ(hub.snapshot(listed, at(2s)).gateways.size(), 1u);
}

}  // namespace
}  // namespace tarnvale::stats
