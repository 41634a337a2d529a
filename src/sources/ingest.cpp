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

// One mountpoint's bytes that do not form a frame yet, shared by all its producers, and its
// statistics, whose lock (held by a Recording for a whole ingest call) guards the scanner too.
struct Ingestor::Stream {
    Stream(BatchSender s, std::shared_ptr<stats::StreamStats> st) : sender(std::move(s)), stats(std::move(st)) {}

    const BatchSender sender;  // a channel is never replaced, so it is looked up once
    const std::shared_ptr<stats::StreamStats> stats;
    rtcm::FrameScanner scanner;
};

Ingestor::Ingestor(SourceRegistry& registry, stats::HubStats& stats, std::uint64_t max_size, bool use_gps_msm)
    : registry_(registry),
      stats_(stats),
      max_size_(max_size),
      use_gps_msm_(use_gps_msm),
      log_(logging::get("tarnvale::sources")) {}

Ingestor::~Ingestor() = default;

Ingestor::Stream& Ingestor::stream_of(std::string_view mount) {
    if (Stream* known = streams_.read(mount, [](const std::unique_ptr<Stream>* s) { return s ? s->get() : nullptr; }))
        return *known;
    // The sender comes first: the map's callback may not take another table's lock.
    auto fresh = std::make_unique<Stream>(registry_.get_sender(mount), stats_.stream(mount));
    // Entries are never removed, so the reference outlives the shard's lock.
    return *streams_.update(mount, [&](auto& map) -> Stream* {
        return map.try_emplace(std::string(mount), std::move(fresh)).first->second.get();
    });
}

void Ingestor::ingest(std::string_view mount, std::span<const std::uint8_t> chunk) {
    if (log_->should_log(spdlog::level::debug)) log_->debug("Received [{:02x}]", fmt::join(chunk, ", "));

    Stream& stream = stream_of(mount);
    auto recording = stream.stats->record(chunk.size(), stats::Clock::now());
    rtcm::FrameBatch batch;
    stream.scanner.append(chunk);
    while (const auto frame = stream.scanner.next()) {
        recording.add_frame(*frame);
        if (forwarded(rtcm::message_number(*frame), use_gps_msm_)) batch.append(*frame);
    }
    recording.set_pending(stream.scanner.pending_size());
    const auto frames = batch.frame_count();
    batch.keep_newest(max_size_);
    recording.add_trimmed(frames - batch.frame_count());

    if (recording.position()) registry_.set_position(mount, *recording.position());
    const auto bytes = batch.bytes.size();
    const auto receivers =
        stream.sender.send(batch.empty() ? empty_batch() : std::make_shared<const rtcm::FrameBatch>(std::move(batch)));
    recording.add_bytes_out(bytes * receivers);
    registry_.touch_source(mount);
}

}  // namespace tarnvale::sources
