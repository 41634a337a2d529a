/*
 * Checks how observation times are read from frames of different satellite systems, how a filter
 * uses them to drop outdated frames from a batch, and how a batch is split by size. Frames are
 * built in memory and arrival times are passed in, so minutes of delay are simulated without
 * waiting. For each read, every frame is first noted with the filter in stream order, then the
 * batch is filtered once with the read's arrival time. The filter carries its clock from one read
 * to the next, so the order of reads matters.
 */
#include "rtcm/batching.hpp"

#include <gtest/gtest.h>

#include "support/frames.hpp"

namespace tarnvale::rtcm {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::make_frame;
using test::make_observation_frame;

// All in milliseconds. A week is 604'800'000, which still fits 32 bits.
constexpr std::uint32_t second = 1000, hour = 3'600'000, day = 24 * hour, week = 7 * day;

// Epochs are reduced to the time of day so that systems can be compared. BeiDou adds 14 s: week -
// 1000 becomes week + 13'000, which wraps to 13'000. GLONASS takes off 3 h and adds 18 s: Moscow 3
// h gives 18'000, and Moscow 0 h falls at 21:00:18 of the day before.
TEST(ObservationEpoch, IsTheTimeOfDayInGpsTimeForEverySystem) {
    const struct {
        const char* name;
        Bytes frame;
        std::optional<std::uint32_t> epoch;
    } cases[] = {
        {"GPS legacy: time of week", make_observation_frame(1004, 3 * day + 1000), 1000},
        {"GPS MSM", make_observation_frame(1077, 100'000), 100'000},
        {"Galileo, QZSS, SBAS and NavIC run on GPS time", make_observation_frame(1097, 100'000), 100'000},
        {"QZSS", make_observation_frame(1117, 100'000), 100'000},
        {"SBAS", make_observation_frame(1107, 100'000), 100'000},
        {"NavIC", make_observation_frame(1137, 100'000), 100'000},
        {"BeiDou is 14 s behind", make_observation_frame(1127, 100'000), 114'000},
        {"BeiDou across GPS midnight and its week's end", make_observation_frame(1124, week - 1000), 13'000},
        {"GLONASS legacy: Moscow time of day", make_observation_frame(1012, 3 * hour), 18'000},
        {"GLONASS before Moscow's 3 am is the day before in GPS time", make_observation_frame(1009, 0),
         day - 3 * hour + 18'000},
        {"GLONASS MSM: day of week, then time of day", make_observation_frame(1087, (2u << 27) | (3 * hour)), 18'000},
        {"GLONASS MSM, day unknown", make_observation_frame(1081, (7u << 27) | (3 * hour + 500)), 18'500},
        {"time of week out of range", make_observation_frame(1077, week), std::nullopt},
        {"GLONASS time of day out of range", make_observation_frame(1012, day), std::nullopt},
        {"no epoch in other messages", make_frame(1005, 16), std::nullopt},
        {"1070 and 1078 are no MSM", make_frame(1078, 16), std::nullopt},
        {"too short for its epoch", test::frame_of_payload({0x43, 0x50, 0x00, 0x00, 0x00, 0x01}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(observation_epoch(c.frame), c.epoch);
    }
    // The difference is signed and goes the short way round the day: plain subtraction would give
    // 1000 - day here instead of 1000.
    EXPECT_EQ(epoch_difference(500, day - 500), 1000) << "across midnight";
    EXPECT_EQ(epoch_difference(day - 500, 500), -1000);
}

// One read of a stream: which of its frames the filter keeps.
struct Stream {
    StaleFilter filter{10s};  // the cases below are written for a bound of 10 s
    // Arrival times are offsets from this fixed point, so a case can place a read 60 s later
    // without sleeping.
    StaleFilter::Clock::time_point start = StaleFilter::Clock::now();

    // `frames` read `at` after the start; the frames of `dropped` types are noted as not forwarded.
    std::vector<Bytes> read(const std::vector<Bytes>& frames, std::chrono::milliseconds at = 0ms,
                            std::uint16_t dropped = 0) {
        FrameBatch batch;
        for (const auto& frame : frames) {
            const auto type = message_number(frame);
            // The default of 0 matches none of the message types built here, so by default each
            // frame is forwarded. A frame left out of the batch is still noted, because its epoch
            // may move the clock on.
            const bool kept = type != dropped;
            if (kept) batch.append(frame);
            filter.note(frame, type, kept);
        }
        const auto before = batch.frame_count();
        const auto removed = filter.drop_stale(batch, start + at);
        // The count the filter reports must agree with what really left the batch.
        EXPECT_EQ(before - removed, batch.frame_count());
        std::vector<Bytes> out;
        // Copies the bytes out, as the batch ends with this call.
        for (std::size_t i = 0; i < batch.frame_count(); ++i) out.emplace_back(batch.frame(i).begin(), batch.frame(i).end());
        return out;
    }
};

// Carries just a type, a satellite and an issue number; the 14 zero bits fill the 40 bits up to
// five whole bytes. Different satellites count as different kinds to the filter, so the last
// ephemeris of each one can survive.
Bytes ephemeris(std::uint16_t type, std::uint8_t satellite, std::uint8_t issue) {
    test::BitWriter w;
    w.put(type, 12);
    w.put(satellite, 6);
    w.put(issue, 8);
    w.put(0, 14);
    return test::frame_of_payload(w.bytes);
}

// A station's epoch at `tow` ms: position, an ephemeris of one of three satellites, BeiDou MSM.
std::vector<Bytes> epoch_frames(std::uint32_t tow) {
    // The order is relied on below: index 0 is the position, 1 the ephemeris. The satellite
    // follows from the second, so any three epochs in a row cover all three: 101, 102 and 103 s
    // give 2, 0 and 1.
    return {test::make_position_frame(1005, 1, 2, 3), ephemeris(1042, static_cast<std::uint8_t>(tow / second % 3), 0),
            make_observation_frame(1127, tow)};
}

// Both ends are included: epochs(t0, t0) is one epoch of three frames.
std::vector<Bytes> epochs(std::uint32_t first, std::uint32_t last) {
    std::vector<Bytes> out;
    for (auto tow = first; tow <= last; tow += second)
        for (auto& frame : epoch_frames(tow)) out.push_back(std::move(frame));
    return out;
}

// BeiDou MSM only, one a second.
std::vector<Bytes> observations(std::uint32_t first, std::uint32_t last) {
    std::vector<Bytes> out;
    for (auto tow = first; tow <= last; tow += second) out.push_back(make_observation_frame(1127, tow));
    return out;
}

std::vector<Bytes> join(std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(StaleFilter, TenMinutesInOneReadKeepTheirLastTenSeconds) {
    // Across GPS midnight, with a descriptor and one satellite's ephemeris seen only early on.
    const std::uint32_t start = day - 300 * second;
    const auto descriptor = make_frame(1033);
    const auto lone = ephemeris(1042, 7, 1);
    auto backlog = epochs(start, start + 600 * second);
    // Goes in before the descriptor, while index 3 is still the end of the first epoch's three
    // frames.
    backlog.insert(backlog.begin() + 3, lone);
    backlog.insert(backlog.begin(), descriptor);
    // Eleven epochs, from 590 to 600 s: one exactly 10 s behind the newest is still kept.
    const auto newest_ten = epochs(start + 590 * second, start + 600 * second);

    Stream stream;
    EXPECT_EQ(stream.read(backlog), join({{descriptor, lone}, newest_ten}))
        << "epochs more than 10 s behind go; of the frames between them only the last of a kind stays";
}

TEST(StaleFilter, AReadIsJudgedByTheStreamsRunningClock) {
    const std::uint32_t t0 = 100'000;
    const struct {
        const char* name;
        // Each read is its frames and its arrival offset. In the stall case the clock stands near
        // t0 + 60 s at the second read, so epochs up to t0 + 5 s are at least 55 s late and all
        // go. At 61 s the limit is t0 + 51 s, the first epoch kept.
        std::vector<std::pair<std::vector<Bytes>, std::chrono::milliseconds>> reads;
        std::vector<std::vector<Bytes>> kept;
    } cases[] = {
        {"late within the bound: a lost packet resent",
         {{epochs(t0, t0), 0ms}, {epochs(t0 + second, t0 + 10 * second), 10'500ms}},
         {epochs(t0, t0), epochs(t0 + second, t0 + 10 * second)}},
        {"a stall's backlog, read by read as the link recovers",
         {{epochs(t0, t0), 0ms},
          {observations(t0 + second, t0 + 5 * second), 60s},
          {epochs(t0 + 6 * second, t0 + 61 * second), 61s}},
         {epochs(t0, t0), {}, epochs(t0 + 51 * second, t0 + 61 * second)}},
        {"of frames between stale epochs, the last of each kind in the read stays",
         {{epochs(t0, t0), 0ms}, {epochs(t0 + second, t0 + 3 * second), 60s}},
         {epochs(t0, t0), {epoch_frames(t0 + second)[1], epoch_frames(t0 + 2 * second)[1],
                           epoch_frames(t0 + 3 * second)[0], epoch_frames(t0 + 3 * second)[1]}}},
        {"time started again: a file played anew",
         {{epochs(t0, t0 + 30 * second), 0ms}, {epochs(t0, t0 + 2 * second), 1s}, {epochs(t0 + 3 * second, t0 + 4 * second), 2s}},
         {epochs(t0 + 20 * second, t0 + 30 * second), epochs(t0, t0 + 2 * second), epochs(t0 + 3 * second, t0 + 4 * second)}},
        {"reads without epochs keep everything",
         {{{make_frame(1005), make_frame(1005)}, 0ms}, {epochs(t0, t0), 1s}, {{make_frame(1005)}, 100s}},
         {{make_frame(1005), make_frame(1005)}, epochs(t0, t0), {make_frame(1005)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream for each case, or the clock of the case before would judge this one's
        // reads.
        Stream stream;
        std::vector<std::vector<Bytes>> kept;
        for (const auto& [frames, at] : c.reads) kept.push_back(stream.read(frames, at));
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(StaleFilter, EachSystemIsJudgedByItsOwnEpochsForwardedOrNot) {
    // 50 h wraps to 2 h, or 7'200'000 ms, far enough from midnight that the offsets below stay
    // within the day.
    const std::uint32_t gps = 50 * hour % day;
    // GPS MSM 20 s behind GPS legacy, which is not forwarded: stale. BeiDou with its epoch in
    // GPS time (14 s ahead), as an older receiver sends it: judged by BeiDou's epochs only.
    const auto late_msm = make_observation_frame(1077, gps - 20 * second);
    const auto beidou = make_observation_frame(1127, gps);
    Stream stream;
    // The 1004 frame comes after the late MSM yet still makes it stale, as all frames are noted
    // before any is dropped. It is missing from the result only because it was never put in the
    // batch.
    EXPECT_EQ(stream.read({late_msm, make_observation_frame(1004, gps), beidou}, 0ms, 1004), (std::vector<Bytes>{beidou}));
    // GLONASS legacy and MSM share a clock, in Moscow time.
    const auto glonass_of = [](std::uint32_t gps_ms) { return (gps_ms + 3 * hour - 18'000) % day; };
    const auto legacy = make_observation_frame(1012, glonass_of(gps));
    // The day of the week sits above the 27 bits of the time of day. This epoch is 11 s behind the
    // legacy one and 12 s behind the MSM that follows it, past the bound either way.
    const auto msm_late = make_observation_frame(1087, (3u << 27) | glonass_of(gps - 11 * second));
    const auto msm = make_observation_frame(1087, (3u << 27) | glonass_of(gps + second));
    EXPECT_EQ(stream.read({legacy}, 0ms), (std::vector<Bytes>{legacy}));
    EXPECT_EQ(stream.read({msm_late, msm}, 1s), (std::vector<Bytes>{msm}));
}

TEST(FrameBatch, SplitsIntoBatchesOfAtMostTheLimitInOrder) {
    // A frame is 6 bytes longer than its payload, so these are 100, 200 and 600 bytes, and a and b
    // together make exactly 300.
    const auto a = make_frame(1005, 94), b = make_frame(1006, 194), big = make_frame(1042, 594);
    const auto cut = [](std::vector<Bytes> frames, std::uint64_t max) {
        FrameBatch batch;
        for (const auto& f : frames) batch.append(f);
        std::vector<std::vector<Bytes>> out;
        for (const auto& piece : split(std::move(batch), max)) {
            auto& frames_out = out.emplace_back();
            for (std::size_t i = 0; i < piece.frame_count(); ++i)
                frames_out.emplace_back(piece.frame(i).begin(), piece.frame(i).end());
        }
        return out;
    };
    using Batches = std::vector<std::vector<Bytes>>;
    EXPECT_EQ(cut({a, b, a}, 1024), (Batches{{a, b, a}}));
    EXPECT_EQ(cut({a, b, a}, 300), (Batches{{a, b}, {a}})) << "exactly the limit fits";
    EXPECT_EQ(cut({a, big, a, a}, 300), (Batches{{a}, {big}, {a, a}})) << "a larger frame goes alone";
    // A limit no frame can meet still yields one batch per frame; nothing is lost.
    EXPECT_EQ(cut({a, b}, 0), (Batches{{a}, {b}}));
    // An empty batch splits into no batches, not into one empty one.
    EXPECT_EQ(cut({}, 0), Batches{});
}

}  // namespace
}  // namespace tarnvale::rtcm
