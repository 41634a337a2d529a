// A pull reading its upstream's reply: whatever the bytes and their chunking, the same
// decision and the same stream data, a suffix of what was received; the refusal line stays
// bounded and on one line.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pull/pull.hpp"

using namespace tarnvale::pull;

namespace {

struct Outcome {
    ReplyReader::State state;
    std::vector<std::uint8_t> stream;
    bool operator==(const Outcome&) const = default;
};

// Feeds `reply` in chunks whose sizes cycle through `sizes` (whole when empty).
Outcome read_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> sizes) {
    ReplyReader reader;
    Outcome outcome;
    for (std::size_t i = 0; !reply.empty(); ++i) {
        const std::size_t size = sizes.empty() ? reply.size() : std::min<std::size_t>(1 + sizes[i % sizes.size()], reply.size());
        const auto data = reader.feed(reply.first(size));
        outcome.stream.insert(outcome.stream.end(), data.begin(), data.end());
        reply = reply.subspan(size);
    }
    reader.end();
    outcome.state = reader.state();
    if (outcome.state == ReplyReader::State::refused) {
        const auto line = reader.refusal();
        if (line.size() > 64 + 4 * ReplyReader::head_limit || line.find_first_of("\r\n") != std::string::npos)
            __builtin_trap();
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte says how many of the next bytes are chunk sizes.
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const auto sizes = input.first(std::min<std::size_t>(data[0] % 16, input.size()));
    const auto reply = input.subspan(sizes.size());

    const Outcome whole = read_reply(reply, {});
    if (read_reply(reply, sizes) != whole) __builtin_trap();
    if (whole.stream.size() > reply.size() ||
        !std::equal(whole.stream.begin(), whole.stream.end(), reply.end() - static_cast<std::ptrdiff_t>(whole.stream.size())))
        __builtin_trap();
    return 0;
}
