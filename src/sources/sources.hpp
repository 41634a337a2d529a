// The source registry: where producers and consumers of correction data meet, keyed by the
// exact bytes of the mountpoint name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

class SourceRegistry;

// A producer's place among the sources of one mountpoint, from SourceRegistry::add_source until
// it is destroyed. It moves, and may be used from any thread.
class Feed {
public:
    Feed(Feed&& other) noexcept;
    Feed& operator=(Feed&& other) noexcept;
    ~Feed();

    const std::string& mountpoint() const noexcept;
    // The peers of the mountpoint's other local sources now, in the order they came.
    std::vector<std::string> others() const;

private:
    friend class SourceRegistry;
    struct Feeders;
    Feed(SourceRegistry& registry, std::shared_ptr<Feeders> feeders, std::uint64_t id);

    SourceRegistry* registry_;
    std::shared_ptr<Feeders> feeders_;
    std::uint64_t id_;
};

// What ingest does with one read of a source.
struct Admission {
    bool forward = false;  // false: a standby's read, dropped
    // Set when the source has just become active: its stream starts afresh, with the bytes
    // this scanner holds (of a frame begun while it was standby), behind `lead`.
    std::optional<rtcm::FrameScanner> scanner;
    std::vector<std::uint8_t> lead;  // its last 1005/1006 frame as a standby, or nothing
    bool relayed = false;            // the relay's pull, which its origin filtered already
};

// Thread safety: every member may be called from any thread; none waits for I/O.
// No operation holds the lock of one table while taking another's.
class SourceRegistry {
public:
    // The active source's silence after which a standby takes over.
    static constexpr std::chrono::milliseconds default_takeover_silence{10'000};

    explicit SourceRegistry(std::size_t shards = runtime::default_shard_count());

    // The mountpoint's channel is created by the first of these two and kept until release().
    BatchSender get_sender(std::string_view mount);
    // Receives only what is sent after this call; waits on `executor`.
    BatchReceiver subscribe(std::string_view mount, const runtime::net::any_io_executor& executor);

    // The listing: each listed mountpoint with the time of its last data.
    void touch_source(std::string_view mount);
    void remove_source(std::string_view mount);
    runtime::StringMap<std::int64_t> copy_source_table() const;
    bool is_listed(std::string_view mount) const;

    // --- Who feeds a mountpoint: the one place that decides whose data it carries.
    //
    // Any number of producers may feed one name, but one at a time: the first local source that
    // came is active, later ones are standby. A standby's reads are dropped, but for its last
    // 1005/1006 frame. When the active source goes, or has sent nothing for the takeover
    // silence, the oldest standby takes over (one INFO line) and its stream starts with that
    // frame. The relay's pull of a name feeds it only while no local source does.

    // A source of `mount` (listed from now on) of `kind` at `peer`; `relayed` for the relay's pull.
    // Destroying the feed removes it; the last local one unlists a station's name, while UDP and
    // gateway names stay listed.
    Feed add_source(std::string_view mount, stats::SourceKind kind, std::string peer, bool relayed = false);
    // Decides whether `chunk`, read from `feed` at `now`, goes on into the stream. A standby's
    // chunk is looked through for its last 1005/1006 frame here.
    Admission admit(Feed& feed, std::span<const std::uint8_t> chunk, stats::Clock::time_point now);
    // Whether a source other than the relay's pull feeds the mountpoint.
    bool fed_locally(std::string_view mount) const;
    // The relay lists the name (it stays listed while the relay does, whoever feeds it), or no
    // longer does.
    void list_relayed(std::string_view mount);
    void unlist_relayed(std::string_view mount);
    // The sources of every mountpoint that has any, the active one first, aged at `now`.
    runtime::StringMap<std::vector<stats::SourceSnapshot>> copy_sources(stats::Clock::time_point now) const;
    // For tests: a shorter silence than default_takeover_silence.
    void set_takeover_silence(std::chrono::milliseconds silence) noexcept { takeover_silence_ = silence.count(); }

    void add_subscriber(std::string_view mount);
    void remove_subscriber(std::string_view mount);
    runtime::StringMap<std::uint32_t> copy_subscriber_table() const;
    // Subscribers each mountpoint has had, kept as long as its channel.
    runtime::StringMap<std::uint64_t> copy_subscriber_totals() const;

    void set_position(std::string_view mount, const StationPosition& position);
    std::optional<StationPosition> get_position(std::string_view mount) const;
    // Keeps the last 1005 or 1006 frame of `batch`, if it has one, as the mountpoint's: a rover
    // that starts on a stream gets it first.
    void keep_position_frame(std::string_view mount, const rtcm::FrameBatch& batch);
    // The mountpoint's last 1005 or 1006 frame as a batch of its own, or null.
    rtcm::SharedBatch position_frame(std::string_view mount) const;
    // Sends an empty batch on the mountpoint's channel, if it has one, so that its receivers wake.
    void wake_receivers(std::string_view mount);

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
    friend class Feed;
    void remove(const Feed& feed);

    struct Channel {
        std::shared_ptr<BatchChannel> ring;
        BatchSender sender;  // keeps the channel open while it has no source
    };
    runtime::ShardedMap<Channel> channels_;
    runtime::ShardedMap<std::int64_t> sources_;
    runtime::ShardedMap<std::shared_ptr<Feed::Feeders>> feeders_;
    runtime::ShardedMap<std::uint32_t> subscribers_;
    runtime::ShardedMap<std::uint64_t> subscriber_totals_;
    runtime::ShardedMap<StationPosition> positions_;
    runtime::ShardedMap<rtcm::SharedBatch> position_frames_;
    std::atomic<std::uint64_t> next_feed_{0};
    std::atomic<std::chrono::milliseconds::rep> takeover_silence_{default_takeover_silence.count()};
    const std::shared_ptr<spdlog::logger> log_;
};

// Turns the received bytes of every mountpoint into frames, publishes them into a registry and
// records the mountpoint's statistics as it goes.
// Thread safety: ingest() may be called from any thread. Calls for one mountpoint are
// serialised, so its frames are published in stream order whatever the number of producers;
// calls for different mountpoints run in parallel.
class Ingestor {
public:
    // `max_size`: the most frame bytes of one batch; `forwarded`: the message types passed on,
    // and `forwarded_relayed` those of the relay's pulls; `derived`: streams computed from
    // others, in the order they must be computed. Every mountpoint's statistics, derived ones'
    // included, are kept in `stats`.
    Ingestor(SourceRegistry& registry, stats::HubStats& stats, std::uint64_t max_size, rtcm::MessageTypes forwarded,
             std::vector<derive::DerivedMountpoint> derived = {},
             rtcm::MessageTypes forwarded_relayed = rtcm::MessageTypes::all());
    ~Ingestor();

    // Forgets the mountpoint's bytes that form no frame yet, and its statistics, once no source
    // feeds it.
    void release(std::string_view mount);

    // Unless the registry drops it (a standby's read): frames the chunk behind the mountpoint's
    // earlier bytes, counts every frame, keeps the forwarded message types, records the last
    // station position among them, drops what is stale (rtcm::StaleFilter; a WARN line a minute
    // at most), publishes the rest in order as batches of at most `max_size` bytes (a larger
    // frame alone; one empty batch if none) and stamps the last-data time; every derived stream
    // is computed from each batch.
    void ingest(Feed& feed, std::span<const std::uint8_t> chunk);

    // Frames of the mountpoint dropped so far as stale.
    std::uint64_t trimmed_frames(std::string_view mount) const;

private:
    struct Stream;
    std::shared_ptr<Stream> stream_of(std::string_view mount);
    // Sends a batch computed from another stream as `mount`, counted in `mount`'s statistics.
    // Called under the source stream's lock, so this one's is always taken second.
    void publish_computed(std::string_view mount, const rtcm::SharedBatch& batch);
    void publish_derived(Stream& stream, std::string_view mount, const rtcm::FrameBatch& batch,
                         const std::optional<StationPosition>& position);

    SourceRegistry& registry_;
    stats::HubStats& stats_;
    const std::uint64_t max_size_;
    const rtcm::MessageTypes forwarded_;
    const rtcm::MessageTypes forwarded_relayed_;
    const std::vector<derive::DerivedMountpoint> derived_;
    const std::shared_ptr<spdlog::logger> log_;
    runtime::ShardedMap<std::shared_ptr<Stream>> streams_;
};

// Milliseconds since the Unix epoch, UTC.
std::int64_t now_millis();

}  // namespace tarnvale::sources
