// The de-chunker of NTRIP 2.0 uploads: any body, cut anywhere, gives the same body bytes, the
// same error and the same end, and never more body bytes than it was fed.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "caster/caster.hpp"

using namespace tarnvale;

namespace {

auto decode(const std::uint8_t* data, std::size_t size, std::size_t piece_size) {
    caster::Dechunker dechunker;
    std::string body;
    std::optional<caster::ChunkError> error;
    for (std::size_t at = 0; at < size && !error; at += piece_size) {
        std::vector<std::uint8_t> piece(data + at, data + std::min(size, at + piece_size));
        const auto decoded = dechunker.decode(piece);
        if (decoded.body_size > piece.size()) __builtin_trap();
        body.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(decoded.body_size));
        error = decoded.error;
    }
    return std::tuple(body, error, dechunker.finished());
}

}  // namespace

// The first byte chooses the size of the pieces the rest is fed in.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece_size = data[0] % 64 + 1;
    if (decode(data + 1, size - 1, std::max<std::size_t>(size, 1)) != decode(data + 1, size - 1, piece_size))
        __builtin_trap();
    return 0;
}
