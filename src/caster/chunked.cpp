/*
 * Decodes an HTTP chunked body in place, as a state machine that takes framing one byte at a time
 * and chunk data in runs. All progress sits in the state, the remaining count and the line length,
 * so a piece may end anywhere and the next call goes on from there.
 */
#include <cstring>
#include <limits>

#include "caster/caster.hpp"

namespace tarnvale::caster {

namespace {

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string_view describe(ChunkError error) {
    switch (error) {
        case ChunkError::bad_size:
            return "a chunk size is not a hexadecimal number";
        case ChunkError::size_overflow:
            return "a chunk size does not fit in 64 bits";
        case ChunkError::long_line:
            return "a chunk-size line or the trailer is too long";
        case ChunkError::size_mismatch:
            return "a chunk is longer than its size";
    }
    return "unknown error";
}

// For "4\r\nabcd\r\n0\r\n\r\n" the 4 bytes at offset 3 move to the front, body_size is 4 and the
// state ends as finished.
Dechunker::Decoded Dechunker::decode(std::span<std::uint8_t> bytes) {
    const auto end_size_line = [this] {
        line_size_ = 0;
        // Size 0 marks the last chunk, so no data follows but the trailer, whose length is counted
        // from zero.
        state_ = remaining_ == 0 ? State::trailer : State::data;
    };
    std::size_t body = 0;
    for (std::size_t i = 0; i < bytes.size() && state_ != State::finished;) {
        if (state_ == State::data) {
            // The minimum is taken in 64 bits, since a chunk size may exceed what size_t holds on
            // some platforms. body never passes i, so the move only goes towards the front; the
            // ranges can overlap, hence memmove.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
            if (body != i) std::memmove(bytes.data() + body, bytes.data() + i, n);
            body += n;
            i += n;
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::data_cr;
            continue;
        }
        const std::uint8_t c = bytes[i++];
        // Counted over each chunk-size line, and over the whole trailer.
        if (state_ != State::data_cr && state_ != State::data_lf && ++line_size_ > max_line) return {body, ChunkError::long_line};
        switch (state_) {
            case State::size: {
                const int digit = hex_value(c);
                // The first character must be a digit, so an empty size line is an error and not a
                // size of 0.
                if (digit < 0) return {body, ChunkError::bad_size};
                remaining_ = static_cast<std::uint64_t>(digit);
                state_ = State::size_digits;
                break;
            }
            case State::size_digits:
                if (const int digit = hex_value(c); digit >= 0) {
                    // Checked before the shift, which would push the top four bits out. Sixteen
                    // "f" digits just fit; one more digit fails, while leading zeros do no harm.
                    // "1a" gives 1, then 1 * 16 + 10 = 26.
                    if (remaining_ > std::numeric_limits<std::uint64_t>::max() >> 4) return {body, ChunkError::size_overflow};
                    remaining_ = remaining_ << 4 | static_cast<std::uint64_t>(digit);
                } else if (c == ';' || c == ' ' || c == '\t') {
                    state_ = State::extension;  // ignored, like every receiver does
                } else if (c == '\r') {
                    state_ = State::size_lf;
                } else if (c == '\n') {
                    end_size_line();
                } else {
                    return {body, ChunkError::bad_size};
                }
                break;
            case State::extension:
                if (c == '\n') end_size_line();
                break;
            case State::size_lf:
                if (c != '\n') return {body, ChunkError::bad_size};
                end_size_line();
                break;
            case State::data_cr:
                if (c == '\r') {
                    state_ = State::data_lf;
                    break;
                }
                // A bare LF behind the data is accepted as well, so the byte is tested as the LF.
                [[fallthrough]];
            case State::data_lf:
                if (c != '\n') return {body, ChunkError::size_mismatch};
                line_size_ = 0;
                state_ = State::size;
                break;
            case State::trailer:  // at the start of a trailer line; an empty one ends the body
                state_ = c == '\n' ? State::finished : c == '\r' ? State::trailer_lf : State::trailer_line;
                break;
            case State::trailer_lf:
                // A CR not followed by LF does not end the body; it belongs to a trailer line,
                // which is skipped up to its LF.
                state_ = c == '\n' ? State::finished : State::trailer_line;
                break;
            case State::trailer_line:
                if (c == '\n') state_ = State::trailer;
                break;
            // Data is taken before the switch and a finished body ends the loop, so neither state
            // gets here.
            case State::data:
            case State::finished:
                break;
        }
    }
    return {body, std::nullopt};
}

}  // namespace tarnvale::caster
