/*
 * Checks build_gga and format_coordinate against text written out in full, so that a change of
 * rounding, padding, sign or checksum shows as a differing character. The expected values also fix
 * the edges: non-finite numbers, saturated degrees and minutes that round up to 60.
 */
#include "gateways/gateways.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tarnvale::gateways {
namespace {

using namespace std::chrono;

// 2024-03-01 at the given UTC time of day.
system_clock::time_point at(int h, int m, int s) {
    // The extra 999 ms show that seconds are cut, not rounded: 23:59:59.999 must still give
    // 235959.00.
    return sys_days{year{2024} / March / 1} + hours{h} + minutes{m} + seconds{s} + milliseconds{999};
}

const ReportedFix shanghai{31.2304, 121.4737, 10.5, 12, 0.9f};

TEST(Gga, BuildsTheSentenceByteForByte) {
    // The checksum is the XOR of the characters between $ and *, so editing a row changes it. The
    // first and third rows differ in the time alone: the digits of 080509 XOR to 4, those of
    // 000000 to 0, and 7A becomes 7E.
    const struct {
        const char* name;
        ReportedFix fix;
        system_clock::time_point now;
        const char* sentence;
    } cases[] = {
        {"reference", shanghai, at(8, 5, 9),
         "$GNGGA,080509.00,3113.824000,N,12128.422000,E,1,12,0.9,10.500,M,0.000,M,,*7A\r\n"},
        {"one second before midnight", shanghai, at(23, 59, 59),
         "$GNGGA,235959.00,3113.824000,N,12128.422000,E,1,12,0.9,10.500,M,0.000,M,,*7F\r\n"},
        {"midnight", shanghai, at(0, 0, 0),
         "$GNGGA,000000.00,3113.824000,N,12128.422000,E,1,12,0.9,10.500,M,0.000,M,,*7E\r\n"},
        {"south west, negative altitude, whole hdop, no satellites", {-33.5, -0.25, -12, 0, 1}, at(12, 0, 0),
         "$GNGGA,120000.00,3330.000000,S,00015.000000,W,1,0,1.0,-12.000,M,0.000,M,,*66\r\n"},
        // Only a non-finite number brings the checksum below 0x10: the letters are otherwise odd in number.
        {"checksum with a leading zero", {31.2304, 121.4737, 10.5, 0, std::numeric_limits<float>::infinity()},
         at(8, 5, 9), "$GNGGA,080509.00,3113.824000,N,12128.422000,E,1,0,inf,10.500,M,0.000,M,,*0F\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_gga(c.fix, c.now), c.sentence);
    }
}

TEST(Gga, RoundsHdopAndAltitudeFromTheirStoredValues) {
    const auto fields = [](float hdop, double altitude) {
        // 255 satellites make ",1,255," a marker; hdop and altitude follow its 7 characters and
        // end at the first ",M,".
        const auto s = build_gga({0, 0, altitude, 255, hdop}, at(1, 2, 3));
        return s.substr(s.find(",1,255,") + 7, s.find(",M,") - s.find(",1,255,") - 7);
    };
    // 0.15f is stored above 0.15 (as a double, 0.15 is below); 0.0005 above, 1.0005 below.
    EXPECT_EQ(fields(0.15f, 0.0005), "0.2,0.001");
    EXPECT_EQ(fields(1, 1.0005), "1.0,1.000");
    EXPECT_EQ(fields(-1, 1e17), "-1.0,100000000000000000.000");  // never an exponent
    EXPECT_EQ(fields(0, -0.0004), "0.0,-0.000");
}

TEST(Gga, FormatsCoordinates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Degrees and minutes are joined: 31.2304 is 31 degrees and 0.2304 * 60 = 13.824 minutes.
    // Latitude pads degrees to two digits, longitude to three. Negative zero counts as N, but NaN
    // as S. At -179.9999999999 the minutes are 59.999999994, printed as 60.000000.
    const struct {
        double value;
        Axis axis;
        Coordinate expected;
    } cases[] = {
        {31.2304, Axis::latitude, {"3113.824000", 'N'}},
        {-33.5, Axis::latitude, {"3330.000000", 'S'}},
        {0.0, Axis::latitude, {"0000.000000", 'N'}},
        {-0.0, Axis::latitude, {"0000.000000", 'N'}},
        {200, Axis::latitude, {"20000.000000", 'N'}},
        {5.5, Axis::longitude, {"00530.000000", 'E'}},
        {-0.25, Axis::longitude, {"00015.000000", 'W'}},
        {121.4737, Axis::longitude, {"12128.422000", 'E'}},
        {-179.9999999999, Axis::longitude, {"17960.000000", 'W'}},  // rounded minutes are not carried
        {1e10, Axis::longitude, {"429496729500.000000", 'E'}},     // degrees saturate
        {nan, Axis::latitude, {"0000.000000", 'S'}},
        {-inf, Axis::longitude, {"429496729500.000000", 'W'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(format_coordinate(c.value, c.axis), c.expected);
    }
}

}  // namespace
}  // namespace tarnvale::gateways
