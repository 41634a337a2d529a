// MSM5, MSM6 and MSM7 to MSM4. Field sizes, resolutions and invalid markers are those of the
// RTCM 3 multiple signal messages; DF numbers name the fields.
#include <algorithm>
#include <bit>

#include "rtcm/bits.hpp"
#include "rtcm/rtcm.hpp"

namespace tarnvale::rtcm {

namespace {

using detail::BitReader;
using detail::BitWriter;

// Message number through DF418: the same in every MSM.
constexpr unsigned header_bits = 169;
constexpr unsigned satellite_mask_at = 73;  // DF394, 64 bits, then DF395, 32 bits
constexpr unsigned type_bits = 12;

// `value` divided by 2^shift, rounded to nearest (ties away from zero), kept off `invalid`
// (the most negative number of the narrower field) and inside the field's range. A field at
// its limit is then off by less than one unit of the narrower field.
std::int64_t narrow(std::int64_t value, unsigned shift, std::int64_t invalid) noexcept {
    const std::int64_t half = std::int64_t{1} << (shift - 1);
    const std::int64_t rounded = value >= 0 ? (value + half) >> shift : -((-value + half) >> shift);
    return std::clamp(rounded, invalid + 1, -invalid - 1);
}

// Reads `count` fields with `convert`, writing each in `to_bits` bits.
template <typename Convert>
void convert_fields(BitReader& in, BitWriter& out, std::size_t count, unsigned to_bits, Convert convert) noexcept {
    for (std::size_t i = 0; i < count; ++i) out.put(static_cast<std::uint64_t>(convert(in)), to_bits);
}

void copy_bits(BitReader& in, BitWriter& out, std::size_t bits) noexcept {
    for (; bits >= 64; bits -= 64) out.put(in.take(64), 64);
    out.put(in.take(static_cast<unsigned>(bits)), static_cast<unsigned>(bits));
}

// DF405 (2^-29 ms) to DF400 (2^-24 ms).
std::int64_t fine_pseudorange(BitReader& in) noexcept {
    const auto value = in.take_signed(20);
    return value == -(1 << 19) ? -(1 << 14) : narrow(value, 5, -(1 << 14));
}

// DF406 (2^-31 ms) to DF401 (2^-29 ms).
std::int64_t fine_phaserange(BitReader& in) noexcept {
    const auto value = in.take_signed(24);
    return value == -(1 << 23) ? -(1 << 21) : narrow(value, 2, -(1 << 21));
}

// The minimum lock time in ms that a DF407 value stands for: 1 ms steps up to 63, then blocks
// of 32 values, each starting at twice the time of the one before with twice its step. The
// values above 704 (reserved) read as the longest time.
std::uint64_t extended_lock_time(std::uint64_t indicator) noexcept {
    if (indicator < 64) return indicator;
    const std::uint64_t i = std::min<std::uint64_t>(indicator, 704) - 64;
    const std::uint64_t block = i / 32;
    return (std::uint64_t{64} << block) + (i % 32) * (std::uint64_t{2} << block);
}

// DF407 to DF402: 0 below 32 ms, then i for a lock time of at least 2^(i+4) ms, up to 15.
std::int64_t lock_time(BitReader& in) noexcept {
    const std::uint64_t ms = extended_lock_time(in.take(10));
    if (ms < 32) return 0;
    return std::min(15, static_cast<int>(std::bit_width(ms)) - 5);
}

// DF408 (2^-4 dB-Hz, 0 for none) to DF403 (1 dB-Hz, 0 for none): a measured CNR stays measured.
std::int64_t cnr(BitReader& in) noexcept {
    const auto value = static_cast<std::int64_t>(in.take(10));
    return value == 0 ? 0 : std::clamp<std::int64_t>((value + 8) >> 4, 1, 63);
}

// The number of satellites, signals and cells of an MSM frame's masks, when its payload holds them.
struct Masks {
    std::size_t satellites;
    std::size_t signals;
    std::size_t cells;
};
std::optional<Masks> read_masks(std::span<const std::uint8_t> payload) noexcept {
    const std::size_t payload_bits = payload.size() * 8;
    if (payload_bits < header_bits) return std::nullopt;
    BitReader in(payload, satellite_mask_at);
    const auto satellites = static_cast<std::size_t>(std::popcount(in.take(64)));
    const auto signals = static_cast<std::size_t>(std::popcount(in.take(32)));
    if (satellites * signals > 64 || header_bits + satellites * signals > payload_bits) return std::nullopt;
    const auto cells = static_cast<std::size_t>(std::popcount(in.take(static_cast<unsigned>(satellites * signals))));
    return Masks{satellites, signals, cells};
}

// MSM5 and MSM7 add extended satellite info (4 bits) and a rough phase range rate (14) per
// satellite, and a fine phase range rate (15) per cell; MSM6 and MSM7 widen the cell fields.
std::size_t msm_bits(unsigned msm, const Masks& masks) noexcept {
    const std::size_t satellite_bits = msm == 5 || msm == 7 ? 36 : 18;
    const std::size_t cell_bits = msm == 4 ? 48 : msm == 5 ? 63 : msm == 6 ? 65 : 80;
    return header_bits + masks.satellites * masks.signals + masks.satellites * satellite_bits + masks.cells * cell_bits;
}

}  // namespace

unsigned msm_number(std::uint16_t type) noexcept {
    const bool system_block = type >= 1071 && type <= 1137;  // GPS, GLONASS ... NavIC
    const unsigned msm = type % 10;
    return system_block && msm >= 1 && msm <= 7 ? msm : 0;
}

bool converts_to_msm4(std::uint16_t type) noexcept { return msm_number(type) >= 5; }

std::optional<std::size_t> to_msm4(std::span<const std::uint8_t> frame,
                                   std::span<std::uint8_t, max_frame_size> out) noexcept {
    if (frame.size() < header_size + 2 + crc_size || frame.size() > max_frame_size) return std::nullopt;
    const std::uint16_t type = message_number(frame);
    const unsigned msm = msm_number(type);
    if (msm < 5) return std::nullopt;
    const auto payload = frame.subspan(header_size, frame.size() - header_size - crc_size);
    const auto masks = read_masks(payload);
    // Some receivers pad MSM frames with whole bytes, which are left out here; a frame shorter
    // than its masks call for was not written with those masks.
    if (!masks || payload.size() * 8 < msm_bits(msm, *masks)) return std::nullopt;
    const auto [satellites, signals, cells] = *masks;
    const bool with_rates = msm != 6;

    BitWriter writer(out.subspan(header_size));
    BitReader in(payload, type_bits);
    writer.put(type - (msm - 4), type_bits);
    copy_bits(in, writer, header_bits - type_bits + satellites * signals);

    copy_bits(in, writer, satellites * 8);  // DF397 rough range, whole ms
    if (with_rates) in.skip(satellites * 4);  // extended satellite info
    copy_bits(in, writer, satellites * 10);  // DF398 rough range modulo 1 ms
    if (with_rates) in.skip(satellites * 14);  // DF399 rough phase range rate

    if (msm == 5) {
        // DF400, DF401, DF402, DF420 and DF403 as in MSM4; DF404 (fine phase range rate) follows.
        copy_bits(in, writer, cells * 48);
    } else {
        convert_fields(in, writer, cells, 15, fine_pseudorange);
        convert_fields(in, writer, cells, 22, fine_phaserange);
        convert_fields(in, writer, cells, 4, lock_time);
        copy_bits(in, writer, cells);  // DF420 half-cycle ambiguity
        convert_fields(in, writer, cells, 6, cnr);
    }
    const std::size_t payload_size = writer.finish();
    detail::seal_frame(out, payload_size);
    return header_size + payload_size + crc_size;
}

}  // namespace tarnvale::rtcm

namespace tarnvale::rtcm {

std::optional<MsmObservations> decode_msm(std::span<const std::uint8_t> frame) noexcept {
    if (frame.size() < header_size + crc_size || frame.size() > max_frame_size) return std::nullopt;
    const std::uint16_t type = message_number(frame);
    const unsigned msm = msm_number(type);
    if (msm < 4) return std::nullopt;
    const auto payload = frame.subspan(header_size, frame.size() - header_size - crc_size);
    const auto masks = read_masks(payload);
    if (!masks || payload.size() * 8 < msm_bits(msm, *masks)) return std::nullopt;
    const auto [satellites, signals, cells] = *masks;

    MsmObservations out;
    BitReader in(payload, type_bits);
    out.system = static_cast<std::uint16_t>(type - msm);
    out.station = static_cast<std::uint16_t>(in.take(12));
    out.epoch = static_cast<std::uint32_t>(in.take(30));
    out.more = in.take(1) != 0;
    in.skip(3 + 7 + 2 + 2);  // IODS, reserved, clock steering, external clock
    out.smoothing = static_cast<std::uint8_t>(in.take(4));
    std::array<std::uint8_t, 64> satellite_ids{};
    std::array<std::uint8_t, 32> signal_ids{};
    const std::uint64_t satellite_mask = in.take(64);
    const std::uint64_t signal_mask = in.take(32);
    for (unsigned bit = 0, n = 0; bit < 64; ++bit)
        if (satellite_mask >> (63 - bit) & 1) satellite_ids[n++] = static_cast<std::uint8_t>(bit + 1);
    for (unsigned bit = 0, n = 0; bit < 32; ++bit)
        if (signal_mask >> (31 - bit) & 1) signal_ids[n++] = static_cast<std::uint8_t>(bit + 1);
    std::array<std::uint8_t, 64> cell_satellite{};  // index into satellite_ids
    for (std::size_t i = 0; i < satellites * signals; ++i) {
        if (in.take(1) == 0) continue;
        auto& cell = out.cells[out.cell_count];
        cell_satellite[out.cell_count++] = static_cast<std::uint8_t>(i / signals);
        cell.satellite = satellite_ids[i / signals];
        cell.signal = signal_ids[i % signals];
    }

    // Satellite data: whole milliseconds (255: invalid), extended info, the rest of a millisecond.
    const bool with_rates = msm == 5 || msm == 7;
    std::array<std::optional<std::int64_t>, 64> rough{};  // 2^-10 ms
    std::array<std::uint64_t, 64> whole{};
    for (std::size_t s = 0; s < satellites; ++s) whole[s] = in.take(8);
    out.extended.fill(-1);
    if (with_rates)
        for (std::size_t s = 0; s < satellites; ++s)
            out.extended[satellite_ids[s] - 1] = static_cast<std::int8_t>(in.take(4));
    for (std::size_t s = 0; s < satellites; ++s) {
        const auto fraction = in.take(10);
        if (whole[s] != 255) rough[s] = static_cast<std::int64_t>(whole[s] << 10 | fraction);
    }
    if (with_rates) in.skip(satellites * 14);

    // Cell data, fine values scaled to 2^-29 ms (pseudorange) and 2^-31 ms (phase range).
    const bool wide = msm >= 6;
    const unsigned pseudorange_bits = wide ? 20 : 15, phaserange_bits = wide ? 24 : 22;
    const unsigned pseudorange_shift = wide ? 0 : 5, phaserange_shift = wide ? 0 : 2;
    for (std::size_t c = 0; c < cells; ++c) {
        const auto value = in.take_signed(pseudorange_bits);
        const auto& base = rough[cell_satellite[c]];
        if (base && value != -(std::int64_t{1} << (pseudorange_bits - 1)))
            out.cells[c].pseudorange = (*base << 19) + value * (std::int64_t{1} << pseudorange_shift);
    }
    for (std::size_t c = 0; c < cells; ++c) {
        const auto value = in.take_signed(phaserange_bits);
        const auto& base = rough[cell_satellite[c]];
        if (base && value != -(std::int64_t{1} << (phaserange_bits - 1)))
            out.cells[c].phaserange = (*base << 21) + value * (std::int64_t{1} << phaserange_shift);
    }
    for (std::size_t c = 0; c < cells; ++c) {
        if (wide) {
            out.cells[c].lock_ms = static_cast<std::uint32_t>(extended_lock_time(in.take(10)));
        } else {
            const auto indicator = in.take(4);
            out.cells[c].lock_ms = indicator == 0 ? 0 : std::uint32_t{1} << (indicator + 4);
        }
    }
    in.skip(cells);  // half-cycle ambiguity
    for (std::size_t c = 0; c < cells; ++c)
        out.cells[c].cnr = static_cast<std::uint16_t>(wide ? in.take(10) : in.take(6) << 4);
    return out;
}

}  // namespace tarnvale::rtcm
