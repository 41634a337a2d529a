// `legacy`: GPS and GLONASS MSM to 1004 and 1012.
#include <array>

#include "derive/stage.hpp"

namespace tarnvale::derive {

namespace {

using Frame = std::span<const std::uint8_t>;

constexpr std::uint16_t gps = 1070, glonass = 1080;

// Where an MSM signal goes in a legacy message: the band, its code indicator and its rank
// among the signals of that band (0 first). A legacy-only receiver tracks L1 C/A and, on L2,
// P(Y) (semi-codeless, W, where it cannot decode P); L2C only where P(Y) is missing.
struct Choice {
    bool l2;
    std::uint8_t code;
    std::uint8_t rank;
};
std::optional<Choice> choose(std::uint16_t system, std::uint8_t signal) noexcept {
    if (system == gps) {
        switch (signal) {
            case 2: return Choice{false, 0, 0};   // 1C
            case 3: return Choice{false, 1, 1};   // 1P
            case 4: return Choice{false, 1, 2};   // 1W
            case 10: return Choice{true, 3, 0};   // 2W
            case 9: return Choice{true, 1, 1};    // 2P
            case 17: return Choice{true, 0, 2};   // 2X
            case 16: return Choice{true, 0, 3};   // 2L
            case 15: return Choice{true, 0, 4};   // 2S
            default: return std::nullopt;
        }
    }
    switch (signal) {
        case 2: return Choice{false, 0, 0};  // 1C
        case 3: return Choice{false, 1, 1};  // 1P
        case 9: return Choice{true, 1, 0};   // 2P
        case 8: return Choice{true, 0, 1};   // 2C
        default: return std::nullopt;
    }
}

// One system's observations of the epoch being gathered, which may span several MSM frames.
struct Gathering {
    struct Band {
        std::optional<rtcm::LegacySignal> signal;
        std::uint8_t rank = 0;
    };
    bool active = false;
    rtcm::MsmObservations header;  // of the first frame; `more` of the last
    std::array<Band, 64> l1{}, l2{};
};

class LegacyStage final : public Deriver::Stage {
public:
    LegacyStage() { channels_.fill(unknown); }

    void frame(Frame frame, const Next& next) override {
        const auto type = rtcm::message_number(frame);
        const unsigned msm = rtcm::msm_number(type);
        const auto system = static_cast<std::uint16_t>(type - msm);
        if (msm == 0 || (system != gps && system != glonass)) {
            if (type == 1020) learn_channel(frame);
            flush(gps_, next);
            flush(glonass_, next);
            return next(frame);
        }
        const auto observations = msm >= 4 ? rtcm::decode_msm(frame) : std::nullopt;
        if (!observations) {  // MSM1-3 carry no full ranges
            ++next.derived().unconvertible;
            return;
        }
        Gathering& gathering = system == gps ? gps_ : glonass_;
        flush(system == gps ? glonass_ : gps_, next);
        if (gathering.active && (gathering.header.epoch != observations->epoch ||
                                 gathering.header.station != observations->station))
            flush(gathering, next);
        gather(gathering, *observations);
    }

    void end_of_batch(Deriver::Clock::time_point, const Next& next) override {
        // Frames of this epoch still to come keep it open; the next batch brings them soon.
        for (auto* gathering : {&gps_, &glonass_})
            if (!gathering->header.more) flush(*gathering, next);
    }

private:
    static constexpr std::int8_t unknown = -128;

    void learn_channel(Frame frame) {
        // DF038 slot (6 bits) and DF040 channel + 7 (5 bits) after the message number.
        if (frame.size() < rtcm::header_size + 4 + rtcm::crc_size) return;
        const unsigned bits = (unsigned{frame[4]} << 16) | (unsigned{frame[5]} << 8) | frame[6];
        const unsigned id = bits >> 14 & 0x3F;
        const unsigned channel = bits >> 9 & 0x1F;
        if (id >= 1 && channel <= 13) channels_[id - 1] = static_cast<std::int8_t>(channel - 7);
    }

    void gather(Gathering& gathering, const rtcm::MsmObservations& observations) {
        if (!gathering.active) {
            gathering.active = true;
            gathering.header = observations;
            gathering.header.cell_count = 0;
        }
        gathering.header.more = observations.more;
        if (observations.system == glonass)
            for (std::size_t i = 0; i < observations.extended.size(); ++i)
                if (observations.extended[i] >= 0 && observations.extended[i] <= 13)
                    channels_[i] = static_cast<std::int8_t>(observations.extended[i] - 7);
        for (std::size_t c = 0; c < observations.cell_count; ++c) {
            const auto& cell = observations.cells[c];
            const auto choice = choose(observations.system, cell.signal);
            if (!choice) continue;
            auto& band = (choice->l2 ? gathering.l2 : gathering.l1)[cell.satellite - 1];
            if (band.signal && band.rank <= choice->rank) continue;
            band = {rtcm::LegacySignal{choice->code, cell}, choice->rank};
        }
    }

    void flush(Gathering& gathering, const Next& next) {
        if (!gathering.active) return;
        gathering.active = false;
        const bool is_glonass = gathering.header.system == glonass;
        std::array<rtcm::LegacySatellite, 64> satellites;
        std::size_t count = 0;
        for (std::size_t i = 0; i < 64; ++i) {
            auto& l1 = gathering.l1[i].signal;
            auto& l2 = gathering.l2[i].signal;
            const bool usable = l1 && l1->cell.pseudorange && *l1->cell.pseudorange >= 0;
            if (usable && is_glonass && channels_[i] == unknown) {
                ++next.derived().unknown_channel;
            } else if (usable) {
                satellites[count++] = {static_cast<std::uint8_t>(i + 1), is_glonass ? channels_[i] : std::int8_t{0},
                                       *l1, l2};
            }
            l1.reset();
            l2.reset();
        }
        const rtcm::LegacyEpoch epoch{
            .glonass = is_glonass,
            .station = gathering.header.station,
            .epoch = is_glonass ? gathering.header.epoch & ((1u << 27) - 1) : gathering.header.epoch,
            .more = gathering.header.more,
            .smoothing = gathering.header.smoothing,
            .satellites = std::span(satellites).first(count),
        };
        next(Frame(out_).first(rtcm::write_legacy(epoch, out_)));
    }

    Gathering gps_, glonass_;
    std::array<std::int8_t, 64> channels_;  // GLONASS frequency channel by slot - 1
    std::array<std::uint8_t, rtcm::max_frame_size> out_;
};

}  // namespace

std::unique_ptr<Deriver::Stage> make_legacy_stage() { return std::make_unique<LegacyStage>(); }

}  // namespace tarnvale::derive
