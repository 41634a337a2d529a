#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.hpp"
#include "rtcm/batching.hpp"
#include "sources/sources.hpp"

namespace tarnvale::sources {

namespace {

// Sent for every chunk that completes no forwarded frame, without allocating.
const rtcm::SharedBatch& empty_batch() {
    static const rtcm::SharedBatch batch = std::make_shared<const rtcm::FrameBatch>();
    return batch;
}

}  // namespace

// One mountpoint's bytes that do not form a frame yet, shared by all its producers, and its
// statistics, whose lock (held by a Recording for a whole ingest call) guards the scanner too.
struct Ingestor::Stream {
    Stream(BatchSender s, std::shared_ptr<stats::StreamStats> st) : sender(std::move(s)), stats(std::move(st)) {}

    const BatchSender sender;  // looked up once: the channel lives at least as long as the stream
    const std::shared_ptr<stats::StreamStats> stats;
    rtcm::FrameScanner scanner;
    rtcm::StaleFilter stale_filter;
    logging::Throttled stale_lines;
    // What each derived stream computed from this one remembers, by entry; made on first use.
    std::vector<std::unique_ptr<derive::Deriver>> derivers;
};

Ingestor::Ingestor(SourceRegistry& registry, stats::HubStats& stats, std::uint64_t max_size,
                   rtcm::MessageTypes forwarded, std::vector<derive::DerivedMountpoint> derived,
                   rtcm::MessageTypes forwarded_relayed)
    : registry_(registry),
      stats_(stats),
      max_size_(max_size),
      forwarded_(forwarded),
      forwarded_relayed_(forwarded_relayed),
      derived_(std::move(derived)),
      log_(logging::get("tarnvale::sources")) {}

Ingestor::~Ingestor() = default;

std::shared_ptr<Ingestor::Stream> Ingestor::stream_of(std::string_view mount) {
    if (auto known = streams_.read(mount, [](const std::shared_ptr<Stream>* s) { return s ? *s : nullptr; })) return known;
    // The sender comes first: the map's callback may not take another table's lock.
    auto fresh = std::make_shared<Stream>(registry_.get_sender(mount), stats_.stream(mount));
    // Shared, so that a stream released meanwhile stays whole until this ingest is done.
    return streams_.update(mount, [&](auto& map) { return map.try_emplace(std::string(mount), std::move(fresh)).first->second; });
}

void Ingestor::release(std::string_view mount) {
    streams_.update(mount, [&](auto& map) {
        if (auto it = map.find(mount); it != map.end()) map.erase(it);
    });
    stats_.remove_stream(mount);
}

void Ingestor::ingest(Feed& feed, std::span<const std::uint8_t> chunk) {
    if (log_->should_log(spdlog::level::debug)) log_->debug("Received [{:02x}]", fmt::join(chunk, ", "));

    const std::string_view mount = feed.mountpoint();
    const auto now = stats::coarse_now();
    auto admission = registry_.admit(feed, chunk, now);
    if (!admission.forward) return;
    const auto shared = stream_of(mount);
    Stream& stream = *shared;
    auto recording = stream.stats->record(admission.lead.size() + chunk.size(), now);
    rtcm::FrameBatch batch;
    const auto& forwarded = admission.relayed ? forwarded_relayed_ : forwarded_;
    const auto take = [&](std::span<const std::uint8_t> frame) {
        const auto type = recording.add_frame(frame);
        const bool kept = forwarded.contains(type);
        if (kept) batch.append(frame);
        stream.stale_filter.note(frame, type, kept);
    };
    if (admission.scanner) {
        // A source that has just become active: the bytes of a frame the one before it left
        // unfinished go, and its stream starts with its own last position.
        stream.scanner = std::move(*admission.scanner);
        if (!admission.lead.empty()) take(admission.lead);
    }
    stream.scanner.append(chunk);
    while (const auto frame = stream.scanner.next()) take(*frame);
    recording.set_pending(stream.scanner.pending_size());
    if (const auto stale = stream.stale_filter.drop_stale(batch, now)) {
        recording.add_trimmed(stale);
        if (const auto count = stream.stale_lines.count(stale, now))
            log_->warn("Mountpoint {}: {} stale frame(s) dropped (epochs over {} s behind the stream's newest) since the "
                       "last line about it",
                       logging::quoted(mount), *count,
                       std::chrono::duration<double>(rtcm::StaleFilter::default_bound).count());
    }

    const auto position = recording.position();
    if (position) registry_.set_position(mount, *position);
    const auto publish = [&](rtcm::FrameBatch piece) {
        // Under the source's lock: its derived streams are computed and sent in its order.
        if (!derived_.empty()) publish_derived(stream, mount, piece, position);
        registry_.keep_position_frame(mount, piece);
        const auto bytes = piece.bytes.size();
        const auto receivers =
            stream.sender.send(piece.empty() ? empty_batch() : std::make_shared<const rtcm::FrameBatch>(std::move(piece)));
        recording.add_bytes_out(bytes * receivers);
    };
    if (batch.bytes.size() <= max_size_) {
        publish(std::move(batch));
    } else {
        for (auto& piece : rtcm::split(std::move(batch), max_size_)) publish(std::move(piece));
    }
    registry_.touch_source(mount);
}

void Ingestor::publish_derived(Stream& stream, std::string_view mount, const rtcm::FrameBatch& batch,
                               const std::optional<StationPosition>& position) {
    // The entries come in computation order, so a derived source is done before its users.
    std::vector<std::pair<std::string_view, std::shared_ptr<const rtcm::FrameBatch>>> done;
    const auto batch_of = [&](std::string_view name) -> const rtcm::FrameBatch* {
        if (name == mount) return &batch;
        for (const auto& [computed, result] : done)
            if (computed == name) return result.get();
        return nullptr;
    };
    stream.derivers.resize(derived_.size());
    const auto now = derive::Deriver::Clock::now();
    for (std::size_t i = 0; i < derived_.size(); ++i) {
        const auto& entry = derived_[i];
        const auto* source = batch_of(entry.source);
        if (!source) continue;
        auto& deriver = stream.derivers[i];
        if (!deriver) deriver = std::make_unique<derive::Deriver>(entry.operations);
        auto derived = deriver->apply(*source, now);
        if (derived.unconvertible > 0)
            log_->debug("{} frames of {} could not be converted and were left out", derived.unconvertible,
                        logging::quoted(entry.name));
        if (derived.unknown_channel > 0)
            log_->debug("{} GLONASS satellites of {} were left out: frequency channel unknown", derived.unknown_channel,
                        logging::quoted(entry.name));
        registry_.keep_position_frame(entry.name, derived.batch);
        auto shared = std::make_shared<const rtcm::FrameBatch>(std::move(derived.batch));
        if (const auto fixed = entry.position()) registry_.set_position(entry.name, *fixed);
        else if (position) registry_.set_position(entry.name, *position);
        publish_computed(entry.name, shared);
        done.emplace_back(entry.name, std::move(shared));
    }
}

void Ingestor::publish_computed(std::string_view mount, const rtcm::SharedBatch& batch) {
    const auto stream = stream_of(mount);
    const auto bytes = batch->bytes.size();
    auto recording = stream->stats->record(bytes, stats::coarse_now());
    for (std::size_t i = 0; i < batch->frame_count(); ++i) (void)recording.add_frame(batch->frame(i));
    const auto receivers = stream->sender.send(batch->empty() ? empty_batch() : batch);
    recording.add_bytes_out(bytes * receivers);
    registry_.touch_source(mount);
}

std::uint64_t Ingestor::trimmed_frames(std::string_view mount) const {
    return streams_.read(mount, [](const std::shared_ptr<Stream>* s) {
        return s ? (*s)->stats->dropped(stats::DropCause::trim) : 0;
    });
}

}  // namespace tarnvale::sources
