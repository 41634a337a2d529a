/*
 * Checks how frames become a record and which frames get to wait for one. compose_packet wraps
 * frame bytes in a head, a sequence number and a checksum, and compose_record writes such a packet
 * as hex inside JSON; both advance the sequence in the UplinkState they are given. FrameQueue
 * takes batches through push_frames, drops its oldest frames to stay under the budget and hands
 * over the rest, joined, from drain_frames.
 */
#include "mqtt/records/records.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tarnvale::mqtt {
namespace {

using test::Bytes;
using test::concat;
using test::make_frame;

// For type 5, 8 head bytes, 3 bytes that begin with the sequence number, 25 frame bytes and the
// checksum make 37 bytes, hence the length field 0025.
TEST(Record, MatchesTheReferenceBytes) {
    UplinkState state{5, 0};
    EXPECT_EQ(compose_record(state, test::reference_station_frame()),
              R"({"cmd":100,"ver":"v2.0","src":0,"fmt":"hex","bc":)"
              R"("7E002505FFFFFF05000000D300133ED00003000000000000000000000000000000950A66A6"})");
    EXPECT_EQ(state.sequence, 1);

    // Type 3 has one 0xFF fewer, so the length is 0x24. The checksum goes from A6 to A4: the type
    // takes off 2, the length 1, and losing 0xFF adds 1 modulo 256.
    UplinkState other{3, 0};
    const Bytes head{0x7E, 0x00, 0x24, 0x03, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00};
    EXPECT_EQ(compose_packet(other, test::reference_station_frame()), concat({head, test::reference_station_frame(), {0xA4}}));
    EXPECT_EQ(compose_packet(other, test::reference_station_frame())[7], 0x01) << "the next record carries the next number";
}

TEST(Record, HeadDependsOnlyOnDeviceType5) {
    // 0x7E inside the data is not escaped; the checksum covers the head as well.
    const Bytes frames = concat({make_frame(1077, 40, 0x7E), make_frame(1230, 3)});
    for (const std::uint8_t type : {0, 3, 5, 255}) {
        SCOPED_TRACE(int(type));
        UplinkState state{type, 7};
        const auto packet = compose_packet(state, frames);
        const std::size_t head = type == 5 ? 8 : 7;
        ASSERT_EQ(packet.size(), head + 3 + frames.size() + 1);
        EXPECT_EQ(packet[0], 0x7E);
        EXPECT_EQ(std::size_t{packet[1]} << 8 | packet[2], packet.size());
        EXPECT_EQ(packet[3], type);
        // The type byte at index 3 stays out of the count; otherwise type 255 would add one of its
        // own.
        EXPECT_EQ(std::count(packet.begin() + 4, packet.begin() + head - 1, 0xFF), type == 5 ? 3 : 2);
        EXPECT_EQ(packet[head - 1], 0x05);
        EXPECT_EQ(packet[head], 7);
        EXPECT_EQ(Bytes(packet.begin() + head + 3, packet.end() - 1), frames);
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i + 1 < packet.size(); ++i) sum = static_cast<std::uint8_t>(sum + packet[i]);
        EXPECT_EQ(packet.back(), sum);

        const auto json = record_json(packet);
        // The six skipped characters end with the opening quote, so position 0 is the first hex
        // digit.
        const auto bc = json.substr(json.find(R"("bc":")") + 6);
        EXPECT_EQ(bc.size(), packet.size() * 2 + 2);  // the digits, a quote and the brace
        EXPECT_EQ(bc.find_first_not_of("0123456789ABCDEF"), packet.size() * 2);
    }
}

TEST(Record, SequenceNumberWraps) {
    UplinkState state{5, 0};
    std::vector<std::uint8_t> numbers;
    // With type 5 the number sits at index 8, after the 8 head bytes. The first packet carries 0,
    // the 256th 255 and the 257th 0 again.
    for (int i = 0; i < 257; ++i) numbers.push_back(compose_packet(state, make_frame(1005))[8]);
    EXPECT_EQ(numbers[255], 255);
    EXPECT_EQ(numbers[256], 0);
}

rtcm::FrameBatch batch_of(const std::vector<Bytes>& frames) {
    rtcm::FrameBatch batch;
    for (const auto& frame : frames) batch.append(frame);
    return batch;
}

TEST(FrameQueue, KeepsWholeFramesUnderTheBudget) {
    // A frame is 6 bytes longer than its payload: 194 gives 200, 594 gives 600. The queue has to
    // stay strictly below the budget, so small and big make 616, dropping small leaves 600, and
    // big goes as well.
    const Bytes a = make_frame(1005, 194), b = make_frame(1006, 194, 1), c = make_frame(1033, 194, 2);
    const Bytes small = make_frame(1230, 10), big = make_frame(1005, 594);
    // This frame and the rest of its batch are left out without counting as dropped; the next
    // batch is read as usual.
    const Bytes reserved_bits_set = test::frame_of_payload(Bytes(10, 0x42), 1);
    const struct {
        const char* name;
        std::uint64_t budget;
        std::vector<std::vector<Bytes>> batches;
        Bytes expected;
        std::uint64_t dropped;
    } cases[] = {
        {"frames of several batches in order", 600, {{a}, {small, small}}, concat({a, small, small}), 0},
        {"a third 200-byte frame makes 600 and drops the oldest", 600, {{a}, {b}, {c}}, concat({b, c}), 1},
        {"the same within one batch", 600, {{a, b, c}}, concat({b, c}), 1},
        {"a frame of the budget's size empties the queue", 600, {{small}, {big}}, {}, 2},
        {"a frame after it is kept", 600, {{small, big, small}}, small, 2},
        {"budget 0 keeps nothing", 0, {{small, small}}, {}, 2},
        {"reserved bits set end the batch", 600, {{small, reserved_bits_set, small}, {small}}, concat({small, small}), 0},
        {"GPS, GLONASS, Galileo and QZSS MSM4 are skipped", 600,
         {{make_frame(1074), make_frame(1084), make_frame(1094), make_frame(1114), small}}, small, 0},
        {"other MSM are kept", 600, {{make_frame(1071), make_frame(1077), make_frame(1124)}},
         concat({make_frame(1071), make_frame(1077), make_frame(1124)}), 0},
        {"an empty batch", 600, {{}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameQueue queue(c.budget);
        std::uint64_t dropped = 0;
        for (const auto& frames : c.batches) dropped += queue.push_frames(batch_of(frames));
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(queue.dropped_frames(), c.dropped);
        // The floor of 1 lets the strict comparison hold for budget 0, where the size has to be 0.
        EXPECT_LT(queue.size_bytes(), std::max<std::uint64_t>(c.budget, 1));
        EXPECT_EQ(queue.drain_frames(), c.expected);
        EXPECT_EQ(queue.size_bytes(), 0u);
        EXPECT_EQ(queue.frame_count(), 0u);
        EXPECT_EQ(queue.drain_frames(), Bytes{});
    }
}

}  // namespace
}  // namespace tarnvale::mqtt
