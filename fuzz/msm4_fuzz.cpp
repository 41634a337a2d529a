// MSM5/6/7 to MSM4 on frames built from the input, raw or with masks that agree with the
// length: whatever comes out is a whole MSM4 frame of exactly the length its masks call for,
// with the source's header, masks and ranges, and cell values within one MSM4 unit of the
// source's (invalid markers kept as such). Frames built to agree with their masks always convert.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "derive/derive.hpp"
#include "rtcm/bits.hpp"
#include "rtcm/rtcm.hpp"

namespace {

using namespace tarnvale;
using rtcm::detail::BitReader;
using rtcm::detail::BitWriter;

constexpr unsigned header_bits = 169;  // message number through DF418, masks excluded

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Reads the fuzz input front to back; past its end every byte is 0.
class Input {
public:
    explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint64_t bits(unsigned n) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < (n + 7) / 8; ++i) value = (value << 8) | byte();
        return n == 64 ? value : value & ((std::uint64_t{1} << n) - 1);
    }
    std::uint8_t byte() {
        if (data_.empty()) return 0;
        const auto b = data_.front();
        data_ = data_.subspan(1);
        return b;
    }
    std::size_t left() const { return data_.size(); }

private:
    std::span<const std::uint8_t> data_;
};

struct Layout {
    std::size_t satellites, cells, satellite_bits, cell_bits;
};

Layout layout_of(unsigned msm, std::size_t satellites, std::size_t cells) {
    const bool rates = msm == 5 || msm == 7;
    return {satellites, cells, rates ? 36u : 18u, msm == 4 ? 48u : msm == 5 ? 63u : msm == 6 ? 65u : 80u};
}

std::size_t total_bits(const Layout& l, std::size_t mask_bits) {
    return header_bits + mask_bits + l.satellites * l.satellite_bits + l.cells * l.cell_bits;
}

std::span<const std::uint8_t> payload_of(std::span<const std::uint8_t> frame) {
    return frame.subspan(rtcm::header_size, frame.size() - rtcm::header_size - rtcm::crc_size);
}

// Compares the MSM4 frame `out` with the source frame `in` field by field.
void check_conversion(std::span<const std::uint8_t> in_frame, std::span<const std::uint8_t> out_frame) {
    check(rtcm::is_whole_frame(out_frame));
    const unsigned msm = rtcm::message_number(in_frame) % 10;
    check(rtcm::message_number(out_frame) == rtcm::message_number(in_frame) - (msm - 4));

    const auto in_payload = payload_of(in_frame), out_payload = payload_of(out_frame);
    BitReader in(in_payload, 12), out(out_payload, 12);
    std::uint64_t satellite_mask = 0, signal_mask = 0;
    for (unsigned bit = 12; bit < header_bits; bit += 1) {
        const auto value = in.take(1);
        check(out.take(1) == value);
        if (bit >= 73 && bit < 137) satellite_mask = (satellite_mask << 1) | value;
        if (bit >= 137) signal_mask = (signal_mask << 1) | value;
    }
    const auto satellites = static_cast<std::size_t>(std::popcount(satellite_mask));
    const auto mask_bits = satellites * static_cast<std::size_t>(std::popcount(signal_mask));
    const auto cell_mask = in.take(static_cast<unsigned>(mask_bits));
    check(out.take(static_cast<unsigned>(mask_bits)) == cell_mask);
    const auto cells = static_cast<std::size_t>(std::popcount(cell_mask));
    check(out_payload.size() == (total_bits(layout_of(4, satellites, cells), mask_bits) + 7) / 8);

    const bool rates = msm != 6;
    for (std::size_t i = 0; i < satellites; ++i) check(out.take(8) == in.take(8));
    if (rates) in.skip(4 * satellites);
    for (std::size_t i = 0; i < satellites; ++i) check(out.take(10) == in.take(10));
    if (rates) in.skip(14 * satellites);

    if (msm == 5) {
        for (std::size_t i = 0; i < cells * 48; ++i) check(out.take(1) == in.take(1));
        return;
    }
    // A narrowed value is invalid exactly when its source is, and else within one unit of it.
    const auto narrowed = [&](unsigned from, unsigned to, unsigned shift) {
        for (std::size_t i = 0; i < cells; ++i) {
            const auto source = in.take_signed(from);
            const auto value = out.take_signed(to);
            const bool source_invalid = source == -(std::int64_t{1} << (from - 1));
            check(source_invalid == (value == -(std::int64_t{1} << (to - 1))));
            if (!source_invalid) check(std::llabs(value * (std::int64_t{1} << shift) - source) <= (1 << shift));
        }
    };
    narrowed(20, 15, 5);
    narrowed(24, 22, 2);
    for (std::size_t i = 0; i < cells; ++i) {
        const auto extended = in.take(10);
        check((out.take(4) == 0) == (extended < 32));
    }
    for (std::size_t i = 0; i < cells; ++i) check(out.take(1) == in.take(1));
    for (std::size_t i = 0; i < cells; ++i) {
        const auto fine = in.take(10);
        const auto whole = out.take(6);
        check((fine == 0) == (whole == 0) && std::llabs(static_cast<std::int64_t>(whole * 16 - fine)) <= 16);
    }
}

// An MSM frame of `type`: raw bytes of the input, or masks and fields from the input with a
// length that agrees with them (plus some padding).
std::array<std::uint8_t, rtcm::max_frame_size> frame_buffer;

std::span<const std::uint8_t> build_frame(std::uint16_t type, bool raw, Input& input) {
    std::fill(frame_buffer.begin(), frame_buffer.end(), std::uint8_t{0});
    const auto payload = std::span(frame_buffer).subspan(rtcm::header_size, 1023);
    BitWriter w(payload);
    w.put(type, 12);
    std::size_t size = 0;
    if (raw) {
        size = std::min<std::size_t>(input.left() + 2, 1023);
        w.put(input.bits(4), 4);
        while (w.position() < size * 8) w.put(input.byte(), 8);
    } else {
        w.put(input.bits(61), 61);
        std::uint64_t satellite_mask = input.bits(64);
        const auto signal_mask = input.bits(32);
        // At most 64 cells: then the fields fit in 958 bytes.
        while (std::popcount(satellite_mask) * std::popcount(signal_mask) > 64) satellite_mask &= satellite_mask - 1;
        w.put(satellite_mask, 64);
        w.put(signal_mask, 32);
        const auto mask_bits = static_cast<unsigned>(std::popcount(satellite_mask) * std::popcount(signal_mask));
        const auto cell_mask = input.bits(mask_bits);
        w.put(cell_mask, mask_bits);
        const auto bits = total_bits(layout_of(type % 10, static_cast<std::size_t>(std::popcount(satellite_mask)),
                                               static_cast<std::size_t>(std::popcount(cell_mask))),
                                     mask_bits);
        while (w.position() + 8 <= bits) w.put(input.byte(), 8);
        w.put(input.bits(8), static_cast<unsigned>(bits - w.position()));
        size = std::min<std::size_t>((bits + 7) / 8 + input.byte() % 16, 1023);
    }
    w.finish();
    frame_buffer[0] = rtcm::preamble;
    frame_buffer[1] = static_cast<std::uint8_t>(size >> 8);
    frame_buffer[2] = static_cast<std::uint8_t>(size);
    const auto crc = rtcm::crc24q(std::span(frame_buffer).first(rtcm::header_size + size));
    for (int i = 0; i < 3; ++i)
        frame_buffer[rtcm::header_size + size + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (16 - 8 * i));
    return std::span(frame_buffer).first(rtcm::header_size + size + rtcm::crc_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr std::uint16_t systems[] = {1070, 1080, 1090, 1100, 1110, 1120, 1130};
    const auto type = static_cast<std::uint16_t>(systems[data[0] % 7] + 5 + data[0] / 7 % 3);
    const bool raw = data[0] >= 128;
    Input input({data + 1, size - 1});
    const auto frame = build_frame(type, raw, input);
    check(rtcm::is_whole_frame(frame));

    std::array<std::uint8_t, rtcm::max_frame_size> out{};
    const auto converted = rtcm::to_msm4(frame, out);
    check(raw || converted.has_value());
    if (converted) check_conversion(frame, std::span(out).first(*converted));

    // The same through a derived stream: converted or dropped and counted, never passed as it was.
    rtcm::FrameBatch batch;
    batch.append(frame);
    const auto derived = derive::Deriver({derive::ToMsm4{}}).apply(batch, {});
    check(derived.batch.frame_count() + derived.unconvertible == 1);
    if (converted) check(std::ranges::equal(derived.batch.frame(0), std::span(out).first(*converted)));
    return 0;
}
