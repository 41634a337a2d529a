// Big-endian bit fields of RTCM 3 payloads, private to the rtcm folder. Callers check the
// length first: neither class tests its bounds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace tarnvale::rtcm::detail {

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes, std::size_t first_bit = 0) noexcept
        : bytes_(bytes), position_(first_bit) {}

    // The next `bits` bits (at most 64) as an unsigned number.
    std::uint64_t take(unsigned bits) noexcept {
        std::uint64_t value = 0;
        while (bits > 0) {
            const unsigned left_in_byte = 8 - position_ % 8;
            const unsigned n = std::min(left_in_byte, bits);
            const unsigned piece = (bytes_[position_ / 8] >> (left_in_byte - n)) & ((1u << n) - 1);
            value = (value << n) | piece;
            position_ += n;
            bits -= n;
        }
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
    std::span<const std::uint8_t> bytes_;
    std::size_t position_;
};

// Writes into zeroed bytes.
class BitWriter {
public:
    explicit BitWriter(std::span<std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    // The low `bits` bits (at most 64) of `value`, most significant first.
    void put(std::uint64_t value, unsigned bits) noexcept {
        while (bits > 0) {
            const unsigned room_in_byte = 8 - position_ % 8;
            const unsigned n = std::min(room_in_byte, bits);
            const unsigned piece = static_cast<unsigned>(value >> (bits - n)) & ((1u << n) - 1);
            bytes_[position_ / 8] |= static_cast<std::uint8_t>(piece << (room_in_byte - n));
            position_ += n;
            bits -= n;
        }
    }

    std::size_t position() const noexcept { return position_; }

private:
    std::span<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace tarnvale::rtcm::detail
