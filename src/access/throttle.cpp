#include "access/access.hpp"

namespace tarnvale::access {

bool LoginThrottle::blocked(const net::ip::address& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto* entry = table_.find(address_key(address));
    return entry && now < entry->blocked_until;
}

std::optional<std::size_t> LoginThrottle::record_failure(const net::ip::address& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto& entry = table_.at(address_key(address));
    auto& failures = entry.failures;
    std::erase_if(failures, [&](Clock::time_point t) { return now - t >= options_.window; });
    failures.push_back(now);
    if (failures.size() < options_.failures) return std::nullopt;
    const auto counted = failures.size();
    failures.clear();
    entry.blocked_until = now + options_.block;
    return counted;
}

std::size_t LoginThrottle::tracked() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

}  // namespace tarnvale::access
