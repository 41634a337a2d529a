/*
 * Runs recorded captures through the frame scanner and compares the result with an inventory of
 * known facts. Frames cut from a capture given as one chunk are counted by message number and
 * their station positions checked, then serve as the reference for eight random chunkings of the
 * same bytes. A second test takes files of a single frame each, named after their message number.
 * Both tests skip when their folder is absent.
 */
#include "rtcm/rtcm.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/captures.hpp"
#include "support/frames.hpp"

namespace tarnvale::rtcm {
namespace {

namespace fs = std::filesystem;

// Drains the scanner after each chunk and copies each frame into its own Bytes, so the result
// outlives the scanner.
std::vector<test::Bytes> frames_of(const std::vector<std::span<const std::uint8_t>>& chunks) {
    std::vector<test::Bytes> frames;
    FrameScanner scanner;
    for (const auto chunk : chunks) {
        scanner.append(chunk);
        while (const auto frame = scanner.next()) frames.emplace_back(frame->begin(), frame->end());
    }
    return frames;
}

TEST(RealCaptures, GiveTheInventoriedFramesAndPositionsInEveryChunking) {
    if (!fs::is_directory(TARNVALE_DATA_DIR)) GTEST_SKIP() << "no RTCM captures at " << TARNVALE_DATA_DIR;
    for (const auto& facts : test::capture_inventory()) {
        SCOPED_TRACE(facts.name);
        const auto bytes = test::read_capture(facts.name);
        ASSERT_TRUE(bytes) << "capture missing from the data folder";

        const auto frames = frames_of({*bytes});
        std::map<std::uint16_t, std::size_t> types;
        for (const auto& frame : frames) {
            ++types[message_number(frame)];
            const auto decoded = decode_station_position(frame);
            if (const auto* position = std::get_if<StationPosition>(&decoded)) {
                // Stops the test when a capture without a listed position yields one, since the
                // lines below dereference it.
                ASSERT_TRUE(facts.position);
                EXPECT_NEAR(position->latitude, facts.position->latitude, 1e-9);
                EXPECT_NEAR(position->longitude, facts.position->longitude, 1e-9);
                EXPECT_NEAR(position->height, facts.position->height, 1e-4);
            }
        }
        EXPECT_EQ(frames.size(), facts.frames);
        EXPECT_EQ(types, facts.types);

        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(seed);
            ASSERT_EQ(frames_of(test::random_chunks(*bytes, seed)), frames);
        }
    }
}

TEST(RealCaptures, SingleFramesOfEveryTypeAreWholeFrames) {
    const fs::path dir = fs::path(TARNVALE_DATA_DIR) / "go-gnss-frames";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no single-frame captures at " << dir;
    for (const auto& entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        const auto bytes = test::read_capture("go-gnss-frames/" + entry.path().filename().string());
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(is_whole_frame(*bytes));
        EXPECT_EQ(frames_of({*bytes}), std::vector<test::Bytes>{*bytes});
        // The name without its extension must be the plain decimal number, as 1005 for message
        // 1005.
        EXPECT_EQ(std::to_string(message_number(*bytes)), entry.path().stem().string());
    }
}

}  // namespace
}  // namespace tarnvale::rtcm
