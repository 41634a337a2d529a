/*
 * Decides which addresses to turn away and counts what is held per key. BanList groups the banned
 * ranges of a file by prefix length, so a lookup needs one set search per length, not one
 * comparison per range. AutoBans sets timed bans on addresses after repeated failures; callers
 * pass in the time, and a ban lapses once its end is reached. Tally shares its counts with the
 * Hold objects it gives out, so these may outlive it.
 */
#include <fmt/format.h>

#include "access/access.hpp"
#include "access/read_file.hpp"
#include "runtime/text.hpp"

namespace tarnvale::access {

BanList BanList::parse(std::string_view text) {
    if (text.size() > max_file) throw BansError(fmt::format("longer than {} bytes", max_file));
    BanList list;
    std::size_t number = 0;
    for (auto line : runtime::split(text, '\n')) {
        ++number;
        if (line.size() > max_line) throw BansError(fmt::format("line {}: longer than {} bytes", number, max_line));
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = runtime::trim_blanks(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto range = parse_address_range(line);
        if (!range) throw BansError(fmt::format("line {}: not an IP address or CIDR range", number));
        auto slot = std::ranges::find(list.by_prefix_, range->prefix, [](const auto& p) { return p.first; });
        if (slot == list.by_prefix_.end()) slot = list.by_prefix_.insert(slot, {range->prefix, {}});
        // insert tells whether the network was new, so a range written twice, or with other host
        // bits, counts once.
        list.entries_ += slot->second.insert(range->network).second;
    }
    return list;
}

BanList BanList::load(const std::filesystem::path& file) {
    std::string error;
    const auto text = detail::read_bounded(file, max_file, error);
    // A failed read must not pass for an empty list, which would ban nobody.
    if (!error.empty()) throw BansError("cannot be read: " + error);
    return parse(text);
}

// With only /24 and /32 IPv4 ranges listed, the key is cut to 120 and to 128 bits and looked up
// twice, however many ranges there are.
bool BanList::banned(const net::ip::address& address) const {
    const auto key = address_key(address);
    return std::ranges::any_of(
        by_prefix_, [&](const auto& p) { return p.second.contains(AddressRange::around(key, p.first).network); });
}

// Uses a sliding window. With a limit of 3 and a window of 60 s, failures at 0, 50 and 70 s bring
// no ban, as the first has dropped out by then; one more at 80 s does. A Ban is returned only by
// the call that sets it.
std::optional<AutoBans::Ban> AutoBans::record_failed_upload(const net::ip::address& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto& entry = table_.at(address_key(address));
    auto& failures = entry.failed_uploads;
    std::erase_if(failures, [&](Clock::time_point t) { return now - t >= options_.upload_window; });
    failures.push_back(now);
    if (failures.size() < options_.failed_uploads) return std::nullopt;
    failures.clear();
    entry.uploads_banned_until = now + options_.upload_ban;
    return Ban{address, Kind::uploads, entry.uploads_banned_until};
}

std::optional<AutoBans::Ban> AutoBans::record_refusal(const net::ip::address& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto& entry = table_.at(address_key(address));
    // Refusals during a ban are not counted, so they cannot prolong it.
    if (now < entry.connections_banned_until) return std::nullopt;
    // This window is fixed: it opens with the first refusal, and the first one after its end opens
    // the next.
    if (entry.refusals == 0 || now - entry.refusals_since >= options_.refusal_window) {
        entry.refusals_since = now;
        entry.refusals = 0;
    }
    // The limit itself is still tolerated: with refusals at 5, the sixth brings the ban. Failed
    // uploads bring theirs on reaching the limit.
    if (++entry.refusals <= options_.refusals) return std::nullopt;
    entry.refusals = 0;
    entry.connections_banned_until = now + options_.connection_ban;
    return Ban{address, Kind::connections, entry.connections_banned_until};
}

bool AutoBans::may_upload(const net::ip::address& address, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    // Looks up with find, not at, so that a mere question adds no entry to the table.
    const auto* entry = table_.find(address_key(address));
    return !entry || now >= entry->uploads_banned_until;
}

bool AutoBans::may_connect(const net::ip::address& address, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    const auto* entry = table_.find(address_key(address));
    return !entry || now >= entry->connections_banned_until;
}

// An address under both kinds of ban appears twice, once for each.
std::vector<AutoBans::Ban> AutoBans::banned(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    std::vector<Ban> bans;
    table_.for_each([&](const AddressKey& key, const Entry& entry) {
        if (now < entry.connections_banned_until)
            bans.push_back({key_address(key), Kind::connections, entry.connections_banned_until});
        if (now < entry.uploads_banned_until)
            bans.push_back({key_address(key), Kind::uploads, entry.uploads_banned_until});
    });
    return bans;
}

std::size_t AutoBans::tracked() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

Tally::Tally() : counts_(std::make_shared<Counts>()) {}

std::optional<Tally::Hold> Tally::try_hold(std::string key, std::size_t limit) {
    std::lock_guard lock(counts_->mutex);
    auto& count = counts_->held[key];
    // A limit of 0 means no limit, though the hold is still counted. A refusal needs a count of at
    // least 1, so it never leaves a fresh zero entry behind.
    if (limit != 0 && count >= limit) return std::nullopt;
    ++count;
    return Hold(counts_, std::move(key));
}

std::size_t Tally::held(std::string_view key) const {
    std::lock_guard lock(counts_->mutex);
    const auto it = counts_->held.find(std::string(key));
    return it == counts_->held.end() ? 0 : it->second;
}

// Moving the pointer out also marks the hold as released: a second call finds it null and does
// nothing.
void Tally::Hold::release() {
    // Taken out before the lock, so that it outlives it: a hold may be the last owner of the
    // counts (its tally gone first), and their mutex must not be freed while locked.
    const auto counts = std::move(counts_);
    if (!counts) return;
    std::lock_guard lock(counts->mutex);
    // The entry goes with its last hold, so the map does not grow with keys no longer in use.
    if (const auto it = counts->held.find(key_); it != counts->held.end() && --it->second == 0) counts->held.erase(it);
}

}  // namespace tarnvale::access
