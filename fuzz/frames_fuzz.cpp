// Frame extraction and ingest, whatever the bytes and their chunking:
//  - the raw input, cut into chunks, gives exactly the frames a plain scan of the whole input finds;
//  - frames built from the input, with garbage between them, come out of the ingest once each, in
//    order, the types it does not forward left out.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "rtcm/rtcm.hpp"
#include "sources/sources.hpp"

namespace {

using namespace tarnvale;
using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<Bytes>;

// Reads the fuzz input front to back; past its end every byte is 0.
class Input {
public:
    explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return data_.empty(); }
    std::uint8_t byte() {
        if (data_.empty()) return 0;
        const auto b = data_.front();
        data_ = data_.subspan(1);
        return b;
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        const auto piece = data_.first(std::min(n, data_.size()));
        data_ = data_.subspan(piece.size());
        return piece;
    }

private:
    std::span<const std::uint8_t> data_;
};

// Chunk sizes of 1 to 4096 bytes, spread over the orders of magnitude, from a seed.
class Chunker {
public:
    explicit Chunker(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
    std::vector<std::span<const std::uint8_t>> cut(std::span<const std::uint8_t> bytes) {
        std::vector<std::span<const std::uint8_t>> chunks;
        while (!bytes.empty()) {
            state_ = state_ * 1103515245u + 12345u;
            const std::size_t size = 1 + ((state_ >> 8) & ((1u << ((state_ >> 28) % 13)) - 1));
            chunks.push_back(bytes.first(std::min(size, bytes.size())));
            bytes = bytes.subspan(chunks.back().size());
        }
        return chunks;
    }

private:
    std::uint32_t state_;
};

// The frames of `bytes` by the plainest scan: a whole frame at a preamble is taken, else the
// search goes on at the next byte. It ends at a preamble whose frame is not complete yet: more
// bytes would decide whether it is one.
Frames plain_scan(std::span<const std::uint8_t> bytes) {
    Frames frames;
    for (std::size_t i = 0; i < bytes.size();) {
        if (bytes[i] != rtcm::preamble) {
            ++i;
            continue;
        }
        if (i + rtcm::header_size > bytes.size()) break;
        const std::size_t size = rtcm::header_size + (((bytes[i + 1] & 3u) << 8) | bytes[i + 2]) + rtcm::crc_size;
        if (i + size > bytes.size()) break;
        if (rtcm::is_whole_frame(bytes.subspan(i, size))) {
            frames.emplace_back(bytes.begin() + i, bytes.begin() + i + size);
            i += size;
        } else {
            ++i;
        }
    }
    return frames;
}

Frames scan_chunked(std::span<const std::uint8_t> bytes, Chunker& chunker) {
    Frames frames;
    rtcm::FrameScanner scanner;
    for (const auto chunk : chunker.cut(bytes)) {
        scanner.append(chunk);
        while (const auto frame = scanner.next()) frames.emplace_back(frame->begin(), frame->end());
        if (scanner.pending_size() >= 2 * rtcm::max_frame_size) __builtin_trap();
    }
    return frames;
}

Bytes frame_of(std::uint16_t type, std::span<const std::uint8_t> body) {
    Bytes frame{rtcm::preamble, 0, 0, static_cast<std::uint8_t>(type >> 4), static_cast<std::uint8_t>(type << 4)};
    frame.insert(frame.end(), body.begin(), body.end());
    const std::size_t payload = frame.size() - rtcm::header_size;
    frame[1] = static_cast<std::uint8_t>(payload >> 8);
    frame[2] = static_cast<std::uint8_t>(payload);
    const auto crc = rtcm::crc24q(frame);
    frame.insert(frame.end(), {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                               static_cast<std::uint8_t>(crc)});
    return frame;
}

constexpr std::array<std::uint16_t, 6> forwarded_types{1005, 1006, 1033, 1042, 1074, 1127};
constexpr std::array<std::uint16_t, 3> dropped_types{1004, 1019, 4094};

// A stream of frames and garbage built from the input. Garbage holds no preamble, so no byte
// of it can start a frame and every frame put in must come out.
struct Stream {
    Bytes bytes;
    Frames forwarded;
};

Stream build_stream(Input& input) {
    Stream stream;
    while (!input.empty()) {
        const std::uint8_t op = input.byte();
        if (op % 3 == 2) {
            for (std::uint8_t b : input.take(op / 3)) stream.bytes.push_back(b == rtcm::preamble ? 0 : b);
            continue;
        }
        const bool forward = op % 3 == 0;
        const std::uint16_t type = forward ? forwarded_types[input.byte() % forwarded_types.size()]
                                           : dropped_types[input.byte() % dropped_types.size()];
        const std::size_t size = std::min<std::size_t>(((op & 0x30u) << 4) | input.byte(), 1023 - 2);
        auto frame = frame_of(type, input.take(size));
        stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
        if (forward) stream.forwarded.push_back(std::move(frame));
    }
    return stream;
}

Frames ingest_chunked(const Bytes& bytes, Chunker& chunker) {
    static boost::asio::io_context io;
    sources::SourceRegistry registry(1);
    stats::HubStats hub_stats;
    sources::Ingestor ingestor(registry, hub_stats, UINT64_MAX, rtcm::MessageTypes::default_forwarded(true));
    auto receiver = registry.subscribe("M", io.get_executor());
    auto feed = registry.add_source("M", stats::SourceKind::caster, "fuzz");
    Frames frames;
    for (const auto chunk : chunker.cut(bytes)) {
        ingestor.ingest(feed, chunk);
        const auto result = receiver.try_recv();
        if (!result || !std::holds_alternative<rtcm::SharedBatch>(*result)) __builtin_trap();
        const auto& batch = *std::get<rtcm::SharedBatch>(*result);
        for (std::size_t i = 0; i < batch.frame_count(); ++i)
            frames.emplace_back(batch.frame(i).begin(), batch.frame(i).end());
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> raw(data + 1, size - 1);
    Chunker chunker(data[0]);
    if (scan_chunked(raw, chunker) != plain_scan(raw)) __builtin_trap();

    Input input(raw);
    const Stream stream = build_stream(input);
    if (ingest_chunked(stream.bytes, chunker) != stream.forwarded) __builtin_trap();
    return 0;
}
