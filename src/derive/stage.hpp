// The pieces of a Deriver, private to the derive folder: one stage an operation.
#pragma once

#include "derive/derive.hpp"

namespace tarnvale::derive {

// Where a stage hands its frames: the next stage, or the derived batch after the last.
class Next {
public:
    Next(Deriver::Stage* const* stages, std::size_t count, Derived& derived) noexcept
        : stages_(stages), count_(count), derived_(derived) {}

    void operator()(std::span<const std::uint8_t> frame) const;
    Derived& derived() const noexcept { return derived_; }
    Next after() const noexcept { return {stages_ + 1, count_ - 1, derived_}; }

private:
    Deriver::Stage* const* stages_;  // from the receiving stage on
    std::size_t count_;
    Derived& derived_;
};

class Deriver::Stage {
public:
    virtual ~Stage() = default;
    // One frame in, any number out.
    virtual void frame(std::span<const std::uint8_t> frame, const Next& next) = 0;
    // After the batch's last frame: what may not wait for the next batch.
    virtual void end_of_batch(Clock::time_point /*now*/, const Next& /*next*/) {}
};

std::unique_ptr<Deriver::Stage> make_legacy_stage();
std::unique_ptr<Deriver::Stage> make_thin_stage(const Thin& thin);

// True for the observation messages: MSM of any system and the legacy 1001-1004 and 1009-1012.
bool is_observation(std::uint16_t type) noexcept;

}  // namespace tarnvale::derive
