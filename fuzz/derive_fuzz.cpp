// Derived streams of frames built from the input (MSM whose masks agree with their length,
// station and antenna messages, GLONASS ephemerides, raw frames of any type), cut into batches
// at times the input chooses, through operations it chooses: every frame the operations make
// is whole, with a valid CRC, and decodes as its message; nothing else but input frames comes out.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "derive/derive.hpp"
#include "rtcm/bits.hpp"
#include "rtcm/rtcm.hpp"

namespace {

using namespace tarnvale;
using Bytes = std::vector<std::uint8_t>;

// A trap rather than assert, so a failed check still stops the run in a build with NDEBUG defined.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Reads the fuzz input front to back; past its end every byte is 0.
class Input {
public:
    explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint8_t byte() {
        if (data_.empty()) return 0;
        const auto b = data_.front();
        data_ = data_.subspan(1);
        return b;
    }
    // Takes whole bytes, most significant first, and keeps the low n bits: bits(12) uses up two
    // bytes and drops the top four bits. n may be at most 64, and 64 skips the mask because
    // shifting a 64-bit value by 64 is undefined.
    std::uint64_t bits(unsigned n) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < (n + 7) / 8; ++i) value = value << 8 | byte();
        return n == 64 ? value : value & ((std::uint64_t{1} << n) - 1);
    }
    bool empty() const { return data_.empty(); }

private:
    std::span<const std::uint8_t> data_;
};

// The payload may be at most 1023 bytes, the most a 10-bit length can hold. The CRC is taken over
// header and payload before its own three bytes are appended, high byte first.
Bytes seal(const std::vector<std::uint8_t>& payload) {
    Bytes frame{rtcm::preamble, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    const auto crc = rtcm::crc24q(frame);
    for (const int shift : {16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(crc >> shift));
    return frame;
}

// An MSM4-7 frame whose masks agree with its length, the rest of its bits from the input.
Bytes msm_frame(Input& in) {
    static constexpr std::uint16_t systems[] = {1070, 1080, 1090, 1120};
    const unsigned msm = 4 + in.byte() % 4;
    const std::uint16_t type = systems[in.byte() % 4] + msm;
    // Few satellites and signals, so that satellites x signals stays within 64.
    std::uint64_t satellites = in.bits(64) & in.bits(64) & in.bits(64);
    // A bit survives three ANDed draws about one time in eight, so evenly spread input gives
    // around 8 satellites and 4 signals.
    std::uint32_t signals = static_cast<std::uint32_t>(in.bits(32) & in.bits(32) & in.bits(32));
    while (std::popcount(satellites) * std::popcount(signals) > 64) satellites &= satellites - 1;
    const auto n_sat = static_cast<std::size_t>(std::popcount(satellites));
    const auto n_sig = static_cast<std::size_t>(std::popcount(signals));
    // The largest case fits: 169 header and mask bits, 64 cell bits, 64 satellites of 36 bits and
    // 64 cells of 80 bits make 7657 bits, or 958 bytes.
    std::array<std::uint8_t, 1024> payload{};
    rtcm::detail::BitWriter out(payload);
    out.put(type, 12);
    out.put(in.bits(61), 61);
    out.put(satellites, 64);
    out.put(signals, 32);
    // The cells set here, not satellites x signals, decide how much signal data must follow.
    std::size_t cells = 0;
    for (std::size_t i = 0; i < n_sat * n_sig; ++i) {
        const bool cell = in.byte() % 4 != 0;
        cells += cell;
        out.put(cell, 1);
    }
    // Bits per satellite and per cell depend on the MSM number. An MSM7 with 2 satellites, 2
    // signals and 3 cells set takes 169 + 4 + 72 + 240 = 485 bits, so 61 bytes.
    const std::size_t satellite_bits = msm == 5 || msm == 7 ? 36 : 18;
    const std::size_t cell_bits = msm == 4 ? 48 : msm == 5 ? 63 : msm == 6 ? 65 : 80;
    for (std::size_t bits = n_sat * satellite_bits + cells * cell_bits; bits > 0;) {
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(bits, 8));
        out.put(in.byte(), n);
        bits -= n;
    }
    const auto size = out.finish();
    return seal({payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size)});
}

Bytes any_frame(Input& in) {
    static constexpr std::uint16_t types[] = {1004, 1005, 1006, 1007, 1008, 1012, 1020, 1033, 1077, 1087, 1230};
    // About one frame in eight gets an arbitrary 12-bit type. The others get a listed type over a
    // random body, so operations also meet known types with a wrong length.
    const std::uint16_t type = in.byte() < 32 ? static_cast<std::uint16_t>(in.bits(12)) : types[in.byte() % 11];
    const std::size_t size = in.byte() % 64;
    std::vector<std::uint8_t> payload(size);
    for (auto& b : payload) b = in.byte();
    // The type fills the first 12 bits: 1005 is 0x3ED, giving 0x3E and then 0xD in the high
    // nibble. A payload under 2 bytes has no room for it and stays as read.
    if (size >= 2) {
        payload[0] = static_cast<std::uint8_t>(type >> 4);
        payload[1] = static_cast<std::uint8_t>((type & 0x0F) << 4 | (payload[1] & 0x0F));
    }
    return seal(payload);
}

std::size_t bytes_for(std::size_t bits) { return (bits + 7) / 8; }

// A frame an operation made decodes as its message.
void check_decodes(std::span<const std::uint8_t> frame) {
    check(rtcm::is_whole_frame(frame));
    const auto payload = frame.subspan(rtcm::header_size, frame.size() - rtcm::header_size - rtcm::crc_size);
    const auto type = rtcm::message_number(frame);
    rtcm::detail::BitReader in(payload);
    switch (type) {
        // The satellite count follows 55 bits, or 52 for GLONASS, whose epoch field is shorter.
        // Eight satellites in a 1004 need 64 + 8 * 125 = 1064 bits, exactly 133 bytes.
        case 1004:
        case 1012: {
            const bool glonass = type == 1012;
            in.skip(glonass ? 52 : 55);
            const auto satellites = in.take(5);
            check(payload.size() == bytes_for((glonass ? 61 : 64) + satellites * (glonass ? 130 : 125)));
            return;
        }
        case 1006: {
            check(payload.size() == 21);
            const auto decoded = rtcm::decode_station_position(frame);
            // A station without a position is a valid outcome; any other decoding error trips the
            // check.
            check(std::holds_alternative<rtcm::StationPosition>(decoded) ||
                  std::get<rtcm::PositionError>(decoded) == rtcm::PositionError::no_position);
            return;
        }
        case 1008: {
            in.skip(24);
            const auto length = in.take(8);
            // The last 16 bits leave no room for a serial number. A 14-character descriptor gives
            // 24 + 8 + 112 + 16 bits, or 20 bytes.
            check(length >= 1 && length <= 31 && payload.size() == bytes_for(24 + 8 + 8 * length + 16));
            return;
        }
        // Any other type must decode as MSM, so an operation that makes a new kind of message
        // needs its own case above.
        default: check(rtcm::decode_msm(frame).has_value());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in({data, size});
    const auto choice = in.byte();
    std::vector<derive::Operation> operations;
    for (int i = 0; i < 6; ++i) {
        // A clear bit maps to 6, which adds nothing. Choice 0x85 picks ToMsm4 and SetAntenna, and
        // its top bit then reverses them.
        switch (choice >> i & 1 ? i : 6) {
            case 0: operations.emplace_back(derive::ToMsm4{}); break;
            case 1: operations.emplace_back(derive::ToLegacy{}); break;
            case 2: operations.emplace_back(derive::SetAntenna{"ADVNULLANTENNA", 7}); break;
            case 3: operations.emplace_back(derive::SetPosition{{51.5, -0.1, 45.0}}); break;
            case 4: operations.emplace_back(derive::Thin{1u + in.byte() % 10, std::nullopt}); break;
            case 5: operations.emplace_back(derive::KeepTypes{rtcm::MessageTypes::parse("1004-1012,1074-1097")}); break;
            default: break;
        }
    }
    if (choice & 0x80) std::reverse(operations.begin(), operations.end());

    derive::Deriver deriver(operations);
    // Kept across batches, as the deriver is, so a frame that comes out later than it went in
    // still counts as input.
    std::set<Bytes> inputs;
    // Time comes from the input, not the real clock, so a saved input replays identically.
    auto now = derive::Deriver::Clock::time_point{};
    for (int batches = 0; batches < 64 && !in.empty(); ++batches) {
        rtcm::FrameBatch batch;
        for (auto frames = in.byte() % 8; frames > 0; --frames) {
            const auto frame = in.byte() % 2 ? msm_frame(in) : any_frame(in);
            inputs.insert(frame);
            batch.append(frame);
        }
        now += std::chrono::seconds(in.byte() % 16);
        const auto derived = deriver.apply(batch, now);
        for (std::size_t i = 0; i < derived.batch.frame_count(); ++i) {
            const auto frame = derived.batch.frame(i);
            // Input frames may be malformed inside and are accepted only byte for byte; a frame
            // changed in any way has to decode.
            if (!inputs.contains(Bytes(frame.begin(), frame.end()))) check_decodes(frame);
        }
    }
    return 0;
}
