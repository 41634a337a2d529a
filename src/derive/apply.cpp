#include <array>

#include "derive/derive.hpp"

namespace tarnvale::derive {

Derived apply_operations(const std::vector<Operation>& operations, const rtcm::FrameBatch& source) {
    Derived derived;
    derived.batch.bytes.reserve(source.bytes.size());
    derived.batch.ends.reserve(source.frame_count());
    std::array<std::uint8_t, rtcm::max_frame_size> converted;
    for (std::size_t i = 0; i < source.frame_count(); ++i) {
        std::span<const std::uint8_t> frame = source.frame(i);
        bool kept = true;
        for (const auto& operation : operations) {
            if (const auto* keep = std::get_if<KeepTypes>(&operation)) {
                kept = keep->types.contains(rtcm::message_number(frame));
            } else if (rtcm::converts_to_msm4(rtcm::message_number(frame))) {
                // A frame whose masks disagree with its length is dropped rather than passed on:
                // no decoder can read it reliably, and rovers on this stream asked for MSM4.
                const auto size = rtcm::to_msm4(frame, converted);
                kept = size.has_value();
                if (kept) frame = std::span(converted).first(*size);
                else ++derived.unconvertible;
            }
            if (!kept) break;
        }
        if (kept) derived.batch.append(frame);
    }
    return derived;
}

}  // namespace tarnvale::derive
