// What clients cause: refusals counted (and addresses banned for them), and error lines kept
// to one a second for each cause.
#include "caster/connection.hpp"

#include <algorithm>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tarnvale::caster {

// Turns a peer's text into an address, charges refusals to it, and thins out repeated error lines.
// A refusal reaches the hub's counters first, then its ban list; a ban that comes back is logged
// with its end as wall time. Error lines pass through one list of causes that a caster's
// connections share under a mutex.
std::string until_text(access::AutoBans::Clock::time_point until) {
    // The time left is added to the wall clock's now: a ban with 90 s to run at 12:00:00 prints
    // 12:01:30.
    const auto wall = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                             until - access::AutoBans::Clock::now());
    // Without the floor, fmt would print fractions of a second for %S.
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(wall));
}

std::string ErrorLines::due(std::string_view cause, std::string line) {
    std::optional<std::uint64_t> counted;
    {
        std::lock_guard lock(mutex_);
        auto it = std::ranges::find(causes_, cause, &Cause::first);
        // Causes are never removed, so the first 64 keep their places; a 65th shares the last
        // one's throttle and count.
        if (it == causes_.end()) {
            if (causes_.size() < max_causes)
                it = causes_.insert(causes_.end(), {std::string(cause), logging::Throttled(std::chrono::seconds(1))});
            else
                it = causes_.end() - 1;
        }
        counted = it->second.count();
    }
    if (!counted) return {};
    // The count includes this line: 4 gives "3 more".
    if (*counted > 1) line += fmt::format("; {} more since the last such line", *counted - 1);
    return line;
}

std::string error_line(const Caster& caster, std::string_view cause, std::string line) {
    return caster.error_lines->due(cause, std::move(line));
}

std::optional<net::ip::address> address_of(std::string_view peer) {
    boost::system::error_code ec;
    // Cutting at the last colon spares those within an IPv6 address: "::1:2101" gives "::1".
    const auto address = net::ip::make_address(peer.substr(0, peer.rfind(':')), ec);
    if (ec) return std::nullopt;
    return address;
}

void count_refusal(const Caster& caster, std::string_view reason, const std::optional<net::ip::address>& address) {
    // Counted before the return below, so the statistics also hold refusals that can ban no one.
    caster.hub.stats().count_refused(reason);
    if (!address || reason == refusal::full || reason == refusal::busy) return;
    if (const auto ban = caster.hub.auto_bans().record_refusal(*address, access::AutoBans::Clock::now()))
        caster.log->warn("Banning {} until {}: refused more than {} times within {} s", address->to_string(),
                         until_text(ban->until), caster.hub.auto_bans().options().refusals,
                         std::chrono::duration_cast<std::chrono::seconds>(caster.hub.auto_bans().options().refusal_window).count());
}

}  // namespace tarnvale::caster
