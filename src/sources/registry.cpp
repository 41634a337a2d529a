#include "sources/sources.hpp"

#include <chrono>

namespace tarnvale::sources {

SourceRegistry::SourceRegistry(std::size_t shards)
    : channels_(shards), sources_(shards), subscribers_(shards), subscriber_totals_(shards), positions_(shards) {}

BatchSender SourceRegistry::get_sender(std::string_view mount) {
    return channels_.update(mount, [&](auto& map) -> BatchSender {
        auto it = map.find(mount);
        if (it == map.end())
            it = map.emplace(mount, BatchChannel::make_sender(std::make_shared<BatchChannel>())).first;
        return it->second;
    });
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
