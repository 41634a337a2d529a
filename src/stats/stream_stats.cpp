#include <algorithm>
#include <bit>
#include <ctime>

#include "stats/stats.hpp"

namespace tarnvale::stats {

namespace {

// Frames of one type that arrive closer together than this belong to one epoch (a message
// split over several frames, or an epoch split over two reads), so streams up to 20 Hz show
// their real interval.
constexpr auto same_epoch = std::chrono::milliseconds(50);

// Whole seconds of a time, never below zero: ring positions are taken modulo their sizes.
std::int64_t whole_seconds(Clock::time_point time) {
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

}  // namespace

Clock::time_point coarse_now() noexcept {
    // The coarse reading of the clock Clock reads (CLOCK_MONOTONIC on Linux), so the two compare.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                        std::chrono::nanoseconds(now.tv_nsec)));
}

std::string_view drop_cause_name(DropCause cause) noexcept {
    constexpr std::array<std::string_view, drop_cause_count> names = {"trim", "mqtt", "bad_crc"};
    return names[static_cast<std::size_t>(cause)];
}

std::string_view source_kind_name(SourceKind kind) noexcept {
    constexpr std::array<std::string_view, 3> names = {"caster", "udp", "gateway"};
    return names[static_cast<std::size_t>(kind)];
}

void StreamStats::MessageTrack::seen(Clock::time_point now) {
    if (epoch && now - *epoch < same_epoch) return;
    if (epoch) gaps[gaps_seen++ % kept_gaps] = Seconds(now - *epoch).count();
    epoch = now;
}

// One outage or one burst of a late epoch does not move the median.
std::optional<double> StreamStats::MessageTrack::interval() const {
    const auto count = std::min(gaps_seen, kept_gaps);
    if (count == 0) return std::nullopt;
    auto sorted = gaps;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((count - 1) / 2);
    std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<std::ptrdiff_t>(count));
    return *middle;
}

// Bytes per whole second of the last 10 seconds and per 10-second slot of the last 10
// minutes, each in a ring with one more entry for the one still running. Sums are doubles:
// a counter near 2^64 cannot overflow them.
class StreamStats::RateWindow {
public:
    void add(Clock::time_point time, double bytes) {
        advance(time);
        seconds_[second_index_] += bytes;
        slots_[slot_index_] += bytes;
    }

    // Empties the seconds and slots that have passed since the last call; never goes back.
    // Within the running second it is one comparison: a stream records many reads a second.
    void advance(Clock::time_point time) {
        if (time < next_second_) return;
        const auto second = whole_seconds(time);
        next_second_ = Clock::time_point(std::chrono::seconds(second + 1));
        if (second <= second_) return;
        if (second - second_ > static_cast<std::int64_t>(slots_.size()) * slot_seconds) {
            seconds_.fill(0);
            slots_.fill(0);
        } else {
            for (auto s = second_ + 1; s <= second; ++s) {
                seconds_[s % seconds_.size()] = 0;
                if (s % slot_seconds == 0) slots_[(s / slot_seconds) % slots_.size()] = 0;
            }
        }
        second_ = second;
        second_index_ = static_cast<std::size_t>(second_) % seconds_.size();
        slot_index_ = static_cast<std::size_t>(second_ / slot_seconds) % slots_.size();
    }

    double rate() const {
        double sum = 0;
        for (std::size_t i = 0; i < seconds_.size(); ++i)
            if (i != second_index_) sum += seconds_[i];
        return sum / static_cast<double>(seconds_.size() - 1);
    }

    std::vector<double> history() const {
        std::vector<double> points;
        points.reserve(history_points);
        const auto current = second_ / slot_seconds;
        for (auto slot = current - static_cast<std::int64_t>(history_points); slot < current; ++slot)
            points.push_back(slot < 0 ? 0 : slots_[slot % slots_.size()] / slot_seconds);
        return points;
    }

private:
    static constexpr std::int64_t slot_seconds = 10;
    std::array<double, 11> seconds_{};
    std::array<double, history_points + 1> slots_{};
    std::int64_t second_ = 0;  // the second still running, and its places in the rings
    std::size_t second_index_ = 0;
    std::size_t slot_index_ = 0;
    Clock::time_point next_second_{};
};

static_assert(StreamStats::max_types < 256, "a track hint is one byte");

StreamStats::StreamStats(std::string mountpoint)
    : mountpoint_(std::move(mountpoint)), rate_(std::make_unique<RateWindow>()) {}

StreamStats::~StreamStats() = default;

StreamStats::Recording::Recording(StreamStats& stats, std::uint64_t bytes, Clock::time_point now)
    : stats_(stats), now_(now) {
    stats.mutex_.lock();
    stats.bytes_in_ += bytes;
    stats.last_data_ = now;
    stats.rate_->add(now, static_cast<double>(bytes));
}

void StreamStats::Recording::add_trimmed(std::uint64_t frames) noexcept {
    // No atomic add for the many calls that trimmed nothing.
    if (frames != 0) stats_.add_dropped(DropCause::trim, frames);
}

StreamStats::Recording StreamStats::record(std::uint64_t bytes, Clock::time_point now) {
    return Recording(*this, bytes, now);
}

// One look at the hint in the common case. A hint of 0 means no tracked type has this low
// byte, so a type there is new without a search: a stream over max_types costs no search
// for its untracked frames either.
StreamStats::MessageTrack* StreamStats::track_of(std::uint16_t type) {
    auto& hint = track_hint_[type & 0xFF];
    if (hint != 0 && messages_[hint - 1].type == type) [[likely]]
        return &messages_[hint - 1];
    const auto add_or_find = [&]() __attribute__((noinline)) -> MessageTrack* {
        if (hint != 0) {
            // Another type with the same low byte holds the hint.
            const auto known = std::ranges::find(messages_, type, &MessageTrack::type);
            if (known != messages_.end()) {
                hint = static_cast<std::uint8_t>(known - messages_.begin() + 1);
                return &*known;
            }
        }
        if (messages_.size() == max_types) return nullptr;
        if (const auto system = observation_system(type)) systems_ |= system_bit(*system);
        messages_.emplace_back(type);
        hint = static_cast<std::uint8_t>(messages_.size());
        return &messages_.back();
    };
    return add_or_find();
}

// Frames of one type less than 50 ms apart are one epoch of one station; what they tell
// (station, bands, descriptors) changes seldom, so it is read from one frame a second per type.
void StreamStats::count(std::span<const std::uint8_t> frame, std::uint16_t type, Clock::time_point now,
                        std::optional<rtcm::StationPosition>& position) {
    const bool tells_position = type == 1005 || type == 1006;
    if (tells_position) {
        const auto decoded = rtcm::decode_station_position(frame);
        if (std::holds_alternative<rtcm::StationPosition>(decoded))
            position_ = position = std::get<rtcm::StationPosition>(decoded);
    }
    auto* track = track_of(type);
    if (!track) {
        ++other_frames_;
        return;
    }
    ++track->frames;
    track->seen(now);
    if (now >= track->next_look) {
        track->next_look = now + look_interval;
        if (const auto id = station_id(frame)) station_ = id;
        if (const auto system = observation_system(type))
            bands_[static_cast<std::size_t>(*system)] |= observed_bands(frame);
        else if (type == 1033)
            if (auto descriptors = decode_descriptors(frame)) descriptors_ = std::move(descriptors);
    }
    if (!tells_position) track->quiet_until = std::min(*track->epoch + same_epoch, track->next_look);
}

void StreamStats::add_dropped(DropCause cause, std::uint64_t frames) noexcept {
    dropped_[static_cast<std::size_t>(cause)].fetch_add(frames, std::memory_order_relaxed);
}

std::uint64_t StreamStats::dropped(DropCause cause) const noexcept {
    return dropped_[static_cast<std::size_t>(cause)].load(std::memory_order_relaxed);
}

StreamSnapshot StreamStats::snapshot(Clock::time_point now) {
    StreamSnapshot out;
    out.mountpoint = mountpoint_;
    for (std::size_t i = 0; i < drop_cause_count; ++i) out.frames_dropped[i] = dropped_[i].load(std::memory_order_relaxed);

    std::lock_guard lock(mutex_);
    for (const auto& track : messages_) out.frames_in += track.frames;
    out.frames_in += other_frames_;
    out.bytes_in = bytes_in_;
    // Modulo 2^64, as the counters themselves: what came in, less what became frames and what
    // the scanner still keeps (bytes that may yet become a frame).
    out.bytes_skipped = bytes_in_ - frame_bytes_ - pending_;
    out.bytes_out = bytes_out_;
    rate_->advance(now);
    out.rate_bps = rate_->rate();
    out.rate_history = rate_->history();
    if (last_data_) out.last_data_age = now - *last_data_;
    out.station_id = station_;
    out.position = position_;
    out.descriptors = descriptors_;
    for (std::size_t i = 0; i < system_count; ++i) {
        if (!(systems_ & system_bit(System(i)))) continue;
        out.systems.push_back(System(i));
        out.carrier = std::max(out.carrier, std::min(std::popcount(bands_[i]), 2));
    }
    out.messages.reserve(messages_.size());
    for (const auto& track : messages_) {
        std::optional<Seconds> age;
        if (track.epoch) age = now - *track.epoch;
        out.messages.push_back({track.type, track.frames, track.interval(), age});
    }
    std::ranges::sort(out.messages, {}, &MessageSnapshot::type);
    out.other_frames = other_frames_;
    return out;
}

}  // namespace tarnvale::stats
