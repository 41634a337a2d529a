#include <algorithm>
#include <cstring>

#include "rtcm/rtcm.hpp"

namespace tarnvale::rtcm {

namespace {

// Whole size of the frame whose header starts `bytes` (at least header_size bytes).
std::size_t frame_size(std::span<const std::uint8_t> bytes) noexcept {
    return header_size + (((bytes[1] & 0x03u) << 8) | bytes[2]) + crc_size;
}

// How many more bytes the frame candidate at the front of `bytes` needs to be whole.
std::size_t missing(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t needed = bytes.size() < header_size ? header_size : frame_size(bytes);
    return needed > bytes.size() ? needed - bytes.size() : 0;
}

bool has_valid_crc(std::span<const std::uint8_t> frame) noexcept {
    const auto* tail = frame.data() + frame.size() - crc_size;
    const std::uint32_t sent = (std::uint32_t{tail[0]} << 16) | (std::uint32_t{tail[1]} << 8) | tail[2];
    return crc24q(frame.first(frame.size() - crc_size)) == sent;
}

// The first whole frame in bytes[cursor..], with the cursor moved behind it. When there is
// none, the cursor stops at the first byte that may still start one, or at the end.
std::optional<std::span<const std::uint8_t>> find_frame(std::span<const std::uint8_t> bytes, std::size_t& cursor) noexcept {
    while (cursor < bytes.size()) {
        const void* hit = std::memchr(bytes.data() + cursor, preamble, bytes.size() - cursor);
        if (!hit) break;
        const auto candidate = bytes.subspan(static_cast<const std::uint8_t*>(hit) - bytes.data());
        cursor = candidate.data() - bytes.data();
        if (missing(candidate) > 0) return std::nullopt;
        const auto frame = candidate.first(frame_size(candidate));
        if (has_valid_crc(frame)) {
            cursor += frame.size();
            return frame;
        }
        ++cursor;
    }
    cursor = bytes.size();
    return std::nullopt;
}

}  // namespace

bool is_whole_frame(std::span<const std::uint8_t> bytes) noexcept {
    return bytes.size() >= header_size + crc_size && bytes[0] == preamble && frame_size(bytes) == bytes.size() &&
           has_valid_crc(bytes);
}

void FrameScanner::append(std::span<const std::uint8_t> chunk) noexcept {
    chunk_ = chunk;
    taken_ = 0;
    cursor_ = 0;
}

std::optional<std::span<const std::uint8_t>> FrameScanner::next() {
    // Bytes kept from earlier chunks start a frame: complete it from the chunk, copying no
    // more than it needs, until everything kept is resolved.
    while (!pending_.empty()) {
        if (auto frame = find_frame(pending_, cursor_)) return frame;
        if (cursor_ == pending_.size()) {
            pending_.clear();
            cursor_ = taken_;
            break;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(cursor_));
        cursor_ = 0;
        const std::size_t more = std::min(missing(pending_), chunk_.size() - taken_);
        if (more == 0) return std::nullopt;
        pending_.insert(pending_.end(), chunk_.begin() + taken_, chunk_.begin() + taken_ + more);
        taken_ += more;
    }
    if (auto frame = find_frame(chunk_, cursor_)) return frame;
    pending_.assign(chunk_.begin() + cursor_, chunk_.end());
    append({});
    return std::nullopt;
}

void FrameBatch::append(std::span<const std::uint8_t> frame) {
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    ends.push_back(static_cast<std::uint32_t>(bytes.size()));
}

void FrameBatch::keep_newest(std::uint64_t max_bytes) {
    std::size_t drop = 0;
    while (drop < ends.size() && bytes.size() - (drop == 0 ? 0 : ends[drop - 1]) > max_bytes) ++drop;
    if (drop == 0) return;
    const std::uint32_t cut = ends[drop - 1];
    bytes.erase(bytes.begin(), bytes.begin() + cut);
    ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(drop));
    for (auto& end : ends) end -= cut;
}

}  // namespace tarnvale::rtcm
