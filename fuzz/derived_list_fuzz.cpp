// Message type lists and derived mountpoint lists: any text parses or is refused with the
// parsers' own error; a parsed list has unique names of at most 255 bytes, none its own
// source, each after the derived mountpoint it is computed from.
#include <cstdint>
#include <set>
#include <string>

#include "derive/derive.hpp"

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        rtcm::MessageTypes::parse(text);
    } catch (const rtcm::MessageTypesError&) {
    }
    try {
        const auto mountpoints = derive::parse_derived_mountpoints(text);
        std::set<std::string> all, computed;
        for (const auto& m : mountpoints) all.insert(m.name);
        if (all.size() != mountpoints.size()) __builtin_trap();
        for (const auto& m : mountpoints) {
            if (m.name.empty() || m.name.size() > derive::max_name_size || m.name == m.source) __builtin_trap();
            if (all.contains(m.source) && !computed.contains(m.source)) __builtin_trap();
            computed.insert(m.name);
        }
    } catch (const derive::DerivedListError&) {
    }
    return 0;
}
