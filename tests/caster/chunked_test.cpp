#include "caster/caster.hpp"

#include <gtest/gtest.h>

#include "rtcm/rtcm.hpp"
#include "support/frames.hpp"
#include "caster/loopback.hpp"

namespace tarnvale::caster {
namespace {

using test::Bytes;

struct Decoded {
    std::string body;
    std::optional<ChunkError> error;
    std::size_t error_at = 0;  // offset in the input of the piece that failed
    bool finished = false;
};

// Feeds `input` in pieces of the given sizes (the rest in one), the way reads arrive.
Decoded decode(std::string_view input, const std::vector<std::size_t>& piece_sizes) {
    Dechunker dechunker;
    Decoded out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        const auto size = i < piece_sizes.size() ? piece_sizes[i] : input.size() - at;
        std::vector<std::uint8_t> piece(input.begin() + at, input.begin() + at + std::min(size, input.size() - at));
        const auto result = dechunker.decode(piece);
        out.body.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(result.body_size));
        if (result.error) {
            out.error = result.error;
            out.error_at = at;
            break;
        }
        at += piece.size();
    }
    out.finished = dechunker.finished();
    return out;
}

Decoded decode_whole(std::string_view input) { return decode(input, {}); }
Decoded decode_bytewise(std::string_view input) { return decode(input, std::vector<std::size_t>(input.size(), 1)); }

TEST(Dechunker, DecodesBodiesAtEveryCut) {
    const std::string frames = [] {
        const auto bytes = test::concat({test::make_frame(1077, 200), test::make_frame(1005, 19)});
        return std::string(bytes.begin(), bytes.end());
    }();
    const struct {
        const char* name;
        std::string input;
        std::string body;
        bool finished;
    } cases[] = {
        {"chunks cut inside frames", test::chunk_encode(frames, 7), frames, true},
        {"one chunk", test::chunk_encode(frames, 4096), frames, true},
        {"upper-case hex, leading zeros", "000A\r\n0123456789\r\n0\r\n\r\n", "0123456789", true},
        {"extensions", "3;name=value\r\nabc\r\n2 ;x\r\nde\r\n0;last\r\n\r\n", "abcde", true},
        {"bare line feeds", "3\nabc\n0\n\n", "abc", true},
        {"trailer", "3\r\nabc\r\n0\r\nChecksum: 1\r\nMore: 2\r\n\r\n", "abc", true},
        {"bytes behind the end are left alone", "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "abc", true},
        {"open body", "3\r\nabc\r\n4\r\nde", "abcde", false},
        {"body data that looks like framing", "5\r\n0\r\n\r\n\r\n0\r\n\r\n", "0\r\n\r\n", true},
        {"nothing yet", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            const auto got = decode(c.input, {cut});
            ASSERT_EQ(got.error, std::nullopt) << "cut at " << cut;
            ASSERT_EQ(got.body, c.body) << "cut at " << cut;
            ASSERT_EQ(got.finished, c.finished) << "cut at " << cut;
        }
        EXPECT_EQ(decode_bytewise(c.input).body, c.body);
    }
}

TEST(Dechunker, RefusesMalformedBodies) {
    const std::string long_extension = "3;" + std::string(Dechunker::max_line, 'x') + "\r\nabc\r\n";
    const std::string long_trailer = "0\r\n" + std::string(Dechunker::max_line / 2, 'x') + "\r\n" +
                                     std::string(Dechunker::max_line / 2, 'y') + "\r\n\r\n";
    const struct {
        const char* name;
        std::string input;
        ChunkError error;
        std::string body_before;  // decoded before the error
    } cases[] = {
        {"no digits", "\r\nabc\r\n", ChunkError::bad_size, ""},
        {"not hex", "3\r\nabc\r\nxyz\r\n", ChunkError::bad_size, "abc"},
        {"sign", "-3\r\nabc\r\n", ChunkError::bad_size, ""},
        {"CR without LF", "3\rabc\r\n", ChunkError::bad_size, ""},
        {"17 significant digits", "10000000000000000\r\n", ChunkError::size_overflow, ""},
        {"chunk longer than its size", "3\r\nabcd\r\n", ChunkError::size_mismatch, "abc"},
        {"chunk shorter than its size, then the next", "5\r\nabc\r\n3\r\ndef\r\n", ChunkError::size_mismatch, "abc\r\n"},
        {"endless size line", std::string(Dechunker::max_line + 1, '0'), ChunkError::long_line, ""},
        {"long extension", long_extension, ChunkError::long_line, ""},
        {"long trailer", long_trailer, ChunkError::long_line, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& got : {decode_whole(c.input), decode_bytewise(c.input)}) {
            EXPECT_EQ(got.error, c.error);
            EXPECT_EQ(got.body, c.body_before);
        }
    }
    EXPECT_EQ(decode_whole("ffffffffffffffff\r\nabc").body, "abc") << "the largest size is taken";
    for (auto error : {ChunkError::bad_size, ChunkError::size_overflow, ChunkError::long_line, ChunkError::size_mismatch})
        EXPECT_FALSE(describe(error).empty());
}

// Real NTRIP 2.0 bodies: chunk edges fall inside frames.
TEST(Dechunker, RealChunkedCapturesGiveTheirFrames) {
    const auto msm7 = test::read_capture("ntrip-msm7-chunked.bin");
    const auto plain = test::read_capture("ntrip-msm7-plain.rtcm3");
    const auto uk = test::read_capture("ntrip-uk-chunked-real.bin");
    if (!msm7 || !plain || !uk) GTEST_SKIP() << "no RTCM captures at " << TARNVALE_DATA_DIR;

    const auto frame_count = [](const std::string& body) {
        rtcm::FrameScanner scanner;
        scanner.append({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
        std::size_t n = 0;
        while (scanner.next()) ++n;
        return n;
    };
    // Neither ends its body: the msm7 one stops before the empty line behind its last chunk,
    // the uk one in a cut, garbled chunk-size line.
    const struct {
        const char* name;
        const Bytes& input;
        std::size_t frames, body_size;
        std::optional<std::string> body;
        std::optional<std::size_t> error_at;
    } cases[] = {
        {"msm7", *msm7, 292, plain->size() - 420, std::string(plain->begin() + 420, plain->end()), std::nullopt},
        {"uk", *uk, 109, 22469, std::nullopt, uk->size() - 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input(c.input.begin(), c.input.end());
        std::vector<std::vector<std::size_t>> cuttings{{}, std::vector<std::size_t>(input.size(), 1)};
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            cuttings.emplace_back();
            for (const auto piece : test::random_chunks(c.input, seed, 4096)) cuttings.back().push_back(piece.size());
        }
        for (const auto& cutting : cuttings) {
            const auto got = decode(input, cutting);
            ASSERT_EQ(got.body.size(), c.body_size);
            ASSERT_EQ(frame_count(got.body), c.frames);
            ASSERT_FALSE(got.finished);
            ASSERT_EQ(got.error.has_value(), c.error_at.has_value());
            if (c.error_at) {
                ASSERT_EQ(got.error, ChunkError::bad_size);
                ASSERT_LE(got.error_at, *c.error_at);
            }
            if (c.body) ASSERT_EQ(got.body, *c.body);
        }
    }
}

}  // namespace
}  // namespace tarnvale::caster
