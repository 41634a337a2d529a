/*
 * Brings IPv4 and IPv6 addresses to one 16-byte key, so that ranges and tables need a single kind
 * of comparison. address_key writes an IPv4 address in its IPv6-mapped form, and
 * parse_address_range moves IPv4 prefixes to match. AllowList and WarnLimiter work on these keys,
 * so an IPv4 sender and its mapped form count as one.
 */
#include <charconv>

#include <fmt/format.h>

#include "access/access.hpp"
#include "runtime/text.hpp"

namespace tarnvale::access {

AddressKey address_key(const net::ip::address& address) {
    if (address.is_v4()) return net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

net::ip::address key_address(const AddressKey& key) {
    const net::ip::address_v6 v6(key);
    if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6);
    return v6;
}

// Clears the bits from prefix on, so every address of a range yields the same network;
// BanList::banned relies on that for its set lookup. The prefix counts within the 128-bit key,
// also for IPv4.
AddressRange AddressRange::around(const AddressKey& address, unsigned prefix) {
    AddressRange range{address, prefix};
    for (unsigned bit = prefix; bit < 128; ++bit)
        range.network[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    return range;
}

// Compares byte by byte, the last one in part: prefix 100 takes 12 whole bytes, then 4 bits with
// mask 0xF0. Prefix 0 skips the loop and contains everything.
bool AddressRange::contains(const AddressKey& address) const {
    for (unsigned bit = 0; bit < prefix; bit += 8) {
        const unsigned bits = std::min(8u, prefix - bit);
        const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
        if ((address[bit / 8] ^ network[bit / 8]) & mask) return false;
    }
    return true;
}

std::optional<AddressRange> parse_address_range(std::string_view text) {
    const auto slash = text.find('/');
    boost::system::error_code ec;
    const auto address = net::ip::make_address(std::string(text.substr(0, slash)), ec);
    // A zone ("fe80::1%eth0") names no range.
    if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) return std::nullopt;
    const unsigned bits = address.is_v4() ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || prefix > bits)
            return std::nullopt;
    }
    // A mapped IPv4 address starts after 96 bits, so an IPv4 /24 becomes 120, while an IPv6 /64
    // stays 64.
    return AddressRange::around(address_key(address), prefix + (128 - bits));
}

namespace {

bool is_v4(const AddressKey& key) {
    return net::ip::address_v6(key).is_v4_mapped();
}

}  // namespace

AddressKey network_key(const net::ip::address& address) {
    auto key = address_key(address);
    // IPv4 sits in bytes 12 to 15, so clearing byte 15 leaves its /24; for IPv6, clearing from
    // byte 8 leaves the /64. The bytes that mark a mapped address stay, so network_text can still
    // test the result with is_v4.
    std::fill(key.begin() + (is_v4(key) ? 15 : 8), key.end(), 0);
    return key;
}

std::string network_text(const net::ip::address& address) {
    const auto key = network_key(address);
    const net::ip::address_v6 network(key);
    if (is_v4(key)) return net::ip::make_address_v4(net::ip::v4_mapped, network).to_string() + "/24";
    return network.to_string() + "/64";
}

AllowList AllowList::parse(std::string_view text) {
    AllowList list;
    for (const auto piece : runtime::split(text, ',')) {
        const auto item = runtime::trim_blanks(piece);
        const auto range = parse_address_range(item);
        if (!range) throw std::invalid_argument(fmt::format("\"{}\" is not an IP address or CIDR range", item));
        list.ranges_.push_back(*range);
    }
    return list;
}

// An empty list allows nobody.
bool AllowList::allow(const net::ip::address& sender) const {
    const auto key = address_key(sender);
    return std::ranges::any_of(ranges_, [&](const AddressRange& r) { return r.contains(key); });
}

// last moves only when a warning is due, so a steady stream cannot put the next one off: with a
// period of 60 s, calls at 0, 30 and 60 s give true, false, true.
bool WarnLimiter::should_warn(const net::ip::address& sender, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto& last = table_.at(address_key(sender));
    if (last && now - *last < period_) return false;
    last = now;
    return true;
}

}  // namespace tarnvale::access
