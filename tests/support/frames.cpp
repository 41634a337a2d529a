/*
 * Builds RTCM 3 frames bit by bit and cuts byte streams into random chunks. The typed builders lay
 * out a payload, two of them through BitWriter, and pass it to frame_of_payload, which adds the
 * header and checksum.
 */
#include "support/frames.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include "rtcm/rtcm.hpp"

namespace tarnvale::test {

// The length field has ten bits, so the payload may hold at most 1023 bytes.
Bytes frame_of_payload(const Bytes& payload, std::uint8_t reserved) {
    Bytes frame(3 + payload.size());
    frame[0] = 0xD3;
    // The two low bits here are the top of the length: 300 bytes is 0x12C, giving 0x01 here and
    // 0x2C in the next byte when `reserved` is 0.
    frame[1] = static_cast<std::uint8_t>((reserved << 2) | ((payload.size() >> 8) & 0x03));
    frame[2] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    std::copy(payload.begin(), payload.end(), frame.begin() + 3);
    // The checksum covers header and payload, so it is taken before its own three bytes are
    // appended.
    const auto crc = rtcm::crc24q(frame);
    frame.push_back(static_cast<std::uint8_t>(crc >> 16));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    return frame;
}

Bytes make_frame(std::uint16_t type, std::size_t payload_size, std::uint8_t fill) {
    Bytes payload(std::max<std::size_t>(payload_size, 2), fill);
    // Type 1005 is 0x3ED, so with the default fill the payload starts 0x3E 0xDA.
    payload[0] = static_cast<std::uint8_t>(type >> 4);
    payload[1] = static_cast<std::uint8_t>((type << 4) | (fill & 0x0F));
    return frame_of_payload(payload);
}

void BitWriter::put(std::uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i, ++bit) {
        // A new byte starts at zero, so bits not yet written in the last byte read as zero
        // padding.
        if (bit % 8 == 0) bytes.push_back(0);
        if ((value >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
}

Bytes make_position_frame(std::uint16_t type, std::int64_t x, std::int64_t y, std::int64_t z, std::uint16_t station) {
    // Keeps the low 38 bits of the two's complement form, so -1 is written as 38 one bits.
    constexpr std::uint64_t mask38 = (std::uint64_t{1} << 38) - 1;
    BitWriter w;
    w.put(type, 12);
    w.put(station, 12);
    w.put(0, 6);                                // ITRF realisation year
    w.put(0b1100, 4);                           // GPS, GLONASS, Galileo, reference-station indicators
    w.put(static_cast<std::uint64_t>(x) & mask38, 38);
    w.put(0, 2);                                // single receiver oscillator, reserved
    w.put(static_cast<std::uint64_t>(y) & mask38, 38);
    w.put(0, 2);                                // quarter cycle indicator
    w.put(static_cast<std::uint64_t>(z) & mask38, 38);
    // The fields so far take 152 bits, or 19 bytes; the height makes it 21.
    if (type == 1006) w.put(0, 16);             // antenna height
    return frame_of_payload(w.bytes);
}

// The header alone fills 7 bytes, so a smaller `payload_size` does not shorten the frame.
Bytes make_observation_frame(std::uint16_t type, std::uint32_t epoch_field, std::size_t payload_size) {
    BitWriter w;
    w.put(type, 12);
    w.put(0, 12);  // station ID
    const bool legacy_glonass = type >= 1009 && type <= 1012;
    w.put(epoch_field, legacy_glonass ? 27 : 30);
    while (w.bytes.size() < payload_size) w.put(0x5A, 8);
    return frame_of_payload(w.bytes);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::optional<Bytes> read_capture(const std::string& name) {
    std::ifstream in(std::filesystem::path(TARNVALE_DATA_DIR) / name, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::span<const std::uint8_t>> random_chunks(std::span<const std::uint8_t> bytes, std::uint32_t seed,
                                                         std::size_t max_chunk) {
    std::mt19937 random(seed);
    // Drawing the logarithm evenly favours small sizes: with a maximum of 65536, about half the
    // draws fall below 256. `max_chunk` must be at least 1.
    std::uniform_real_distribution<double> magnitude(0, std::log(static_cast<double>(max_chunk) + 1));
    std::vector<std::span<const std::uint8_t>> chunks;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto size = std::clamp<std::size_t>(static_cast<std::size_t>(std::exp(magnitude(random))), 1, max_chunk);
        chunks.push_back(bytes.subspan(at, std::min(size, bytes.size() - at)));
        at += chunks.back().size();
    }
    return chunks;
}

}  // namespace tarnvale::test
