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

std::array<double, 3> geodetic_to_ecef(const StationPosition& position) noexcept {
    constexpr double a = 6378137.0;
    constexpr double e2 = 0.0066943799901413165;
    constexpr double radians = 0.017453292519943295;
    const double latitude = position.latitude * radians, longitude = position.longitude * radians;
    const double s = std::sin(latitude);
    const double n = a / std::sqrt(1 - e2 * s * s);
    const double p = (n + position.height) * std::cos(latitude);
    return {p * std::cos(longitude), p * std::sin(longitude), (n * (1 - e2) + position.height) * s};
}

std::optional<std::size_t> write_position(const StationPosition& position, std::span<const std::uint8_t> like,
                                          std::uint16_t station, unsigned systems,
                                          std::span<std::uint8_t, max_frame_size> out) noexcept {
    // Without a model: ITRF year 0, the systems given, a physical station, nothing else flagged.
    std::array<std::uint8_t, 21> model{};
    detail::BitWriter fields(model);
    fields.put(1006, 12);
    fields.put(station, 12);
    fields.put(0, 6);
    fields.put(systems & 1, 1);
    fields.put(systems >> 1 & 1, 1);
    fields.put(systems >> 2 & 1, 1);
    fields.finish();
    std::span<const std::uint8_t> payload = model;
    if (!like.empty()) {
        const auto type = message_number(like);
        payload = like.subspan(header_size, like.size() - header_size - crc_size);
        if (payload.size() < (type == 1006 ? 21u : 19u)) return std::nullopt;
    }

    // DF025-DF027 in 0.1 mm between the flags of the model: 34 bits before X, two between the
    // coordinates; then an antenna height of 0.
    const auto ecef = geodetic_to_ecef(position);
    detail::BitReader in(payload, 12);
    detail::BitWriter writer(out.subspan(header_size));
    writer.put(1006, 12);
    writer.put(in.take(22), 22);
    for (int axis = 0; axis < 3; ++axis) {
        if (axis > 0) writer.put(in.take(2), 2);
        writer.put(static_cast<std::uint64_t>(std::llround(ecef[axis] * 10000)), 38);
        in.skip(38);
    }
    writer.put(0, 16);
    const auto payload_size = writer.finish();
    detail::seal_frame(out, payload_size);
    return header_size + payload_size + crc_size;
}

std::size_t write_antenna(std::uint16_t station, std::string_view descriptor, std::uint8_t setup_id,
                          std::span<std::uint8_t, max_frame_size> out) noexcept {
    descriptor = descriptor.substr(0, 31);
    detail::BitWriter writer(out.subspan(header_size));
    writer.put(1008, 12);
    writer.put(station, 12);
    writer.put(descriptor.size(), 8);
    for (const char c : descriptor) writer.put(static_cast<std::uint8_t>(c), 8);
    writer.put(setup_id, 8);
    writer.put(0, 8);  // no serial number
    const auto payload_size = writer.finish();
    detail::seal_frame(out, payload_size);
    return header_size + payload_size + crc_size;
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
