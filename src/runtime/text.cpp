/*
 * Decodes UTF-8 one step at a time, and validates a text by taking such steps until it is used up
 * or one of them fails.
 */
#include "runtime/text.hpp"

namespace tarnvale::runtime {

Utf8Step decode_utf8(std::string_view text) noexcept {
    const auto lead = static_cast<std::uint8_t>(text[0]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    char32_t code_point = 0;
    // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
    // continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {lead, 1, false};
    }
    std::size_t taken = 1;
    for (; taken < length && taken < text.size(); ++taken) {
        const auto c = static_cast<std::uint8_t>(text[taken]);
        if (taken == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
        code_point = code_point << 6 | (c & 0x3F);
    }
    // Reached by a bad byte and by a text that ends early. E2 82 41 gives length 2, so the next
    // step starts at the 41.
    if (taken < length) return {lead, taken, false};
    return {code_point, length, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto step = decode_utf8(text);
        if (!step.valid) return false;
        text.remove_prefix(step.length);
    }
    return true;
}

}  // namespace tarnvale::runtime
