#include "mqtt/records/records.hpp"

#include <utility>

namespace tarnvale::mqtt {

namespace {

// MSM4 of GPS, GLONASS, Galileo and QZSS are not published (BeiDou's 1124 is).
bool is_unpublished_msm4(unsigned type) { return type == 1074 || type == 1084 || type == 1094 || type == 1114; }

}  // namespace

std::size_t FrameQueue::push_frames(std::span<const std::uint8_t> run) {
    // Frames dropped for the budget leave the front of bytes_ once, at the end of the push.
    std::size_t dropped = 0;
    std::size_t dropped_frames = 0;
    std::size_t p = 0;
    while (p < run.size() && run[p] == 0xD3 && run.size() - p >= 5) {
        const std::size_t frame_size = (std::size_t{run[p + 1]} << 8 | run[p + 2]) + 6;
        const unsigned type = unsigned{run[p + 3]} << 4 | run[p + 4] >> 4;
        if (!is_unpublished_msm4(type)) {
            if (frame_size > run.size() - p) break;
            bytes_.insert(bytes_.end(), run.begin() + p, run.begin() + p + frame_size);
            lengths_.push_back(frame_size);
            while (!lengths_.empty() && bytes_.size() - dropped >= budget_) {
                dropped += lengths_.front();
                lengths_.pop_front();
                ++dropped_frames;
            }
        }
        p += frame_size;
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(dropped));
    return dropped_frames;
}

std::vector<std::uint8_t> FrameQueue::drain_frames() {
    lengths_.clear();
    return std::exchange(bytes_, {});
}

}  // namespace tarnvale::mqtt
