// One entry of a list setting such as TVL_DERIVED_MOUNTPOINTS: "NAME=VALUE word word".
#pragma once

#include <string_view>
#include <vector>

#include "runtime/text.hpp"

namespace tarnvale::runtime {

struct ListEntry {
    std::string_view name;                // the first word up to its first '='
    std::string_view value;               // after that '=', empty without one
    std::vector<std::string_view> words;  // the words after the first
};

// Words are separated by one or more spaces.
inline ListEntry read_list_entry(std::string_view entry) {
    ListEntry read;
    bool first = true;
    for (const auto word : split(entry, ' ')) {
        if (word.empty()) continue;
        if (!first) {
            read.words.push_back(word);
            continue;
        }
        first = false;
        const auto equals = word.find('=');
        read.name = word.substr(0, equals);
        if (equals != std::string_view::npos) read.value = word.substr(equals + 1);
    }
    return read;
}

}  // namespace tarnvale::runtime
