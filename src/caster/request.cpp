#include <algorithm>
#include <span>
#include <vector>

#include "runtime/base64.hpp"
#include "runtime/text.hpp"
#include "caster/caster.hpp"
#include "caster/session.hpp"

namespace tarnvale::caster {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const auto step = runtime::decode_utf8(in.substr(i));
        out += step.valid ? in.substr(i, step.length) : replacement;
        i += step.length;
    }
    return out;
}

// Length of the Unicode white-space character at `at` in valid UTF-8 text, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::string_view others[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    const auto rest = text.substr(at);
    for (auto w : others)
        if (rest.starts_with(w)) return w.size();
    // U+2000 to U+200A
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<std::uint8_t>(rest[2]) >= 0x80 &&
        static_cast<std::uint8_t>(rest[2]) <= 0x8A)
        return 3;
    return 0;
}

// The first `count` pieces of `text` split at runs of white space.
std::vector<std::string_view> first_words(std::string_view text, std::size_t count) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size() && words.size() < count) {
        if (const auto w = white_space_at(text, i)) {
            i += w;
            continue;
        }
        const std::size_t begin = i;
        while (i < text.size() && white_space_at(text, i) == 0) ++i;
        words.push_back(text.substr(begin, i - begin));
    }
    return words;
}

struct Head {
    std::vector<std::string_view> lines;  // the request line first
    std::size_t size = 0;
    bool complete = false;  // ends with an empty line
};

// Lines of the header block: split at LF with a CR before it removed, up to the first empty
// line. The bytes of a line feed and a carriage return are never part of a UTF-8 sequence,
// so the raw bytes can be split before the text is decoded.
Head split_head(std::string_view read) {
    HeadEnd end;
    Head head;
    head.size = end.take(read);
    head.complete = end.found();
    const auto text = read.substr(0, head.size);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        head.lines.push_back(line);
    }
    if (head.complete) head.lines.pop_back();  // the empty line that ends it
    return head;
}

// The values of the header lines after the request line named `name` (compared without case),
// without the blanks around them, in order.
std::vector<std::string_view> header_values(const Head& head, std::string_view name) {
    std::vector<std::string_view> values;
    for (auto line : std::span(head.lines).subspan(1)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !runtime::equal_ignoring_case(line.substr(0, colon), name)) continue;
        values.push_back(runtime::trim_blanks(line.substr(colon + 1)));
    }
    return values;
}

// Whether a header line is `name: value`, both compared without case.
bool has_header(const Head& head, std::string_view name, std::string_view value) {
    return std::ranges::any_of(header_values(head, name),
                               [&](std::string_view given) { return runtime::equal_ignoring_case(given, value); });
}

// The value of the first header line named `name` (compared without case), without the blanks
// around it.
std::optional<std::string_view> header_value(const Head& head, std::string_view name) {
    for (auto line : std::span(head.lines).subspan(1)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !runtime::equal_ignoring_case(line.substr(0, colon), name)) continue;
        return runtime::trim_blanks(line.substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace

std::size_t HeadEnd::take(std::string_view piece) {
    std::size_t n = 0;
    while (n < piece.size() && !found_) {
        const char c = piece[n++];
        if (c == '\n') {
            found_ = at_ != At::in_line;
            at_ = At::line_start;
        } else {
            at_ = c == '\r' && at_ == At::line_start ? At::line_start_cr : At::in_line;
        }
    }
    return n;
}

std::optional<RequestKind> request_kind(std::string_view read) {
    if (read.starts_with("POST /")) return RequestKind::upload;
    if (read.starts_with("GET /")) return RequestKind::download;
    if (read.starts_with("SOURCE ")) return RequestKind::source;
    return std::nullopt;
}

ParsedRequest parse_request(std::string_view read) {
    const auto head = split_head(read);
    if (head.lines.empty()) return RequestError::malformed;

    const std::string request_line = utf8_lossy(head.lines.front());
    const auto words = first_words(request_line, 2);
    if (words.size() < 2 || !words[1].starts_with('/')) return RequestError::malformed;
    const bool ntrip2 = has_header(head, "Ntrip-Version", "Ntrip/2.0");

    const auto authorization = std::find_if(head.lines.begin(), head.lines.end(),
                                            [](std::string_view l) { return l.starts_with("Authorization: "); });
    if (authorization == head.lines.end()) {
        // What clients ask first to learn the mountpoints; a request cut short is none.
        if (words[0] == "GET" && words[1] == "/" && head.complete) return SourcetableRequest{ntrip2};
        return RequestError::no_authorization;
    }
    constexpr std::string_view basic = "Authorization: Basic ";
    if (!authorization->starts_with(basic)) return RequestError::bad_authorization;
    // Base64 is ASCII only, so decoding the raw bytes equals decoding their UTF-8 reading.
    const auto decoded = runtime::base64_decode(authorization->substr(basic.size()));
    if (!decoded) return RequestError::bad_authorization;
    const std::string user_pass = utf8_lossy(*decoded);
    const std::size_t colon = user_pass.find(':');
    if (colon == std::string::npos) return RequestError::bad_authorization;
    const auto gga = header_values(head, "Ntrip-GGA");
    return CasterRequest{std::string(words[1].substr(1)), head.size, ntrip2,
                         has_header(head, "Transfer-Encoding", "chunked"), user_pass.substr(0, colon),
                         user_pass.substr(colon + 1), gga.empty() ? std::string() : std::string(gga.front())};
}

std::variant<CasterRequest, RequestError> parse_source_request(std::string_view read) {
    const auto head = split_head(read);
    if (head.lines.empty()) return RequestError::malformed;
    const std::string request_line = utf8_lossy(head.lines.front());
    const auto words = first_words(request_line, 3);
    if (words.size() < 3 || words[0] != "SOURCE") return RequestError::malformed;
    auto mountpoint = words[2];
    if (mountpoint.starts_with('/')) mountpoint.remove_prefix(1);
    if (mountpoint.empty()) return RequestError::malformed;
    return CasterRequest{std::string(mountpoint), head.size, false, false, {}, std::string(words[1]), {}};
}

RequestFacts request_facts(std::string_view read) {
    RequestFacts facts;
    const auto head = split_head(read);
    if (head.lines.empty()) return facts;
    const std::string request_line = utf8_lossy(head.lines.front());
    const auto words = first_words(request_line, 3);
    const bool source = !words.empty() && words[0] == "SOURCE";
    if (words.size() > (source ? 2u : 1u)) {
        auto target = words[source ? 2 : 1];
        if (target.starts_with('/')) target.remove_prefix(1);
        facts.mountpoint = target.substr(0, Session::max_mountpoint + 1);
    }
    facts.ntrip2 = has_header(head, "Ntrip-Version", "Ntrip/2.0");
    auto agent = header_value(head, source ? "Source-Agent" : "User-Agent");
    if (!agent) agent = header_value(head, source ? "User-Agent" : "Source-Agent");
    if (agent) facts.agent = agent->substr(0, 256);
    return facts;
}

}  // namespace tarnvale::caster
