// Small text helpers: splitting the list texts the settings carry, trimming, comparing without case,
// durations in log lines, decoding UTF-8.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tarnvale::runtime {

// Every piece between separators, empty ones included: "a;" gives "a" and "", "" gives "".
inline std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto end = std::min(text.find(separator, start), text.size());
        pieces.push_back(text.substr(start, end - start));
        if (end == text.size()) return pieces;
        start = end + 1;
    }
}

// The text without the spaces and tabs around it.
inline std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Equal but for the case of ASCII letters.
inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    return std::ranges::equal(a, b, {}, lower, lower);
}

// A duration as seconds for log lines: 60000 ms as "60", 500 ms as "0.5".
inline std::string seconds_text(std::chrono::milliseconds duration) {
    return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

// One step through UTF-8 text: the code point at the front and the bytes it takes. Invalid
// bytes give `valid` false and the length of the maximal invalid subpart (at least 1), which
// is what one U+FFFD replaces.
struct Utf8Step {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
// Decodes the front of `text`, which is not empty.
Utf8Step decode_utf8(std::string_view text) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace tarnvale::runtime
