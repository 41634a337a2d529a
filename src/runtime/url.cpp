/*
 * Cleans a typed URL and finds the user information in a cleaned one. The offsets found count in
 * the text that was passed in, and `written_at` leads them back to the typed text.
 */
#include "runtime/url.hpp"

#include <algorithm>
#include <cctype>

namespace tarnvale::runtime {

CleanUrl clean_url(std::string_view typed) {
    // Without the cast, bytes from 80 up could be negative and count as blanks.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    std::size_t first = 0, last = typed.size();
    while (first < last && blank(typed[first])) ++first;
    while (last > first && blank(typed[last - 1])) --last;
    CleanUrl url;
    for (std::size_t i = first; i < last; ++i) {
        if (typed[i] == '\t' || typed[i] == '\n' || typed[i] == '\r') continue;
        url.text += typed[i];
        url.written_at.push_back(i);
    }
    return url;
}

std::optional<UserInfo> find_user_info(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    const auto scheme = url.substr(0, scheme_end);
    const auto scheme_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) || !std::all_of(scheme.begin(), scheme.end(), scheme_char))
        return std::nullopt;
    const auto begin = scheme_end + 3;
    // With no delimiter, npos - begin still covers all that is left, and substr stops at the end.
    const auto authority = url.substr(begin, url.find_first_of("/?#", begin) - begin);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    UserInfo info{begin, std::nullopt, begin + at};
    if (const auto colon = authority.substr(0, at).find(':'); colon != std::string_view::npos) info.colon = begin + colon;
    return info;
}

}  // namespace tarnvale::runtime
