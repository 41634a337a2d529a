// The source registry: where producers and consumers of correction data meet, keyed by the
// exact bytes of the mountpoint name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "derive/derive.hpp"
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

    // The mountpoint's channel is created by the first of these two and kept until release().
    BatchSender get_sender(std::string_view mount);
    // Receives only what is sent after this call; waits on `executor`.
    BatchReceiver subscribe(std::string_view mount, const runtime::net::any_io_executor& executor);

    void touch_source(std::string_view mount);
    void remove_source(std::string_view mount);
    runtime::StringMap<std::int64_t> copy_source_table() const;
    bool is_listed(std::string_view mount) const;

    // A connection of `peer` is a source of the mountpoint, which stays listed while any is.
    // Returns the peers of its other sources.
    std::vector<std::string> add_source(std::string_view mount, std::string peer);
    // One connection of `peer` is no longer a source; the last one unlists the mountpoint.
    void remove_source(std::string_view mount, std::string_view peer);

    void add_subscriber(std::string_view mount);
    void remove_subscriber(std::string_view mount);
    runtime::StringMap<std::uint32_t> copy_subscriber_table() const;
    // Subscribers each mountpoint has had, kept as long as its channel.
    runtime::StringMap<std::uint64_t> copy_subscriber_totals() const;

    void set_position(std::string_view mount, const StationPosition& position);
    std::optional<StationPosition> get_position(std::string_view mount) const;

    // Drops the mountpoint's channel and position once no sender but the registry's own and no
    // receiver holds the channel and the mountpoint is not listed, so that names cost memory
    // only while they are used.
    void release(std::string_view mount);
    std::size_t channel_count() const;
    // Closes every channel: its receivers get what was sent, then Closed. For the hub's close.
    void close_channels();
    // Sends an empty batch on every channel, so that every receiver wakes (to check its rights
    // after a reload); a receiver takes it as a batch without frames.
    void wake_receivers();

private:
    struct Channel {
        std::shared_ptr<BatchChannel> ring;
        BatchSender sender;  // keeps the channel open while it has no source
    };
    runtime::ShardedMap<Channel> channels_;
    runtime::ShardedMap<std::int64_t> sources_;
    runtime::ShardedMap<std::vector<std::string>> source_peers_;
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
    // `max_size`: the most frame bytes of one batch; `forwarded`: the message types passed on;
    // `derived`: streams computed from others, in the order they must be computed. Every
    // mountpoint's statistics are kept in `stats`.
    Ingestor(SourceRegistry& registry, stats::HubStats& stats, std::uint64_t max_size, rtcm::MessageTypes forwarded,
             std::vector<derive::DerivedMountpoint> derived = {});
    ~Ingestor();

    // Forgets the mountpoint's bytes that form no frame yet, and its statistics, once no source
    // feeds it.
    void release(std::string_view mount);

    // Frames the chunk behind the mountpoint's earlier bytes, counts every frame, keeps the
    // forwarded message types, records the last station position among them, drops what is
    // stale (rtcm::StaleFilter; a WARN line a minute at most), publishes the rest in order as
    // batches of at most `max_size` bytes (a larger frame alone; one empty batch if none) and
    // stamps the last-data time; every derived stream is computed from each batch.
    void ingest(std::string_view mount, std::span<const std::uint8_t> chunk);

    // Frames of the mountpoint dropped so far as stale.
    std::uint64_t trimmed_frames(std::string_view mount) const;

private:
    struct Stream;
    std::shared_ptr<Stream> stream_of(std::string_view mount);
    void publish_derived(std::string_view mount, const rtcm::FrameBatch& batch,
                         const std::optional<StationPosition>& position);

    SourceRegistry& registry_;
    stats::HubStats& stats_;
    const std::uint64_t max_size_;
    const rtcm::MessageTypes forwarded_;
    const std::vector<derive::DerivedMountpoint> derived_;
    const std::shared_ptr<spdlog::logger> log_;
    runtime::ShardedMap<std::shared_ptr<Stream>> streams_;
};

// Milliseconds since the Unix epoch, UTC.
std::int64_t now_millis();

}  // namespace tarnvale::sources
