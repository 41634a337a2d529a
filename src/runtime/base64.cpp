/*
 * Converts bytes to Base64 text and back. Both directions go through a 24-bit group: three bytes
 * on one side, four 6-bit symbols on the other. The decoder's lookup table is built at compile
 * time from the encoder's alphabet, so the two cannot disagree.
 */
#include "runtime/base64.hpp"

#include <array>
#include <cstdint>

namespace tarnvale::runtime {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

// Indexed by any byte; 0xFF can mark non-symbols because symbol values stop at 63.
constexpr std::array<std::uint8_t, 256> decode_table = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<std::uint8_t>(alphabet[i])] = i;
    return table;
}();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint8_t(bytes[i]) << 16 | std::uint8_t(bytes[i + 1]) << 8 | std::uint8_t(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // The missing bytes count as zero bits, which the decoder insists on.
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A non-empty text has at least four characters here, so size() - 2 is in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t symbols = last ? 4 - padding : 4;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t d = 0;
            if (k < symbols) {
                d = decode_table[static_cast<std::uint8_t>(text[i + k])];
                if (d == invalid) return std::nullopt;  // '=' too: it is only valid as padding
            }
            // Padding shifts in zeros, so bytes keep their positions: "TQ==" gives 0x4D0000, and
            // only the top byte, 'M', is written.
            v = v << 6 | d;
        }
        out += char(v >> 16);
        if (symbols > 2) out += char(v >> 8 & 0xFF);
        if (symbols > 3) out += char(v & 0xFF);
        // Bits the padding leaves unused must be zero, or two texts would decode alike.
        if ((symbols == 2 && (v & 0xFFFF) != 0) || (symbols == 3 && (v & 0xFF) != 0)) return std::nullopt;
    }
    return out;
}

}  // namespace tarnvale::runtime
