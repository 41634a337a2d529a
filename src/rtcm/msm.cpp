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

// The MSM number (1 to 7) of a multiple signal message, 0 for any other message.
unsigned msm_number(std::uint16_t type) noexcept {
    const bool system_block = type >= 1071 && type <= 1137;  // GPS, GLONASS ... NavIC
    const unsigned msm = type % 10;
    return system_block && msm >= 1 && msm <= 7 ? msm : 0;
}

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

void write_frame_header_and_crc(std::span<std::uint8_t, max_frame_size> out, std::size_t payload_size) noexcept {
    out[0] = preamble;
    out[1] = static_cast<std::uint8_t>(payload_size >> 8);
    out[2] = static_cast<std::uint8_t>(payload_size);
    const std::size_t end = header_size + payload_size;
    const auto crc = crc24q(out.first(end));
    out[end] = static_cast<std::uint8_t>(crc >> 16);
    out[end + 1] = static_cast<std::uint8_t>(crc >> 8);
    out[end + 2] = static_cast<std::uint8_t>(crc);
}

}  // namespace

bool converts_to_msm4(std::uint16_t type) noexcept { return msm_number(type) >= 5; }

std::optional<std::size_t> to_msm4(std::span<const std::uint8_t> frame,
                                   std::span<std::uint8_t, max_frame_size> out) noexcept {
    if (frame.size() < header_size + 2 + crc_size || frame.size() > max_frame_size) return std::nullopt;
    const std::uint16_t type = message_number(frame);
    const unsigned msm = msm_number(type);
    if (msm < 5) return std::nullopt;
    const auto payload = frame.subspan(header_size, frame.size() - header_size - crc_size);
    const std::size_t payload_bits = payload.size() * 8;
    if (payload_bits < header_bits) return std::nullopt;

    BitReader in(payload, satellite_mask_at);
    const auto satellites = static_cast<std::size_t>(std::popcount(in.take(64)));
    const auto signals = static_cast<std::size_t>(std::popcount(in.take(32)));
    if (satellites * signals > 64 || header_bits + satellites * signals > payload_bits) return std::nullopt;
    const auto cells = static_cast<std::size_t>(std::popcount(in.take(static_cast<unsigned>(satellites * signals))));

    // MSM5 and MSM7 add extended satellite info (4 bits) and a rough phase range rate (14) per
    // satellite, and a fine phase range rate (15) per cell; MSM6 and MSM7 widen the cell fields.
    const bool with_rates = msm != 6;
    const std::size_t satellite_bits = with_rates ? 36 : 18;
    const std::size_t cell_bits = msm == 5 ? 63 : msm == 6 ? 65 : 80;
    const std::size_t bits = header_bits + satellites * signals + satellites * satellite_bits + cells * cell_bits;
    // Some receivers pad MSM frames with whole bytes, which are left out here; a frame shorter
    // than its masks call for was not written with those masks.
    if (payload_bits < bits) return std::nullopt;

    BitWriter writer(out.subspan(header_size));
    in = BitReader(payload, type_bits);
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
    write_frame_header_and_crc(out, payload_size);
    return header_size + payload_size + crc_size;
}

}  // namespace tarnvale::rtcm
