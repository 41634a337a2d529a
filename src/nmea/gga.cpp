/*
 * Finds GGA sentences in a byte stream and turns them into positions. GgaReader::feed() cuts the
 * stream at '$' and line ends, carrying an unfinished sentence over to the next call in
 * `pending_`, and hands each finished one to parse_gga(). That checks the checksum if there is
 * one, then the address, the fix quality and the coordinates, and gives nothing as soon as one of
 * them fails. A bad sentence therefore costs only itself, and reading goes on after it.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include "nmea/nmea.hpp"
#include "runtime/text.hpp"

namespace tarnvale::nmea {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<double> plain_number(std::string_view text) {
    // Digits with at most one point: from_chars would also take signs, exponents, "inf" and "nan".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Two points pass the test above, but from_chars stops at the second, so "1.2.3" is refused
    // here.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "ddmm.mmmm" (latitude) or "dddmm.mmmm" (longitude) and its hemisphere, as signed degrees.
std::optional<double> coordinate(std::string_view digits, std::string_view hemisphere, char positive, char negative,
                                 double limit) {
    const auto value = plain_number(digits);
    if (!value || hemisphere.size() != 1 || (hemisphere[0] != positive && hemisphere[0] != negative))
        return std::nullopt;
    // The digits above the hundreds are whole degrees, the rest minutes: 4807.038 gives 48 and
    // 7.038, so 48 + 7.038 / 60 = 48.1173.
    const double degrees = std::floor(*value / 100);
    const double minutes = *value - degrees * 100;
    const double result = degrees + minutes / 60;
    // The limit itself is allowed: 9000.0 is the pole, 9000.6 is 90.01 degrees and refused.
    if (minutes >= 60 || result > limit) return std::nullopt;
    return hemisphere[0] == positive ? result : -result;
}

// Altitude and geoid separation: an empty or unreadable field counts as 0.
double signed_number(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value) ? value : 0;
}

int hex_digit(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<Fix> parse_gga(std::string_view sentence) {
    while (!sentence.empty() && (sentence.back() == '\r' || sentence.back() == '\n')) sentence.remove_suffix(1);
    if (sentence.empty() || sentence.front() != '$') return std::nullopt;
    auto body = sentence.substr(1);
    if (const auto star = body.find('*'); star != std::string_view::npos) {
        const auto sum = body.substr(star + 1);
        if (sum.size() != 2 || hex_digit(sum[0]) < 0 || hex_digit(sum[1]) < 0) return std::nullopt;
        body = body.substr(0, star);
        std::uint8_t computed = 0;
        // The checksum is the XOR of the bytes between '$' and '*', both left out: "AB" would give
        // 0x41 ^ 0x42 = 0x03, written "03".
        for (const char c : body) computed ^= static_cast<std::uint8_t>(c);
        if (computed != hex_digit(sum[0]) * 16 + hex_digit(sum[1])) return std::nullopt;
    }
    const auto fields = runtime::split(body, ',');
    const auto& address = fields[0];  // a talker of two letters or digits, then the type
    // Seven fields are the least that make the indexes up to 6 below valid; later ones are read
    // through `field`, which gives an empty text when they are absent.
    if (fields.size() < 7 || address.size() != 5 || !address.ends_with("GGA") ||
        !std::all_of(address.begin(), address.begin() + 2, [](char c) { return is_digit(c) || (c >= 'A' && c <= 'Z'); }))
        return std::nullopt;
    const auto& quality = fields[6];
    // Any run of zeros, such as "00", counts as no fix.
    if (quality.empty() || !std::ranges::all_of(quality, is_digit) || quality.find_first_not_of('0') == std::string_view::npos)
        return std::nullopt;
    const auto latitude = coordinate(fields[2], fields[3], 'N', 'S', 90);
    const auto longitude = coordinate(fields[4], fields[5], 'E', 'W', 180);
    if (!latitude || !longitude) return std::nullopt;
    const auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string_view{}; };
    return Fix{*latitude, *longitude, signed_number(field(9)) + signed_number(field(11))};
}

std::optional<Fix> GgaReader::feed(std::span<const std::uint8_t> bytes, std::string* sentence) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::optional<Fix> last;
    for (std::size_t at = 0; at < text.size();) {
        if (!in_sentence_) {
            at = text.find('$', at);
            if (at == std::string_view::npos) break;
            in_sentence_ = true;
        }
        // A '$' that is not the sentence's first byte begins the next one: this one never ended.
        const auto end = text.find_first_of("\r\n$", pending_.empty() ? at + 1 : at);
        const auto piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Checked before anything is appended, so `pending_` never grows past `max_line`. After a
        // drop the search for a '$' resumes at `end`, which may itself be one; when `end` is npos
        // the loop ends.
        if (pending_.size() + piece.size() > max_line) {
            pending_ = std::string();
            in_sentence_ = false;
            at = end;
            continue;
        }
        if (end == std::string_view::npos) {
            pending_.append(piece);
            break;
        }
        if (text[end] != '$') {
            // `whole` may point into `pending_`, so that buffer must stay untouched until the
            // sentence is parsed and copied out.
            const auto whole = pending_.empty() ? piece : std::string_view(pending_.append(piece));
            if (const auto fix = parse_gga(whole)) {
                last = fix;
                if (sentence) sentence->assign(whole);
            }
            in_sentence_ = false;
        }
        // A sentence cut across reads is rare: its buffer is given back, not kept for the next.
        pending_ = std::string();
        // A '$' is left in place and `in_sentence_` stays true: the next pass starts on it with an
        // empty `pending_`, which is why its search begins one byte further on.
        at = end + (text[end] == '$' ? 0 : 1);
    }
    return last;
}

}  // namespace tarnvale::nmea
