#include <algorithm>
#include <bit>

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

std::string_view drop_cause_name(DropCause cause) noexcept {
    constexpr std::array<std::string_view, drop_cause_count> names = {"trim", "mqtt", "bad_crc"};
    return names[static_cast<std::size_t>(cause)];
}

std::string_view source_kind_name(SourceKind kind) noexcept {
    constexpr std::array<std::string_view, 3> names = {"caster", "udp", "gateway"};
    return names[static_cast<std::size_t>(kind)];
}

// One message type: its count and the gaps between its last epochs.
struct StreamStats::MessageTrack {
    static constexpr std::size_t kept_gaps = 7;

    explicit MessageTrack(std::uint16_t message_type) : type(message_type) {}

    std::uint16_t type;
    std::uint64_t frames = 0;
    std::optional<Clock::time_point> epoch;  // arrival of its latest epoch
    std::array<double, kept_gaps> gaps{};    // seconds, a ring
    std::size_t gaps_seen = 0;

    void seen(std::uint64_t count, Clock::time_point now) {
        frames += count;
        if (epoch && now - *epoch < same_epoch) return;
        if (epoch) gaps[gaps_seen++ % kept_gaps] = Seconds(now - *epoch).count();
        epoch = now;
    }

    // The median of the kept gaps (the lower one of an even count): one outage or one burst
    // of a late epoch does not move it.
    std::optional<double> interval() const {
        const auto count = std::min(gaps_seen, kept_gaps);
        if (count == 0) return std::nullopt;
        auto sorted = gaps;
        const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((count - 1) / 2);
        std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<std::ptrdiff_t>(count));
        return *middle;
    }
};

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

StreamStats::StreamStats(std::string mountpoint)
    : mountpoint_(std::move(mountpoint)), rate_(std::make_unique<RateWindow>()) {}

StreamStats::~StreamStats() = default;

void StreamStats::record(const BatchTally& tally, Clock::time_point now) {
    std::uint64_t frames = 0;
    for (const auto& counted : tally.types_) frames += counted.frames;
    if (tally.trimmed_ != 0) add_dropped(DropCause::trim, tally.trimmed_);

    std::lock_guard lock(mutex_);
    frames_in_ += frames;
    bytes_in_ += tally.bytes_;
    // Modulo 2^64, as the counters themselves: what came in, less what became frames and
    // what the scanner still keeps.
    bytes_skipped_ += tally.bytes_ + pending_ - tally.frame_bytes_ - tally.pending_;
    pending_ = tally.pending_;
    last_data_ = now;
    rate_->add(now, static_cast<double>(tally.bytes_));
    if (tally.station_) station_ = tally.station_;
    if (tally.position_) position_ = tally.position_;
    if (tally.descriptors_) descriptors_ = tally.descriptors_;
    systems_ |= tally.systems_;
    for (std::size_t i = 0; i < system_count; ++i) bands_[i] |= tally.bands_[i];
    for (const auto& counted : tally.types_) {
        auto track = std::ranges::lower_bound(messages_, counted.type, {}, &MessageTrack::type);
        if (track == messages_.end() || track->type != counted.type) {
            if (messages_.size() == max_types) {
                other_frames_ += counted.frames;
                continue;
            }
            track = messages_.insert(track, MessageTrack(counted.type));
        }
        track->seen(counted.frames, now);
    }
}

void StreamStats::add_dropped(DropCause cause, std::uint64_t frames) noexcept {
    dropped_[static_cast<std::size_t>(cause)].fetch_add(frames, std::memory_order_relaxed);
}

void StreamStats::add_subscriber() noexcept {
    subscribers_.fetch_add(1, std::memory_order_relaxed);
    subscribers_total_.fetch_add(1, std::memory_order_relaxed);
}

void StreamStats::remove_subscriber() noexcept {
    auto count = subscribers_.load(std::memory_order_relaxed);
    while (count > 0 && !subscribers_.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
}

StreamStats::SourceId StreamStats::add_source(SourceKind kind, std::string peer, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto id = next_source_++;
    sources_.push_back({id, kind, std::move(peer), now});
    return id;
}

void StreamStats::remove_source(SourceId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(sources_, [id](const Source& source) { return source.id == id; });
}

StreamSnapshot StreamStats::snapshot(Clock::time_point now) {
    StreamSnapshot out;
    out.mountpoint = mountpoint_;
    out.subscribers = subscribers_.load(std::memory_order_relaxed);
    out.subscribers_total = subscribers_total_.load(std::memory_order_relaxed);
    out.bytes_out = bytes_out_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < drop_cause_count; ++i) out.frames_dropped[i] = dropped_[i].load(std::memory_order_relaxed);

    std::lock_guard lock(mutex_);
    for (const auto& source : sources_) out.sources.push_back({source.kind, source.peer, now - source.since});
    out.frames_in = frames_in_;
    out.bytes_in = bytes_in_;
    out.bytes_skipped = bytes_skipped_;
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
    for (const auto& track : messages_) out.messages.push_back({track.type, track.frames, track.interval()});
    out.other_frames = other_frames_;
    return out;
}

}  // namespace tarnvale::stats
