#include "derive/derive.hpp"

#include <gtest/gtest.h>

#include "support/frames.hpp"

namespace tarnvale::derive {
namespace {

using test::Bytes;

KeepTypes keep(const char* list) { return {rtcm::MessageTypes::parse(list)}; }

TEST(DerivedMountpoints, ParseEntriesInComputationOrder) {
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
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_derived_mountpoints(text), expected) << text;
}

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
    };
    for (const auto& [text, entry] : cases) {
        try {
            parse_derived_mountpoints(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const DerivedListError& error) {
            EXPECT_NE(std::string(error.what()).find('"' + entry + '"'), std::string::npos) << error.what();
        }
    }
}

// An MSM of no satellites: its header alone.
Bytes empty_msm(std::uint16_t type) {
    test::BitWriter payload;
    payload.put(type, 12);
    payload.put(0x0123'4567'89AB'CDEF, 61);
    payload.put(0, 64);
    payload.put(0, 32);
    return test::frame_of_payload(payload.bytes);
}

Bytes msm4_of(const Bytes& frame) {
    std::array<std::uint8_t, rtcm::max_frame_size> out{};
    const auto size = rtcm::to_msm4(frame, out);
    EXPECT_TRUE(size);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size.value_or(0)));
}

TEST(DerivedMountpoints, OperationsApplyInOrderToEveryFrame) {
    const Bytes position = test::make_position_frame(1005, 1, 2, 3);
    const Bytes msm7 = empty_msm(1077), msm6 = empty_msm(1126), msm4 = empty_msm(1094);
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
        const auto derived = apply_operations(c.operations, source);
        std::vector<Bytes> frames;
        for (std::size_t i = 0; i < derived.batch.frame_count(); ++i)
            frames.emplace_back(derived.batch.frame(i).begin(), derived.batch.frame(i).end());
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(derived.unconvertible, c.unconvertible);
    }
    EXPECT_EQ(rtcm::message_number(msm4_of(msm6)), 1124);
}

}  // namespace
}  // namespace tarnvale::derive
