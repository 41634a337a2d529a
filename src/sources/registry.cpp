#include "sources/sources.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "runtime/text.hpp"

namespace tarnvale::sources {

// The sources of one mountpoint. Its lock is taken under the feeders_ shard's lock, never the
// other way round; reads of a source take it alone.
struct Feed::Feeders {
    struct Source {
        std::uint64_t id;
        stats::SourceKind kind;
        std::string peer;
        bool relayed;
        stats::Clock::time_point since, last_data;
        bool fresh = true;  // became active and has not been admitted since: its stream starts afresh
        rtcm::FrameScanner scanner{};              // its reads while standby
        std::vector<std::uint8_t> position_frame{};  // its last 1005/1006 frame while standby
    };

    explicit Feeders(std::string name) : mountpoint(std::move(name)) {}

    // The local sources in the order they came but for an active one that fell silent, which
    // goes behind them; then the relay's pull, if any. The first one is active.
    std::size_t local_count() const {
        return static_cast<std::size_t>(std::ranges::count_if(order, [](const Source& s) { return !s.relayed; }));
    }
    Source* find(std::uint64_t id) {
        const auto it = std::ranges::find(order, id, &Source::id);
        return it == order.end() ? nullptr : &*it;
    }

    const std::string mountpoint;
    std::mutex mutex;  // guards what follows
    std::vector<Source> order;
    bool relay_listed = false;
};

Feed::Feed(SourceRegistry& registry, std::shared_ptr<Feeders> feeders, std::uint64_t id)
    : registry_(&registry), feeders_(std::move(feeders)), id_(id) {}

Feed::Feed(Feed&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), feeders_(std::move(other.feeders_)), id_(other.id_) {}

Feed& Feed::operator=(Feed&& other) noexcept {
    if (this != &other) {
        if (registry_) registry_->remove(*this);
        registry_ = std::exchange(other.registry_, nullptr);
        feeders_ = std::move(other.feeders_);
        id_ = other.id_;
    }
    return *this;
}

Feed::~Feed() {
    if (registry_) registry_->remove(*this);
}

const std::string& Feed::mountpoint() const noexcept { return feeders_->mountpoint; }

std::vector<std::string> Feed::others() const {
    std::lock_guard lock(feeders_->mutex);
    std::vector<std::string> peers;
    for (const auto& source : feeders_->order)
        if (source.id != id_ && !source.relayed) peers.push_back(source.peer);
    return peers;
}

SourceRegistry::SourceRegistry(std::size_t shards)
    : channels_(shards),
      sources_(shards),
      feeders_(shards),
      subscribers_(shards),
      subscriber_totals_(shards),
      positions_(shards),
      position_frames_(shards),
      log_(logging::get("tarnvale::sources")) {}

BatchSender SourceRegistry::get_sender(std::string_view mount) {
    return channels_.update(mount, [&](auto& map) -> BatchSender {
        auto it = map.find(mount);
        if (it == map.end()) {
            auto ring = std::make_shared<BatchChannel>();
            auto sender = BatchChannel::make_sender(ring);
            it = map.emplace(mount, Channel{std::move(ring), std::move(sender)}).first;
        }
        return it->second.sender;
    });
}

void SourceRegistry::release(std::string_view mount) {
    if (is_listed(mount)) return;
    // New holders of a channel come only through this map, under its lock: a count of two
    // (the entry's own pointer and sender) cannot rise meanwhile.
    const bool released = channels_.update(mount, [&](auto& map) {
        const auto it = map.find(mount);
        if (it != map.end() && it->second.ring.use_count() > 2) return false;
        if (it != map.end()) map.erase(it);
        return true;
    });
    if (!released) return;
    positions_.update(mount, [&](auto& map) {
        if (auto it = map.find(mount); it != map.end()) map.erase(it);
    });
    position_frames_.update(mount, [&](auto& map) {
        if (auto it = map.find(mount); it != map.end()) map.erase(it);
    });
    subscriber_totals_.update(mount, [&](auto& map) {
        if (auto it = map.find(mount); it != map.end()) map.erase(it);
    });
}

std::size_t SourceRegistry::channel_count() const { return channels_.size(); }

void SourceRegistry::close_channels() {
    for (const auto& [mount, channel] : channels_.snapshot()) channel.ring->close();
}

void SourceRegistry::wake_receivers() {
    for (const auto& [mount, channel] : channels_.snapshot()) channel.sender.send(std::make_shared<rtcm::FrameBatch>());
}

BatchReceiver SourceRegistry::subscribe(std::string_view mount, const runtime::net::any_io_executor& executor) {
    return get_sender(mount).subscribe(executor);
}

void SourceRegistry::touch_source(std::string_view mount) {
    const auto now = now_millis();
    sources_.update(mount, [&](auto& map) {
        if (auto it = map.find(mount); it != map.end())
            it->second = now;
        else
            map.emplace(mount, now);
    });
}

void SourceRegistry::remove_source(std::string_view mount) {
    sources_.update(mount, [&](auto& map) {
        if (auto it = map.find(mount); it != map.end()) map.erase(it);
    });
}

runtime::StringMap<std::int64_t> SourceRegistry::copy_source_table() const { return sources_.snapshot(); }

bool SourceRegistry::is_listed(std::string_view mount) const {
    return sources_.read(mount, [](const std::int64_t* last_data) { return last_data != nullptr; });
}

Feed SourceRegistry::add_source(std::string_view mount, stats::SourceKind kind, std::string peer, bool relayed) {
    const auto id = next_feed_++;
    const auto now = stats::Clock::now();
    auto feeders = feeders_.update(mount, [&](auto& map) {
        auto& slot = map[std::string(mount)];
        if (!slot) slot = std::make_shared<Feed::Feeders>(std::string(mount));
        std::lock_guard lock(slot->mutex);
        auto& order = slot->order;
        // A local source goes behind the local ones, ahead of the relay's pull.
        const auto at = relayed ? order.end() : order.begin() + static_cast<std::ptrdiff_t>(slot->local_count());
        order.insert(at, Feed::Feeders::Source{id, kind, std::move(peer), relayed, now, now});
        return slot;
    });
    touch_source(mount);
    return Feed(*this, std::move(feeders), id);
}

void SourceRegistry::remove(const Feed& feed) {
    const auto& mount = feed.mountpoint();
    std::string takeover;
    bool unlist = false;
    feeders_.update(mount, [&](auto& map) {
        const auto it = map.find(mount);
        if (it == map.end() || it->second != feed.feeders_) return;
        auto& feeders = *it->second;
        std::lock_guard lock(feeders.mutex);
        auto& order = feeders.order;
        const auto leaving = std::ranges::find(order, feed.id_, &Feed::Feeders::Source::id);
        if (leaving == order.end()) return;
        const bool was_active = leaving == order.begin();
        const bool station = leaving->relayed || leaving->kind == stats::SourceKind::caster;
        const auto peer = std::move(leaving->peer);
        order.erase(leaving);
        if (was_active && !order.empty()) {
            auto& next = order.front();
            next.fresh = true;
            if (!next.relayed)
                takeover = fmt::format("Mountpoint {}: {} takes over from {}, which left", logging::quoted(mount),
                                       next.peer, peer);
        }
        if (order.empty() && !feeders.relay_listed) {
            unlist = station;
            map.erase(it);
        }
    });
    if (!takeover.empty()) log_->info(takeover);
    // A source added meanwhile is listed again by its next data.
    if (unlist) remove_source(mount);
}

Admission SourceRegistry::admit(Feed& feed, std::span<const std::uint8_t> chunk, stats::Clock::time_point now) {
    auto& feeders = *feed.feeders_;
    const auto silence = std::chrono::milliseconds(takeover_silence_.load(std::memory_order_relaxed));
    std::string takeover;
    Admission admission;
    {
        std::lock_guard lock(feeders.mutex);
        auto& order = feeders.order;
        auto* self = feeders.find(feed.id_);
        if (!self) return admission;
        self->last_data = now;
        if (!self->relayed && order.front().id != self->id && now - order.front().last_data >= silence) {
            // The active source has been silent: it goes behind the other local ones, as does
            // each silent standby that would follow it, until one that sends is first.
            const auto locals = static_cast<std::ptrdiff_t>(feeders.local_count());
            const auto silent_peer = order.front().peer;
            for (std::ptrdiff_t turns = 0; turns < locals && now - order.front().last_data >= silence; ++turns)
                std::rotate(order.begin(), order.begin() + 1, order.begin() + locals);
            order.front().fresh = true;
            takeover = fmt::format("Mountpoint {}: {} takes over from {}, silent for {} s",
                                   logging::quoted(feeders.mountpoint), order.front().peer, silent_peer,
                                   runtime::seconds_text(silence));
            self = feeders.find(feed.id_);
        }
        if (order.front().id != self->id) {
            // Standby: only its last 1005/1006 frame is kept, for the moment it takes over.
            if (!self->relayed) {
                self->scanner.append(chunk);
                while (const auto frame = self->scanner.next()) {
                    const auto type = rtcm::message_number(*frame);
                    if (type == 1005 || type == 1006) self->position_frame.assign(frame->begin(), frame->end());
                }
            }
        } else {
            admission.forward = true;
            admission.relayed = self->relayed;
            if (std::exchange(self->fresh, false)) {
                admission.scanner = std::exchange(self->scanner, {});
                admission.lead = std::exchange(self->position_frame, {});
            }
        }
    }
    if (!takeover.empty()) log_->info(takeover);
    return admission;
}

bool SourceRegistry::fed_locally(std::string_view mount) const {
    return feeders_.read(mount, [](const std::shared_ptr<Feed::Feeders>* feeders) {
        if (!feeders) return false;
        std::lock_guard lock((*feeders)->mutex);
        return (*feeders)->local_count() > 0;
    });
}

void SourceRegistry::list_relayed(std::string_view mount) {
    const bool newly = feeders_.update(mount, [&](auto& map) {
        auto& slot = map[std::string(mount)];
        if (!slot) slot = std::make_shared<Feed::Feeders>(std::string(mount));
        std::lock_guard lock(slot->mutex);
        return !std::exchange(slot->relay_listed, true);
    });
    if (newly) touch_source(mount);
}

void SourceRegistry::unlist_relayed(std::string_view mount) {
    const bool unlist = feeders_.update(mount, [&](auto& map) {
        const auto it = map.find(mount);
        if (it == map.end()) return false;
        std::lock_guard lock(it->second->mutex);
        it->second->relay_listed = false;
        // While a source feeds it, the name goes with its last one.
        if (!it->second->order.empty()) return false;
        map.erase(it);
        return true;
    });
    if (unlist) remove_source(mount);
}

runtime::StringMap<std::vector<stats::SourceSnapshot>> SourceRegistry::copy_sources(stats::Clock::time_point now) const {
    runtime::StringMap<std::vector<stats::SourceSnapshot>> out;
    for (const auto& [mount, feeders] : feeders_.snapshot()) {
        std::lock_guard lock(feeders->mutex);
        if (feeders->order.empty()) continue;
        auto& sources = out[mount];
        for (const auto& source : feeders->order)
            sources.push_back({source.kind, source.peer, now - source.since, &source != &feeders->order.front()});
    }
    return out;
}

void SourceRegistry::add_subscriber(std::string_view mount) {
    subscribers_.update(mount, [&](auto& map) {
        if (auto it = map.find(mount); it != map.end())
            ++it->second;
        else
            map.emplace(mount, 1u);
    });
    subscriber_totals_.update(mount, [&](auto& map) {
        if (auto it = map.find(mount); it != map.end())
            ++it->second;
        else
            map.emplace(mount, 1u);
    });
}

void SourceRegistry::remove_subscriber(std::string_view mount) {
    subscribers_.update(mount, [&](auto& map) {
        auto it = map.find(mount);
        if (it == map.end()) return;
        if (--it->second == 0) map.erase(it);
    });
}

runtime::StringMap<std::uint32_t> SourceRegistry::copy_subscriber_table() const { return subscribers_.snapshot(); }

runtime::StringMap<std::uint64_t> SourceRegistry::copy_subscriber_totals() const { return subscriber_totals_.snapshot(); }

void SourceRegistry::set_position(std::string_view mount, const StationPosition& position) {
    positions_.update(mount, [&](auto& map) {
        if (auto it = map.find(mount); it != map.end())
            it->second = position;
        else
            map.emplace(mount, position);
    });
}

std::optional<StationPosition> SourceRegistry::get_position(std::string_view mount) const {
    return positions_.read(mount, [](const StationPosition* p) -> std::optional<StationPosition> {
        if (p) return *p;
        return std::nullopt;
    });
}

void SourceRegistry::keep_position_frame(std::string_view mount, const rtcm::FrameBatch& batch) {
    for (std::size_t i = batch.frame_count(); i-- > 0;) {
        const auto frame = batch.frame(i);
        if (const auto type = rtcm::message_number(frame); type != 1005 && type != 1006) continue;
        auto kept = std::make_shared<rtcm::FrameBatch>();
        kept->append(frame);
        position_frames_.update(mount, [&](auto& map) { map[std::string(mount)] = std::move(kept); });
        return;
    }
}

rtcm::SharedBatch SourceRegistry::position_frame(std::string_view mount) const {
    return position_frames_.read(mount, [](const rtcm::SharedBatch* frame) { return frame ? *frame : nullptr; });
}

void SourceRegistry::wake_receivers(std::string_view mount) {
    const auto sender = channels_.read(mount, [](const Channel* channel) -> std::optional<BatchSender> {
        if (channel) return channel->sender;
        return std::nullopt;
    });
    if (sender) sender->send(std::make_shared<rtcm::FrameBatch>());
}

std::int64_t now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tarnvale::sources
