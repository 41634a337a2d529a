#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.hpp"
#include "sources/sources.hpp"

namespace tarnvale::sources {

namespace {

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
    const BatchSender sender;  // looked up once: the channel lives at least as long as the stream
    logging::Throttled trim_lines;
    std::atomic<std::uint64_t> trimmed_frames{0};
};

Ingestor::Ingestor(SourceRegistry& registry, std::uint64_t max_size, rtcm::MessageTypes forwarded,
                   std::vector<derive::DerivedMountpoint> derived)
    : registry_(registry),
      max_size_(max_size),
      forwarded_(forwarded),
      derived_(std::move(derived)),
      log_(logging::get("tarnvale::sources")) {}

Ingestor::~Ingestor() = default;

std::shared_ptr<Ingestor::Stream> Ingestor::stream_of(std::string_view mount) {
    if (auto known = streams_.read(mount, [](const std::shared_ptr<Stream>* s) { return s ? *s : nullptr; })) return known;
    // The sender comes first: the map's callback may not take another table's lock.
    auto fresh = std::make_shared<Stream>(registry_.get_sender(mount));
    // Shared, so that a stream released meanwhile stays whole until this ingest is done.
    return streams_.update(mount, [&](auto& map) { return map.try_emplace(std::string(mount), std::move(fresh)).first->second; });
}

void Ingestor::release(std::string_view mount) {
    streams_.update(mount, [&](auto& map) {
        if (auto it = map.find(mount); it != map.end()) map.erase(it);
    });
}

void Ingestor::ingest(std::string_view mount, std::span<const std::uint8_t> chunk) {
    if (log_->should_log(spdlog::level::debug)) log_->debug("Received [{:02x}]", fmt::join(chunk, ", "));

    const auto shared = stream_of(mount);
    Stream& stream = *shared;
    std::lock_guard lock(stream.mutex);
    rtcm::FrameBatch batch;
    std::optional<StationPosition> position;
    stream.scanner.append(chunk);
    while (const auto frame = stream.scanner.next()) {
        const auto type = rtcm::message_number(*frame);
        if (!forwarded_.contains(type)) continue;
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
    // Under the source's lock: its derived streams are computed and sent in its order.
    if (!derived_.empty()) publish_derived(mount, batch, position);
    stream.sender.send(batch.empty() ? empty_batch() : std::make_shared<const rtcm::FrameBatch>(std::move(batch)));
    registry_.touch_source(mount);
}

void Ingestor::publish_derived(std::string_view mount, const rtcm::FrameBatch& batch,
                               const std::optional<StationPosition>& position) {
    // The entries come in computation order, so a derived source is done before its users.
    std::vector<std::pair<std::string_view, std::shared_ptr<const rtcm::FrameBatch>>> done;
    const auto batch_of = [&](std::string_view name) -> const rtcm::FrameBatch* {
        if (name == mount) return &batch;
        for (const auto& [computed, result] : done)
            if (computed == name) return result.get();
        return nullptr;
    };
    for (const auto& entry : derived_) {
        const auto* source = batch_of(entry.source);
        if (!source) continue;
        auto derived = derive::apply_operations(entry.operations, *source);
        if (derived.unconvertible > 0)
            log_->debug("{} frames of {} could not be converted and were left out", derived.unconvertible,
                        logging::quoted(entry.name));
        auto shared = std::make_shared<const rtcm::FrameBatch>(std::move(derived.batch));
        if (position) registry_.set_position(entry.name, *position);
        registry_.get_sender(entry.name).send(shared->empty() ? empty_batch() : shared);
        registry_.touch_source(entry.name);
        done.emplace_back(entry.name, std::move(shared));
    }
}

std::uint64_t Ingestor::trimmed_frames(std::string_view mount) const {
    return streams_.read(mount, [](const std::shared_ptr<Stream>* s) {
        return s ? (*s)->trimmed_frames.load(std::memory_order_relaxed) : 0;
    });
}

}  // namespace tarnvale::sources
