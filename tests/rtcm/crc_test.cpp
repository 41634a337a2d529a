#include "rtcm/rtcm.hpp"

#include <gtest/gtest.h>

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
