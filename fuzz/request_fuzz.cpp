// The caster's request parsing, NTRIP 1.0 "SOURCE" included: any read, no crash, and the head
// never reaches past the read.
#include <cstdint>
#include <string>
#include <variant>

#include "caster/caster.hpp"

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string read(reinterpret_cast<const char*>(data), size);
    caster::request_kind(read);
    const caster::Credentials accepted{"user", "pa:ss"};
    const auto parsed = caster::parse_request(read, accepted);
    if (const auto* request = std::get_if<caster::CasterRequest>(&parsed)) {
        if (request->head_size > read.size()) __builtin_trap();
        if (read.find("Authorization: Basic ") == std::string::npos) __builtin_trap();
    }
    const auto source = caster::parse_source_request(read, accepted.password);
    if (const auto* request = std::get_if<caster::CasterRequest>(&source)) {
        if (request->head_size > read.size() || request->mountpoint.empty()) __builtin_trap();
    }
    return 0;
}
