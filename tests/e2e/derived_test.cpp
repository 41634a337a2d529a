// Derived streams from one station's real multi-GNSS MSM7 upload, each read as its receivers
// read it: the legacy stream by RTKLIB's str2str and convbin, the others by plain subscribers.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "derive/derive.hpp"
#include "e2e/hub_client.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/tools.hpp"

namespace tarnvale::test {
namespace {

std::vector<Bytes> frames_in(std::span<const std::uint8_t> bytes) {
    rtcm::FrameScanner scanner;
    scanner.append(bytes);
    std::vector<Bytes> frames;
    while (const auto frame = scanner.next()) frames.emplace_back(frame->begin(), frame->end());
    return frames;
}

// What `operations` make of `frames`, as the hub computes it.
std::size_t derived_size(const std::vector<Bytes>& frames, const std::vector<derive::Operation>& operations) {
    rtcm::FrameBatch batch;
    for (const auto& frame : frames) batch.append(frame);
    return derive::Deriver(operations).apply(batch, {}).batch.bytes.size();
}

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Derived, OneUploadFeedsAStreamForEveryReceiver) {
    const auto capture = read_capture("ntrip-msm7-plain.rtcm3");
    if (!capture) GTEST_SKIP() << "no capture data";
    const auto frames = frames_in(*capture);

    auto env = base_env();
    env["TVL_LOG"] = "info";
    env["TVL_FORWARD_TYPES"] = "all";
    env["TVL_DERIVED_MOUNTPOINTS"] =
        "BASE-L=BASE legacy antenna=ADVNULLANTENNA; BASE-P=BASE position=52.5,-1.25,80.5; BASE-5=BASE every=5";
    const auto tcp_port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
    const auto http_port = static_cast<unsigned short>(std::stoi(env["TVL_HTTP_PORT"]));
    Process hub(env);
    ASSERT_TRUE(hub.wait_for_line("TCP Server listening on")) << hub.out() << hub.err();

    TempDir dir;
    const auto legacy_file = dir.path() / "legacy.rtcm3";
    Process rover({}, {"-in", "ntrip://admin:pw@127.0.0.1:" + std::to_string(tcp_port) + "/BASE-L", "-out",
                       "file://" + legacy_file.string()},
                  find_program("str2str"));
    auto own = download(tcp_port, "BASE", "pw");
    auto thinned = download(tcp_port, "BASE-5", "pw");
    auto positioned = download(tcp_port, "BASE-P", "pw");
    ASSERT_TRUE(own && thinned && positioned);
    // str2str is subscribed once the listing counts it.
    ASSERT_TRUE(wait_until(30s, [&] {
        const auto listing = nlohmann::json::parse(http_get(http_port, "/sources"), nullptr, false);
        if (!listing.is_array()) return false;
        for (const auto& e : listing)
            if (e["mountpoint"] == "BASE-L" && e["subscribers"] == 1) return true;
        return false;
    }) || std::filesystem::exists(legacy_file));

    // The capture spans more epochs than the hub keeps of one read, so it goes in parts, each
    // once the last has reached the source's own subscriber: unchanged, every frame.
    auto station = upload(tcp_port, "BASE", "pw");
    ASSERT_TRUE(station);
    constexpr std::size_t parts = 4;
    for (std::size_t part = 0; part < parts; ++part) {
        std::string sent;
        for (auto i = frames.size() * part / parts; i < frames.size() * (part + 1) / parts; ++i)
            sent += text_of(frames[i]);
        station->send(sent);
        ASSERT_EQ(own->read(sent.size(), 30s), sent) << "part " << part;
    }

    // every=5: whole epochs on whole multiples of 5 s of GPS time, 5 s apart.
    const auto thinned_frames = frames_in(bytes_of(thinned->read(derived_size(frames, {derive::Thin{5, {}}}), 30s)));
    std::vector<std::uint32_t> gps_epochs;
    for (const auto& frame : thinned_frames)
        if (rtcm::message_number(frame) == 1077)
            gps_epochs.push_back(static_cast<std::uint32_t>(frame[6] << 22 | frame[7] << 14 | frame[8] << 6 | frame[9] >> 2));
    ASSERT_GE(gps_epochs.size(), 5u);
    for (std::size_t i = 0; i < gps_epochs.size(); ++i) {
        EXPECT_EQ(gps_epochs[i] % 5000, 0u) << gps_epochs[i];
        if (i > 0) EXPECT_EQ(gps_epochs[i] - gps_epochs[i - 1], 5000u);
    }
    std::size_t observations = 0;
    for (const auto& frame : frames) observations += rtcm::msm_number(rtcm::message_number(frame)) != 0;
    EXPECT_LT(thinned_frames.size(), frames.size() - observations * 3 / 4);

    // position=: the stream's 1006 sit at the set position, which the listing, the sourcetable
    // and /status show.
    const rtcm::StationPosition set{52.5, -1.25, 80.5};
    const auto positioned_frames = frames_in(bytes_of(
        positioned->read(derived_size(frames, {derive::SetPosition{set}}), 30s)));
    std::size_t positions = 0;
    for (const auto& frame : positioned_frames) {
        if (rtcm::message_number(frame) == 1005) ADD_FAILURE() << "a 1005 passed";
        if (rtcm::message_number(frame) != 1006) continue;
        ++positions;
        const auto decoded = std::get<rtcm::StationPosition>(rtcm::decode_station_position(frame));
        EXPECT_NEAR(decoded.latitude, set.latitude, 1e-8);
        EXPECT_NEAR(decoded.longitude, set.longitude, 1e-8);
        EXPECT_NEAR(decoded.height, set.height, 1e-3);
    }
    EXPECT_EQ(positions, 7u);
    const auto listing = nlohmann::json::parse(http_get(http_port, "/sources"), nullptr, false);
    bool listed = false;
    for (const auto& e : listing)
        if (e["mountpoint"] == "BASE-P") {
            listed = true;
            EXPECT_NEAR(e["position"][0].get<double>(), 52.5, 1e-9);
            EXPECT_NEAR(e["position"][1].get<double>(), -1.25, 1e-9);
        }
    EXPECT_TRUE(listed) << listing.dump();
    auto table = connect_to(tcp_port);
    ASSERT_TRUE(table);
    table->send("GET / HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n");
    const auto sourcetable = table->read_until("ENDSOURCETABLE", 30s);
    ASSERT_TRUE(sourcetable);
    EXPECT_NE(sourcetable->find("STR;BASE-P;BASE-P;"), std::string::npos) << *sourcetable;
    const auto line = sourcetable->substr(sourcetable->find("STR;BASE-P;"));
    EXPECT_NE(line.substr(0, line.find('\n')).find(";52.50;-1.25;"), std::string::npos) << line;
    // A derived mountpoint has figures of its own: its record is filled, /status and /metrics show it.
    EXPECT_NE(line.find(";RTCM 3;1006"), std::string::npos) << line;
    const auto status = nlohmann::json::parse(http_get(http_port, "/status"), nullptr, false);
    bool shown = false;
    for (const auto& stream : status.value("mountpoints", nlohmann::json::array()))
        if (stream.value("mountpoint", "") == "BASE-P") {
            shown = true;
            EXPECT_NEAR(stream["position"][0].get<double>(), 52.5, 1e-9);
            EXPECT_NEAR(stream["position"][1].get<double>(), -1.25, 1e-9);
            EXPECT_EQ(stream["subscribers"], 1);
            EXPECT_GT(stream["bytes_out"].get<std::uint64_t>(), 0u);
        }
    EXPECT_TRUE(shown) << status.dump();
    EXPECT_NE(http_get(http_port, "/metrics").find("tarnvale_frames_in_total{mountpoint=\"BASE-P\",type=\"1006\"} 7\n"),
              std::string::npos);

    // legacy with antenna=: str2str's file holds 1004 and 1012 and no GPS or GLONASS MSM, each
    // 1006 followed by a 1008, and convbin reads GPS and GLONASS observations and the antenna.
    const auto legacy_size = derived_size(frames, {derive::ToLegacy{}, derive::SetAntenna{"ADVNULLANTENNA", 0}});
    ASSERT_TRUE(wait_until(60s, [&] {
        std::error_code ec;
        // The last epoch may wait for frames after the capture's end.
        return std::filesystem::file_size(legacy_file, ec) + 1200 >= legacy_size;
    })) << rover.err();
    rover.kill();
    std::ifstream in(legacy_file, std::ios::binary);
    const Bytes legacy(std::istreambuf_iterator<char>(in), {});
    const auto legacy_frames = frames_in(legacy);
    std::map<std::uint16_t, std::size_t> counts;
    for (std::size_t i = 0; i < legacy_frames.size(); ++i) {
        const auto type = rtcm::message_number(legacy_frames[i]);
        ++counts[type];
        if (type == 1006) {
            ASSERT_LT(i + 1, legacy_frames.size());
            EXPECT_EQ(rtcm::message_number(legacy_frames[i + 1]), 1008);
        }
    }
    EXPECT_GT(counts[1004], 25u);
    EXPECT_GT(counts[1012], 25u);
    EXPECT_GE(counts[1006], 6u);
    EXPECT_EQ(counts[1008], counts[1006]);
    EXPECT_EQ(counts[1077] + counts[1087], 0u);
    EXPECT_GT(counts[1097], 0u) << "other systems' MSM pass";

    const auto rinex = dir.path() / "legacy.obs";
    const auto converted = run_command("convbin -r rtcm3 -os -o '" + rinex.string() + "' '" + legacy_file.string() + "'");
    ASSERT_EQ(converted.status, 0) << converted.output;
    std::ifstream obs(rinex);
    std::string header, text;
    std::size_t gps = 0, glonass = 0;
    for (std::string l; std::getline(obs, l);) {
        if (l.find("ANT # / TYPE") != std::string::npos) header += l;
        gps += l.starts_with("G");
        glonass += l.starts_with("R");
    }
    EXPECT_NE(header.find("ADVNULLANTENNA"), std::string::npos) << header;
    EXPECT_GT(gps, 100u);
    EXPECT_GT(glonass, 100u);
}

}  // namespace
}  // namespace tarnvale::test
