// GGA sentences in a rover's byte stream: any bytes, fed whole and again in pieces cut at a
// point the input chooses, give the same last fix, within range; the same bytes as a nearest
// mountpoint list parse or are refused with the list's own error.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nmea/nmea.hpp"
#include "nearest/nearest.hpp"

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = data[0] % size;
    std::span<const std::uint8_t> bytes(data + 1, size - 1);
    nmea::GgaReader whole, pieces;
    const auto fix = whole.feed(bytes);
    auto last = pieces.feed(bytes.first(std::min(cut, bytes.size())));
    if (auto rest = pieces.feed(bytes.subspan(std::min(cut, bytes.size())))) last = rest;
    if (fix.has_value() != last.has_value() || (fix && !(*fix == *last))) __builtin_trap();
    if (fix && (!std::isfinite(fix->height) || std::fabs(fix->latitude) > 90 || std::fabs(fix->longitude) > 180))
        __builtin_trap();
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
        for (const auto& entry : nearest::parse_nearest_mountpoints(text))
            if (entry.name.empty() || entry.pool.empty() || !(entry.max_km > 0)) __builtin_trap();
    } catch (const nearest::NearestListError&) {
    }
    return 0;
}
