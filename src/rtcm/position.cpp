#include <cmath>

#include "rtcm/bits.hpp"
#include "rtcm/rtcm.hpp"

namespace tarnvale::rtcm {

std::variant<StationPosition, PositionError> decode_station_position(std::span<const std::uint8_t> frame) {
    if (!is_whole_frame(frame)) return PositionError::no_frame;
    const auto payload = frame.subspan(header_size, frame.size() - header_size - crc_size);
    const auto type = message_number(frame);
    const std::size_t needed = type == 1005 ? 19 : type == 1006 ? 21 : SIZE_MAX;
    if (payload.size() < needed) return PositionError::unsupported_type;

    // DF025, DF026, DF027: 38 bits each in units of 0.1 mm, separated by two bits of flags.
    const auto x = detail::BitReader(payload, 34).take_signed(38);
    const auto y = detail::BitReader(payload, 74).take_signed(38);
    const auto z = detail::BitReader(payload, 114).take_signed(38);
    if (x == 0 && y == 0 && z == 0) return PositionError::no_position;
    return ecef_to_geodetic(static_cast<double>(x) * 0.0001, static_cast<double>(y) * 0.0001,
                            static_cast<double>(z) * 0.0001);
}

StationPosition ecef_to_geodetic(double x, double y, double z) noexcept {
    constexpr double a = 6378137.0;
    constexpr double e2 = 0.0066943799901413165;
    constexpr double degrees = 57.29577951308232;
    // The iteration gains about two digits a step; more steps are needed only near the centre
    // of the Earth, where the latitude is not unique and the cap ends the search.
    constexpr int max_steps = 32;

    const double p = std::sqrt(x * x + y * y);
    // atan2 rather than atan(z / p): defined on the polar axis, where p is 0.
    double latitude = std::atan2(z, p);
    for (int step = 0; step < max_steps; ++step) {
        const double s = std::sin(latitude);
        const double n = a / std::sqrt(1 - e2 * s * s);
        const double next = std::atan2(z + e2 * n * s, p);
        const bool converged = std::abs(next - latitude) < 1e-12;
        latitude = next;
        if (converged) break;
    }
    // Height along the ellipsoid normal; p / cos(latitude) - N would divide by zero at the poles.
    const double s = std::sin(latitude);
    const double height = p * std::cos(latitude) + z * s - a * std::sqrt(1 - e2 * s * s);
    return {latitude * degrees, std::atan2(y, x) * degrees, height};
}

}  // namespace tarnvale::rtcm
