// How a typed URL is read before any parser sees it, and where its user information lies,
// so that the connection and the masked settings line agree on what the password is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::runtime {

// A URL as browsers read what was typed: blanks and controls around it cut, tabs and line
// breaks dropped anywhere. `written_at[i]` is where `text[i]` stands in the typed text.
struct CleanUrl {
    std::string text;
    std::vector<std::size_t> written_at;
};
CleanUrl clean_url(std::string_view typed);

// The user information of a clean URL "scheme://userinfo@host...": it ends at the last '@'
// before the host ends at '/', '?' or '#' (earlier ones belong to the password), and its
// first ':' splits the user name from the password.
struct UserInfo {
    std::size_t begin;                 // the user name's first byte
    std::optional<std::size_t> colon;  // before the password, when there is one
    std::size_t at;                    // the '@' that ends it
};
std::optional<UserInfo> find_user_info(std::string_view url);

}  // namespace tarnvale::runtime
