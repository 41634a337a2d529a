// Big-endian bit fields of RTCM 3 payloads, private to the rtcm folder. Callers check the
// length first: neither class tests its bounds.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "rtcm/rtcm.hpp"

namespace tarnvale::rtcm::detail {

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes, std::size_t first_bit = 0) noexcept
        : bytes_(bytes), position_(first_bit) {}

    // The next `bits` bits (at most 64) as an unsigned number.
    std::uint64_t take(unsigned bits) noexcept {
        if (bits > 56) {
            const std::uint64_t high = take(bits - 32);
            return (high << 32) | take(32);
        }
        if (bits == 0) return 0;
        // Up to 56 bits at any bit offset lie within the 8 bytes from the current one.
        const std::uint64_t value = (window() << (position_ % 8)) >> (64 - bits);
        position_ += bits;
        return value;
    }

    // The next `bits` bits (1 to 64) as a two's-complement number.
    std::int64_t take_signed(unsigned bits) noexcept {
        const unsigned unused = 64 - bits;
        return static_cast<std::int64_t>(take(bits) << unused) >> unused;
    }

    void skip(std::size_t bits) noexcept { position_ += bits; }
    std::size_t position() const noexcept { return position_; }

private:
    // The 8 bytes from the current one, big-endian, zeros past the end.
    std::uint64_t window() const noexcept {
        const std::size_t first = position_ / 8;
        std::uint64_t value = 0;
        if (first + 8 <= bytes_.size()) {
            std::memcpy(&value, bytes_.data() + first, 8);
            return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
        }
        for (std::size_t i = first; i < bytes_.size(); ++i) value |= std::uint64_t{bytes_[i]} << (56 - 8 * (i - first));
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_;
};

class BitWriter {
public:
    explicit BitWriter(std::span<std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    // The low `bits` bits (at most 64) of `value`, most significant first.
    void put(std::uint64_t value, unsigned bits) noexcept {
        if (bits > 32) {
            put(value >> 32, bits - 32);
            bits = 32;
        }
        if (bits == 0) return;
        // At most 7 bits wait in the accumulator between calls, so 32 more always fit.
        pending_ = (pending_ << bits) | (value & ((std::uint64_t{1} << bits) - 1));
        pending_bits_ += bits;
        for (; pending_bits_ >= 8; pending_bits_ -= 8) bytes_[written_++] = static_cast<std::uint8_t>(pending_ >> (pending_bits_ - 8));
    }

    // Writes the bits still waiting, padded with zeros to a whole byte; returns the bytes written.
    std::size_t finish() noexcept {
        if (pending_bits_ > 0) bytes_[written_++] = static_cast<std::uint8_t>(pending_ << (8 - pending_bits_));
        pending_bits_ = 0;
        return written_;
    }

    std::size_t position() const noexcept { return written_ * 8 + pending_bits_; }

private:
    std::span<std::uint8_t> bytes_;
    std::size_t written_ = 0;
    std::uint64_t pending_ = 0;
    unsigned pending_bits_ = 0;
};

// Writes the preamble, the length and the CRC around the `payload_size` bytes of payload
// already written behind the header.
inline void seal_frame(std::span<std::uint8_t, max_frame_size> out, std::size_t payload_size) noexcept {
    out[0] = preamble;
    out[1] = static_cast<std::uint8_t>(payload_size >> 8);
    out[2] = static_cast<std::uint8_t>(payload_size);
    const std::size_t end = header_size + payload_size;
    const auto crc = crc24q(out.first(end));
    out[end] = static_cast<std::uint8_t>(crc >> 16);
    out[end + 1] = static_cast<std::uint8_t>(crc >> 8);
    out[end + 2] = static_cast<std::uint8_t>(crc);
}

}  // namespace tarnvale::rtcm::detail
