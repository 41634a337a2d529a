/*
 * Judges an upstream's reply by its first bytes, then separates the stream from any header lines
 * before it. Progress is kept in members, so a reply may be split between chunks at any byte. The
 * state goes from status to head to stream, or from status to refused, and calls here never take
 * it back.
 */
#include <algorithm>

#include "logging/logging.hpp"
#include "pull/pull.hpp"

namespace tarnvale::pull {

namespace {

constexpr std::string_view accepted_status = "ICY 200 OK";

// A byte that may begin a header field name.
bool is_token_char(std::uint8_t c) {
    // Setting bit 0x20 folds capitals onto small letters; 0xD3 becomes 0xF3, beyond 'z', so it
    // cannot begin a header.
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::span<const std::uint8_t> ReplyReader::feed(std::span<const std::uint8_t> chunk) {
    if (state_ == State::stream) return chunk;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const auto byte = chunk[i];
        if (state_ == State::status) {
            received_.push_back(static_cast<char>(byte));
            // The index stays in range because the tenth match leaves this state.
            if (byte != static_cast<std::uint8_t>(accepted_status[received_.size() - 1])) {
                state_ = State::refused;
                const auto rest = chunk.subspan(i + 1);
                // At most ten bytes are held by now, so the subtraction cannot wrap.
                received_.append(rest.begin(), rest.begin() + std::min(rest.size(), head_limit - received_.size()));
                return {};
            }
            if (received_.size() == accepted_status.size()) state_ = State::head;  // rest of the status line
            continue;
        }
        if (state_ == State::refused) return {};
        // Counts across chunks from the byte after "ICY 200 OK"; the 1025th starts the stream.
        if (++head_size_ > head_limit) {
            state_ = State::stream;
            return chunk.subspan(i);
        }
        switch (line_) {
            case Line::text:
                if (byte == '\n') line_ = Line::start;
                break;
            case Line::cr:
                state_ = State::stream;
                return chunk.subspan(byte == '\n' ? i + 1 : i);
            case Line::start:
                if (byte == '\r') {
                    line_ = Line::cr;
                } else if (is_token_char(byte)) {
                    line_ = Line::text;
                } else {  // a blank line ends the head; any other byte begins the stream
                    state_ = State::stream;
                    return chunk.subspan(byte == '\n' ? i + 1 : i);
                }
                break;
        }
    }
    return {};
}

void ReplyReader::end() {
    // Ends the read loop in `authenticate`, which runs while the state is status.
    if (state_ == State::status) state_ = State::refused;
}

std::string ReplyReader::refusal() const { return "Invalid response from server: " + logging::escaped(received_); }

}  // namespace tarnvale::pull
