// Probe frames of the fan-out load generator, and the latency histogram it fills.
//
// A probe is an RTCM 3 frame of message type 1127 (one the hub forwards) with a valid CRC-24Q. Its
// payload carries what a subscriber needs to measure on the bytes it receives: the burst number, the
// frame's place in the burst and the sender's monotonic clock at the time of sending.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtcm/rtcm.hpp"

namespace fanout {

inline constexpr std::uint8_t preamble = 0xD3;
inline constexpr std::size_t frame_overhead = 6;  // preamble, 2 length bytes, 3 CRC bytes
inline constexpr std::size_t max_frame = frame_overhead + 1023;
inline constexpr std::uint16_t probe_message = 1127;

// Warm-up probes tell a subscriber it is receiving; only measured probes count in the figures.
enum class Kind : std::uint8_t { warm_up = 0, measured = 1 };

struct Stamp {
    Kind kind = Kind::warm_up;
    std::uint64_t burst = 0;
    std::uint16_t index = 0;  // place of the frame in its burst
    std::uint16_t count = 1;  // frames in the burst
    std::uint64_t sent_ns = 0;
};

namespace detail {

// Payload layout after the 12-bit message number and 4 zero bits.
inline constexpr std::size_t kind_at = 2, burst_at = 3, index_at = 11, count_at = 13, sent_at = 15;
inline constexpr std::size_t stamp_end = 23;

inline void put_be(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<std::uint8_t>(value);
}
inline std::uint64_t get_be(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

}  // namespace detail

inline constexpr std::size_t min_frame = frame_overhead + detail::stamp_end;

// Appends one probe of `frame_bytes` bytes (min_frame to max_frame) to `out`.
inline void append_probe(std::vector<std::uint8_t>& out, std::size_t frame_bytes, const Stamp& stamp) {
    using namespace detail;
    const std::size_t length = frame_bytes - frame_overhead;
    const std::size_t start = out.size();
    out.resize(start + frame_bytes);  // the filler after the stamp stays zero
    std::uint8_t* frame = out.data() + start;
    frame[0] = preamble;
    put_be(frame + 1, length, 2);
    std::uint8_t* payload = frame + 3;
    put_be(payload, probe_message << 4, 2);
    payload[kind_at] = static_cast<std::uint8_t>(stamp.kind);
    put_be(payload + burst_at, stamp.burst, 8);
    put_be(payload + index_at, stamp.index, 2);
    put_be(payload + count_at, stamp.count, 2);
    put_be(payload + sent_at, stamp.sent_ns, 8);
    put_be(payload + length, tarnvale::rtcm::crc24q({frame, 3 + length}), 3);
}

// Finds whole frames in a byte stream split across reads.
//
// The CRC is checked only while finding step, at the start (which skips a response header) and after a
// corruption. In step, the framing alone is checked: a relay that loses, repeats or cuts bytes breaks
// the framing of what follows, and the probes' numbers show lost frames. Checking every CRC would make
// the generator, not the server, the bottleneck at saturation.
class FrameScanner {
public:
    // Calls on_frame(frame) for every whole frame in `bytes` and returns how many bytes at the end are
    // the start of a frame still incomplete, to be fed again in front of the next read. Bytes before the
    // first valid frame are skipped silently; later bytes that are not a frame count as one corruption
    // each time the stream loses step.
    template <class OnFrame>
    std::size_t scan(std::span<const std::uint8_t> bytes, OnFrame&& on_frame) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            if (bytes[at] != preamble || (bytes.size() - at >= 2 && (bytes[at + 1] & 0xFC) != 0)) {
                lose_step();
                ++at;
                continue;
            }
            if (bytes.size() - at < 3) break;
            const std::size_t length = (bytes[at + 1] & 0x03) << 8 | bytes[at + 2];
            const std::size_t size = length + frame_overhead;
            if (bytes.size() - at < size) break;
            const auto frame = bytes.subspan(at, size);
            if (!in_step_ &&
                tarnvale::rtcm::crc24q(frame.first(3 + length)) != detail::get_be(frame.data() + 3 + length, 3)) {
                lose_step();
                ++at;
                continue;
            }
            in_step_ = true;
            on_frame(frame);
            at += size;
        }
        return bytes.size() - at;
    }

    std::uint64_t corruptions() const noexcept { return corruptions_; }

private:
    void lose_step() {
        if (in_step_) ++corruptions_;
        in_step_ = false;
    }

    bool in_step_ = false;
    std::uint64_t corruptions_ = 0;
};

// The stamp of a valid frame, or nothing when it is not a probe.
inline std::optional<Stamp> read_probe(std::span<const std::uint8_t> frame) {
    using namespace detail;
    if (frame.size() < min_frame) return std::nullopt;
    const std::uint8_t* payload = frame.data() + 3;
    if (get_be(payload, 2) >> 4 != probe_message) return std::nullopt;
    return Stamp{
        .kind = payload[kind_at] == 0 ? Kind::warm_up : Kind::measured,
        .burst = get_be(payload + burst_at, 8),
        .index = static_cast<std::uint16_t>(get_be(payload + index_at, 2)),
        .count = static_cast<std::uint16_t>(get_be(payload + count_at, 2)),
        .sent_ns = get_be(payload + sent_at, 8),
    };
}

// Latency counts in log-linear buckets: exact below 1024 ns, above that 512 buckets per power of two.
class Histogram {
public:
    void record(std::uint64_t ns) {
        const std::size_t b = bucket(ns);
        if (b >= counts_.size()) counts_.resize(b + 1);
        ++counts_[b];
        ++total_;
        max_ = std::max(max_, ns);
    }

    // The value below or at which a share q of the recorded values lie (0.2% precision).
    std::uint64_t quantile(double q) const {
        const auto wanted = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * total_)));
        std::uint64_t seen = 0;
        for (std::size_t b = 0; b < counts_.size(); ++b) {
            seen += counts_[b];
            if (seen >= wanted) return std::min(upper(b), max_);
        }
        return max_;
    }

    std::uint64_t max() const noexcept { return max_; }
    std::uint64_t count() const noexcept { return total_; }

private:
    static constexpr std::uint64_t exact = 1024, per_octave = 512;

    static std::size_t bucket(std::uint64_t v) {
        if (v < exact) return v;
        const int shift = std::bit_width(v) - 10;  // v >> shift lies in [512, 1024)
        return exact + (shift - 1) * per_octave + ((v >> shift) - per_octave);
    }
    static std::uint64_t upper(std::size_t b) {
        if (b < exact) return b;
        const auto shift = (b - exact) / per_octave + 1;
        const std::uint64_t top = (b - exact) % per_octave + per_octave;
        return ((top + 1) << shift) - 1;
    }

    std::vector<std::uint64_t> counts_;
    std::uint64_t total_ = 0;
    std::uint64_t max_ = 0;
};

}  // namespace fanout
