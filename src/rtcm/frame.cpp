#include <algorithm>
#include <array>
#include <cstring>

#include "rtcm/crc.hpp"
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

std::uint32_t sent_crc(std::span<const std::uint8_t> frame) noexcept {
    const auto* tail = frame.data() + frame.size() - crc_size;
    return (std::uint32_t{tail[0]} << 16) | (std::uint32_t{tail[1]} << 8) | tail[2];
}

}  // namespace

bool is_whole_frame(std::span<const std::uint8_t> bytes) noexcept {
    return bytes.size() >= header_size + crc_size && bytes[0] == preamble && frame_size(bytes) == bytes.size() &&
           crc24q(bytes.first(bytes.size() - crc_size)) == sent_crc(bytes);
}

// The running CRC of the buffer being scanned, kept for every position of a stretch. The
// candidates inside the span of one that failed are checked from two of these values each, a
// window of them at a time, so junk full of preamble bytes costs a few steps a byte rather than
// a whole frame's CRC a byte.
struct FrameScanner::Overlaps {
    static constexpr std::size_t window = 64;  // positions whose candidates are checked together
    static constexpr std::size_t ring = 2048;  // a power of two above a window and a frame
    std::array<std::uint32_t, ring> crc{};     // crc[i % ring]: CRC of the bytes from the origin to i
    std::size_t known = 0;                     // crc holds (known - ring, known]
    bool started = false;
    std::array<detail::Stretch, window> candidates{};

    // Makes crc hold every position from `begin` to `end`, begin not before an earlier one.
    void cover(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end) noexcept {
        if (!started || begin > known) {
            known = begin;
            crc[begin % ring] = 0;
            started = true;
        }
        while (known < end) {
            const std::size_t slot = (known + 1) % ring;
            const std::size_t count = std::min(end - known, ring - slot);
            detail::crc24q_extend_each(crc[known % ring], bytes.subspan(known, count), std::span(crc).subspan(slot, count));
            known += count;
        }
    }
};

FrameScanner::FrameScanner() = default;
FrameScanner::~FrameScanner() = default;
FrameScanner::FrameScanner(FrameScanner&&) noexcept = default;
FrameScanner& FrameScanner::operator=(FrameScanner&&) noexcept = default;

void FrameScanner::append(std::span<const std::uint8_t> chunk) noexcept {
    chunk_ = chunk;
    taken_ = 0;
    restart(0);
}

void FrameScanner::restart(std::size_t cursor) noexcept {
    cursor_ = cursor;
    failed_end_ = 0;
    if (overlaps_) overlaps_->started = false;
}

std::optional<std::span<const std::uint8_t>> FrameScanner::next() {
    // The bytes kept from earlier chunks begin a candidate: complete them from the chunk, and go
    // on in the chunk itself once all that is left to resolve lies within it.
    while (!pending_.empty()) {
        if (auto frame = find_frame(pending_)) return frame;
        const std::size_t unresolved = pending_.size() - cursor_;
        if (unresolved <= taken_) {
            pending_.clear();
            restart(taken_ - unresolved);
            break;
        }
        // Enough for any candidate that starts in the kept bytes.
        const std::size_t more = std::min(max_frame_size, chunk_.size() - taken_);
        if (more == 0) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(cursor_));
            restart(0);
            return std::nullopt;
        }
        pending_.insert(pending_.end(), chunk_.begin() + taken_, chunk_.begin() + taken_ + more);
        taken_ += more;
    }
    if (auto frame = find_frame(chunk_)) return frame;
    pending_.assign(chunk_.begin() + cursor_, chunk_.end());
    append({});
    return std::nullopt;
}

// The next whole frame in bytes[cursor_..], with the cursor moved behind it. When there is
// none, the cursor stops at the first byte that may still start one, or at the end.
std::optional<std::span<const std::uint8_t>> FrameScanner::find_frame(std::span<const std::uint8_t> bytes) {
    while (cursor_ < bytes.size()) {
        // Hostile input puts a preamble at every byte: look before calling for a search.
        if (bytes[cursor_] != preamble) {
            const void* hit = std::memchr(bytes.data() + cursor_, preamble, bytes.size() - cursor_);
            if (!hit) break;
            cursor_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
        }
        const auto candidate = bytes.subspan(cursor_);
        if (missing(candidate) > 0) return std::nullopt;
        if (cursor_ < failed_end_) {
            if (auto frame = find_overlapping(bytes)) return frame;
            continue;
        }
        const auto frame = candidate.first(frame_size(candidate));
        if (crc24q(frame.first(frame.size() - crc_size)) == sent_crc(frame)) {
            cursor_ += frame.size();
            return frame;
        }
        failed_end_ = cursor_ + frame.size();
        ++cursor_;
    }
    cursor_ = bytes.size();
    return std::nullopt;
}

// As find_frame for the whole candidates from the cursor, which is inside a failed one, to the
// end of the window or of the failed ones, or to the first one not yet whole.
std::optional<std::span<const std::uint8_t>> FrameScanner::find_overlapping(std::span<const std::uint8_t> bytes) {
    if (!overlaps_) overlaps_ = std::make_unique<Overlaps>();
    auto& candidates = overlaps_->candidates;
    std::size_t count = 0;
    std::size_t reach = failed_end_;  // the furthest end of a candidate so far
    std::size_t at = cursor_;
    // Without a branch on the byte: where preambles are every other byte, it would be a guess.
    // Every position here has its header; a preamble in the last two bytes stops the search.
    const std::size_t stop = std::min(bytes.size() - (header_size - 1), cursor_ + Overlaps::window);
    for (; at < stop && at < reach; ++at) {
        const bool starts = bytes[at] == preamble;
        const std::size_t size = frame_size(bytes.subspan(at));
        if (starts && size > bytes.size() - at) break;  // not whole yet
        candidates[count] = {at, size};
        count += starts;
        reach = std::max(reach, starts * (at + size));
    }
    overlaps_->cover(bytes, cursor_, reach);
    const std::size_t first = detail::first_with_zero_crc(overlaps_->crc, std::span(candidates).first(count));
    failed_end_ = reach;  // only decides which way the next candidates are checked
    if (first == count) {
        cursor_ = at;
        return std::nullopt;
    }
    const auto [begin, size] = candidates[first];
    cursor_ = begin + size;
    return bytes.subspan(begin, size);
}

void FrameBatch::append(std::span<const std::uint8_t> frame) {
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    ends.push_back(static_cast<std::uint32_t>(bytes.size()));
}

std::size_t FrameBatch::keep_newest(std::uint64_t max_bytes) {
    std::size_t drop = 0;
    while (drop < ends.size() && bytes.size() - (drop == 0 ? 0 : ends[drop - 1]) > max_bytes) ++drop;
    if (drop == 0) return 0;
    const std::uint32_t cut = ends[drop - 1];
    bytes.erase(bytes.begin(), bytes.begin() + cut);
    ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(drop));
    for (auto& end : ends) end -= cut;
    // The batch may wait in a channel for 1024 sends: hold no more than it keeps.
    bytes.shrink_to_fit();
    ends.shrink_to_fit();
    return drop;
}

}  // namespace tarnvale::rtcm
