// `every=`: one epoch per period.
#include <array>

#include "derive/stage.hpp"

namespace tarnvale::derive {

namespace {

using Frame = std::span<const std::uint8_t>;

constexpr std::uint32_t day_ms = 86'400'000;

// Systems by their time: GPS time (GPS, Galileo, SBAS, QZSS, NavIC and the legacy 1001-1004),
// GLONASS, BeiDou.
enum class Timescale { gps, glonass, beidou };

std::optional<Timescale> timescale(std::uint16_t type) noexcept {
    if (type >= 1001 && type <= 1004) return Timescale::gps;
    if (type >= 1009 && type <= 1012) return Timescale::glonass;
    if (rtcm::msm_number(type) == 0) return std::nullopt;
    const auto system = type - type % 10;
    return system == 1080 ? Timescale::glonass : system == 1120 ? Timescale::beidou : Timescale::gps;
}

// The epoch of an observation frame in milliseconds of the GPS day.
std::optional<std::uint32_t> epoch_of_day(Frame frame, Timescale scale) noexcept {
    if (frame.size() < rtcm::header_size + 7 + rtcm::crc_size) return std::nullopt;
    // The 32 bits after the message number and station ID: epoch time first.
    const std::uint32_t word = std::uint32_t{frame[6]} << 24 | std::uint32_t{frame[7]} << 16 |
                               std::uint32_t{frame[8]} << 8 | frame[9];
    const bool legacy_glonass = rtcm::message_number(frame) <= 1012;
    switch (scale) {
        case Timescale::gps: return (word >> 2) % day_ms;
        case Timescale::beidou: return ((word >> 2) + 14'000) % day_ms;
        case Timescale::glonass: {
            // Moscow time of day: three hours ahead of UTC, which is 18 leap seconds behind GPS time.
            const std::uint32_t tod = legacy_glonass ? word >> 5 : (word >> 2) & ((1u << 27) - 1);
            return (tod % day_ms + day_ms - 3 * 3'600'000 + 18'000) % day_ms;
        }
    }
    return std::nullopt;
}

class ThinStage final : public Deriver::Stage {
public:
    explicit ThinStage(const Thin& thin) : period_ms_(thin.seconds * 1000), types_(thin.types) {}

    void frame(Frame frame, const Next& next) override {
        const auto type = rtcm::message_number(frame);
        const auto scale = timescale(type);
        if (!(types_ ? types_->contains(type) : scale.has_value())) return next(frame);
        if (!scale) {
            // A listed type without an epoch of its own goes with the last epoch.
            if (last_kept_) next(frame);
            return;
        }
        const auto epoch = epoch_of_day(frame, *scale);
        if (!epoch) {
            ++next.derived().unconvertible;
            return;
        }
        // Each timescale decides on its own, once an epoch: all its frames share the decision.
        // An epoch is kept when it falls on a whole multiple of the period, or when it is the
        // first of a period whose whole multiple is missing.
        auto& state = states_[static_cast<std::size_t>(*scale)];
        if (state.epoch != epoch) {
            const bool crossed = state.epoch && *state.epoch / period_ms_ != *epoch / period_ms_;
            state.kept = *epoch % period_ms_ == 0 || crossed;
            state.epoch = epoch;
        }
        last_kept_ = state.kept;
        if (state.kept) next(frame);
    }

private:
    struct State {
        std::optional<std::uint32_t> epoch;  // the last, ms of the GPS day
        bool kept = false;
    };
    const std::uint32_t period_ms_;
    const std::optional<rtcm::MessageTypes> types_;
    std::array<State, 3> states_;
    bool last_kept_ = false;
};

}  // namespace

std::unique_ptr<Deriver::Stage> make_thin_stage(const Thin& thin) { return std::make_unique<ThinStage>(thin); }

}  // namespace tarnvale::derive
