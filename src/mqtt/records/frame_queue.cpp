/*
 * Keeps frames back to back in one buffer with a parallel list of sizes, which push and drain must
 * change together.
 */
#include "mqtt/records/records.hpp"

#include <utility>

namespace tarnvale::mqtt {

std::size_t FrameQueue::push_frames(const rtcm::FrameBatch& batch) {
    // Frames dropped for the budget leave the front of bytes_ once, at the end of the push.
    std::size_t dropped_bytes = 0, dropped = 0;
    for (std::size_t i = 0; i < batch.frame_count(); ++i) {
        const auto frame = batch.frame(i);
        // Ends the whole batch: later frames are neither queued nor counted as dropped.
        if (!rtcm::uplink_reads_length(frame)) break;
        if (rtcm::uplink_leaves_out(rtcm::message_number(frame))) continue;
        if (closed_) {
            ++dropped;
            continue;
        }
        bytes_.insert(bytes_.end(), frame.begin(), frame.end());
        lengths_.push_back(frame.size());
        // Reaching the budget already evicts: with a budget of 600, 500 queued bytes plus a
        // 100-byte frame drop the oldest. A frame as large as the budget evicts everything, itself
        // included.
        while (!lengths_.empty() && bytes_.size() - dropped_bytes >= budget_) {
            dropped_bytes += lengths_.front();
            lengths_.pop_front();
            ++dropped;
        }
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(dropped_bytes));
    dropped_frames_.fetch_add(dropped, std::memory_order_relaxed);
    return dropped;
}

std::vector<std::uint8_t> FrameQueue::drain_frames() {
    lengths_.clear();
    return std::exchange(bytes_, {});
}

}  // namespace tarnvale::mqtt
