/*
 * Turns a batch of RTCM frames into a derived batch by passing each frame through a chain of
 * stages, built one per operation and in the same order. A stage gets a frame and a `Next`
 * standing for the rest of the chain: it drops the frame by not calling it, and may call it
 * several times to add frames. What leaves the last stage is appended to the derived batch. The
 * chain runs as nested calls, so a frame built in a stage's `out_` is valid only until that stage
 * builds another. Stages keep their state between batches, so a `Deriver` must see one stream's
 * batches in time order.
 */
#include <array>

#include "derive/stage.hpp"

namespace tarnvale::derive {

namespace {

using Frame = std::span<const std::uint8_t>;
using Buffer = std::array<std::uint8_t, rtcm::max_frame_size>;

bool is_station_position(std::uint16_t type) noexcept { return type == 1005 || type == 1006; }

class KeepStage final : public Deriver::Stage {
public:
    explicit KeepStage(const rtcm::MessageTypes& types) : types_(types) {}
    void frame(Frame frame, const Next& next) override {
        if (types_.contains(rtcm::message_number(frame))) next(frame);
    }

private:
    const rtcm::MessageTypes types_;
};

class Msm4Stage final : public Deriver::Stage {
public:
    void frame(Frame frame, const Next& next) override {
        if (!rtcm::converts_to_msm4(rtcm::message_number(frame))) return next(frame);
        // A frame whose masks disagree with its length is dropped rather than passed on: no
        // decoder can read it reliably, and rovers on this stream asked for MSM4.
        if (const auto size = rtcm::to_msm4(frame, out_)) next(Frame(out_).first(*size));
        else ++next.derived().unconvertible;
    }

private:
    Buffer out_;
};

// Drops the source's own antenna messages and writes one right behind each station position, under
// that frame's station number. A stream without 1005 or 1006 therefore gets none.
class AntennaStage final : public Deriver::Stage {
public:
    explicit AntennaStage(SetAntenna antenna) : antenna_(std::move(antenna)) {}
    void frame(Frame frame, const Next& next) override {
        const auto type = rtcm::message_number(frame);
        if (type == 1007 || type == 1008) return;
        if (!is_station_position(type)) return next(frame);
        // Message number and station number take 12 bits each, so `station_of` needs 3 bytes of
        // payload.
        if (frame.size() < rtcm::header_size + 3 + rtcm::crc_size) {
            ++next.derived().unconvertible;
            return;
        }
        const auto station = rtcm::station_of(frame);
        next(frame);
        next(Frame(out_).first(rtcm::write_antenna(station, antenna_.descriptor, antenna_.setup_id, out_)));
    }

private:
    const SetAntenna antenna_;
    Buffer out_;
};

// Replaces the source's station positions with the configured one, and adds one at the end of a
// batch when none has gone out for `position_interval`.
class PositionStage final : public Deriver::Stage {
public:
    explicit PositionStage(const rtcm::StationPosition& position) : position_(position) {}

    void frame(Frame frame, const Next& next) override {
        const auto type = rtcm::message_number(frame);
        if (is_station_position(type)) {
            const auto size = rtcm::write_position(position_, frame, 0, 0, out_);
            if (!size) {
                ++next.derived().unconvertible;
                return;
            }
            // Set only after a successful write: a frame that could not be rewritten does not put
            // off the periodic position.
            sent_ = true;
            next(Frame(out_).first(*size));
            return;
        }
        if (is_observation(type) && frame.size() >= rtcm::header_size + 3 + rtcm::crc_size) {
            station_ = rtcm::station_of(frame);
            // Bits add up over the stream's life and are not cleared: 1077 and then 1087 give 1 |
            // 2 = 3.
            systems_ |= system_bit(type);
        }
        next(frame);
    }

    void end_of_batch(Deriver::Clock::time_point now, const Next& next) override {
        // The interval counts from the first batch, so that batch never gets an added position.
        if (!last_) last_ = now;
        if (sent_) {
            sent_ = false;
            last_ = now;
        } else if (station_ && now - *last_ >= position_interval) {
            last_ = now;
            next(Frame(out_).first(*rtcm::write_position(position_, {}, *station_, systems_, out_)));
        }
    }

private:
    // Observations of other systems give 0: they still set `station_` but leave `systems_` as it
    // was.
    static unsigned system_bit(std::uint16_t type) noexcept {
        if ((type >= 1001 && type <= 1004) || (type >= 1071 && type <= 1077)) return 1;
        if ((type >= 1009 && type <= 1012) || (type >= 1081 && type <= 1087)) return 2;
        if (type >= 1091 && type <= 1097) return 4;
        return 0;
    }

    const rtcm::StationPosition position_;
    std::optional<std::uint16_t> station_;  // of the last observations
    unsigned systems_ = 0;
    bool sent_ = false;                      // a 1006 in this batch
    std::optional<Deriver::Clock::time_point> last_;  // of the last 1006, or the first batch
    Buffer out_;
};

std::unique_ptr<Deriver::Stage> make_stage(const Operation& operation) {
    return std::visit(
        [](const auto& op) -> std::unique_ptr<Deriver::Stage> {
            using Op = std::decay_t<decltype(op)>;
            // An operation type without a branch of its own falls through to `make_thin_stage`.
            if constexpr (std::is_same_v<Op, KeepTypes>) return std::make_unique<KeepStage>(op.types);
            else if constexpr (std::is_same_v<Op, ToMsm4>) return std::make_unique<Msm4Stage>();
            else if constexpr (std::is_same_v<Op, ToLegacy>) return make_legacy_stage();
            else if constexpr (std::is_same_v<Op, SetAntenna>) return std::make_unique<AntennaStage>(op);
            else if constexpr (std::is_same_v<Op, SetPosition>) return std::make_unique<PositionStage>(op.position);
            else return make_thin_stage(op);
        },
        operation);
}

}  // namespace

bool is_observation(std::uint16_t type) noexcept {
    return rtcm::msm_number(type) != 0 || (type >= 1001 && type <= 1004) || (type >= 1009 && type <= 1012);
}

// With two stages left, the first gets a `Next` of one, whose stage gets a `Next` of none, which
// appends.
void Next::operator()(Frame frame) const {
    if (count_ == 0) derived_.batch.append(frame);
    else stages_[0]->frame(frame, after());
}

// The last one wins, as a later position stage rewrites the frames of an earlier one.
std::optional<rtcm::StationPosition> DerivedMountpoint::position() const {
    std::optional<rtcm::StationPosition> position;
    for (const auto& operation : operations)
        if (const auto* set = std::get_if<SetPosition>(&operation)) position = set->position;
    return position;
}

Deriver::Deriver(const std::vector<Operation>& operations) {
    for (const auto& operation : operations) stages_.push_back(make_stage(operation));
}
Deriver::~Deriver() = default;
Deriver::Deriver(Deriver&&) noexcept = default;
Deriver& Deriver::operator=(Deriver&&) noexcept = default;

// `now` matters only to the end-of-batch calls, which come after the last frame. Of three stages,
// the first releases into the other two and the last straight into the batch.
Derived Deriver::apply(const rtcm::FrameBatch& source, Deriver::Clock::time_point now) {
    Derived derived;
    derived.batch.bytes.reserve(source.bytes.size());
    derived.batch.ends.reserve(source.frame_count());
    std::vector<Stage*> stages;
    stages.reserve(stages_.size());
    for (const auto& stage : stages_) stages.push_back(stage.get());
    const Next first(stages.data(), stages.size(), derived);
    for (std::size_t i = 0; i < source.frame_count(); ++i) first(source.frame(i));
    // In order, so that what a stage releases at the end passes the stages after it.
    for (std::size_t i = 0; i < stages.size(); ++i)
        stages[i]->end_of_batch(now, Next(stages.data() + i + 1, stages.size() - i - 1, derived));
    return derived;
}

}  // namespace tarnvale::derive
