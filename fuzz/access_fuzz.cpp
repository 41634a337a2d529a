// The accounts file (with its options), password hashes and the UDP allow list: any text parses
// or is refused with an error that never quotes a hash; a parsed limit is never 0.
#include <chrono>
#include <cstdint>
#include <string>

#include "access/access.hpp"

using namespace tarnvale;

namespace {

void parse_accounts(const std::string& text) {
    try {
        const auto accounts = access::Accounts::parse(text, {"admin", "settings secret"});
        accounts.may_download("rover", "MOUNT");
        accounts.uploaders("MOUNT");
        accounts.expired(std::chrono::system_clock::now());
        if (const auto* rover = accounts.find("rover"); rover && rover->max_connections == 0u) __builtin_trap();
    } catch (const access::AccountsError& error) {
        if (std::string(error.what()).find("SECRET") != std::string::npos) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    access::hash_problem(text);
    try {
        access::AllowList::parse(text).allow(boost::asio::ip::make_address("::ffff:192.0.2.7"));
    } catch (const std::invalid_argument&) {
    }
    if (text.find("SECRET") != std::string::npos) return 0;  // the marker must come from us
    parse_accounts(text);
    parse_accounts("rover:$argon2id$v=19$m=8,t=1,p=1$SECRET" + text);
    parse_accounts(text + "\nrover:$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$SECRET" + text);
    return 0;
}
