// Positions reported in NMEA GGA sentences, as rovers send them to a caster: one sentence
// parsed, or a byte stream read for the sentences in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnvale::nmea {

// Degrees (north, east positive) and metres above the WGS-84 ellipsoid.
struct Fix {
    double latitude = 0;
    double longitude = 0;
    double height = 0;
    bool operator==(const Fix&) const = default;
};

// One GGA sentence of any talker ("$GPGGA,...", "$GNGGA,..."), with or without its line end
// and its "*hh" checksum. Nothing when it is no GGA sentence, its checksum does not match, its
// fix quality is 0 or empty, or its latitude or longitude is empty or out of range. The height
// is the altitude plus the geoid separation, each 0 when empty.
std::optional<Fix> parse_gga(std::string_view sentence);

// Reads the GGA sentences in a byte stream cut anywhere, other sentences and bytes ignored.
// A sentence begins at '$' and ends at CR or LF. Only an unfinished sentence is kept between
// reads, and at most `max_line` bytes of it: a longer one is dropped.
class GgaReader {
public:
    static constexpr std::size_t max_line = 1024;

    // The last valid fix among the sentences that end in `bytes`, if any; its sentence, without
    // its line end, into `sentence` when that is given.
    std::optional<Fix> feed(std::span<const std::uint8_t> bytes, std::string* sentence = nullptr);

private:
    std::string pending_;  // an unfinished sentence from earlier reads, from its '$'
    bool in_sentence_ = false;
};

}  // namespace tarnvale::nmea
