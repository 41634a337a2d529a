/*
 * Supplies the expected figures for each real capture and replays a capture at a station's pace.
 * For a replay, paced_pieces scans the frames, cuts the bytes where the observation epoch changes
 * and gives each piece a time offset; send_paced turns those offsets into clock times and hands
 * the pieces on in order. The pieces are views, so the capture's bytes must stay alive and
 * unchanged until the last one is sent.
 */
#include "support/captures.hpp"

#include "rtcm/batching.hpp"

#include <thread>

namespace tarnvale::test {

// The table is built on the first call and lives until the program ends, so callers may keep
// references into it.
const std::vector<CaptureFacts>& capture_inventory() {
    using rtcm::StationPosition;
    // Rows follow the field order of CaptureFacts. In the first one, 158 frames of 1005 and 158 of
    // 1127 make the 316 forwarded ones, and the 158 of 1077 raise that to 474. A row with neither
    // 1005 nor 1006 has no position.
    static const std::vector<CaptureFacts> facts = {
        {"f9p-base-ubx-nmea-rtcm3.bin", 1106, 316, 46481, 474, 86697,
         {{1005, 158}, {1077, 158}, {1087, 158}, {1097, 158}, {1127, 158}, {1230, 158}, {4072, 158}},
         StationPosition{32.065832545, 34.773819035, 72.1342}},
        {"ntrip-msm7-chunked.bin", 292, 79, 19741, 112, 32380,
         {{1006, 7}, {1013, 1}, {1019, 33}, {1020, 33}, {1033, 7}, {1042, 33}, {1046, 33}, {1077, 33}, {1087, 33}, {1097, 33}, {1127, 32}, {1230, 7}, {4094, 7}},
         StationPosition{53.344802703, -2.640493394, 88.5114}},
        {"ntrip-msm7-plain.rtcm3", 292, 79, 19741, 112, 32380,
         {{1006, 7}, {1013, 1}, {1019, 33}, {1020, 33}, {1033, 7}, {1042, 33}, {1046, 33}, {1077, 33}, {1087, 33}, {1097, 33}, {1127, 32}, {1230, 7}, {4094, 7}},
         StationPosition{53.344802703, -2.640493394, 88.5114}},
        {"ntrip-uk-chunked-real.bin", 20, 4, 237, 4, 237,
         {{1006, 1}, {1019, 2}, {1020, 7}, {1042, 3}, {1046, 2}, {1230, 3}, {4094, 2}},
         StationPosition{53.344802703, -2.640493394, 88.5114}},
        {"pyrtcm-mixed-nmea-badcrc.bin", 6, 1, 275, 2, 550,
         {{1077, 1}, {1087, 1}, {1097, 1}, {1127, 1}, {1230, 1}, {4072, 1}},
         std::nullopt},
        {"pyrtcm-mixed-nmea.bin", 7, 2, 300, 3, 575,
         {{1005, 1}, {1077, 1}, {1087, 1}, {1097, 1}, {1127, 1}, {1230, 1}, {4072, 1}},
         StationPosition{32.065832545, 34.773819035, 72.1342}},
        {"pyrtcm-msm3.rtcm3", 3, 0, 0, 1, 147,
         {{1073, 1}, {1083, 1}, {1093, 1}},
         std::nullopt},
        {"pyrtcm-ntrip-msm5.rtcm3", 73, 24, 1216, 33, 2495,
         {{1006, 8}, {1008, 8}, {1033, 8}, {1075, 9}, {1085, 8}, {1095, 8}, {1125, 8}, {1230, 16}},
         StationPosition{53.434030000, -0.908105555, 59.5600}},
        {"pyrtcm-ntrip-uscl00chl0.rtcm3", 35, 6, 739, 8, 1638,
         {{1001, 1}, {1002, 1}, {1003, 1}, {1004, 1}, {1005, 1}, {1006, 1}, {1007, 1}, {1008, 1}, {1009, 1}, {1010, 1}, {1011, 1}, {1012, 1}, {1013, 1}, {1019, 1}, {1020, 1}, {1029, 1}, {1033, 1}, {1042, 1}, {1045, 1}, {1046, 1}, {1076, 1}, {1077, 1}, {1086, 1}, {1087, 1}, {1096, 1}, {1097, 1}, {1106, 1}, {1107, 1}, {1116, 1}, {1117, 1}, {1126, 1}, {1127, 1}, {1136, 1}, {1137, 1}, {1230, 1}},
         StationPosition{-33.449845643, -70.681351357, 570.7687}},
        {"pyrtcm-rtcm3-nmea.bin", 11, 2, 300, 3, 575,
         {{1005, 1}, {1007, 1}, {1059, 1}, {1060, 1}, {1077, 1}, {1087, 1}, {1097, 1}, {1117, 1}, {1127, 1}, {1230, 1}, {4072, 1}},
         StationPosition{32.065832545, 34.773819035, 72.1342}},
        {"pyrtcm-ssr-1300-1302.rtcm3", 72, 0, 0, 0, 0,
         {{1057, 7}, {1058, 7}, {1059, 7}, {1063, 7}, {1064, 7}, {1065, 7}, {1240, 6}, {1241, 6}, {1242, 6}, {1300, 6}, {1302, 6}},
         std::nullopt},
        {"pyrtcm-ssr-igs4076.rtcm3", 11, 0, 0, 0, 0,
         {{4076, 11}},
         std::nullopt},
        {"qzs-madoca-ssr-2021.rtcm3", 499, 0, 0, 0, 0,
         {{1057, 32}, {1058, 31}, {1059, 31}, {1061, 31}, {1062, 31}, {1063, 32}, {1064, 31}, {1065, 31}, {1067, 31}, {1068, 31}, {1245, 31}, {1246, 32}, {1247, 31}, {1250, 31}, {1251, 31}, {1263, 31}},
         std::nullopt},
        {"qzs-oem729-2022-msm7.rtcm3", 769, 329, 49582, 388, 76309,
         {{1005, 54}, {1019, 22}, {1020, 18}, {1033, 54}, {1041, 3}, {1042, 41}, {1044, 6}, {1045, 45}, {1046, 45}, {1077, 59}, {1087, 60}, {1097, 60}, {1117, 60}, {1127, 180}, {1137, 60}, {1230, 2}},
         StationPosition{34.440106100, 132.414780401, 233.3620}},
        {"qzs-reach-m8t-2019.rtcm3", 191, 45, 7816, 45, 7816,
         {{1002, 42}, {1006, 4}, {1019, 20}, {1097, 42}, {1117, 42}, {1127, 41}},
         StationPosition{34.440104540, 132.414783721, 232.7279}},
        {"rtklib-gmsd7-2012-msm7.rtcm3", 1143, 285, 80031, 542, 174567,
         {{1007, 28}, {1008, 28}, {1019, 15}, {1020, 16}, {1033, 28}, {1077, 257}, {1087, 257}, {1117, 257}, {1127, 257}},
         std::nullopt},
        {"rtklib-testglo-legacy.rtcm3", 429, 19, 475, 19, 475,
         {{1004, 186}, {1005, 19}, {1012, 186}, {1019, 19}, {1020, 19}},
         StationPosition{35.872988846, 138.389665471, 1003.8599}},
        {"rtklib-testglo-rtcm2.bin", 0, 0, 0, 0, 0,
         {},
         std::nullopt},
    };
    return facts;
}

// Cuts by byte offset, so bytes between frames stay in the pieces, and the pieces joined in order
// give the capture again. `speed` is a divisor and must be above zero.
std::vector<PacedPiece> paced_pieces(std::span<const std::uint8_t> capture, double speed) {
    std::vector<PacedPiece> pieces;
    rtcm::FrameScanner scanner;
    scanner.append(capture);
    std::size_t piece_start = 0;
    std::optional<std::uint32_t> first, current;
    std::chrono::milliseconds at{0};
    while (const auto frame = scanner.next()) {
        const auto epoch = rtcm::observation_epoch(*frame);
        // A frame without an epoch, or with the epoch already open, stays in the piece being
        // gathered. `current` starts empty, so the first epoch found gets past this test.
        if (!epoch || epoch == current) continue;
        // This difference is an offset only while the frame is a view into the capture's own
        // memory.
        const auto begin = static_cast<std::size_t>(frame->data() - capture.data());
        // The piece that ends here takes the time of its own epoch, so this must come before `at`
        // changes. With epochs starting at bytes 40 and 300, one second apart, and a speed of 10,
        // bytes 0-39 and 40-299 go at 0 ms and the rest at 100 ms.
        if (begin > piece_start) pieces.push_back({at, capture.subspan(piece_start, begin - piece_start)});
        piece_start = begin;
        if (!first) first = epoch;
        current = epoch;
        const auto since_first = rtcm::epoch_difference(*epoch, *first);
        // Counting from the first epoch keeps rounding from adding up. The max stops an epoch that
        // steps back from giving a piece an earlier time than the one before it.
        at = std::max(at, std::chrono::milliseconds(static_cast<std::int64_t>(since_first / speed)));
    }
    // No later epoch closes the last piece. A capture without epochs becomes one piece at 0 ms; an
    // empty one gives none.
    if (piece_start < capture.size()) pieces.push_back({at, capture.subspan(piece_start)});
    return pieces;
}

void send_paced(std::span<const std::uint8_t> capture, double speed, const std::function<void(std::string_view)>& send) {
    // Every piece is timed from this one instant, so time spent in `send` does not add up, and a
    // piece already late goes at once.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& piece : paced_pieces(capture, speed)) {
        std::this_thread::sleep_until(start + piece.at);  // the station's pace, not a wait for the hub
        send({reinterpret_cast<const char*>(piece.bytes.data()), piece.bytes.size()});
    }
}

}  // namespace tarnvale::test
