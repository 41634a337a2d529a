#include "sources/sources.hpp"

#include <algorithm>
#include <chrono>

namespace tarnvale::sources {

SourceRegistry::SourceRegistry(std::size_t shards)
    : channels_(shards),
      sources_(shards),
      source_peers_(shards),
      subscribers_(shards),
      subscriber_totals_(shards),
      positions_(shards) {}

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

std::vector<std::string> SourceRegistry::add_source(std::string_view mount, std::string peer) {
    auto others = source_peers_.update(mount, [&](auto& map) {
        auto& peers = map[std::string(mount)];
        auto before = peers;
        peers.push_back(std::move(peer));
        return before;
    });
    touch_source(mount);
    return others;
}

void SourceRegistry::remove_source(std::string_view mount, std::string_view peer) {
    const bool last = source_peers_.update(mount, [&](auto& map) {
        const auto it = map.find(mount);
        if (it == map.end()) return false;
        auto& peers = it->second;
        if (const auto p = std::ranges::find(peers, peer); p != peers.end()) peers.erase(p);
        if (!peers.empty()) return false;
        map.erase(it);
        return true;
    });
    // A source added between the two updates is listed again by its next data.
    if (last) remove_source(mount);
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

std::int64_t now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tarnvale::sources
