// Base64 (RFC 4648, standard alphabet, padded), as HTTP Basic credentials use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::runtime {

std::string base64_encode(std::string_view bytes);

// Strict: only the canonical encoding is accepted (length a multiple of four, padding only at
// the end, unused bits of the last symbol zero, no white space); anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tarnvale::runtime
