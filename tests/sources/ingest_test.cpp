#include "sources/sources.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logging/logging.hpp"
#include "support/captures.hpp"
#include "support/frames.hpp"
#include "support/log_capture.hpp"

namespace tarnvale::sources {
namespace {

using test::Bytes;
using test::concat;
using test::make_frame;
using test::make_position_frame;

constexpr std::uint64_t unlimited = UINT64_MAX;

// An Ingestor on its own registry, with one receiver on mountpoint "M".
struct Hub {
    explicit Hub(std::uint64_t max_size = unlimited, bool use_gps_msm = false, std::string_view derived = "")
        : ingestor(registry, stats, max_size, rtcm::MessageTypes::default_forwarded(use_gps_msm),
                   derive::parse_derived_mountpoints(derived)),
          receiver(registry.subscribe("M", io.get_executor())) {}

    // The frames of every batch published since the last call, one vector per batch.
    std::vector<std::vector<Bytes>> batches() {
        std::vector<std::vector<Bytes>> out;
        while (auto result = receiver.try_recv()) {
            const auto& batch = *std::get<rtcm::SharedBatch>(*result);
            auto& frames = out.emplace_back();
            for (std::size_t i = 0; i < batch.frame_count(); ++i)
                frames.emplace_back(batch.frame(i).begin(), batch.frame(i).end());
        }
        return out;
    }

    // Ingests as the one source of `mount`, whatever the thread.
    void ingest(const std::string& mount, std::span<const std::uint8_t> chunk) {
        Feed* feed = nullptr;
        {
            std::lock_guard lock(feeds_mutex);
            auto it = feeds.find(mount);
            if (it == feeds.end()) it = feeds.emplace(mount, registry.add_source(mount, stats::SourceKind::caster, "192.0.2.1:1")).first;
            feed = &it->second;
        }
        ingestor.ingest(*feed, chunk);
    }

    // Ingests as `feed`, one of several sources of its mountpoint.
    void ingest(Feed& feed, std::span<const std::uint8_t> chunk) { ingestor.ingest(feed, chunk); }

    boost::asio::io_context io;
    SourceRegistry registry;
    stats::HubStats stats;
    Ingestor ingestor;
    BatchReceiver receiver;
    std::mutex feeds_mutex;
    std::map<std::string, Feed> feeds;
};

TEST(Ingest, FiltersEachChunkIntoBatchesOfAtMostTheLimit) {
    using Batches = std::vector<std::vector<Bytes>>;
    const auto station = make_position_frame(1005, 1, 2, 3);
    const auto f600 = make_frame(1042, 594);
    const auto f500 = make_frame(1033, 494);
    const struct {
        const char* name;
        std::uint64_t max_size;
        bool use_gps_msm;
        Bytes chunk;
        Batches published;
    } cases[] = {
        {"no frame still publishes a batch", unlimited, false, Bytes{'$', 'G', 0xD3, 0x00}, {{}}},
        {"forwarded types",
         unlimited,
         false,
         concat({station, make_frame(1006, 21), make_frame(1033), make_frame(1042), make_frame(1121), make_frame(1127)}),
         {{station, make_frame(1006, 21), make_frame(1033), make_frame(1042), make_frame(1121), make_frame(1127)}}},
        {"GPS MSM only when asked", unlimited, false, concat({make_frame(1074), make_frame(1124)}), {{make_frame(1124)}}},
        {"GPS MSM when asked", unlimited, true, concat({make_frame(1071), make_frame(1077), make_frame(1124)}),
         {{make_frame(1071), make_frame(1077), make_frame(1124)}}},
        {"never GLONASS, Galileo, bias or legacy",
         unlimited,
         true,
         concat({make_frame(1081), make_frame(1087), make_frame(1091), make_frame(1097), make_frame(1230), make_frame(1004),
                 make_frame(1019), make_frame(1070), make_frame(1078), make_frame(1120), make_frame(1128), make_frame(4094)}),
         {{}}},
        {"a read over the limit goes on in order", 1024, false, concat({f600, f500, station}), {{f600}, {f500, station}}},
        {"exactly the limit fits", 1100, false, concat({f600, f500}), {{f600, f500}}},
        {"a frame over the limit is a batch of its own", 500, false, concat({station, f600, station}),
         {{station}, {f600}, {station}}},
        {"limit zero: a frame a batch", 0, false, concat({station, station}), {{station}, {station}}},
        {"wrong CRC is not forwarded", unlimited, false, [] { auto f = make_frame(1033); f.back() ^= 1; return f; }(), {{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hub hub(c.max_size, c.use_gps_msm);
        hub.ingest("M", c.chunk);
        EXPECT_EQ(hub.batches(), c.published);
    }
}

// BeiDou MSM frames one second apart from `first` to `last` seconds of the week.
Bytes epochs(std::uint32_t first, std::uint32_t last) {
    Bytes out;
    for (auto s = first; s <= last; ++s) {
        const auto frame = test::make_observation_frame(1127, s * 1000);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

TEST(Ingest, StaleFramesAreCountedAndReportedOnceAMinute) {
    const auto capture = test::LogCapture::install("warn");
    Hub hub(1024);
    hub.ingest("M", epochs(100, 140));  // 100 to 109 are over 30 s behind 140
    hub.ingest("M", epochs(141, 181));
    hub.ingest("M", epochs(182, 182));
    hub.ingest("N", epochs(100, 131));
    EXPECT_EQ(hub.ingestor.trimmed_frames("M"), 20u);
    EXPECT_EQ(hub.ingestor.trimmed_frames("N"), 1u);
    EXPECT_EQ(hub.ingestor.trimmed_frames("unknown"), 0u);
    EXPECT_EQ(capture->messages(),
              (std::vector<std::string>{
                  R"(Mountpoint "M": 10 stale frame(s) dropped (epochs over 30 s behind the stream's newest) since the last line about it)",
                  R"(Mountpoint "N": 1 stale frame(s) dropped (epochs over 30 s behind the stream's newest) since the last line about it)"}))
        << "a second drop within the minute only counts";
    logging::install("", false, std::make_shared<spdlog::sinks::null_sink_mt>());
}

// Every frame is counted, forwarded or not; stale frames as drops; a batch's bytes once per
// receiver.
TEST(Ingest, RecordsTheStreamsStatistics) {
    Hub hub(1024);
    auto second_receiver = hub.registry.subscribe("M", hub.io.get_executor());
    const auto f600 = make_frame(1042, 594);
    const auto f500 = make_frame(1033, 494);
    hub.ingest("M", concat({make_frame(1230), epochs(100, 100), f600, f500, epochs(131, 131)}));

    const auto stream = hub.stats.stream("M")->snapshot(stats::Clock::now());
    EXPECT_EQ(stream.frames_in, 5u);
    EXPECT_EQ(stream.messages.size(), 4u);
    EXPECT_EQ(stream.frames_dropped[static_cast<std::size_t>(stats::DropCause::trim)], 1u);
    EXPECT_EQ(stream.bytes_out, 2 * (f600.size() + f500.size() + epochs(131, 131).size()));
}

TEST(Ingest, RecordsTheLastGoodStationPosition) {
    Hub hub;
    const auto first = make_position_frame(1006, 38119656701, -1758000708, 50936155606);
    const auto second = make_position_frame(1005, -44723575368, 26704851794, -36693744263);
    auto corrupted = make_position_frame(1005, 1, 2, 3);
    corrupted.back() ^= 1;

    hub.ingest("M", concat({first, second}));
    const auto recorded = hub.registry.get_position("M");
    ASSERT_TRUE(recorded);
    EXPECT_NEAR(recorded->latitude, -35.343483611, 1e-9);
    EXPECT_NEAR(recorded->longitude, 149.158192192, 1e-9);

    // Neither a corrupted frame nor a station without coordinates moves it; the latter is forwarded.
    const auto unset = make_position_frame(1005, 0, 0, 0);
    hub.ingest("M", concat({corrupted, unset}));
    EXPECT_EQ(hub.registry.get_position("M"), recorded);
    EXPECT_EQ(hub.batches().back(), std::vector<Bytes>{unset});
    EXPECT_FALSE(hub.registry.get_position("other"));
}

TEST(Ingest, StampsTheLastDataTimeOnEveryCall) {
    Hub hub;
    const auto before = now_millis();
    hub.ingest("quiet", {});  // no receiver, no bytes
    const auto sources = hub.registry.copy_source_table();
    ASSERT_TRUE(sources.contains("quiet"));
    EXPECT_GE(sources.at("quiet"), before);
    EXPECT_LE(sources.at("quiet"), now_millis());

    hub.registry.remove_source("quiet");
    hub.ingest("quiet", Bytes{'x'});
    EXPECT_TRUE(hub.registry.copy_source_table().contains("quiet"));
}

TEST(Ingest, KeepsEachMountpointsUnfinishedFrameApart) {
    Hub hub;
    const auto frame = make_frame(1042, 60);
    const std::span half(frame);
    hub.ingest("M", half.first(30));
    hub.ingest("m", half.subspan(30));  // another mountpoint: case matters
    hub.ingest("M", half.subspan(30));
    EXPECT_EQ(hub.batches(), (std::vector<std::vector<Bytes>>{{}, {frame}}));
}

TEST(Ingest, ReleasedMountpointsKeepNoUnfinishedFrameNorTheirChannel) {
    Hub hub;
    const auto frame = make_frame(1042, 60);
    const std::span half(frame);
    hub.ingest("gone", half.first(30));
    hub.registry.remove_source("gone");  // its source left
    hub.ingestor.release("gone");
    hub.registry.release("gone");
    EXPECT_EQ(hub.registry.channel_count(), 1u) << "only M's is left";
    hub.ingest("M", half.first(30));
    hub.ingestor.release("M");
    hub.ingest("M", half.subspan(30));
    hub.ingest("M", frame);
    EXPECT_EQ(hub.batches(), (std::vector<std::vector<Bytes>>{{}, {}, {frame}}));
}

TEST(Ingest, OnlyTheActiveSourceIsForwardedAndATakeoverStartsWithTheStandbysPosition) {
    Hub hub;
    std::optional<Feed> first(hub.registry.add_source("M", stats::SourceKind::caster, "10.0.0.1:1"));
    auto second = hub.registry.add_source("M", stats::SourceKind::caster, "10.0.0.2:2");
    const auto a = make_frame(1042, 20, 0xA1), b = make_frame(1042, 20, 0xB2);
    const auto position = make_position_frame(1005, 1, 2, 3);
    const auto half = [](const Bytes& frame, bool front) {
        return front ? Bytes(frame.begin(), frame.begin() + 10) : Bytes(frame.begin() + 10, frame.end());
    };
    hub.ingest(*first, concat({a, half(a, true)}));
    hub.ingest(second, concat({position, b, half(b, true)}));
    first.reset();
    // The first one's unfinished frame goes; the second's, begun while standby, is whole.
    hub.ingest(second, concat({half(b, false), b}));
    EXPECT_EQ(hub.batches(), (std::vector<std::vector<Bytes>>{{a}, {position, b, b}}));
    EXPECT_EQ(hub.stats.stream("M")->snapshot(stats::Clock::now()).frames_in, 4u);
}

TEST(Ingest, PublishesEveryFrameOnceInOrderFromConcurrentProducers) {
    constexpr int producers = 4, frames_each = 200;
    Hub hub;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            // A 1127 frame whose payload names the producer and counts its frames.
            for (int i = 0; i < frames_each; ++i)
                hub.ingest("M", test::frame_of_payload({0x46, 0x70, static_cast<std::uint8_t>(p),
                                                                 static_cast<std::uint8_t>(i)}));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(hub.stats.stream("M")->snapshot(stats::Clock::now()).frames_in, std::uint64_t{producers * frames_each});

    std::vector<int> next(producers, 0);
    int total = 0;
    for (const auto& batch : hub.batches())
        for (const auto& frame : batch) {
            ASSERT_EQ(frame[6], next[frame[5]]++) << "producer " << int{frame[5]};
            ++total;
        }
    EXPECT_EQ(total, producers * frames_each);
}

TEST(Ingest, ForwardsWhatTheRealCapturesHoldInEveryChunking) {
    if (!std::filesystem::is_directory(TARNVALE_DATA_DIR)) GTEST_SKIP() << "no RTCM captures at " << TARNVALE_DATA_DIR;
    for (const auto& facts : test::capture_inventory()) {
        const auto bytes = test::read_capture(facts.name);
        ASSERT_TRUE(bytes) << facts.name;
        for (const bool use_gps_msm : {false, true}) {
            SCOPED_TRACE(std::string(facts.name) + (use_gps_msm ? " with GPS MSM" : ""));
            std::optional<Bytes> first_published;
            for (std::uint32_t seed = 1; seed <= 3; ++seed) {
                Hub hub(unlimited, use_gps_msm);
                Bytes published;
                std::size_t frames = 0;
                // Reads of up to 2 KiB span a few seconds of a capture's epochs: none is stale.
                for (const auto chunk : test::random_chunks(*bytes, seed, 2048)) {
                    hub.ingest("M", chunk);
                    for (const auto& batch : hub.batches())
                        for (const auto& frame : batch) {
                            published.insert(published.end(), frame.begin(), frame.end());
                            ++frames;
                        }
                }
                EXPECT_EQ(frames, use_gps_msm ? facts.with_msm_frames : facts.forwarded_frames);
                EXPECT_EQ(published.size(), use_gps_msm ? facts.with_msm_bytes : facts.forwarded_bytes);
                if (!first_published) first_published = published;
                EXPECT_EQ(published, *first_published) << "seed " << seed;

                const auto stream = hub.stats.stream("M")->snapshot(stats::Clock::now());
                EXPECT_EQ(stream.frames_in, facts.frames);
                EXPECT_EQ(stream.bytes_in, bytes->size());
                EXPECT_EQ(stream.bytes_out, published.size());  // to the one receiver

                const auto position = hub.registry.get_position("M");
                ASSERT_EQ(position.has_value(), facts.position.has_value());
                if (!position) continue;
                EXPECT_NEAR(position->latitude, facts.position->latitude, 1e-9);
                EXPECT_NEAR(position->longitude, facts.position->longitude, 1e-9);
                EXPECT_NEAR(position->height, facts.position->height, 1e-4);
            }
        }
    }
}

TEST(Ingest, DerivedStreamsFollowTheirSourceBatchForBatch) {
    // M-4 is computed from M, M-B from M-4: an MSM7 frame arrives as MSM4 on both, the
    // station position only where it is kept.
    const auto capture = test::read_capture("ntrip-msm7-plain.rtcm3");
    if (!capture) GTEST_SKIP() << "no RTCM captures at " << TARNVALE_DATA_DIR;
    Bytes msm7;
    rtcm::FrameScanner scanner;
    scanner.append(*capture);
    while (const auto frame = scanner.next())
        if (rtcm::message_number(*frame) == 1077) {
            msm7.assign(frame->begin(), frame->end());
            break;
        }
    Hub hub(unlimited, true, "M-B=M-4 types=1074; M-4=M msm4");
    auto m4 = hub.registry.subscribe("M-4", hub.io.get_executor());
    auto mb = hub.registry.subscribe("M-B", hub.io.get_executor());
    const auto station = make_position_frame(1005, 1, 2, 3);
    hub.ingest("M", concat({station, msm7}));
    hub.ingest("M", make_frame(1042));

    const auto types_of = [](BatchReceiver& receiver) {
        std::vector<std::vector<std::uint16_t>> out;
        while (auto result = receiver.try_recv()) {
            const auto& batch = *std::get<rtcm::SharedBatch>(*result);
            auto& types = out.emplace_back();
            for (std::size_t i = 0; i < batch.frame_count(); ++i) types.push_back(rtcm::message_number(batch.frame(i)));
        }
        return out;
    };
    using Types = std::vector<std::vector<std::uint16_t>>;
    EXPECT_EQ(types_of(m4), (Types{{1005, 1074}, {1042}}));
    EXPECT_EQ(types_of(mb), (Types{{1074}, {}}));
    EXPECT_EQ(hub.registry.get_position("M-4"), hub.registry.get_position("M"));
    EXPECT_TRUE(hub.registry.copy_source_table().contains("M-B"));
}

TEST(Ingest, WritesTheReceivedBytesAtDebugOnly) {
    std::ostringstream out;
    const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    const Bytes chunk{0xD3, 0x00, 0x13};

    logging::install("tarnvale::sources=debug", false, sink);
    Hub(unlimited).ingest("M", chunk);
    EXPECT_NE(out.str().find("DEBUG tarnvale::sources: Received [d3, 00, 13]\n"), std::string::npos) << out.str();

    out.str("");
    logging::install("tarnvale::sources=info", false, sink);
    Hub(unlimited).ingest("M", chunk);
    EXPECT_EQ(out.str(), "");

    logging::install("", false, std::make_shared<spdlog::sinks::null_sink_mt>());  // `out` dies here
}

}  // namespace
}  // namespace tarnvale::sources
