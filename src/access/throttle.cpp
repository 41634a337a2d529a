/*
 * Counts login failures per address and per network, and blocks either once it reaches its limit
 * within the time window. A caller asks blocked before a login and reports failures through
 * record_failure, which runs both counters. One mutex guards both tables, and count relies on its
 * caller holding it.
 */
#include "access/access.hpp"

namespace tarnvale::access {

LoginThrottle::Block LoginThrottle::blocked(const net::ip::address& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto* entry = addresses_.find(address_key(address));
    // The address is asked first, so it is the one named when both are blocked. A block is over at
    // blocked_until itself.
    if (entry && now < entry->blocked_until) return Block::address;
    const auto* network = networks_.find(network_key(address));
    if (network && now < network->blocked_until) return Block::network;
    return Block::none;
}

std::optional<std::size_t> LoginThrottle::count(Entry& entry, std::size_t limit, std::size_t failures,
                                                 Clock::time_point now) const {
    auto& recent = entry.failures;
    std::erase_if(recent, [&](Clock::time_point t) { return now - t >= options_.window; });
    // With a limit of 5, 3 recent failures and 4 new ones, the list grows to 7 and a block starts
    // with 7 counted. Clearing it then makes the next block need a full count again.
    recent.insert(recent.end(), std::min(failures, limit), now);  // no more than a block takes
    if (recent.size() < limit) return std::nullopt;
    const auto counted = recent.size();
    recent.clear();
    entry.blocked_until = now + options_.block;
    return counted;
}

std::vector<LoginThrottle::Episode> LoginThrottle::record_failure(const net::ip::address& address,
                                                                  Clock::time_point now, std::size_t failures) {
    std::vector<Episode> started;
    std::lock_guard lock(mutex_);
    if (const auto counted = count(addresses_.at(address_key(address)), options_.failures, failures, now))
        started.push_back({Block::address, address.to_string(), *counted});
    if (const auto counted = count(networks_.at(network_key(address)), options_.network_failures, failures, now))
        started.push_back({Block::network, network_text(address), *counted});
    return started;
}

std::size_t LoginThrottle::tracked() const {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

}  // namespace tarnvale::access
