#include "access/access.hpp"

namespace tarnvale::access {

LoginThrottle::Block LoginThrottle::blocked(const net::ip::address& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto* entry = addresses_.find(address_key(address));
    if (entry && now < entry->blocked_until) return Block::address;
    const auto* network = networks_.find(network_key(address));
    if (network && now < network->blocked_until) return Block::network;
    return Block::none;
}

std::optional<std::size_t> LoginThrottle::count(Entry& entry, std::size_t limit, Clock::time_point now) const {
    auto& failures = entry.failures;
    std::erase_if(failures, [&](Clock::time_point t) { return now - t >= options_.window; });
    failures.push_back(now);
    if (failures.size() < limit) return std::nullopt;
    const auto counted = failures.size();
    failures.clear();
    entry.blocked_until = now + options_.block;
    return counted;
}

std::vector<LoginThrottle::Episode> LoginThrottle::record_failure(const net::ip::address& address,
                                                                  Clock::time_point now) {
    std::vector<Episode> started;
    std::lock_guard lock(mutex_);
    if (const auto failures = count(addresses_.at(address_key(address)), options_.failures, now))
        started.push_back({Block::address, address.to_string(), *failures});
    if (const auto failures = count(networks_.at(network_key(address)), options_.network_failures, now))
        started.push_back({Block::network, network_text(address), *failures});
    return started;
}

std::size_t LoginThrottle::tracked() const {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

}  // namespace tarnvale::access
