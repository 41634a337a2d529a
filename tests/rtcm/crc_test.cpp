#include "rtcm/rtcm.hpp"

#include <random>

#include <gtest/gtest.h>

#include "rtcm/crc.hpp"
#include "support/frames.hpp"

namespace tarnvale::rtcm {
namespace {

TEST(Crc24q, MatchesCatalogueAndReferenceFrames) {
    const std::string check = "123456789";
    EXPECT_EQ(crc24q({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCDE703u);

    // The 1005 example frame of the RTCM standard, station 2003.
    const test::Bytes frame{0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E, 0xDE, 0xEF, 0x34,
                            0xB4, 0xBD, 0x62, 0xAC, 0x09, 0x41, 0x98, 0x6F, 0x33, 0x36, 0x0B, 0x98};
    EXPECT_EQ(crc24q(std::span(frame).first(frame.size() - 3)), 0x360B98u);
}

// One bit at a time, straight from the definition.
std::uint32_t bitwise_crc24q(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0;
    for (const std::uint8_t b : bytes) {
        crc ^= std::uint32_t{b} << 16;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x800000) ? ((crc << 1) ^ 0x1864CFB) & 0xFFFFFF : crc << 1;
    }
    return crc;
}

TEST(Crc24q, AgreesWithTheBitwiseDefinitionAtEveryLengthAndPosition) {
    std::mt19937 random(7);
    test::Bytes bytes(1600);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // running[i]: the CRC of the first i bytes.
    std::vector<std::uint32_t> running;
    for (std::size_t n = 0; n <= bytes.size(); ++n) running.push_back(bitwise_crc24q(std::span(bytes).first(n)));

    EXPECT_EQ(crc24q(bytes), running.back());
    for (const std::size_t split : {0, 1, 7, 500}) {
        SCOPED_TRACE(split);
        for (std::size_t size = 0; size <= max_frame_size; ++size) {
            const auto tail = std::span(bytes).subspan(split, size);
            ASSERT_EQ(detail::crc24q_extend(running[split], tail), running[split + size]) << size;
            std::vector<std::uint32_t> each(size);
            detail::crc24q_extend_each(running[split], tail, each);
            ASSERT_TRUE(std::equal(each.begin(), each.end(), running.begin() + static_cast<std::ptrdiff_t>(split) + 1)) << size;
        }
    }
}

// Stretches of every size, at the start and across the end of a ring, found by both ways of
// multiplying when their CRC is zero, and not found with one bit changed.
TEST(Crc24q, FindsTheFirstStretchWithZeroCrcOfEverySize) {
    std::mt19937 random(11);
    constexpr std::size_t ring_size = 2048;
    const auto ring_of = [](const test::Bytes& bytes) {
        std::vector<std::uint32_t> each(bytes.size());
        detail::crc24q_extend_each(0, bytes, each);
        std::vector<std::uint32_t> ring(ring_size);
        for (std::size_t i = 1; i <= bytes.size(); ++i) ring[i % ring_size] = each[i - 1];
        return ring;
    };
    const struct {
        const char* name;
        std::size_t (*find)(std::span<const std::uint32_t>, std::span<const detail::Stretch>) noexcept;
    } ways[] = {{"here", detail::first_with_zero_crc}, {"portable", detail::first_with_zero_crc_portable}};
    for (const std::size_t begin : {std::size_t{0}, ring_size - 500}) {
        for (std::size_t size = 0; size <= max_frame_size; ++size) {
            SCOPED_TRACE(testing::Message() << "begin " << begin << ", size " << size);
            // Random bytes, then from begin a frame's bytes and their CRC (all zero when too short for one).
            test::Bytes bytes(begin + size);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(size >= crc_size ? random() : 0);
            if (size >= crc_size) {
                const std::uint32_t crc = crc24q(std::span(bytes).subspan(begin, size - crc_size));
                for (std::size_t i = 0; i < crc_size; ++i) bytes[bytes.size() - 1 - i] = static_cast<std::uint8_t>(crc >> 8 * i);
            }
            const std::vector<detail::Stretch> frames{{begin, size}, {begin, size}};
            auto changed = bytes;
            if (size > 0) changed[begin + size / 2] ^= 0x10;
            const auto ring = ring_of(bytes);
            const auto changed_ring = ring_of(changed);
            for (const auto& way : ways) {
                SCOPED_TRACE(way.name);
                ASSERT_EQ(way.find(ring, frames), 0u);
                if (size > 0) ASSERT_EQ(way.find(changed_ring, frames), frames.size());
            }
        }
    }
}

TEST(FrameBuilder, BuildsTheZeroStationFrameOfThePayloadExample) {
    // Station 0, GPS and GLONASS indicators, all coordinates zero: D3 00 13 3E D0 00 03 ... 95 0A 66.
    const auto frame = test::make_position_frame(1005, 0, 0, 0);
    ASSERT_EQ(frame.size(), 25u);
    EXPECT_EQ(frame[4], 0xD0);
    EXPECT_EQ(frame[6], 0x03);
    EXPECT_EQ((test::Bytes{frame.end() - 3, frame.end()}), (test::Bytes{0x95, 0x0A, 0x66}));
}

}  // namespace
}  // namespace tarnvale::rtcm
