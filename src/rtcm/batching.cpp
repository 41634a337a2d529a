#include "rtcm/batching.hpp"

#include <algorithm>

#include "rtcm/bits.hpp"

namespace tarnvale::rtcm {

namespace {

constexpr std::uint32_t day_ms = 86'400'000;
constexpr std::uint32_t week_ms = 7 * day_ms;
// GLONASS time is UTC + 3 h; GPS time is UTC + the leap seconds since 1980 (18 since 2017).
// A leap second more or less moves GLONASS epochs by a second against the others, far
// within the staleness bound.
constexpr std::uint32_t glonass_behind_gps_ms = 3 * 3'600'000 - 18'000;
// BeiDou time is GPS time - 14 s.
constexpr std::uint32_t beidou_behind_gps_ms = 14'000;

// After the 3-byte header: message number 12 bits, station ID 12, then the epoch field.
constexpr std::size_t epoch_bit = 24;

bool is_msm(std::uint16_t type) noexcept {
    return type >= 1071 && type <= 1137 && type % 10 >= 1 && type % 10 <= 7;
}

// GPS, GLONASS, Galileo, SBAS, QZSS, BeiDou, NavIC: the order of the MSM numbers.
std::uint8_t system_of(std::uint16_t type) noexcept {
    if (type <= 1004) return 0;
    if (type <= 1012) return 1;
    return static_cast<std::uint8_t>(type / 10 - 107);
}

bool is_glonass(std::uint16_t type) noexcept {
    return (type >= 1009 && type <= 1012) || (type >= 1081 && type <= 1087);
}

// The kind a frame without an epoch is kept as in a stale stretch: its message number, and
// for an ephemeris its satellite, so that each satellite's newest survives.
std::uint32_t kind_of(std::span<const std::uint8_t> frame) noexcept {
    const auto type = message_number(frame);
    const auto payload = frame.subspan(header_size);
    unsigned satellite_bits = 0;
    switch (type) {
        case 1019: case 1020: case 1041: case 1042: case 1045: case 1046: satellite_bits = 6; break;
        case 1044: satellite_bits = 4; break;
        default: break;
    }
    std::uint32_t satellite = 0;
    if (satellite_bits && frame.size() >= header_size + 3 + crc_size)
        satellite = static_cast<std::uint32_t>(detail::BitReader(payload, 12).take(satellite_bits));
    return std::uint32_t{type} << 6 | satellite;
}

}  // namespace

std::vector<FrameBatch> split(FrameBatch batch, std::uint64_t max_bytes) {
    std::vector<FrameBatch> pieces;
    if (batch.bytes.size() <= max_bytes) {
        if (!batch.empty()) pieces.push_back(std::move(batch));
        return pieces;
    }
    for (std::size_t i = 0; i < batch.frame_count(); ++i) {
        const auto frame = batch.frame(i);
        if (pieces.empty() || pieces.back().bytes.size() + frame.size() > max_bytes) pieces.emplace_back();
        pieces.back().append(frame);
    }
    return pieces;
}

std::size_t remove_frames(FrameBatch& batch, const std::vector<bool>& removed) {
    std::size_t kept = 0, written = 0, begin = 0;
    for (std::size_t i = 0; i < batch.ends.size(); ++i) {
        const std::size_t end = batch.ends[i];
        if (!removed[i]) {
            std::copy(batch.bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                      batch.bytes.begin() + static_cast<std::ptrdiff_t>(end),
                      batch.bytes.begin() + static_cast<std::ptrdiff_t>(written));
            written += end - begin;
            batch.ends[kept++] = static_cast<std::uint32_t>(written);
        }
        begin = end;
    }
    const auto count = batch.ends.size() - kept;
    batch.bytes.resize(written);
    batch.ends.resize(kept);
    // The batch may wait in a channel for 1024 sends: hold no more than it keeps.
    batch.bytes.shrink_to_fit();
    batch.ends.shrink_to_fit();
    return count;
}

std::optional<std::uint32_t> observation_epoch(std::span<const std::uint8_t> frame) noexcept {
    // The epoch field ends within the first 7 payload bytes.
    if (frame.size() < header_size + 7 + crc_size) return std::nullopt;
    const auto type = message_number(frame);
    const bool legacy = (type >= 1001 && type <= 1004) || (type >= 1009 && type <= 1012);
    if (!legacy && !is_msm(type)) return std::nullopt;
    detail::BitReader field(frame.subspan(header_size), epoch_bit);
    if (is_glonass(type)) {
        // Legacy: 27 bits of milliseconds of the day; MSM: 3 bits of day of week before them.
        if (!legacy) field.skip(3);
        const auto glonass = static_cast<std::uint32_t>(field.take(27));
        if (glonass >= day_ms) return std::nullopt;
        return (glonass + day_ms - glonass_behind_gps_ms) % day_ms;
    }
    // Milliseconds of the week (GPS, Galileo, QZSS, SBAS and NavIC run on GPS time).
    const auto week = static_cast<std::uint32_t>(field.take(30));
    if (week >= week_ms) return std::nullopt;
    const bool beidou = type >= 1121 && type <= 1127;
    return (week + (beidou ? beidou_behind_gps_ms : 0)) % day_ms;
}

std::int32_t epoch_difference(std::uint32_t a, std::uint32_t b) noexcept {
    auto d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
    if (d >= day_ms / 2) d -= day_ms;
    if (d < -static_cast<std::int64_t>(day_ms / 2)) d += day_ms;
    return static_cast<std::int32_t>(d);
}

void StaleFilter::note(std::span<const std::uint8_t> frame, std::uint16_t type, bool kept) {
    // Only legacy observations and MSM carry an epoch: other frames skip the decoding.
    const bool observation = (type >= 1001 && type <= 1012) || is_msm(type);
    std::optional<std::uint32_t> epoch;
    if (observation) epoch = observation_epoch(frame);
    if (!epoch && !kept) return;
    read_has_epoch_ |= epoch.has_value();
    notes_.push_back({epoch ? static_cast<std::int32_t>(*epoch) : -1, epoch ? system_of(type) : std::uint8_t{0}, kept});
}

void StaleFilter::forget_read() {
    notes_.clear();
    read_has_epoch_ = false;
    // A read of tiny frames must not leave its scratch with the stream.
    constexpr std::size_t kept_capacity = 4096;
    if (notes_.capacity() > kept_capacity) notes_ = {};
    if (kinds_.capacity() > kept_capacity) kinds_ = {};
    if (stale_.capacity() > kept_capacity) stale_ = {};
}

std::size_t StaleFilter::drop_stale(FrameBatch& batch, Clock::time_point now) {
    if (!read_has_epoch_) {
        forget_read();
        return 0;
    }
    // Each system's newest epoch in the read, then the time it is judged by: that, or its clock.
    std::array<std::optional<std::uint32_t>, systems> present;
    for (const auto& note : notes_) {
        if (note.epoch < 0) continue;
        const auto epoch = static_cast<std::uint32_t>(note.epoch);
        auto& newest = present[note.system];
        if (!newest || epoch_difference(epoch, *newest) > 0) newest = epoch;
    }
    const auto bound = static_cast<std::int32_t>(bound_.count());
    const auto is_stale = [&](const Note& note) {
        return epoch_difference(*present[note.system], static_cast<std::uint32_t>(note.epoch)) > bound;
    };
    for (std::size_t system = 0; system < systems; ++system) {
        if (!present[system]) continue;
        const auto read_newest = *present[system];
        auto& carried = newest_[system];
        if (carried && epoch_difference(read_newest, carried->epoch) < -bound) carried.reset();  // time started again
        if (carried) {
            const auto since = std::max<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - carried->at).count(), 0);
            const auto running = static_cast<std::uint32_t>((carried->epoch + static_cast<std::uint64_t>(since)) % day_ms);
            if (epoch_difference(running, read_newest) > 0) present[system] = running;
        }
        if (epoch_difference(*present[system], read_newest) <= bound) carried = Anchor{read_newest, now};
    }

    // Backwards, so that each frame knows the next observation and the frames after it.
    stale_.assign(batch.frame_count(), false);
    kinds_.clear();
    bool stretch_is_stale = false;  // the next observation's verdict; none is fresh
    std::size_t removed = 0;
    std::size_t index = batch.frame_count();
    for (auto note = notes_.rbegin(); note != notes_.rend(); ++note) {
        if (note->epoch >= 0) stretch_is_stale = is_stale(*note);
        if (!note->kept) continue;
        --index;
        if (note->epoch >= 0) {
            stale_[index] = stretch_is_stale;
            removed += stretch_is_stale;
        } else {
            kinds_.emplace_back(kind_of(batch.frame(index)), static_cast<std::uint32_t>(stretch_is_stale ? index + 1 : 0));
        }
    }
    // A frame without an epoch in a stale stretch goes when a frame of its kind comes later.
    // kinds_ holds (kind, index + 1 when in a stale stretch, else 0), newest first.
    std::stable_sort(kinds_.begin(), kinds_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < kinds_.size(); ++i) {
        if (kinds_[i].first != kinds_[i - 1].first || kinds_[i].second == 0) continue;
        stale_[kinds_[i].second - 1] = true;
        ++removed;
    }
    if (removed) remove_frames(batch, stale_);
    forget_read();
    return removed;
}

}  // namespace tarnvale::rtcm
