// String-keyed maps: searched by string_view, and split into independently locked shards.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarnvale::runtime {

// Hash and equality that let a std::string-keyed map be searched with a std::string_view.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Smallest power of two at or above four times the hardware threads.
inline std::size_t default_shard_count() {
    return std::bit_ceil(std::max<std::size_t>(1, std::thread::hardware_concurrency()) * 4);
}

// A string-keyed map split into independently locked shards; a key always maps to the same
// shard. Thread safety: every member may be called from any thread. The callbacks run under
// the shard's lock, so they must not block, await, or touch another ShardedMap.
template <typename V>
class ShardedMap {
public:
    explicit ShardedMap(std::size_t shards = default_shard_count())
        : shards_(std::bit_ceil(std::max<std::size_t>(1, shards))) {}

    // Runs f(map, key) on the key's shard under the exclusive lock; f may insert or erase.
    template <typename F>
    decltype(auto) update(std::string_view key, F&& f) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        return std::forward<F>(f)(s.map);
    }

    // Runs f(const V*) under the shared lock; the pointer is null when the key is missing.
    template <typename F>
    decltype(auto) read(std::string_view key, F&& f) const {
        const auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        return std::forward<F>(f)(it == s.map.end() ? nullptr : &it->second);
    }

    // A copy of every entry, one shard at a time: not one atomic picture of the map.
    StringMap<V> snapshot() const {
        StringMap<V> out;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            out.insert(s.map.begin(), s.map.end());
        }
        return out;
    }

    // The number of entries, one shard at a time.
    std::size_t size() const {
        std::size_t count = 0;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            count += s.map.size();
        }
        return count;
    }

    std::size_t shard_count() const noexcept { return shards_.size(); }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        StringMap<V> map;
    };
    Shard& shard(std::string_view key) { return shards_[StringHash{}(key) & (shards_.size() - 1)]; }
    const Shard& shard(std::string_view key) const { return shards_[StringHash{}(key) & (shards_.size() - 1)]; }

    std::vector<Shard> shards_;
};

}  // namespace tarnvale::runtime
