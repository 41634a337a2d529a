/*
 * Checks the conversion from earth-centred x, y, z to latitude, longitude and height, then the
 * decoding of whole frames into such a position or an error. Both tests walk a table of named
 * cases and compare positions through one helper with separate tolerances for angle and height.
 * The decoder's expected value for the standard frame is itself computed by the conversion, so a
 * fault there has to be caught by the first test's fixed figures.
 */
#include "rtcm/rtcm.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/frames.hpp"

namespace tarnvale::rtcm {
namespace {

using test::Bytes;
using test::make_position_frame;

// Longitudes are compared as plain numbers, without wrapping: -180 against a wanted 180 fails by
// 360 degrees.
void expect_near(const StationPosition& got, const StationPosition& want, double degrees, double metres) {
    EXPECT_NEAR(got.latitude, want.latitude, degrees);
    EXPECT_NEAR(got.longitude, want.longitude, degrees);
    EXPECT_NEAR(got.height, want.height, metres);
}

TEST(EcefToGeodetic, GivesTheKnownFiguresAndEndsEverywhere) {
    // Puts the polar cases at a known height: z = b gives height 0, and z = -b - 100 gives 100 m.
    constexpr double b = 6356752.314245179;  // WGS-84 semi-minor axis
    const struct {
        const char* name;
        double x, y, z;
        StationPosition want;
        // Set per case, as the wanted figures differ in precision. "near the centre" takes any
        // latitude and a height within 50 km, since the depth there is about 6378 km towards the
        // equator but 6357 km towards a pole.
        double degrees, metres;
    } cases[] = {
        {"equator at the prime meridian", 6378137.0, 0, 0, {0, 0, 0}, 1e-12, 1e-6},
        {"equator at 90 east", 0, 6378137.0, 0, {0, 90, 0}, 1e-12, 1e-6},
        {"equator at 180", -6378137.0, 0, 0, {0, 180, 0}, 1e-12, 1e-6},
        {"Beijing survey mark", -2148744.3969, 4426641.2099, 4044655.8564, {39.6086004, 115.8924889, 87.4717}, 1e-7, 1e-4},
        {"north pole", 0, 0, b, {90, 0, 0}, 1e-12, 1e-6},
        {"south pole, 100 m up", 0, 0, -b - 100, {-90, 0, 100}, 1e-12, 1e-6},
        {"a tenth of a millimetre off the pole", 0.0001, 0, b, {90, 0, 0}, 1e-9, 1e-6},
        {"station 1 km up", -3869297.5138, 3436571.3345, 3717369.3757, {35.872988846, 138.389665471, 1003.8599}, 1e-9, 1e-4},
        // No unique latitude near the centre: the search must still end with a finite answer.
        {"origin", 0, 0, 0, {0, 0, -6378137.0}, 1e-12, 1e-6},
        {"near the centre", 0.0001, 0, 0.0001, {0, 0, -6378137.0}, 90, 50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ecef_to_geodetic(c.x, c.y, c.z);
        ASSERT_TRUE(std::isfinite(got.latitude) && std::isfinite(got.longitude) && std::isfinite(got.height));
        expect_near(got, c.want, c.degrees, c.metres);
    }
}

TEST(DecodeStationPosition, ReadsMessages1005And1006OrSaysWhyNot) {
    // The example 1005 frame of the RTCM standard: station 2003.
    const Bytes standard{0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E, 0xDE, 0xEF, 0x34,
                         0xB4, 0xBD, 0x62, 0xAC, 0x09, 0x41, 0x98, 0x6F, 0x33, 0x36, 0x0B, 0x98};
    // A station near Canberra, all three coordinates needing the sign bit.
    const StationPosition canberra{-35.343483611, 149.158192192, 618.0140};
    // Coordinates are in tenths of a millimetre, so -44723575368 means -4472357.5368 m. Flipping
    // one bit of the last byte spoils the checksum and leaves the payload as it was.
    auto bad_crc = make_position_frame(1005, -44723575368, 26704851794, -36693744263);
    bad_crc.back() ^= 0x01;
    const auto whole = make_position_frame(1005, -44723575368, 26704851794, -36693744263);

    using Result = std::variant<StationPosition, PositionError>;
    const struct {
        const char* name;
        Bytes frame;
        Result want;
    } cases[] = {
        {"standard example", standard, ecef_to_geodetic(1114104.5999, -4850729.7108, 3975521.4643)},
        {"1005, negative coordinates", whole, canberra},
        {"1006", make_position_frame(1006, -44723575368, 26704851794, -36693744263), canberra},
        {"wrong CRC", bad_crc, PositionError::no_frame},
        {"cut short", Bytes(whole.begin(), whole.end() - 1), PositionError::no_frame},
        {"bytes behind the frame", test::concat({whole, {0x00}}), PositionError::no_frame},
        {"no preamble", Bytes(25, 0x00), PositionError::no_frame},
        {"empty", {}, PositionError::no_frame},
        {"message 1004", test::make_frame(1004, 19), PositionError::unsupported_type},
        {"1005 payload too short", test::make_frame(1005, 18), PositionError::unsupported_type},
        {"1006 payload too short", test::make_frame(1006, 20), PositionError::unsupported_type},
        {"coordinates not set", make_position_frame(1005, 0, 0, 0), PositionError::no_position},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decode_station_position(c.frame);
        // Must come first and stop the test on a mismatch: std::get below throws if the result
        // holds the other alternative.
        ASSERT_EQ(got.index(), c.want.index());
        if (const auto* error = std::get_if<PositionError>(&c.want))
            EXPECT_EQ(std::get<PositionError>(got), *error);
        else
            expect_near(std::get<StationPosition>(got), std::get<StationPosition>(c.want), 1e-9, 1e-4);
    }
}

}  // namespace
}  // namespace tarnvale::rtcm
