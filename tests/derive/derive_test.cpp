/*
 * Checks the two halves of stream derivation: the parser, which turns a text list into mountpoints
 * with their operations, and the Deriver, which runs such operations over batches of RTCM frames.
 * The parser tests compare whole results, or look for the failing entry in the error text. The
 * Deriver tests build frames, put them in a FrameBatch, call apply with a time, and compare the
 * frames that come out and the unconvertible count. A Deriver keeps state from one apply to the
 * next, so the tests of inserted positions and of thinning feed one object in time order.
 */
#include "derive/derive.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/frames.hpp"

namespace tarnvale::derive {
namespace {

using test::Bytes;

KeepTypes keep(const char* list) { return {rtcm::MessageTypes::parse(list)}; }

// The result order is part of what is compared: an entry whose source is itself derived must come
// after that source. In "X=S;C=B;Y=S;B=S", B is pulled forward to just before C, which needs it,
// while X and Y keep their places around them.
TEST(DerivedMountpoints, ParseEntriesInComputationOrder) {
    // Both names have exactly the longest length allowed, so this is the accepting side of the
    // limit; ErrorsNameTheEntry holds the refusing side with one character more.
    const std::string long_name(max_name_size, 'N'), long_source(max_name_size, 'S');
    const std::pair<std::string, std::vector<DerivedMountpoint>> cases[] = {
        {"BASE1-4=BASE1 msm4; BASE1-B=BASE1 types=1005,1006,1124",
         {{"BASE1-4", "BASE1", {ToMsm4{}}}, {"BASE1-B", "BASE1", {keep("1005,1006,1124")}}}},
        {"  A=S   types=1005   msm4 ;; ", {{"A", "S", {keep("1005"), ToMsm4{}}}}},
        {"A=S msm4 types=all msm4", {{"A", "S", {ToMsm4{}, keep("all"), ToMsm4{}}}}},
        {"A=S", {{"A", "S", {}}}},
        {"", {}},
        {" ; ;", {}},
        // A derived stream of a derived one follows it; the rest keep their written order.
        {"C=B msm4;B=A types=1077;A=S", {{"A", "S", {}}, {"B", "A", {keep("1077")}}, {"C", "B", {ToMsm4{}}}}},
        {"X=S;C=B;Y=S;B=S", {{"X", "S", {}}, {"B", "S", {}}, {"C", "B", {}}, {"Y", "S", {}}}},
        {long_name + "=" + long_source, {{long_name, long_source, {}}}},
        {"L=S legacy antenna=ADVNULLANTENNA position=52.5,-1.25,80.5 every=5 antenna=TRM.00/x,12 every=1:1077,1087",
         {{"L", "S",
           {ToLegacy{}, SetAntenna{"ADVNULLANTENNA", 0}, SetPosition{{52.5, -1.25, 80.5}}, Thin{5, std::nullopt},
            SetAntenna{"TRM.00/x", 12}, Thin{1, rtcm::MessageTypes::parse("1077,1087")}}}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_derived_mountpoints(text), expected) << text;
}

// The quoted entry is the trimmed text of the one at fault, not the whole list. For a cycle it is
// the first written entry that lies on the cycle: "A=S;B=C;C=D;D=B" must name B=C, because A only
// reads from S.
TEST(DerivedMountpoints, ErrorsNameTheEntry) {
    const std::string too_long(max_name_size + 1, 'N');
    const std::pair<std::string, std::string> cases[] = {
        // text, the entry the error must quote
        {"A", "A"},
        {"A msm4", "A msm4"},
        {"=S msm4", "=S msm4"},
        {"A= msm4", "A= msm4"},
        {"A=B=C", "A=B=C"},
        {"OK=S; A=S msm5", "A=S msm5"},
        {"A=S types=", "A=S types="},
        {"A=S types=1005,x", "A=S types=1005,x"},
        {"A=S TYPES=1005", "A=S TYPES=1005"},
        {"A=S msm4 ;B", "B"},
        {"A=A msm4", "A=A msm4"},
        {"A=S;A=T msm4", "A=T msm4"},
        {too_long + "=S", too_long + "=S"},
        {"A=" + too_long, "A=" + too_long},
        {"A=B;B=A", "A=B"},
        {"OK=S;A=B msm4;B=C;C=A", "A=B msm4"},
        {"A=S;B=C;C=D;D=B", "B=C"},
        {"A=S legacy=1", "A=S legacy=1"},
        {"A=S antenna=", "A=S antenna="},
        {"A=S antenna=" + std::string(32, 'A'), "A=S antenna=" + std::string(32, 'A')},
        {"A=S antenna=X,256", "A=S antenna=X,256"},
        {"A=S antenna=X,", "A=S antenna=X,"},
        {"A=S position=1,2", "A=S position=1,2"},
        {"A=S position=91,0,0", "A=S position=91,0,0"},
        {"A=S position=0,180.5,0", "A=S position=0,180.5,0"},
        {"A=S position=1,2,x", "A=S position=1,2,x"},
        {"A=S every=0", "A=S every=0"},
        {"A=S every=86401", "A=S every=86401"},
        {"A=S every=1.5", "A=S every=1.5"},
        {"A=S every=5:x", "A=S every=5:x"},
    };
    // Reaching the line after the parse means that no error was thrown, which is the failure here.
    // An exception of another type is not caught below, and GoogleTest reports it as a failure of
    // the test.
    for (const auto& [text, entry] : cases) {
        try {
            parse_derived_mountpoints(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const DerivedListError& error) {
            // The search includes the quotation marks, so a message that quotes the whole list
            // does not pass by merely containing the entry: for "A=S msm4 ;B" it must hold B with
            // a quote on each side.
            EXPECT_NE(std::string(error.what()).find('"' + entry + '"'), std::string::npos) << error.what();
        }
    }
}

// An MSM of no satellites: its header alone.
Bytes empty_msm(std::uint16_t type) {
    // The 61 bits are the rest of the header up to the masks, then come the 64-bit satellite mask
    // and the 32-bit signal mask: 12 + 61 + 64 + 32 = 169 bits, which take 22 bytes.
    test::BitWriter payload;
    payload.put(type, 12);
    payload.put(0x0123'4567'89AB'CDEF, 61);
    payload.put(0, 64);
    payload.put(0, 32);
    return test::frame_of_payload(payload.bytes);
}

// Expected frames come from the library's own conversion, so the tests that use this check which
// frames are converted and in what order, not the converted bits. A failed conversion is recorded
// by the EXPECT and yields an empty frame, since the function must still return something.
Bytes msm4_of(const Bytes& frame) {
    std::array<std::uint8_t, rtcm::max_frame_size> out{};
    const auto size = rtcm::to_msm4(frame, out);
    EXPECT_TRUE(size);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size.value_or(0)));
}

TEST(DerivedMountpoints, OperationsApplyInOrderToEveryFrame) {
    const Bytes position = test::make_position_frame(1005, 1, 2, 3);
    const Bytes msm7 = empty_msm(1077), msm6 = empty_msm(1126), msm4 = empty_msm(1094);
    // 20 bytes are 160 bits, nine fewer than the 169 of an MSM header with its masks.
    const Bytes truncated_msm5 = test::make_frame(1085, 20);  // shorter than an MSM header
    const Bytes longest_msm7 = test::make_frame(1097, 1023, 0xFF);  // masks of 64 x 32 cells
    const Bytes longest_other = test::make_frame(4094, 1023);
    const Bytes no_payload = test::frame_of_payload({});
    rtcm::FrameBatch source;
    for (const auto* frame : {&position, &msm7, &truncated_msm5, &msm6, &msm4, &longest_msm7, &longest_other, &no_payload})
        source.append(*frame);

    struct Case {
        const char* what;
        std::vector<Operation> operations;
        std::vector<Bytes> frames;
        std::size_t unconvertible;
    };
    // The count depends on the order of the operations. With msm4 first, the truncated MSM5 and
    // the longest MSM7 both reach the conversion, are dropped and count 2. With types first, they
    // are filtered out before it and count 0. The filter also sees the numbers as they are at its
    // place: after msm4 the 1077 and 1126 have become 1074 and 1124, so those are the ones to
    // list.
    const Case cases[] = {
        {"none", {}, {position, msm7, truncated_msm5, msm6, msm4, longest_msm7, longest_other, no_payload}, 0},
        {"msm4", {ToMsm4{}}, {position, msm4_of(msm7), msm4_of(msm6), msm4, longest_other, no_payload}, 2},
        {"types", {keep("1005,1126")}, {position, msm6}, 0},
        {"types then msm4", {keep("1094,1126"), ToMsm4{}}, {msm4_of(msm6), msm4}, 0},
        {"msm4 then types", {ToMsm4{}, keep("1074,1124")}, {msm4_of(msm7), msm4_of(msm6)}, 2},
        {"nothing kept", {keep("1230"), ToMsm4{}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new Deriver, so no state passes between rows. The time is left at its
        // default because none of these operations depends on it.
        const auto derived = Deriver(c.operations).apply(source, {});
        std::vector<Bytes> frames;
        for (std::size_t i = 0; i < derived.batch.frame_count(); ++i)
            frames.emplace_back(derived.batch.frame(i).begin(), derived.batch.frame(i).end());
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(derived.unconvertible, c.unconvertible);
    }
    // The table takes its converted frames from msm4_of, so this pins one number independently: a
    // 1126 must become a 1124.
    EXPECT_EQ(rtcm::message_number(msm4_of(msm6)), 1124);
}

// Copies the frames out of the batch, so the result can outlive it and be compared byte by byte.
std::vector<Bytes> frames_of(const rtcm::FrameBatch& batch) {
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < batch.frame_count(); ++i) frames.emplace_back(batch.frame(i).begin(), batch.frame(i).end());
    return frames;
}

// Takes pointers so that the list does not copy each frame; every pointer is dereferenced
// unchecked and must not be null.
rtcm::FrameBatch batch_of(std::initializer_list<const Bytes*> frames) {
    rtcm::FrameBatch batch;
    for (const auto* frame : frames) batch.append(*frame);
    return batch;
}

// An observation message's header: its epoch field (30 bits: GPS time of week, or GLONASS day
// and time of day; a legacy GLONASS message's 27 bits sit at its top) and the multiple message
// bit, then an MSM's empty masks.
Bytes observation(std::uint16_t type, std::uint16_t station, std::uint32_t epoch, bool more = false) {
    // The fields add up to the same 169 bits as in empty_msm: 12 + 12 + 30 + 1 + 18 for the header
    // and 96 for the masks.
    test::BitWriter payload;
    payload.put(type, 12);
    payload.put(station, 12);
    payload.put(epoch, 30);
    payload.put(more, 1);
    payload.put(0, 18);
    payload.put(0, 64);
    payload.put(0, 32);
    return test::frame_of_payload(payload.bytes);
}

TEST(DerivedMountpoints, AntennaFollowsEveryPositionAndPositionIsReplaced) {
    const Bytes position = test::make_position_frame(1005, 38'119'656'701, -1'758'007'080, 50'936'155'606, 25);
    const Bytes descriptor = test::make_frame(1007), antenna = test::make_frame(1008), info = test::make_frame(1033);
    // Two bytes of payload hold the 12-bit message number but not the 12-bit station ID behind it,
    // so neither operation can work with this 1006.
    const Bytes msm = observation(1077, 25, 1000), truncated = test::make_frame(1006, 2);
    const auto source = batch_of({&position, &descriptor, &msm, &antenna, &info, &truncated});

    // The 1008 to expect, field by field: number, station ID 25 as in the position frame, the
    // length 14 of the name, its characters, the setup ID 3, and a serial number of length 0.
    test::BitWriter expected;
    expected.put(1008, 12);
    expected.put(25, 12);
    expected.put(14, 8);
    for (const char c : std::string("ADVNULLANTENNA")) expected.put(static_cast<std::uint8_t>(c), 8);
    expected.put(3, 8);
    expected.put(0, 8);
    const Bytes null_antenna = test::frame_of_payload(expected.bytes);

    auto derived = Deriver({SetAntenna{"ADVNULLANTENNA", 3}}).apply(source, {});
    // The new 1008 stands right behind the position, and the source's own 1007 and 1008 are gone,
    // so the stream names one antenna. The 1033 passes through. The truncated 1006 is dropped and
    // makes the count of 1.
    EXPECT_EQ(frames_of(derived.batch), (std::vector<Bytes>{position, null_antenna, msm, info}));
    EXPECT_EQ(derived.unconvertible, 1u);

    // A 1006 at the set position, with the station ID and flags of the 1005 it replaces, and the
    // antenna behind it when the operations say so in that order.
    const rtcm::StationPosition at{-33.8568, 151.2153, 42.125};
    derived = Deriver({SetPosition{at}, SetAntenna{"ADVNULLANTENNA", 3}}).apply(source, {});
    const auto frames = frames_of(derived.batch);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(rtcm::message_number(frames[0]), 1006);
    // A 1006 has 168 bits of payload, 21 bytes, with 3 bytes of header before it and 3 of CRC
    // behind it.
    EXPECT_EQ(frames[0].size(), 27u);
    EXPECT_EQ(rtcm::station_of(frames[0]), 25);
    EXPECT_EQ(frames[0][6] & 0x3F, position[6] & 0x3F) << "flags";
    const auto decoded = std::get<rtcm::StationPosition>(rtcm::decode_station_position(frames[0]));
    // The message holds rounded Cartesian coordinates, so the angles do not come back exactly;
    // 1e-8 degrees of latitude is about a millimetre on the ground.
    EXPECT_NEAR(decoded.latitude, at.latitude, 1e-8);
    EXPECT_NEAR(decoded.longitude, at.longitude, 1e-8);
    EXPECT_NEAR(decoded.height, at.height, 1e-3);
    EXPECT_EQ(std::vector<Bytes>(frames.begin() + 1, frames.end()), (std::vector<Bytes>{null_antenna, msm, info}));
    EXPECT_EQ(derived.unconvertible, 1u);
}

TEST(DerivedMountpoints, PositionIsInsertedWhenTheStreamCarriesNone) {
    const rtcm::StationPosition at{52.5, -1.25, 80.5};
    Deriver deriver({SetPosition{at}});
    const Bytes msm = observation(1087, 42, 0), position = test::make_position_frame(1005, 1, 2, 3, 7);
    // The start is an hour past the clock's zero, so a Deriver that took a default time point for
    // its last position would insert one in the first step and fail.
    const auto t0 = Deriver::Clock::time_point{} + std::chrono::hours(1);
    using std::chrono::seconds;
    struct Step {
        seconds at;
        bool with_position;
        std::size_t frames;  // out
    };
    // A position is due ten seconds after the start or after the last one sent. The one inserted
    // at 10 makes 15 too early. The source's own at 19 restarts the wait, so 28 is nine seconds
    // later and gets none, and 29 gets one.
    const Step steps[] = {
        {seconds(0), false, 1},  {seconds(9), false, 1},  {seconds(10), false, 2},
        {seconds(15), false, 1}, {seconds(19), true, 2},  {seconds(28), false, 1},
        {seconds(29), false, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        const auto derived =
            deriver.apply(step.with_position ? batch_of({&position, &msm}) : batch_of({&msm}), t0 + step.at);
        const auto frames = frames_of(derived.batch);
        ASSERT_EQ(frames.size(), step.frames);
        // A replaced position keeps its place ahead of the MSM, while an inserted one goes behind
        // it; the indices here and below follow from that.
        EXPECT_EQ(frames[step.with_position ? 1 : 0], msm);
        if (step.frames == 1) continue;
        const auto& inserted = frames[step.with_position ? 0 : 1];
        // A replacement takes the station ID of the frame it replaces, 7, and an insertion that of
        // the observations, 42. The last step still expects 42, although a 1005 from station 7
        // came in between.
        EXPECT_EQ(rtcm::station_of(inserted), step.with_position ? 7 : 42);
        const auto decoded = std::get<rtcm::StationPosition>(rtcm::decode_station_position(inserted));
        EXPECT_NEAR(decoded.latitude, at.latitude, 1e-8);
        if (!step.with_position) {
            // The two lowest bits of this byte flag GPS (0x02) and GLONASS (0x01). Only 1087
            // observations have gone in, so GLONASS alone must be set.
            EXPECT_EQ(inserted[6] & 0x03, 0x01) << "GLONASS flagged";
        }
    }
}

TEST(DerivedMountpoints, EveryKeepsOneWholeEpochPerPeriod) {
    // Twelve epochs a second apart from 13:00:03 GPS time (the first whole 5 s is 13:00:05), each a GPS MSM in two frames (the
    // second in the next batch), a GLONASS MSM, a BeiDou MSM, a legacy GLONASS message and a 1005.
    constexpr std::uint32_t day = 3;
    // Four bytes hold the message number and station ID but cannot hold the 30-bit epoch behind
    // them.
    const Bytes position = test::make_position_frame(1005, 1, 2, 3), short_msm = test::make_frame(1127, 4);
    struct Kept {
        std::uint16_t type;
        std::uint32_t second;
        bool operator==(const Kept&) const = default;
    };
    // Each call starts a new Deriver and feeds it all twelve seconds. It adds to the caller's
    // count without clearing it, so the caller sets it to zero before each run.
    const auto run = [&](const std::vector<Operation>& operations, std::size_t* unconvertible) {
        Deriver deriver(operations);
        std::vector<Kept> kept;
        Bytes pending;
        for (std::uint32_t second = 3; second < 15; ++second) {
            const std::uint32_t gps_ms = (13 * 3600 + second) * 1000;
            // GLONASS time is UTC plus three hours, and UTC is taken as 18 s behind GPS. 13:00:05
            // GPS is 15:59:47 here, not a whole multiple of five, so thinning passes only if it
            // converts to GPS time first. BeiDou, 14 s behind GPS, puts the same trap at 12:59:51.
            const std::uint32_t glonass_tod = gps_ms + 3 * 3'600'000 - 18'000;
            const Bytes gps1 = observation(1077, 1, day * 86'400'000 + gps_ms, true);
            const Bytes gps2 = observation(1077, 1, day * 86'400'000 + gps_ms, true);
            const Bytes glonass = observation(1087, 1, day << 27 | glonass_tod, true);
            const Bytes beidou = observation(1127, 1, day * 86'400'000 + gps_ms - 14'000, false);
            const Bytes legacy = observation(1012, 1, glonass_tod << 3);
            auto first = batch_of({&gps1});
            if (!pending.empty()) first = batch_of({&pending, &gps1});
            auto second_batch = batch_of({&gps2, &glonass, &beidou, &legacy, &position, &short_msm});
            pending = {};
            for (const auto* batch : {&first, &second_batch}) {
                // The time passed is the same for every batch, so thinning has to go by the epochs
                // inside the messages.
                const auto derived = deriver.apply(*batch, {});
                *unconvertible += derived.unconvertible;
                for (const auto& frame : frames_of(derived.batch)) kept.push_back({rtcm::message_number(frame), second});
            }
        }
        return kept;
    };
    std::vector<Kept> expected;
    // Of the seconds 3 to 14 only 5 and 10 are multiples of five, and all five observation
    // messages of those epochs must survive, including the second GPS frame that arrives in a
    // later batch.
    for (const std::uint32_t second : {5u, 10u})
        for (const std::uint16_t type : {1077, 1077, 1087, 1127, 1012}) expected.push_back({type, second});
    std::size_t unconvertible = 0;
    auto kept = run({Thin{5, std::nullopt}}, &unconvertible);
    // The 1005 frames are taken out first, so the comparison covers the observation messages
    // alone.
    std::erase_if(kept, [](const Kept& k) { return k.type == 1005; });
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(unconvertible, 12u) << "the MSM too short for an epoch";

    // Only the listed types are thinned; a listed type without an epoch goes with the last epoch.
    unconvertible = 0;
    kept = run({Thin{5, rtcm::MessageTypes::parse("1087,1005")}}, &unconvertible);
    std::vector<Kept> thinned;
    for (const auto& k : kept)
        if (k.type == 1087 || k.type == 1005) thinned.push_back(k);
    EXPECT_EQ(thinned, (std::vector<Kept>{{1087, 5}, {1005, 5}, {1087, 10}, {1005, 10}}));
    // Second 7 is off the period, yet both 1077 frames stay because that type is not listed. The
    // short 1127 is not listed either, so its missing epoch is not counted below.
    EXPECT_EQ(std::ranges::count(kept, Kept{1077, 7}), 2);
    EXPECT_EQ(unconvertible, 0u);
}

}  // namespace
}  // namespace tarnvale::derive
