/*
 * Checks how FrameScanner cuts frames out of a byte stream, and that the result does not depend on
 * where the stream is split. The scan helpers feed chunks to a fresh scanner, drain it after each
 * one and record the frames and the bytes still held. Hand-written cases state the expected frames
 * directly, while random and preamble-filled streams are compared with reference_frames, a slow
 * search over the whole stream. The remaining tests bound the memory kept on endless junk and
 * check message_number.
 */
#include "rtcm/rtcm.hpp"

#include <random>

#include <gtest/gtest.h>

#include "support/frames.hpp"

namespace tarnvale::rtcm {
namespace {

using test::Bytes;
using test::concat;
using test::make_frame;

// What one run of the scanner gave: the frames in stream order and how many bytes it still held.
struct Scan {
    std::vector<Bytes> frames;
    std::size_t pending = 0;
    std::size_t most_pending = 0;  // the most kept between two chunks
};

// The scanner is emptied of frames before its pending bytes are measured, so the counts cover only
// bytes that could not be settled yet.
Scan scan(const std::vector<std::span<const std::uint8_t>>& chunks) {
    Scan out;
    FrameScanner scanner;
    for (const auto chunk : chunks) {
        scanner.append(chunk);
        while (const auto frame = scanner.next()) out.frames.emplace_back(frame->begin(), frame->end());
        out.most_pending = std::max(out.most_pending, scanner.pending_size());
    }
    out.pending = scanner.pending_size();
    return out;
}

// `bytes` in chunks of `size` bytes.
Scan scan(const Bytes& bytes, std::size_t size) {
    // The size must not be zero, or the loop would not advance. The last chunk may be shorter, and
    // an empty stream gives no chunks.
    std::vector<std::span<const std::uint8_t>> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += size)
        chunks.push_back(std::span(bytes).subspan(at, std::min(size, bytes.size() - at)));
    return scan(chunks);
}

// The frames of a whole stream by the plain definition: at each byte, a preamble whose length
// fits and whose CRC matches starts a frame; otherwise move on one byte.
std::vector<Bytes> reference_frames(const Bytes& bytes) {
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < bytes.size();) {
        // Frame size is 3 header bytes, the 10-bit payload length and 3 CRC bytes: D3 00 13 gives
        // 6 + 19 = 25, and D3 03 FF gives 1029. Zero means that too few bytes are left to read a
        // length.
        const std::size_t size = i + 3 <= bytes.size() ? 6 + ((bytes[i + 1] & 3u) << 8 | bytes[i + 2]) : 0;
        // The bounds are tested before the CRC, because the subspan and the three CRC bytes may be
        // read only when the whole candidate lies inside the stream.
        if (bytes[i] == 0xD3 && size > 0 && i + size <= bytes.size() &&
            crc24q(std::span(bytes).subspan(i, size - 3)) ==
                (std::uint32_t{bytes[i + size - 3]} << 16 | bytes[i + size - 2] << 8 | bytes[i + size - 1])) {
            frames.emplace_back(bytes.begin() + i, bytes.begin() + i + size);
            // Jumping over the whole frame keeps a frame nested in its payload from being reported
            // separately.
            i += size;
        } else {
            // Only one byte is given up, so a real frame that starts inside a failed candidate is
            // still found.
            ++i;
        }
    }
    return frames;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Changes the lowest CRC bit only, so the length field still describes the same span and the CRC
// alone decides.
Bytes with_bad_crc(Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

TEST(FrameScanner, CutsFramesOutOfEveryChunking) {
    const auto a = make_frame(1005, 19);
    const auto b = make_frame(1127, 300);
    const auto empty = test::frame_of_payload({});
    const auto longest = make_frame(1042, 1023, 0xD3);  // full of preamble bytes
    const auto reserved = test::frame_of_payload({0x40, 0x90, 0x00}, 0x3F);  // bits never inspected
    const auto outer = test::frame_of_payload(concat({{0x3F, 0x40}, a}));     // a frame inside a frame
    // A preamble in junk whose length field claims 1023 bytes, with real frames inside that span.
    const Bytes stray{'$', 0xD3, 0x03, 0xFF, 'x'};

    const struct {
        const char* name;
        Bytes stream;
        std::vector<Bytes> frames;
        // Bytes that must remain after the last chunk, counted from the first preamble that may
        // still start a frame. In the case where the stray preamble waits, its claimed 1029 bytes
        // reach past the end of the stream, so all but the leading '$' stays.
        std::size_t pending;
    } cases[] = {
        {"nothing", {}, {}, 0},
        {"one frame", a, {a}, 0},
        {"two frames back to back", concat({a, b}), {a, b}, 0},
        {"text before a frame is dropped", concat({text("$GPGGA,1*00\r\n"), a}), {a}, 0},
        {"junk without a preamble is not kept", text("no frame here"), {}, 0},
        {"a trailing preamble is kept", concat({a, {0xD3}}), {a}, 1},
        {"a trailing preamble and one byte are kept", concat({a, text("x"), {0xD3, 0x00}}), {a}, 2},
        {"an incomplete frame is kept whole", concat({a, Bytes(b.begin(), b.end() - 1)}), {a}, b.size() - 1},
        {"zero-length payload", concat({empty, a}), {empty, a}, 0},
        {"longest frame, full of preambles", concat({longest, a}), {longest, a}, 0},
        {"reserved bits set", reserved, {reserved}, 0},
        {"wrong CRC is not a frame", concat({with_bad_crc(a), b}), {b}, 0},
        {"wrong CRC in the first byte of the CRC", [&] { auto f = a; f[f.size() - 3] ^= 0x80; return concat({f, b}); }(), {b}, 0},
        {"stray preamble does not swallow the frames behind it", concat({stray, a, b, Bytes(1029, 0)}), {a, b}, 0},
        {"stray preamble waits while it may still be a frame", concat({stray, a, b}), {}, stray.size() - 1 + a.size() + b.size()},
        {"a frame inside a frame is part of it", outer, {outer}, 0},
        {"a frame inside a bad frame is found", with_bad_crc(outer), {a}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Chunk sizes run from single bytes to the whole stream, so each possible boundary inside
        // a header, payload or CRC occurs. The lower limit of 1 gives the empty stream one pass
        // too.
        for (std::size_t size = 1; size <= std::max<std::size_t>(c.stream.size(), 1); ++size) {
            SCOPED_TRACE(size);
            const auto got = scan(c.stream, size);
            ASSERT_EQ(got.frames, c.frames);
            ASSERT_EQ(got.pending, c.pending);
        }
    }
}

TEST(FrameScanner, AgreesWithThePlainDefinitionOnHostileStreamsAndStaysBounded) {
    // Real frames among random junk rich in preambles and in lengths that point past them.
    std::mt19937 random(20240501);
    // Includes the empty payload, the shortest frame there is, and a payload filled with preamble
    // bytes.
    const Bytes frames[] = {make_frame(1005, 19), make_frame(1127, 500, 0xD3), make_frame(1230, 3),
                            test::frame_of_payload({})};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        Bytes stream;
        while (stream.size() < 16 * 1024) {
            switch (random() % 4) {
                case 0: {
                    const auto& f = frames[random() % std::size(frames)];
                    stream.insert(stream.end(), f.begin(), f.end());
                    break;
                }
                case 1: stream.push_back(0xD3); break;
                case 2: {
                    auto f = frames[random() % std::size(frames)];  // cut short or corrupted
                    // Keeps 1 to f.size() bytes, so there is a last byte to flip below. At full
                    // length without the flip the frame stays valid, which the reference then
                    // finds as well.
                    f.resize(random() % f.size() + 1);
                    if (random() % 2 == 0) f.back() ^= 0x40;
                    stream.insert(stream.end(), f.begin(), f.end());
                    break;
                }
                default: stream.push_back(static_cast<std::uint8_t>(random()));
            }
        }
        // The added bytes are zeros, so they start no candidate themselves, and even one claiming
        // the full 1029 bytes from the last random byte has its end inside the stream. Hence
        // nothing may be pending below.
        stream.resize(stream.size() + max_frame_size);  // settles every candidate
        const auto got = scan(test::random_chunks(stream, random(), 4096));
        EXPECT_EQ(got.frames, reference_frames(stream));
        EXPECT_EQ(got.pending, 0u);
        // Strictly less, because a candidate with max_frame_size bytes present is complete and can
        // be accepted or dropped.
        EXPECT_LT(got.most_pending, max_frame_size);
    }
}

TEST(FrameScanner, AgreesWithThePlainDefinitionOnStreamsOfNothingButPreambles) {
    // Every byte a candidate of 979 payload bytes; real frames inside whose lengths point at
    // preamble bytes too, one of them all preamble bytes but for its CRC.
    const Bytes preambles(3000, 0xD3);
    // 0x3D3 is the length that two preamble bytes spell when read as a length field: (0xD3 & 3) <<
    // 8 | 0xD3 = 768 + 211 = 979. The whole frame is 985 bytes.
    const auto all_preambles = test::frame_of_payload(Bytes(0x3D3, 0xD3));
    const auto a = make_frame(1005, 19);
    const auto b = make_frame(1127, 500, 0xD3);
    const struct {
        const char* name;
        Bytes stream;
        std::vector<Bytes> frames;
    } cases[] = {
        {"nothing but preambles", concat({preambles, preambles}), {}},
        {"a frame of preambles among them", concat({preambles, all_preambles, preambles, Bytes(max_frame_size, 0)}),
         {all_preambles}},
        {"frames among them", concat({preambles, a, Bytes(7, 0xD3), b, preambles, a, Bytes(max_frame_size, 0)}), {a, b, a}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = reference_frames(c.stream);
        // Holds the reference search itself to the hand-written list before the scanner is
        // measured against it.
        ASSERT_EQ(expected, c.frames);
        for (const std::size_t size : {std::size_t{1}, std::size_t{63}, std::size_t{1500}, c.stream.size()}) {
            SCOPED_TRACE(size);
            EXPECT_EQ(scan(c.stream, size).frames, expected);
        }
        EXPECT_EQ(scan(test::random_chunks(c.stream, 5, 4096)).frames, expected);
    }
}

TEST(FrameScanner, KeepsNoMoreThanAnUnfinishedFrameOfEndlessJunk) {
    const struct {
        const char* name;
        std::uint8_t fill;
    } cases[] = {{"no preamble at all", 0x00}, {"nothing but preambles", 0xD3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes chunk(4096, c.fill);
        FrameScanner scanner;
        for (int i = 0; i < 8; ++i) {
            scanner.append(chunk);
            // A single call has to work through the whole chunk. Among preambles each candidate is
            // 985 bytes long, so once it finds no frame, at most 984 bytes can be waiting for more
            // input.
            EXPECT_FALSE(scanner.next());
            ASSERT_LT(scanner.pending_size(), max_frame_size);
        }
    }
}

// The number crosses a byte boundary: 1005 is 0x3ED, stored as 3E and the high half of the next
// byte. 0 and 4095 are the ends of the 12-bit range.
TEST(MessageNumber, ReadsTheFirstTwelveBitsOfThePayload) {
    for (const std::uint16_t type : {0, 1005, 1127, 4095}) EXPECT_EQ(message_number(make_frame(type)), type);
}

}  // namespace
}  // namespace tarnvale::rtcm
