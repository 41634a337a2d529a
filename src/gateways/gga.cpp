/*
 * Turns a fixed position and a wall-clock time into one NMEA GGA sentence. build_gga has
 * format_coordinate write latitude and longitude, joins them with the time of day and the
 * remaining fix values, and frames the result with a checksum.
 */
#include <cmath>

#include <fmt/format.h>

#include "gateways/gateways.hpp"

namespace tarnvale::gateways {

Coordinate format_coordinate(double degrees, Axis axis) {
    const double magnitude = std::fabs(degrees);
    const double whole = std::trunc(magnitude);
    // Saturating, with NaN as 0. Minutes of a value that is not finite would print as text
    // that no NMEA reader takes, so they are 0.
    const std::uint32_t whole_degrees = std::isnan(whole) ? 0
                                        : whole >= 4294967295.0 ? 4294967295u
                                                                : static_cast<std::uint32_t>(whole);
    // 48.5 degrees gives whole 48 and minutes 30.0, so latitude reads "4830.000000". The width of
    // 9 pads the minutes to two digits before the point.
    const double minutes = std::isfinite(magnitude) ? (magnitude - whole) * 60.0 : 0.0;
    const bool positive = degrees >= 0;  // false for NaN; true for -0.0
    if (axis == Axis::latitude) return {fmt::format("{:02}{:09.6f}", whole_degrees, minutes), positive ? 'N' : 'S'};
    return {fmt::format("{:03}{:09.6f}", whole_degrees, minutes), positive ? 'E' : 'W'};
}

std::string build_gga(const ReportedFix& fix, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Time since midnight UTC, cut to whole seconds; hence the constant ".00" in the sentence.
    const hh_mm_ss time{floor<seconds>(now - floor<days>(now))};
    const auto latitude = format_coordinate(fix.latitude, Axis::latitude);
    const auto longitude = format_coordinate(fix.longitude, Axis::longitude);
    const auto body = fmt::format("GNGGA,{:02}{:02}{:02}.00,{},{},{},{},1,{},{:.1f},{:.3f},M,0.000,M,,",
                                  time.hours().count(), time.minutes().count(), time.seconds().count(),
                                  latitude.digits, latitude.hemisphere, longitude.digits, longitude.hemisphere,
                                  fix.satellites, fix.hdop, fix.altitude);
    std::uint8_t checksum = 0;
    // The checksum covers what stands between "$" and "*", so body holds neither.
    for (char c : body) checksum ^= static_cast<std::uint8_t>(c);
    return fmt::format("${}*{:02X}\r\n", body, checksum);
}

}  // namespace tarnvale::gateways
