// The bans file and the automatic bans: any text parses or is refused with an error naming a
// line, and a parsed list answers for any address; the ban table stays within its bound.
#include <cstdint>
#include <cstring>
#include <string>

#include "access/access.hpp"

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto bans = access::BanList::parse(text);
        // The first 16 bytes also make an address to ask about.
        access::AddressKey key{};
        std::memcpy(key.data(), data, std::min(size, key.size()));
        bans.banned(access::key_address(key));
        bans.banned(boost::asio::ip::make_address("::ffff:192.0.2.7"));
    } catch (const access::BansError& error) {
        if (std::strncmp(error.what(), "line ", 5) != 0 && std::strncmp(error.what(), "longer", 6) != 0)
            __builtin_trap();
    }

    // Each byte an event of one of a few addresses, a tick apart.
    access::AutoBans bans({.failed_uploads = 2, .refusals = 3, .capacity = 4});
    access::AutoBans::Clock::time_point now{};
    for (const auto byte : text) {
        const auto address = boost::asio::ip::make_address_v4(0xC0000200u + (static_cast<unsigned char>(byte) & 7));
        now += std::chrono::seconds(static_cast<unsigned char>(byte) >> 3);
        if (byte & 0x40)
            bans.record_failed_upload(address, now);
        else
            bans.record_refusal(address, now);
        if (bans.tracked() > 4 || bans.banned(now).size() > 8) __builtin_trap();
    }
    return 0;
}
