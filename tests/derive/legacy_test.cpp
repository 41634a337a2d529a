// `legacy` against an independent decoder: RTKLIB's convbin turns the MSM input and the legacy
// stream into RINEX, which must agree within the legacy messages' resolution.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "derive/derive.hpp"
#include "support/captures.hpp"
#include "support/frames.hpp"
#include "support/programs.hpp"
#include "support/tools.hpp"

namespace tarnvale::derive {
namespace {

using test::Bytes;

// Observations by epoch, satellite and RINEX code ("C1C"), and GLONASS channels by satellite.
struct Rinex {
    // The outer key is the epoch as printed in the file, so two files share an epoch only when its
    // text is identical.
    std::map<std::string, std::map<std::string, std::map<std::string, double>>> epochs;
    std::map<std::string, int> channels;
};

// Strips spaces only. Text with nothing else in it gives an empty string, which read_rinex takes
// as a missing value.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Reads by column, as RINEX 3 lays out its lines: the header first, whose observation types say
// what each column of the body means, then an epoch line followed by one line per satellite. A
// file that cannot be opened gives an empty result.
Rinex read_rinex(const std::filesystem::path& path) {
    Rinex rinex;
    std::map<char, std::vector<std::string>> types;
    std::ifstream in(path);
    std::string line, epoch;
    char system = ' ';
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            // A header label starts at column 60; the length test keeps substr from throwing on a
            // shorter line.
            const auto label = line.size() > 60 ? line.substr(60) : "";
            if (label.starts_with("END OF HEADER")) header = false;
            if (label.starts_with("SYS / # / OBS TYPES")) {
                // A system with more codes than fit on one line continues on the next with a blank
                // first column, so the system letter is kept from the line before.
                if (line[0] != ' ') system = line[0];
                std::istringstream words(line.substr(7, 53));
                for (std::string word; words >> word;) types[system].push_back(word);
            }
            if (label.starts_with("GLONASS SLOT / FRQ #")) {
                // The first four columns hold the number of satellites; what follows are pairs of
                // satellite and channel, read until a pair is incomplete.
                std::istringstream words(line.substr(4, 56));
                std::string satellite;
                for (int channel; words >> satellite >> channel;) rinex.channels[satellite] = channel;
            }
            continue;
        }
        if (line.starts_with(">")) {
            // Takes the date and time only. The epoch flag and the satellite count behind them are
            // left out, as the count can differ between the MSM and the legacy file and the keys
            // would then not match.
            epoch = line.substr(2, 27);
            continue;
        }
        if (line.size() < 3) continue;
        // This creates the satellite's entry even if all its fields turn out blank, so an empty
        // map has to be treated like an absent satellite.
        auto& satellite = rinex.epochs[epoch][line.substr(0, 3)];
        const auto& codes = types[line[0]];
        // Each observation takes 16 columns behind the three of the satellite name: 14 for the
        // value and two for its indicators. The second code's value thus starts at column 19. A
        // line may end early, when its last fields are blank, so the loop stops at whichever ends
        // first.
        for (std::size_t i = 0; i < codes.size() && 3 + 16 * i < line.size(); ++i) {
            const auto field = trim(line.substr(3 + 16 * i, 14));
            // A blank field leaves the code out of the map instead of storing zero, so contains
            // and find tell whether a value was observed.
            if (!field.empty()) satellite[codes[i]] = std::stod(field);
        }
    }
    return rinex;
}

// The signal of a band the legacy stream must carry for a satellite, as the MSM input's RINEX
// names it and as the legacy stream's RINEX names it; nothing when the input has none.
std::optional<std::pair<std::string, std::string>> chosen(const std::map<std::string, double>& msm, char system,
                                                          int band) {
    // Each list is in order of preference, and a pair gives the name on the MSM side, then on the
    // legacy side. They differ where the legacy message cannot tell signals apart: 1W comes out as
    // 1P, and 2L and 2S as 2X.
    const std::vector<std::pair<std::string, std::string>> gps1{{"1C", "1C"}, {"1P", "1P"}, {"1W", "1P"}};
    const std::vector<std::pair<std::string, std::string>> gps2{
        {"2W", "2W"}, {"2P", "2P"}, {"2X", "2X"}, {"2L", "2X"}, {"2S", "2X"}};
    const std::vector<std::pair<std::string, std::string>> glonass1{{"1C", "1C"}, {"1P", "1P"}};
    const std::vector<std::pair<std::string, std::string>> glonass2{{"2P", "2P"}, {"2C", "2C"}};
    const auto& order = system == 'G' ? (band == 1 ? gps1 : gps2) : (band == 1 ? glonass1 : glonass2);
    // Band 1 needs a pseudorange, while on band 2 a phase alone is enough. With L2W and C2L but no
    // C2W, the choice is therefore still 2W.
    for (const auto& names : order)
        if (msm.contains("C" + names.first) || (band == 2 && msm.contains("L" + names.first))) return names;
    return std::nullopt;
}

double wavelength(char system, int band, int channel) {
    // GLONASS satellites each send on their own channel, so the frequency is a base plus a step
    // per channel; for GPS the channel is ignored. GPS L1 gives about 0.1903 m.
    const double hz = system == 'G' ? (band == 1 ? 1575.42e6 : 1227.60e6)
                                    : (band == 1 ? 1602e6 + channel * 562.5e3 : 1246e6 + channel * 437.5e3);
    return 299792458.0 / hz;
}

struct Comparison {
    std::vector<std::string> mismatches;
    // Lets a caller tell agreement from having had nothing to compare, since both leave the list
    // of mismatches empty.
    std::size_t values = 0;  // compared
};

// Every GPS and GLONASS satellite with an L1 pseudorange in the MSM input's RINEX is in the
// legacy stream's, with the same epochs, and the reverse; each value of the chosen signals
// agrees within the legacy resolution. Phase may differ by whole 1500 cycles, the rollover
// the legacy messages define.
Comparison compare(const Rinex& msm, const Rinex& legacy) {
    Comparison result;
    const auto mismatch = [&](const std::string& epoch, const std::string& satellite, const std::string& what) {
        // Keeps the first 20 so that a failure stays readable. Whether the list is empty remains
        // exact, but its size is not the total.
        if (result.mismatches.size() < 20) result.mismatches.push_back(epoch + " " + satellite + ": " + what);
    };
    // Collects the satellites of both files, so that one found only in the legacy file is visited
    // too. Other systems are left out, as the legacy observation messages cover GPS and GLONASS
    // alone.
    std::map<std::string, std::set<std::string>> satellites;
    for (const auto* rinex : {&msm, &legacy})
        for (const auto& [epoch, observed] : rinex->epochs)
            for (const auto& [satellite, values] : observed)
                if (satellite[0] == 'G' || satellite[0] == 'R') satellites[epoch].insert(satellite);
    // The lambda below returns references, so the empty map for "not found" has to be a named
    // object that lives as long as they are used.
    const std::map<std::string, double> none;
    const auto find = [&](const Rinex& rinex, const std::string& epoch, const std::string& satellite) -> const auto& {
        const auto e = rinex.epochs.find(epoch);
        if (e == rinex.epochs.end()) return none;
        const auto s = e->second.find(satellite);
        return s == e->second.end() ? none : s->second;
    };
    for (const auto& [epoch, names] : satellites) {
        for (const auto& satellite : names) {
            const char system = satellite[0];
            const auto& in = find(msm, epoch, satellite);
            const auto& out = find(legacy, epoch, satellite);
            // Without an L1 pseudorange in the input the satellite cannot be put in a legacy
            // message, so any value for it on the other side is an error.
            if (!chosen(in, system, 1)) {
                if (!out.empty()) mismatch(epoch, satellite, "in the legacy stream only");
                continue;
            }
            if (out.empty()) {
                continue;
            }
            // An unlisted channel counts as 0. That hardly affects the check: one channel moves L1
            // by 562.5 kHz in 1602 MHz, about 0.035 %, and it only scales a difference of a
            // fraction of a millimetre.
            const auto channel = msm.channels.contains(satellite) ? msm.channels.at(satellite) : 0;
            for (const int band : {1, 2}) {
                const auto names = chosen(in, system, band);
                for (const char kind : {'C', 'L', 'S'}) {
                    // The same kind of value is looked up under each side's own name, such as C1W
                    // in the MSM file and C1P in the legacy one. When the band has no chosen
                    // signal both iterators are at their end, and the value is skipped further
                    // down.
                    const auto from = names ? in.find(kind + names->first) : in.end();
                    const auto to = names ? out.find(kind + names->second) : out.end();
                    const auto what = std::string(1, kind) + std::to_string(band);
                    if ((from == in.end()) != (to == out.end())) {
                        mismatch(epoch, satellite, what + (from == in.end() ? " only in legacy" : " missing in legacy"));
                        continue;
                    }
                    if (from == in.end()) continue;
                    double difference = to->second - from->second;
                    // One step of the legacy fields: 0.02 m for a pseudorange and 0.25 for the
                    // signal strength. Phase gets its own limit below, in metres.
                    double tolerance = kind == 'C' ? 0.02 : 0.25;
                    if (kind == 'L') {
                        // Removes the nearest multiple of 1500 cycles, then turns the rest into
                        // metres. On GPS L1 a difference of 1500.002 cycles leaves 0.002, or
                        // 0.00038 m, and passes; 1500.003 leaves 0.00057 m and fails.
                        difference -= 1500 * std::round(difference / 1500);
                        difference *= wavelength(system, band, channel);
                        tolerance = 0.0005;
                    }
                    ++result.values;
                    // The small addition absorbs floating-point error when a difference is exactly
                    // one step.
                    if (std::abs(difference) > tolerance + 1e-9)
                        mismatch(epoch, satellite, what + " differs by " + std::to_string(difference));
                }
            }
            // Nothing of another signal on L2: a rover would take it for the chosen one.
            for (const auto& [code, value] : out)
                if (const auto names = chosen(in, system, code[1] - '0');
                    code[1] > '2' || !names || code.substr(1) != names->second)
                    mismatch(epoch, satellite, "unexpected " + code);
        }
    }
    return result;
}

// The frames of `bytes` in the batches of chunks cut at random, through `operations`.
Bytes derive_stream(const Bytes& bytes, const std::vector<Operation>& operations) {
    // One Deriver and one scanner serve all chunks: the scanner holds a frame that is cut between
    // two chunks, and the Deriver holds what it has learned from earlier batches. Making either
    // anew for each chunk would lose data at the cuts.
    Deriver deriver(operations);
    rtcm::FrameScanner scanner;
    Bytes out;
    for (const auto chunk : test::random_chunks(bytes, 7, 4096)) {
        rtcm::FrameBatch batch;
        scanner.append(chunk);
        while (const auto frame = scanner.next()) batch.append(*frame);
        const auto derived = deriver.apply(batch, {});
        out.insert(out.end(), derived.batch.bytes.begin(), derived.batch.bytes.end());
    }
    return out;
}

// Gives the whole frames of one type, CRC included and in their order, so the result can be put in
// front of another stream as it is.
Bytes of_type(const Bytes& bytes, std::uint16_t type) {
    rtcm::FrameScanner scanner;
    scanner.append(bytes);
    Bytes out;
    while (const auto frame = scanner.next())
        if (rtcm::message_number(*frame) == type) out.insert(out.end(), frame->begin(), frame->end());
    return out;
}

Rinex convbin(const test::TempDir& dir, const std::string& name, const Bytes& stream) {
    // Both files are named after the argument, so the MSM and legacy runs can share a directory; a
    // repeated name overwrites the earlier files.
    const auto input = dir.path() / (name + ".rtcm3"), output = dir.path() / (name + ".obs");
    // The stream object is a temporary that is destroyed at the end of this statement, which
    // flushes and closes the file before convbin reads it.
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                 static_cast<std::streamsize>(stream.size()));
    // The -os option puts signal strengths in the output, which compare needs for its S values.
    // The quotes keep a path with spaces in one piece.
    const auto result = test::run_command("convbin -r rtcm3 -os -o '" + output.string() + "' '" + input.string() + "'");
    EXPECT_EQ(result.status, 0) << result.output;
    return read_rinex(output);
}

// The ranges are MSM4 to MSM7 of GPS and of GLONASS.
bool has_gps_or_glonass_msm(const test::CaptureFacts& facts) {
    for (const auto& [type, count] : facts.types)
        if ((type >= 1074 && type <= 1077) || (type >= 1084 && type <= 1087)) return true;
    return false;
}

TEST(Legacy, AgreesWithTheMsmInputAsConvbinDecodesThem) {
    if (!test::read_capture("ntrip-msm7-plain.rtcm3")) GTEST_SKIP() << "no capture data";
    test::TempDir dir;
    std::size_t compared = 0;
    for (const auto& facts : test::capture_inventory()) {
        // That sampler carries legacy messages of its own and two MSM of a system per epoch.
        if (!has_gps_or_glonass_msm(facts) || std::string_view(facts.name) == "pyrtcm-ntrip-uscl00chl0.rtcm3") continue;
        const auto capture = test::read_capture(facts.name);
        ASSERT_TRUE(capture);
        // Every capture runs twice, as recorded and reduced to MSM4 first. The reference is
        // decoded from the same input as the legacy stream, so precision lost in the reduction is
        // lost on both sides and does not show as a mismatch.
        for (const bool via_msm4 : {false, true}) {
            SCOPED_TRACE(std::string(facts.name) + (via_msm4 ? " as MSM4" : ""));
            // MSM4 has no GLONASS channels: the capture's ephemerides go first, as convbin reads
            // the whole file for them before it decodes.
            const Bytes input = via_msm4 ? test::concat({of_type(*capture, 1020), derive_stream(*capture, {ToMsm4{}})})
                                         : *capture;
            const auto msm = convbin(dir, "msm", input);
            const auto result = compare(msm, convbin(dir, "legacy", derive_stream(input, {ToLegacy{}})));
            EXPECT_EQ(result.mismatches, std::vector<std::string>{});
            // In one old capture BeiDou's epochs are in GPS time, so convbin discards every epoch
            // of GPS and GLONASS from the MSM and from the legacy stream alike.
            if (std::string_view(facts.name) != "rtklib-gmsd7-2012-msm7.rtcm3") {
                // An empty list of mismatches alone would also come from files with nothing in
                // common.
                EXPECT_GT(result.values, 0u);
            }
            compared += result.values;
        }
    }
    EXPECT_GT(compared, 10'000u);
}

TEST(Legacy, GlonassChannelsComeFromExtendedSatelliteInfoOrEphemerides) {
    const auto capture = test::read_capture("ntrip-msm7-plain.rtcm3");
    if (!capture) GTEST_SKIP() << "no capture data";
    rtcm::FrameScanner scanner;
    scanner.append(*capture);
    Bytes msm7;
    rtcm::FrameBatch ephemerides;
    while (const auto frame = scanner.next()) {
        if (rtcm::message_number(*frame) == 1087 && msm7.empty()) msm7.assign(frame->begin(), frame->end());
        if (rtcm::message_number(*frame) == 1020) ephemerides.append(*frame);
    }
    // The same epoch without the extended satellite info, which is where an MSM7 carries the
    // GLONASS channels.
    const Bytes msm4 = derive_stream(msm7, {ToMsm4{}});
    const auto satellites_in = [](const Derived& derived) {
        const auto frame = derived.batch.frame(0);
        EXPECT_EQ(rtcm::message_number(frame), 1012);
        // Bytes 9 and 10 of the frame are payload bits 48 to 63. Shifting by 7 drops bits 57 to
        // 63, and the mask removes bits 48 to 51.
        return (frame[9] << 8 | frame[10]) >> 7 & 0x1F;  // DF035, payload bits 52-56
    };
    // Another frame behind each MSM ends its epoch.
    const Bytes other = test::make_frame(1230);
    rtcm::FrameBatch with_info, without_info;
    with_info.append(msm7);
    with_info.append(other);
    without_info.append(msm4);
    without_info.append(other);

    // The order of the three calls is the test. A new Deriver knows no channel, so the MSM4 gives
    // a 1012 with no satellites and counts them all as unknown. The MSM7 then supplies the
    // channels, and the same MSM4 yields every satellite.
    Deriver deriver({ToLegacy{}});
    auto derived = deriver.apply(without_info, {});
    const auto count = derived.unknown_channel;
    EXPECT_GT(count, 0u);
    EXPECT_EQ(satellites_in(derived), 0);
    derived = deriver.apply(with_info, {});
    EXPECT_EQ(satellites_in(derived), count);
    EXPECT_EQ(derived.unknown_channel, 0u);
    EXPECT_EQ(satellites_in(deriver.apply(without_info, {})), count) << "channels remembered";

    // A second Deriver, so that no channel learned from the MSM7 above can help. The ephemerides
    // may not cover every satellite, so the last check asks only that those sent and those unknown
    // add up to the full count.
    Deriver from_ephemerides({ToLegacy{}});
    from_ephemerides.apply(ephemerides, {});
    derived = from_ephemerides.apply(without_info, {});
    EXPECT_GT(satellites_in(derived), 0);
    EXPECT_EQ(satellites_in(derived) + derived.unknown_channel, count);
}

// A field of a payload read and written as an unsigned number.
std::uint64_t get_bits(const Bytes& frame, std::size_t at, unsigned bits) {
    // Bit 0 is the highest bit of the first payload byte, and the 3 skips the frame's header. Bit
    // 64 is thus the top bit of frame byte 11. There is no bounds check, and at most 64 bits fit
    // the result.
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bits; ++i) value = value << 1 | (frame[3 + (at + i) / 8] >> (7 - (at + i) % 8) & 1);
    return value;
}
void set_bits(Bytes& frame, std::size_t at, unsigned bits, std::uint64_t value) {
    // Uses the numbering of get_bits. Only the lowest bits of the value are written, so a sum too
    // large for its field wraps: 64 in a 6-bit field becomes 0. The frame's CRC no longer matches
    // afterwards and has to be made again.
    for (unsigned i = 0; i < bits; ++i) {
        const auto bit = value >> (bits - 1 - i) & 1;
        auto& byte = frame[3 + (at + i) / 8];
        const auto mask = static_cast<std::uint8_t>(1 << (7 - (at + i) % 8));
        byte = static_cast<std::uint8_t>(bit ? byte | mask : byte & ~mask);
    }
}

// The comparison above must notice a conversion wrong in any field: each case changes one
// field of the first satellite of one legacy frame mid-stream (with a new CRC).
TEST(Legacy, TheComparisonFailsOnAWrongConversion) {
    const auto capture = test::read_capture("ntrip-msm7-plain.rtcm3");
    if (!capture) GTEST_SKIP() << "no capture data";
    test::TempDir dir;
    const Bytes legacy = derive_stream(*capture, {ToLegacy{}});
    const auto reference = convbin(dir, "msm", *capture);
    // The unchanged stream must agree first; otherwise a mismatch in the cases below would prove
    // nothing about the changed field.
    ASSERT_EQ(compare(reference, convbin(dir, "legacy", legacy)).mismatches, std::vector<std::string>{});

    struct Case {
        const char* what;
        std::uint16_t type;
        std::size_t at;  // payload bit
        unsigned bits;
        std::int64_t change;
    };
    // The positions count from the start of the payload. A 1004 has a 64-bit header, so the first
    // satellite's ID is at 64, and after a one-bit code indicator its pseudorange is at 71. A 1012
    // has a 61-bit header. Measured values change by 2 because one step is the tolerance itself:
    // two steps of pseudorange are 0.04 m against 0.02 m.
    const Case cases[] = {
        {"satellite", 1004, 64, 6, 1},
        {"L1 pseudorange", 1004, 71, 24, 2},
        {"L1 phase", 1004, 95, 20, 2},
        {"L1 CNR", 1004, 130, 8, 2},
        {"L2 pseudorange", 1004, 140, 14, 2},
        {"L2 phase", 1004, 154, 20, 2},
        {"L2 CNR", 1004, 181, 8, 2},
        {"GLONASS channel", 1012, 68, 5, 1},
        {"GLONASS L1 pseudorange", 1012, 73, 25, 2},
        {"GLONASS L1 phase", 1012, 98, 20, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rtcm::FrameScanner scanner;
        scanner.append(legacy);
        Bytes broken;
        std::size_t seen = 0;
        while (const auto frame = scanner.next()) {
            Bytes copy(frame->begin(), frame->end());
            // The counter moves only on frames of the wanted type, so this picks the eleventh of
            // them.
            if (rtcm::message_number(copy) == c.type && seen++ == 10) {
                const auto value = static_cast<std::int64_t>(get_bits(copy, c.at, c.bits)) + c.change;
                set_bits(copy, c.at, c.bits, static_cast<std::uint64_t>(value));
                // Cuts off the 3 header and 3 CRC bytes and frames the changed payload anew. With
                // the old CRC the decoder would reject the frame and never see the wrong value.
                copy = test::frame_of_payload(Bytes(copy.begin() + 3, copy.end() - 3));
            }
            broken.insert(broken.end(), copy.begin(), copy.end());
        }
        // Shows that an eleventh frame existed and was changed, so the comparison below really ran
        // on a broken stream.
        ASSERT_GT(seen, 10u);
        EXPECT_NE(compare(reference, convbin(dir, "broken", broken)).mismatches, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tarnvale::derive
