// MSM observations written as the legacy messages 1004 (GPS) and 1012 (GLONASS).
#include <algorithm>
#include <cmath>

#include "rtcm/bits.hpp"
#include "rtcm/rtcm.hpp"

namespace tarnvale::rtcm {

namespace {

constexpr double light_ms = 299792.458;  // metres light travels in a millisecond
constexpr double pseudorange_unit = 0.02;
constexpr double phase_unit = 0.0005;
constexpr std::int64_t invalid_pseudorange_difference = -(1 << 13);
constexpr std::int64_t invalid_phase_difference = -(1 << 19);

double pseudorange_metres(std::int64_t value) { return static_cast<double>(value) * light_ms / (1 << 29); }
double phaserange_metres(std::int64_t value) { return static_cast<double>(value) * light_ms / (std::int64_t{1} << 31); }

// The wavelength of a signal, metres.
double wavelength(bool glonass, bool l2, int channel) {
    const double hz = !glonass ? (l2 ? 1227.60e6 : 1575.42e6)
                               : (l2 ? 1246.0e6 + channel * 437.5e3 : 1602.0e6 + channel * 562.5e3);
    return light_ms * 1000 / hz;
}

// A difference in `unit`s within a signed field of `bits`, or its invalid marker.
std::int64_t difference(double metres, double unit, unsigned bits) {
    const double limit = static_cast<double>((std::int64_t{1} << (bits - 1)) - 1);
    const double steps = std::round(metres / unit);
    return std::abs(steps) <= limit ? static_cast<std::int64_t>(steps) : -(std::int64_t{1} << (bits - 1));
}

// Phase range minus the L1 pseudorange. The difference drifts with the ionosphere and starts
// wherever the receiver set its ambiguity, so when it leaves the field it is rolled over by
// 1500 cycles, as the legacy messages prescribe.
std::int64_t phase_difference(const MsmCell& cell, double l1_pseudorange, double wavelength) {
    if (!cell.phaserange) return invalid_phase_difference;
    double metres = phaserange_metres(*cell.phaserange) - l1_pseudorange;
    const double limit = static_cast<double>((1 << 19) - 1) * phase_unit;
    if (std::abs(metres) > limit) {
        const double rollover = 1500 * wavelength;
        metres -= std::round(metres / rollover) * rollover;
    }
    return difference(metres, phase_unit, 20);
}

// The least lock time of an MSM cell as the 7-bit indicator: seconds up to 23, then in steps
// of 2, 4, 8, 16 and 32 s, 127 for 937 s and more.
std::uint64_t lock_indicator(std::uint32_t lock_ms) {
    const std::uint32_t s = lock_ms / 1000;
    if (s < 24) return s;
    if (s < 72) return (s + 24) / 2;
    if (s < 168) return (s + 120) / 4;
    if (s < 360) return (s + 408) / 8;
    if (s < 744) return (s + 1176) / 16;
    if (s < 937) return (s + 3096) / 32;
    return 127;
}

// 2^-4 dB-Hz to 0.25 dB-Hz, a measured value staying measured.
std::uint64_t cnr(std::uint16_t value) {
    return value == 0 ? 0 : std::clamp<std::uint64_t>((value + 2u) >> 2, 1, 255);
}

void write_l2(detail::BitWriter& out, const std::optional<LegacySignal>& l2, double l1_pseudorange, bool glonass,
              int channel) {
    if (!l2) {
        out.put(0, 2);
        out.put(static_cast<std::uint64_t>(invalid_pseudorange_difference), 14);
        out.put(static_cast<std::uint64_t>(invalid_phase_difference), 20);
        out.put(0, 7 + 8);
        return;
    }
    const auto& cell = l2->cell;
    out.put(l2->code, 2);
    out.put(static_cast<std::uint64_t>(
                cell.pseudorange ? difference(pseudorange_metres(*cell.pseudorange) - l1_pseudorange, pseudorange_unit, 14)
                                 : invalid_pseudorange_difference),
            14);
    out.put(static_cast<std::uint64_t>(phase_difference(cell, l1_pseudorange, wavelength(glonass, true, channel))), 20);
    out.put(lock_indicator(cell.lock_ms), 7);
    out.put(cnr(cell.cnr), 8);
}

}  // namespace

std::size_t write_legacy(const LegacyEpoch& epoch, std::span<std::uint8_t, max_frame_size> out) noexcept {
    detail::BitWriter writer(out.subspan(header_size));
    const bool glonass = epoch.glonass;
    const auto satellites = epoch.satellites.first(std::min<std::size_t>(epoch.satellites.size(), 31));
    writer.put(glonass ? 1012 : 1004, 12);
    writer.put(epoch.station, 12);
    writer.put(epoch.epoch, glonass ? 27 : 30);
    writer.put(epoch.more, 1);
    writer.put(satellites.size(), 5);
    writer.put(epoch.smoothing, 4);
    // The L1 pseudorange modulo one light millisecond (GPS) or two (GLONASS), and the number of
    // those it holds.
    const unsigned modulus_shift = glonass ? 30 : 29;
    for (const auto& satellite : satellites) {
        const auto& l1 = satellite.l1.cell;
        const std::int64_t pseudorange = l1.pseudorange.value_or(0);
        const std::int64_t ambiguity = pseudorange >> modulus_shift;
        const auto remainder = static_cast<std::int64_t>(
            std::llround(pseudorange_metres(pseudorange - (ambiguity << modulus_shift)) / pseudorange_unit));
        const double l1_pseudorange = static_cast<double>(ambiguity) * light_ms * (glonass ? 2 : 1) +
                                      static_cast<double>(remainder) * pseudorange_unit;
        writer.put(satellite.id, 6);
        writer.put(satellite.l1.code, 1);
        if (glonass) writer.put(static_cast<std::uint64_t>(satellite.channel + 7), 5);
        writer.put(static_cast<std::uint64_t>(remainder), glonass ? 25 : 24);
        writer.put(static_cast<std::uint64_t>(
                       phase_difference(l1, l1_pseudorange, wavelength(glonass, false, satellite.channel))),
                   20);
        writer.put(lock_indicator(l1.lock_ms), 7);
        writer.put(static_cast<std::uint64_t>(ambiguity), glonass ? 7 : 8);
        writer.put(cnr(l1.cnr), 8);
        write_l2(writer, satellite.l2, l1_pseudorange, glonass, satellite.channel);
    }
    const std::size_t payload_size = writer.finish();
    detail::seal_frame(out, payload_size);
    return header_size + payload_size + crc_size;
}

}  // namespace tarnvale::rtcm
