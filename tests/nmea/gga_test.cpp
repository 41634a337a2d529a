#include "nmea/nmea.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvale::nmea {
namespace {

// Real sentences: str2str's (its -p position), a u-blox receiver's, and the textbook one.
constexpr std::string_view str2str_south = "$GNGGA,223722.76,3352.1280000,S,15112.5580000,W,1,00,1.0,60.609,M,-2.609,M,0.0,0000*7C\r\n";
constexpr std::string_view str2str_north = "$GNGGA,223730.88,4706.0000000,N,00833.9159000,E,1,00,1.0,451.536,M,48.064,M,0.0,0000*5D\r\n";
constexpr std::string_view ublox = "$GPGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*5B\r\n";
constexpr std::string_view textbook = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";

void expect_fix(const std::optional<Fix>& fix, double latitude, double longitude, double height) {
    ASSERT_TRUE(fix);
    EXPECT_NEAR(fix->latitude, latitude, 1e-9);
    EXPECT_NEAR(fix->longitude, longitude, 1e-9);
    EXPECT_NEAR(fix->height, height, 1e-9);
}

TEST(Gga, ReadsRealSentences) {
    expect_fix(parse_gga(str2str_south), -(33 + 52.128 / 60), -(151 + 12.558 / 60), 58.0);
    expect_fix(parse_gga(str2str_north), 47.1, 8 + 33.9159 / 60, 499.6);
    expect_fix(parse_gga(ublox), 47 + 17.11399 / 60, 8 + 33.9159 / 60, 547.6);
    expect_fix(parse_gga(textbook), 48 + 7.038 / 60, 11 + 31.0 / 60, 592.3);
}

TEST(Gga, TakesOrIgnores) {
    const struct {
        const char* name;
        std::string_view sentence;
        bool taken;
    } cases[] = {
        {"without checksum", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", true},
        {"lower-case checksum", "$GNGGA,223722.76,3352.1280000,S,15112.5580000,W,1,00,1.0,60.609,M,-2.609,M,0.0,0000*7c", true},
        {"other talker", "$GLGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", true},
        {"RTK fixed", "$GPGGA,123519,4807.038,N,01131.000,E,4,08,0.9,545.4,M,46.9,M,,", true},
        {"no height fields", "$GPGGA,123519,4807.038,N,01131.000,E,1", true},
        {"wrong checksum", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48", false},
        {"checksum of one digit", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*7", false},
        {"fix quality 0", "$GNGGA,092725.00,4717.11399,N,00833.91590,E,0,08,1.01,499.6,M,48.0,M,,*44", false},
        {"empty fix quality", "$GPGGA,123519,4807.038,N,01131.000,E,,08,0.9,545.4,M,46.9,M,,", false},
        {"empty position", "$GPGGA,123519,,,,,1,08,0.9,545.4,M,46.9,M,,", false},
        {"latitude over 90", "$GPGGA,123519,9100.000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
        {"longitude over 180", "$GPGGA,123519,4807.038,N,18100.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
        {"60 minutes", "$GPGGA,123519,4860.000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
        {"signed latitude", "$GPGGA,123519,-4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
        {"no hemisphere", "$GPGGA,123519,4807.038,,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
        {"hemisphere of the other axis", "$GPGGA,123519,4807.038,E,01131.000,N,1,08,0.9,545.4,M,46.9,M,,", false},
        {"another sentence", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", false},
        {"no dollar", "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
        {"too few fields", "$GPGGA,123519,4807.038,N,01131.000,E", false},
        {"lower-case talker", "$gpGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_gga(c.sentence).has_value(), c.taken);
    }
}

// The fixes found, and the sentence of the last one in `last_sentence` when given.
std::vector<Fix> read_in_pieces(GgaReader& reader, std::string_view stream, std::size_t piece,
                                std::string* last_sentence = nullptr) {
    std::vector<Fix> fixes;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const auto part = stream.substr(at, piece);
        if (auto fix = reader.feed({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}, last_sentence))
            fixes.push_back(*fix);
    }
    return fixes;
}

TEST(GgaReader, FindsEverySentenceWhereverTheReadsAreCut) {
    // Sentences among other NMEA, RTCM-like binary and a bare LF; each sentence ends a read of
    // its own when the pieces are one byte long.
    const std::string stream = std::string("\xd3\x00\x13garbage$GPRMC,1,2*00\r\n") + std::string(ublox) + "noise" +
                               std::string(str2str_south) + "$GPGGA,1,2\n" + std::string(textbook).substr(0, 64) + "\n" +
                               std::string(str2str_north);
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        SCOPED_TRACE(piece);
        GgaReader reader;
        std::string sentence;
        const auto fixes = read_in_pieces(reader, stream, piece, &sentence);
        ASSERT_FALSE(fixes.empty());
        // The last sentence's fix is always the last one returned, with its text whole.
        EXPECT_EQ(fixes.back(), parse_gga(str2str_north));
        EXPECT_EQ(sentence, str2str_north.substr(0, str2str_north.size() - 2));
        if (piece == 1) {
            ASSERT_EQ(fixes.size(), 3u);  // the textbook one is cut inside its checksum
            EXPECT_EQ(fixes[0], parse_gga(ublox));
            EXPECT_EQ(fixes[1], parse_gga(str2str_south));
        }
    }
}

TEST(GgaReader, DropsALineOverItsBoundAndGoesOn) {
    GgaReader reader;
    const std::string long_line = "$GPGGA," + std::string(GgaReader::max_line, '1');
    for (std::size_t i = 0; i < 4; ++i)  // the same line over many reads is not kept growing
        EXPECT_FALSE(read_in_pieces(reader, long_line, 100).size());
    EXPECT_TRUE(read_in_pieces(reader, "\r\n", 1).empty());
    const auto fixes = read_in_pieces(reader, ublox, 7);
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0], parse_gga(ublox));

    // A sentence that never ends gives way to the next '$'.
    GgaReader restarted;
    EXPECT_EQ(read_in_pieces(restarted, "$GPGGA,123" + std::string(ublox), 5).size(), 1u);
}

}  // namespace
}  // namespace tarnvale::nmea
