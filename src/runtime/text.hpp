// Splitting of the list texts the settings carry.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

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

}  // namespace tarnvale::runtime
