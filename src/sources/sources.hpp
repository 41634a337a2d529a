// The source registry: where producers and consumers of correction data meet, keyed by the
// exact bytes of the mountpoint name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <spdlog/logger.h>

#include "rtcm/rtcm.hpp"
#include "runtime/sharded_map.hpp"
#include "runtime/broadcast.hpp"
#include "stats/stats.hpp"

namespace tarnvale::sources {

using BatchChannel = runtime::Broadcast<rtcm::SharedBatch>;
using BatchSender = BatchChannel::Sender;
using BatchReceiver = BatchChannel::Receiver;
using rtcm::StationPosition;

// Thread safety: every member may be called from any thread; none waits for I/O.
// No operation holds the lock of one table while taking another's.
class SourceRegistry {
public:
    explicit SourceRegistry(std::size_t shards = runtime::default_shard_count());

    // The mountpoint's channel is created by the first of these two and kept for good.
    BatchSender get_sender(std::string_view mount);
    // Receives only what is sent after this call; waits on `executor`.
    BatchReceiver subscribe(std::string_view mount, const runtime::net::any_io_executor& executor);

    void touch_source(std::string_view mount);
    void remove_source(std::string_view mount);
    runtime::StringMap<std::int64_t> copy_source_table() const;

    void add_subscriber(std::string_view mount);
    void remove_subscriber(std::string_view mount);
    runtime::StringMap<std::uint32_t> copy_subscriber_table() const;
    // Subscribers each mountpoint has had, kept as long as its channel.
    runtime::StringMap<std::uint64_t> copy_subscriber_totals() const;

    void set_position(std::string_view mount, const StationPosition& position);
    std::optional<StationPosition> get_position(std::string_view mount) const;

private:
    runtime::ShardedMap<BatchSender> channels_;
    runtime::ShardedMap<std::int64_t> sources_;
    runtime::ShardedMap<std::uint32_t> subscribers_;
    runtime::ShardedMap<std::uint64_t> subscriber_totals_;
    runtime::ShardedMap<StationPosition> positions_;
};

// Turns the received bytes of every mountpoint into frames, publishes them into a registry and
// records the mountpoint's statistics as it goes.
// Thread safety: ingest() may be called from any thread. Calls for one mountpoint are
// serialised, so its frames are published in stream order whatever the number of producers;
// calls for different mountpoints run in parallel.
class Ingestor {
public:
    // `max_size`: the most frame bytes of one batch; `use_gps_msm`: also forward 1071 to 1077.
    Ingestor(SourceRegistry& registry, stats::HubStats& stats, std::uint64_t max_size, bool use_gps_msm);
    ~Ingestor();

    // Frames the chunk behind the mountpoint's earlier bytes, counts every frame, keeps the
    // forwarded message types, records the last station position among them, drops the oldest
    // frames beyond `max_size`, publishes one batch (possibly empty) and stamps the last-data time.
    void ingest(std::string_view mount, std::span<const std::uint8_t> chunk);

private:
    struct Stream;
    Stream& stream_of(std::string_view mount);

    SourceRegistry& registry_;
    stats::HubStats& stats_;
    const std::uint64_t max_size_;
    const bool use_gps_msm_;
    const std::shared_ptr<spdlog::logger> log_;
    runtime::ShardedMap<std::unique_ptr<Stream>> streams_;
};

// Milliseconds since the Unix epoch, UTC.
std::int64_t now_millis();

}  // namespace tarnvale::sources
