#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.hpp"
#include "sources/sources.hpp"

namespace tarnvale::sources {

namespace {

bool forwarded(std::uint16_t type, bool use_gps_msm) {
    return type == 1005 || type == 1006 || type == 1033 || type == 1042 || (type >= 1121 && type <= 1127) ||
           (use_gps_msm && type >= 1071 && type <= 1077);
}

// Sent for every chunk that completes no forwarded frame, without allocating.
const rtcm::SharedBatch& empty_batch() {
    static const rtcm::SharedBatch batch = std::make_shared<const rtcm::FrameBatch>();
    return batch;
}

}  // namespace

// One mountpoint's bytes that do not form a frame yet, shared by all its producers.
struct Ingestor::Stream {
    explicit Stream(BatchSender s) : sender(std::move(s)) {}

    std::mutex mutex;  // held for a whole ingest call
    rtcm::FrameScanner scanner;
    const BatchSender sender;  // a channel is never replaced, so it is looked up once
    logging::Throttled trim_lines;
    std::atomic<std::uint64_t> trimmed_frames{0};
};

Ingestor::Ingestor(SourceRegistry& registry, std::uint64_t max_size, bool use_gps_msm)
    : registry_(registry), max_size_(max_size), use_gps_msm_(use_gps_msm), log_(logging::get("tarnvale::sources")) {}

Ingestor::~Ingestor() = default;

Ingestor::Stream& Ingestor::stream_of(std::string_view mount) {
    if (Stream* known = streams_.read(mount, [](const std::unique_ptr<Stream>* s) { return s ? s->get() : nullptr; }))
        return *known;
    // The sender comes first: the map's callback may not take another table's lock.
    auto fresh = std::make_unique<Stream>(registry_.get_sender(mount));
    // Entries are never removed, so the reference outlives the shard's lock.
    return *streams_.update(mount, [&](auto& map) -> Stream* {
        return map.try_emplace(std::string(mount), std::move(fresh)).first->second.get();
    });
}

void Ingestor::ingest(std::string_view mount, std::span<const std::uint8_t> chunk) {
    if (log_->should_log(spdlog::level::debug)) log_->debug("Received [{:02x}]", fmt::join(chunk, ", "));

    Stream& stream = stream_of(mount);
    std::lock_guard lock(stream.mutex);
    rtcm::FrameBatch batch;
    std::optional<StationPosition> position;
    stream.scanner.append(chunk);
    while (const auto frame = stream.scanner.next()) {
        const auto type = rtcm::message_number(*frame);
        if (!forwarded(type, use_gps_msm_)) continue;
        if (type == 1005 || type == 1006) {
            // A frame that yields no position is still forwarded.
            if (const auto decoded = rtcm::decode_station_position(*frame); std::holds_alternative<StationPosition>(decoded))
                position = std::get<StationPosition>(decoded);
        }
        batch.append(*frame);
    }
    if (const auto trimmed = batch.keep_newest(max_size_)) {
        stream.trimmed_frames.fetch_add(trimmed, std::memory_order_relaxed);
        if (const auto count = stream.trim_lines.count(trimmed))
            log_->warn("Mountpoint {}: {} frame(s) dropped to fit TVL_MAX_SIZE ({} bytes) since the last line about it",
                       logging::quoted(mount), *count, max_size_);
    }

    if (position) registry_.set_position(mount, *position);
    stream.sender.send(batch.empty() ? empty_batch() : std::make_shared<const rtcm::FrameBatch>(std::move(batch)));
    registry_.touch_source(mount);
}

std::uint64_t Ingestor::trimmed_frames(std::string_view mount) const {
    return streams_.read(mount, [](const std::unique_ptr<Stream>* s) {
        return s ? (*s)->trimmed_frames.load(std::memory_order_relaxed) : 0;
    });
}

}  // namespace tarnvale::sources
