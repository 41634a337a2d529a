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

TEST(Crc24q, AgreesWithTheBitwiseDefinitionAndCombinesAcrossStretches) {
    std::mt19937 random(7);
    test::Bytes bytes(1600);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    for (std::size_t n = 0; n <= 40; ++n) EXPECT_EQ(crc24q(std::span(bytes).first(n)), bitwise_crc24q(std::span(bytes).first(n))) << n;
    for (const std::size_t split : {0, 1, 7, 500}) {
        for (const std::size_t size : {0, 1, 9, 1026}) {
            const auto head = std::span(bytes).first(split);
            const auto tail = std::span(bytes).subspan(split, size);
            const auto whole = std::span(bytes).first(split + size);
            EXPECT_EQ(detail::crc24q_extend(crc24q(head), tail), crc24q(whole));
            EXPECT_EQ(detail::crc24q_zeros(crc24q(head), size) ^ crc24q(tail), crc24q(whole));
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
