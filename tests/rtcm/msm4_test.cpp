/*
 * Checks the conversion of MSM5, MSM6 and MSM7 frames to MSM4. An Msm holds a message as raw field
 * values; encode turns it into a frame, to_msm4 converts that, and decode reads the result back
 * for comparison with expected_msm4. Tables and special masks cover rounding, invalid markers,
 * padding and frames that must be refused. The last test converts real captures and lets RTKLIB's
 * convbin turn both streams into RINEX, whose observations must agree within MSM4's resolution.
 */
#include "rtcm/rtcm.hpp"

#include <stdlib.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "rtcm/bits.hpp"
#include "support/captures.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"

namespace tarnvale::rtcm {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// An MSM's content at the field widths of its MSM number (4 to 7).
struct Satellite {
    std::uint8_t rough_ms = 0;       // DF397
    std::uint8_t info = 0;           // extended satellite info: MSM5 and MSM7
    std::uint16_t rough_modulo = 0;  // DF398
    std::int16_t rate = 0;           // DF399: MSM5 and MSM7
    bool operator==(const Satellite&) const = default;
};

// Raw integers as they stand in the message, so their unit depends on the MSM number: a
// pseudorange of 32 in MSM7 is 1 in MSM4.
struct Cell {
    std::int64_t pseudorange = 0;  // DF400 or DF405
    std::int64_t phaserange = 0;   // DF401 or DF406
    std::uint16_t lock = 0;        // DF402 or DF407
    bool half_cycle = false;       // DF420
    std::uint16_t cnr = 0;         // DF403 or DF408
    std::int16_t rate = 0;         // DF404: MSM5 and MSM7
    bool operator==(const Cell&) const = default;
};

struct Msm {
    std::uint16_t type = 1077;
    std::uint64_t header = 0x0ABC'DEF0'1234'5678;  // the 61 bits from DF003 to DF418
    std::uint64_t satellite_mask = 0;
    std::uint32_t signal_mask = 0;
    std::uint64_t cell_mask = 0;  // satellites x signals bits, the first one lowest
    // One entry for each bit set in satellite_mask, and below one for each bit set in cell_mask.
    // encode does not check this, which lets a test build a frame with too few cells.
    std::vector<Satellite> satellites;
    std::vector<Cell> cells;
    bool operator==(const Msm&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it to show a failed comparison. The
// unary plus prints the one-byte fields as numbers, not characters.
void PrintTo(const Msm& m, std::ostream* os) {
    *os << "type " << m.type << " header " << std::hex << m.header << " masks " << m.satellite_mask << ' '
        << m.signal_mask << ' ' << m.cell_mask << std::dec << "\n satellites (ms, info, modulo, rate):";
    for (const auto& s : m.satellites)
        *os << " (" << +s.rough_ms << ", " << +s.info << ", " << s.rough_modulo << ", " << s.rate << ")";
    *os << "\n cells (pseudorange, phase range, lock, half, cnr, rate):";
    for (const auto& c : m.cells)
        *os << "\n  " << c.pseudorange << ", " << c.phaserange << ", " << c.lock << ", " << c.half_cycle << ", " << c.cnr
            << ", " << c.rate;
}

// Field widths in bits for one cell. The rates flag also covers the extended info and rate of each
// satellite, as these appear in the same messages.
struct Widths {
    int pseudorange, phaserange, lock, cnr;
    bool rates;
};

// Goes by the last digit alone, so 1077 and 1127 share a layout. Only numbers ending in 4 to 7 are
// meaningful here, since anything else falls through to the MSM7 widths.
Widths widths_of(std::uint16_t type) {
    switch (type % 10) {
        case 4: return {15, 22, 4, 6, false};
        case 5: return {15, 22, 4, 6, true};
        case 6: return {20, 24, 10, 10, false};
        default: return {20, 24, 10, 10, true};
    }
}

// Three satellites and two signals need 6 bits. A mask must stay within 64 bits to fit the field
// in Msm.
int cell_mask_bits(const Msm& m) { return std::popcount(m.satellite_mask) * std::popcount(m.signal_mask); }

// Writes the message column by column: one field for all satellites or cells, then the next field.
// decode has to read in exactly this order.
Bytes encode(const Msm& m) {
    const auto w = widths_of(m.type);
    // Keeps the two's complement pattern, so -1 becomes 64 one bits, of which only the low ones of
    // the field's width belong in the message.
    const auto twos = [](std::int64_t value) { return static_cast<std::uint64_t>(value); };
    test::BitWriter out;
    out.put(m.type, 12);
    out.put(m.header, 61);
    out.put(m.satellite_mask, 64);
    out.put(m.signal_mask, 32);
    out.put(m.cell_mask, cell_mask_bits(m));
    for (const auto& s : m.satellites) out.put(s.rough_ms, 8);
    if (w.rates)
        for (const auto& s : m.satellites) out.put(s.info, 4);
    for (const auto& s : m.satellites) out.put(s.rough_modulo, 10);
    if (w.rates)
        for (const auto& s : m.satellites) out.put(twos(s.rate), 14);
    for (const auto& c : m.cells) out.put(twos(c.pseudorange), w.pseudorange);
    for (const auto& c : m.cells) out.put(twos(c.phaserange), w.phaserange);
    for (const auto& c : m.cells) out.put(c.lock, w.lock);
    for (const auto& c : m.cells) out.put(c.half_cycle, 1);
    for (const auto& c : m.cells) out.put(c.cnr, w.cnr);
    if (w.rates)
        for (const auto& c : m.cells) out.put(twos(c.rate), 15);
    return test::frame_of_payload(out.bytes);
}

// Reads what encode writes, and also checks the CRC and length of the frame it is given. It trusts
// the masks to size the lists, so it is meant for well-formed messages.
Msm decode(std::span<const std::uint8_t> frame) {
    EXPECT_TRUE(is_whole_frame(frame));
    detail::BitReader in(frame.subspan(header_size, frame.size() - header_size - crc_size));
    Msm m;
    m.type = static_cast<std::uint16_t>(in.take(12));
    // The type has to be read first, as the widths of the later fields follow from it.
    const auto w = widths_of(m.type);
    m.header = in.take(61);
    m.satellite_mask = in.take(64);
    m.signal_mask = static_cast<std::uint32_t>(in.take(32));
    // Its width is known only now, from the two masks just read.
    m.cell_mask = in.take(static_cast<unsigned>(cell_mask_bits(m)));
    m.satellites.resize(static_cast<std::size_t>(std::popcount(m.satellite_mask)));
    m.cells.resize(static_cast<std::size_t>(std::popcount(m.cell_mask)));
    for (auto& s : m.satellites) s.rough_ms = static_cast<std::uint8_t>(in.take(8));
    if (w.rates)
        for (auto& s : m.satellites) s.info = static_cast<std::uint8_t>(in.take(4));
    for (auto& s : m.satellites) s.rough_modulo = static_cast<std::uint16_t>(in.take(10));
    if (w.rates)
        for (auto& s : m.satellites) s.rate = static_cast<std::int16_t>(in.take_signed(14));
    for (auto& c : m.cells) c.pseudorange = in.take_signed(static_cast<unsigned>(w.pseudorange));
    for (auto& c : m.cells) c.phaserange = in.take_signed(static_cast<unsigned>(w.phaserange));
    for (auto& c : m.cells) c.lock = static_cast<std::uint16_t>(in.take(static_cast<unsigned>(w.lock)));
    for (auto& c : m.cells) c.half_cycle = in.take(1) != 0;
    for (auto& c : m.cells) c.cnr = static_cast<std::uint16_t>(in.take(static_cast<unsigned>(w.cnr)));
    if (w.rates)
        for (auto& c : m.cells) c.rate = static_cast<std::int16_t>(in.take_signed(15));
    // The fields must end in the last payload byte. An MSM4 with one satellite and one signal
    // takes 170 bits of header and masks, 18 for the satellite and 48 for the cell: 236 bits, so
    // 30 bytes.
    EXPECT_EQ((in.position() + 7) / 8, frame.size() - header_size - crc_size) << "payload longer than its fields";
    return m;
}

// `count` satellites with one signal each, every cell present.
Msm one_signal_each(std::uint16_t type, std::size_t count) {
    Msm m;
    m.type = type;
    // Sets the top `count` bits: 3 gives 0b111 shifted up by 61. 64 is handled apart because
    // shifting a 64-bit value by 64 is undefined, and for the same reason the count must not be 0.
    m.satellite_mask = count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1) << (64 - count);
    m.signal_mask = 1u << 31;
    m.cell_mask = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    // Each satellite gets different values, so a swapped or shifted one shows up. They fit their
    // fields even for 64 satellites, where the modulo ends at 963 of 1023. The caller still has to
    // add `count` cells.
    for (std::size_t i = 0; i < count; ++i)
        m.satellites.push_back({static_cast<std::uint8_t>(70 + i), static_cast<std::uint8_t>(i % 14),
                                static_cast<std::uint16_t>(900 + i), static_cast<std::int16_t>(-100 - i)});
    return m;
}

// Empty when to_msm4 refuses the frame. Otherwise decode also verifies that the output is a whole
// frame without excess bytes.
std::optional<Msm> converted(const Msm& m) {
    std::array<std::uint8_t, max_frame_size> out{};
    const auto size = to_msm4(encode(m), out);
    if (!size) return std::nullopt;
    return decode(std::span(out).first(*size));
}

// What MSM4 keeps of `m`: the same header, masks and ranges; no extended info or rates.
Msm expected_msm4(const Msm& m, std::vector<Cell> cells) {
    Msm expected = m;
    // Replaces the last digit: 1077 - 7 + 4 = 1074, 1126 - 6 + 4 = 1124.
    expected.type = static_cast<std::uint16_t>(m.type - m.type % 10 + 4);
    for (auto& s : expected.satellites) s.info = 0, s.rate = 0;
    expected.cells = std::move(cells);
    return expected;
}

TEST(Msm4, ConvertsMsm5To7OfEverySystemAndNothingElse) {
    for (std::uint16_t system = 1070; system <= 1130; system += 10)
        for (std::uint16_t msm = 0; msm <= 9; ++msm) {
            SCOPED_TRACE(system + msm);
            EXPECT_EQ(converts_to_msm4(static_cast<std::uint16_t>(system + msm)), msm >= 5 && msm <= 7);
        }
    // A last digit from 5 to 7 is not enough: 1005, 1067, 1145 and 1147 have one but lie outside
    // the systems above.
    for (std::uint16_t type : {0, 1005, 1067, 1068, 1069, 1138, 1145, 1147, 4095}) EXPECT_FALSE(converts_to_msm4(type));
}

TEST(Msm4, HighResolutionCellsTakeMsm4ResolutionAndInvalidMarkers) {
    struct Row {
        Cell from, to;  // rates are dropped; only `from` carries one
    };
    // Pseudoranges are divided by 32 and phase ranges by 4: 47 / 32 = 1.47 gives 1, 48 / 32 = 1.5
    // gives 2. 524287 / 32 would round to 16384, too large for 15 signed bits, and its negative to
    // -16384, the invalid marker, so both stop at 16383 in size. Lock 96 means 128 ms = 2^7, hence
    // 3. CNR is divided by 16: 1 would round to 0, which means not measured, so it becomes 1, and
    // 1023 stops at 63, the most that 6 bits hold.
    const Row rows[] = {
        {{0, 0, 0, false, 0, 5}, {0, 0, 0, false, 0}},
        // Fine pseudorange 2^-29 ms to 2^-24 ms and fine phase range 2^-31 ms to 2^-29 ms:
        // nearest, halves away from zero.
        {{15, 1, 0, false, 0, 0}, {0, 0, 0, false, 0}},
        {{16, 2, 0, false, 0, 0}, {1, 1, 0, false, 0}},
        {{-16, -2, 0, false, 0, 0}, {-1, -1, 0, false, 0}},
        {{-17, -3, 0, false, 0, 0}, {-1, -1, 0, false, 0}},
        {{47, 5, 0, false, 0, 0}, {1, 1, 0, false, 0}},
        {{48, 6, 0, false, 0, 0}, {2, 2, 0, false, 0}},
        // At the field's ends the rounded value stays inside it and off the invalid marker.
        {{524287, 8388607, 0, false, 0, 0}, {16383, 2097151, 0, false, 0}},
        {{-524287, -8388607, 0, false, 0, 0}, {-16383, -2097151, 0, false, 0}},
        // Invalid markers carry over.
        {{-524288, -8388608, 0, false, 0, -16384}, {-16384, -2097152, 0, false, 0}},
        // Lock time: DF407 values stand for at least 0..63 ms in 1 ms steps, then 64 ms on
        // with the step doubling every 32 values; DF402 i means at least 2^(i+4) ms.
        {{0, 0, 31, false, 0, 0}, {0, 0, 0, false, 0}},
        {{0, 0, 32, false, 0, 0}, {0, 0, 1, false, 0}},
        {{0, 0, 63, false, 0, 0}, {0, 0, 1, false, 0}},
        {{0, 0, 64, false, 0, 0}, {0, 0, 2, false, 0}},
        {{0, 0, 95, false, 0, 0}, {0, 0, 2, false, 0}},
        {{0, 0, 96, false, 0, 0}, {0, 0, 3, false, 0}},
        {{0, 0, 447, false, 0, 0}, {0, 0, 13, false, 0}},
        {{0, 0, 479, false, 0, 0}, {0, 0, 14, false, 0}},
        {{0, 0, 480, false, 0, 0}, {0, 0, 15, false, 0}},
        {{0, 0, 704, false, 0, 0}, {0, 0, 15, false, 0}},
        {{0, 0, 1023, false, 0, 0}, {0, 0, 15, false, 0}},  // reserved: no shorter than 704
        // Half-cycle ambiguity as it is.
        {{0, 0, 0, true, 0, 0}, {0, 0, 0, true, 0}},
        // CNR 2^-4 dB-Hz to whole dB-Hz; 0 (not measured) stays 0 and a measured one stays measured.
        {{0, 0, 0, false, 1, 0}, {0, 0, 0, false, 1}},
        {{0, 0, 0, false, 23, 0}, {0, 0, 0, false, 1}},
        {{0, 0, 0, false, 24, 0}, {0, 0, 0, false, 2}},
        {{0, 0, 0, false, 807, 0}, {0, 0, 0, false, 50}},
        {{0, 0, 0, false, 808, 0}, {0, 0, 0, false, 51}},
        {{0, 0, 0, false, 1023, 0}, {0, 0, 0, false, 63}},
    };
    // 1106 and 1126 are MSM6, the others MSM7. Both have the same fine fields, so one table serves
    // for them.
    for (const std::uint16_t type : {1077, 1087, 1097, 1106, 1117, 1126, 1137}) {
        SCOPED_TRACE(type);
        // Each row becomes the only cell of its own satellite, so the table can have at most 64
        // rows.
        Msm m = one_signal_each(type, std::size(rows));
        std::vector<Cell> expected;
        for (const auto& row : rows) {
            m.cells.push_back(row.from);
            expected.push_back(row.to);
        }
        if (!widths_of(type).rates)
            for (auto& cell : m.cells) cell.rate = 0;
        EXPECT_EQ(converted(m), expected_msm4(m, expected));
    }
}

// MSM5 and MSM4 cells have the same widths apart from the rate, so no value may be rounded or
// limited. The cells hold the extremes of the fields, including the invalid markers -16384 and
// -2097152.
TEST(Msm4, Msm5CellsAreKeptBitForBit) {
    Msm m = one_signal_each(1095, 3);
    m.satellites[1].rough_ms = 255;  // invalid
    m.satellites[2].rate = -8192;    // invalid
    m.cells = {{-16384, -2097152, 15, true, 63, -16384}, {16383, 2097151, 0, false, 0, 16383}, {-5, 7, 9, false, 40, -1}};
    std::vector<Cell> expected = m.cells;
    for (auto& cell : expected) cell.rate = 0;
    EXPECT_EQ(converted(m), expected_msm4(m, expected));
}

TEST(Msm4, KeepsEveryCellOfSparseAndFullMasks) {
    // Two signals of three satellites with holes in the cell mask, and 64 satellites of one signal.
    Msm sparse;
    sparse.type = 1127;
    // Satellite bits 63, 1 and 0, so the bits set are far apart.
    sparse.satellite_mask = 0x8000'0000'0000'0003;
    sparse.signal_mask = 0x0000'0101;
    // Two bits for each of the three satellites, with 1, 1 and 2 of them set: four cells, matching
    // the list below.
    sparse.cell_mask = 0b10'01'11;
    sparse.satellites.resize(3);
    sparse.cells = {{1 << 10, 1 << 10, 200, false, 700, 0}, {-(1 << 10), -(1 << 10), 100, false, 600, 0},
                    {3 << 10, 3 << 10, 300, true, 500, 0}, {-(3 << 10), -(3 << 10), 600, false, 400, 0}};
    // In the first cell 1024 / 32 = 32, 1024 / 4 = 256 and 700 / 16 = 43.75, rounded to 44. Its
    // lock value 200 stands for 1024 + 8 * 32 = 1280 ms, which reaches 2^10 but not 2^11, so it
    // becomes 6.
    EXPECT_EQ(converted(sparse), expected_msm4(sparse, {{32, 256, 6, false, 44}, {-32, -256, 3, false, 38},
                                                       {96, 768, 9, true, 31}, {-96, -768, 15, false, 25}}));

    // The most satellites a mask can hold. Header and masks take 233 bits, satellites 64 * 36 and
    // cells 64 * 80, together 7657 bits or 958 bytes, which still fits the 1023 of a payload.
    Msm full = one_signal_each(1077, 64);
    full.cells.assign(64, Cell{32 * 7, 4 * 9, 700, true, 16 * 45, 0});
    EXPECT_EQ(converted(full), expected_msm4(full, std::vector(64, Cell{7, 9, 15, true, 45})));
}

TEST(Msm4, LeavesOutPaddingAfterTheFields) {
    Msm m = one_signal_each(1087, 2);
    m.cells.assign(2, Cell{-32 * 100, 4 * 100, 64, false, 16 * 40, 3});
    const Bytes frame = encode(m);
    // The payload is taken out of its frame, lengthened by 30 zero bytes and framed again, so
    // length and CRC are valid and only the padding differs.
    const Bytes padded = test::frame_of_payload(
        test::concat({Bytes(frame.begin() + header_size, frame.end() - crc_size), Bytes(30, 0)}));
    std::array<std::uint8_t, max_frame_size> out{}, out_of_padded{};
    const auto size = to_msm4(frame, out);
    ASSERT_TRUE(size);
    ASSERT_EQ(to_msm4(padded, out_of_padded), size);
    // Compares the whole buffers. Both started as zeros, so the bytes behind the frames have to
    // agree too.
    EXPECT_EQ(out, out_of_padded);
}

TEST(Msm4, RefusesFramesShorterThanTheirMasksCallFor) {
    Msm valid = one_signal_each(1077, 4);
    valid.cells.assign(4, Cell{});
    // The unchanged message must convert, so that the refusals below come from what each case
    // alters.
    ASSERT_TRUE(converted(valid));
    const Bytes frame = encode(valid);
    // 173 bits of header and masks, 4 * 36 for satellites and 4 * 80 for cells make 637 bits in 80
    // bytes. Only 3 bits are spare, so dropping a single byte already cuts into the last field.
    const Bytes payload(frame.begin() + header_size, frame.end() - crc_size);

    test::BitWriter too_many_cells;  // 9 satellites x 8 signals: more than the 64 cells a mask holds
    too_many_cells.put(1077, 12);
    too_many_cells.put(0, 61);
    too_many_cells.put(0x1FF, 64);
    too_many_cells.put(0xFF, 32);
    for (int i = 0; i < 16; ++i) too_many_cells.put(~std::uint64_t{0}, 64);
    Msm more_cells_than_bytes = valid;
    // An MSM7 cell takes 80 bits, so the payload ends 10 bytes before the place its mask calls
    // for.
    more_cells_than_bytes.cells.pop_back();  // the mask still says 4

    // These are whole frames with a matching CRC, so the refusal has to come from the payload.
    // Cutting at 20 bytes leaves 160 bits, while the signal mask ends at bit 169. The payload of
    // 0xFF bytes claims 64 satellites and 32 signals, far beyond 64 cells.
    const std::pair<const char*, Bytes> cases[] = {
        {"one byte less", test::frame_of_payload(Bytes(payload.begin(), payload.end() - 1))},
        {"cut inside the masks", test::frame_of_payload(Bytes(payload.begin(), payload.begin() + 20))},
        {"over 64 cells", test::frame_of_payload(too_many_cells.bytes)},
        {"cells missing", encode(more_cells_than_bytes)},
        {"type only", test::make_frame(1087, 2)},
        {"no payload", test::frame_of_payload({})},
        {"1023 bytes", test::make_frame(1097, 1023, 0xFF)},
    };
    std::array<std::uint8_t, max_frame_size> out{};
    for (const auto& [what, frame] : cases) EXPECT_FALSE(to_msm4(frame, out)) << what;
}

// A directory of its own under the system's temporary one, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarnvale-msm4-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so the path is taken from the
        // pattern only after the call.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not throw for a failed removal, which matters in a
        // destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// RINEX 3 observations by "epoch satellite type", e.g. "2026 12 17 11 22 55.0000000 G06 C1C".
using Observations = std::map<std::string, double>;

// Reads the observation codes of each satellite system from the header first, because the data
// lines hold bare columns whose meaning depends on that list.
Observations read_rinex_observations(const fs::path& file) {
    std::ifstream in(file);
    std::map<char, std::vector<std::string>> types;
    std::string line;
    char system = ' ';
    while (std::getline(in, line) && line.find("END OF HEADER") == std::string::npos) {
        if (line.find("SYS / # / OBS TYPES") != 60) continue;
        // A system with more than 13 codes continues on lines that start with a blank, and these
        // add to the system named last.
        if (line[0] != ' ') system = line[0];
        // Codes stand every 4 columns from column 7 on, the last at 55. The label starts at 60.
        for (std::size_t at = 7; at + 3 <= 60; at += 4)
            if (line[at] != ' ') types[system].push_back(line.substr(at, 3));
    }
    Observations observations;
    std::string epoch;
    while (std::getline(in, line)) {
        if (line.starts_with(">")) {
            // The 27 characters from year to seconds, without the leading "> ", as in "2026 12 17
            // 11 22 55.0000000".
            epoch = line.substr(2, 27);
            continue;
        }
        const std::string satellite = line.substr(0, 3);
        const auto& list = types[line[0]];
        // Each observation takes 16 columns, 14 for the value and 2 for flags. A line may end
        // early when its last observations are absent, so the length is tested too.
        for (std::size_t i = 0; i < list.size() && 3 + 16 * i < line.size(); ++i) {
            const std::string field = line.substr(3 + 16 * i, 14);
            // A blank field means no observation. It gets no entry, and std::stod would throw on
            // it.
            if (field.find_first_not_of(' ') != std::string::npos)
                observations[epoch + " " + satellite + " " + list[i]] = std::stod(field);
        }
    }
    return observations;
}

// The observations RTKLIB's convbin decodes from `stream`.
Observations convbin(const Bytes& stream, const fs::path& dir, const std::string& name) {
    const auto input = dir / (name + ".rtcm3");
    const auto output = dir / (name + ".obs");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // convbin starts.
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                 static_cast<std::streamsize>(stream.size()));
    test::Process process({}, {"-r", "rtcm3", "-v", "3.04", "-os", "-f", "5", "-o", output.string(), input.string()},
                          test::find_program("convbin"));
    const auto status = process.wait_exit(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << process.err();
    return read_rinex_observations(output);
}

// Half a unit of MSM4's fields, as RINEX shows them: pseudorange 2^-24 ms and phase range
// 2^-29 ms in metres (phase in cycles of the shortest wavelength, GLONASS G1's), CNR 1 dB-Hz
// (beside RTKLIB's own quarter dB-Hz steps); plus the last printed digit of each file.
double tolerance(char kind) {
    constexpr double metres_per_ms = 299792.458;
    constexpr double shortest_wavelength = 0.1867;
    constexpr double printed = 0.001;
    // The kind is the first letter of the RINEX code. The limits come to about 0.0099 m for
    // pseudorange, 0.0025 cycles for phase and 0.751 dB-Hz for the signal strength.
    switch (kind) {
        case 'C': return 0.5 * std::ldexp(metres_per_ms, -24) + printed;
        case 'L': return 0.5 * std::ldexp(metres_per_ms, -29) / shortest_wavelength + printed;
        default: return 0.5 + 0.25 + printed;
    }
}

TEST(Msm4, RealCapturesDecodeToTheSameObservationsWithinMsm4Resolution) {
    if (!fs::is_directory(TARNVALE_DATA_DIR)) GTEST_SKIP() << "no RTCM captures at " << TARNVALE_DATA_DIR;
    const TempDir dir;
    std::size_t compared = 0;
    for (const auto& facts : test::capture_inventory()) {
        // Without an MSM5, MSM6 or MSM7 both streams would be identical and the comparison would
        // show nothing.
        if (std::none_of(facts.types.begin(), facts.types.end(), [](auto& t) { return converts_to_msm4(t.first); }))
            continue;
        SCOPED_TRACE(facts.name);
        const auto bytes = test::read_capture(facts.name);
        ASSERT_TRUE(bytes);
        // Both streams get the same frames in the same order. Frames that do not convert are
        // copied to both, so ephemerides and station data reach convbin either way.
        Bytes original, msm4;
        FrameScanner scanner;
        scanner.append(*bytes);
        std::array<std::uint8_t, max_frame_size> out{};
        while (const auto frame = scanner.next()) {
            original.insert(original.end(), frame->begin(), frame->end());
            std::span<const std::uint8_t> kept = *frame;
            if (converts_to_msm4(message_number(*frame))) {
                const auto size = to_msm4(*frame, out);
                ASSERT_TRUE(size) << "an MSM" << message_number(*frame) % 10 << " frame of this capture";
                kept = std::span(out).first(*size);
            }
            // Copied before the next round, since `out` is reused for each converted frame.
            msm4.insert(msm4.end(), kept.begin(), kept.end());
        }

        // MSM4 carries no GLONASS frequency channel: a decoder takes it from GLONASS ephemerides
        // (1020), without which it cannot turn phase ranges into cycles.
        const bool glonass_channels_known = facts.types.contains(1020);
        const auto expected = convbin(original, dir.path(), "original");
        const auto actual = convbin(msm4, dir.path(), "msm4");
        ASSERT_FALSE(expected.empty());
        for (const auto& [key, value] : expected) {
            // Keys end in satellite and code, as in "G06 C1C": the third character from the end is
            // the kind of observation, the seventh the satellite system, where R is GLONASS.
            const char kind = key[key.size() - 3];
            if (kind == 'D') continue;  // Doppler: MSM4 carries no phase range rate
            const auto found = actual.find(key);
            const bool glonass_phase = key[key.size() - 7] == 'R' && kind == 'L';
            // A missing GLONASS phase is accepted only without known channels. Where one was
            // decoded all the same, its value is still compared.
            if (found == actual.end() && glonass_phase && !glonass_channels_known) continue;
            if (found == actual.end()) {
                ADD_FAILURE() << key << " missing from the MSM4 stream";
                continue;
            }
            EXPECT_NEAR(found->second, value, tolerance(kind)) << key;
            ++compared;
        }
        // The other direction: the conversion must not make observations appear that the original
        // stream does not give.
        for (const auto& [key, value] : actual) EXPECT_TRUE(expected.contains(key)) << key << " only in the MSM4 stream";
    }
    // Guards against passing with hardly any values compared, for instance when few captures
    // contain a convertible message.
    EXPECT_GT(compared, 10000u);
}

}  // namespace
}  // namespace tarnvale::rtcm
