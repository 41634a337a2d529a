// Ingest throughput on the real captures, next to a plain copy of the same bytes, with and
// without derived streams; the parts it is made of (CRC-24Q, the frame scanner); and the bytes
// `msm4` saves on each capture.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <benchmark/benchmark.h>

#include "derive/derive.hpp"
#include "rtcm/rtcm.hpp"
#include "sources/sources.hpp"

namespace {

using namespace tarnvale;
using Bytes = std::vector<std::uint8_t>;

// The captures of the data folder, in name order.
std::vector<std::filesystem::path> capture_files() {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(TARNVALE_DATA_DIR))
        for (const auto& entry : std::filesystem::directory_iterator(TARNVALE_DATA_DIR))
            if (entry.path().extension() == ".bin" || entry.path().extension() == ".rtcm3") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

Bytes read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every capture of the data folder back to back: real frames among NMEA, UBX, RTCM 2 and
// HTTP chunk lines: 1.36 MB, 0.88 MB of it in frames and 0.42 MB in frames the hub forwards.
const Bytes& captures() {
    static const Bytes all = [] {
        Bytes out;
        for (const auto& file : capture_files()) {
            const Bytes bytes = read_file(file);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return out;
    }();
    return all;
}

// Calls f(chunk) for the captures cut into chunks of `size` bytes; false when there are none.
template <typename F>
bool for_each_chunk(benchmark::State& state, std::size_t size, F&& f) {
    const auto& bytes = captures();
    if (bytes.empty()) {
        state.SkipWithError("no RTCM captures in " TARNVALE_DATA_DIR);
        return false;
    }
    for (std::size_t at = 0; at < bytes.size(); at += size)
        f(std::span(bytes).subspan(at, std::min(size, bytes.size() - at)));
    return true;
}

void set_rate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * captures().size()));
}

// Arguments: chunk size, receivers (0 or 1; the receiver never reads, so batches live in the
// ring until overwritten, as behind a slow subscriber).
void BM_Ingest(benchmark::State& state) {
    boost::asio::io_context io;
    sources::SourceRegistry registry;
    stats::HubStats stats;
    // No trimming and GPS MSM on: every frame the hub can forward is copied and published.
    sources::Ingestor ingestor(registry, stats, UINT64_MAX, rtcm::MessageTypes::default_forwarded(true));
    std::optional<sources::BatchReceiver> receiver;
    if (state.range(1) > 0) receiver = registry.subscribe("M", io.get_executor());
    auto feed = registry.add_source("M", stats::SourceKind::caster, "192.0.2.1:1");
    for (auto _ : state)
        if (!for_each_chunk(state, state.range(0), [&](auto chunk) { ingestor.ingest(feed, chunk); })) return;
    set_rate(state);
}
BENCHMARK(BM_Ingest)->ArgsProduct({{1024, 16384}, {0, 1}})->ArgNames({"chunk", "receivers"});

void BM_Memcpy(benchmark::State& state) {
    Bytes target(state.range(0));
    for (auto _ : state)
        if (!for_each_chunk(state, state.range(0), [&](auto chunk) {
                std::memcpy(target.data(), chunk.data(), chunk.size());
                benchmark::DoNotOptimize(target.data());
                benchmark::ClobberMemory();
            }))
            return;
    set_rate(state);
}
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(16384)->ArgName("chunk");

// Ingest forwarding every frame, then the streams derived from each batch, as the producer
// computes them: argument 0 for none, 2 for one `msm4` and one `types=1005,1006,1074-1077`,
// 3 for one `msm4` and one `legacy`. Every batch is published on its own channel that one
// receiver (never reading) holds.
void BM_IngestDerived(benchmark::State& state) {
    boost::asio::io_context io;
    sources::SourceRegistry registry;
    const char* lists[] = {"", "", "M-4=M msm4; M-B=M types=1005,1006,1074-1077", "M-4=M msm4; M-L=M legacy"};
    const auto derived = derive::parse_derived_mountpoints(lists[state.range(1)]);
    std::vector<sources::BatchReceiver> receivers;
    std::vector<sources::BatchSender> senders;
    std::vector<derive::Deriver> derivers;
    receivers.push_back(registry.subscribe("M", io.get_executor()));
    senders.push_back(registry.get_sender("M"));
    for (const auto& entry : derived) {
        receivers.push_back(registry.subscribe(entry.name, io.get_executor()));
        senders.push_back(registry.get_sender(entry.name));
        derivers.emplace_back(entry.operations);
    }
    rtcm::FrameScanner scanner;
    std::size_t unconvertible = 0;
    for (auto _ : state)
        if (!for_each_chunk(state, state.range(0), [&](auto chunk) {
                rtcm::FrameBatch batch;
                scanner.append(chunk);
                while (const auto frame = scanner.next()) batch.append(*frame);
                const auto now = derive::Deriver::Clock::now();
                for (std::size_t i = 0; i < derivers.size(); ++i) {
                    auto out = derivers[i].apply(batch, now);
                    unconvertible += out.unconvertible;
                    senders[i + 1].send(std::make_shared<const rtcm::FrameBatch>(std::move(out.batch)));
                }
                senders[0].send(std::make_shared<const rtcm::FrameBatch>(std::move(batch)));
            }))
            return;
    benchmark::DoNotOptimize(unconvertible);
    set_rate(state);
}
BENCHMARK(BM_IngestDerived)->ArgsProduct({{1024, 16384}, {0, 2, 3}})->ArgNames({"chunk", "derived"});

// The frames of one capture before and after `msm4`: the bytes a rover of the derived stream
// saves. Counters: bytes of all frames before and after, and of the MSM5/6/7 frames before
// (the other frames pass unchanged).
void BM_Msm4(benchmark::State& state, const std::filesystem::path& file) {
    const Bytes bytes = read_file(file);
    rtcm::FrameBatch frames;
    rtcm::FrameScanner scanner;
    scanner.append(bytes);
    std::size_t msm_before = 0;
    while (const auto frame = scanner.next()) {
        frames.append(*frame);
        if (rtcm::converts_to_msm4(rtcm::message_number(*frame))) msm_before += frame->size();
    }
    std::size_t after = 0;
    for (auto _ : state) after = derive::Deriver({derive::ToMsm4{}}).apply(frames, {}).batch.bytes.size();
    state.counters["before"] = static_cast<double>(frames.bytes.size());
    state.counters["after"] = static_cast<double>(after);
    state.counters["msm_before"] = static_cast<double>(msm_before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.bytes.size()));
}

// One case per capture with MSM5, MSM6 or MSM7 frames.
const bool msm4_cases_registered = [] {
    for (const auto& file : capture_files()) {
        const Bytes bytes = read_file(file);
        rtcm::FrameScanner scanner;
        scanner.append(bytes);
        bool has_msm = false;
        while (const auto frame = scanner.next()) has_msm = has_msm || rtcm::converts_to_msm4(rtcm::message_number(*frame));
        if (has_msm) benchmark::RegisterBenchmark(("BM_Msm4/" + file.filename().string()).c_str(), BM_Msm4, file);
    }
    return true;
}();

// The scanner alone: finding frames and checking every candidate's CRC.
void BM_ScanFrames(benchmark::State& state) {
    rtcm::FrameScanner scanner;
    std::size_t frames = 0;
    for (auto _ : state)
        if (!for_each_chunk(state, state.range(0), [&](auto chunk) {
                scanner.append(chunk);
                while (scanner.next()) ++frames;
            }))
            return;
    benchmark::DoNotOptimize(frames);
    set_rate(state);
}
BENCHMARK(BM_ScanFrames)->Arg(1024)->Arg(16384)->ArgName("chunk");

void BM_Crc24q(benchmark::State& state) {
    const Bytes bytes(state.range(0), 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(rtcm::crc24q(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Crc24q)->Arg(200)->Arg(1026)->ArgName("bytes");

// Hostile input: random bytes of which the given percentage are preamble bytes. At 100 it is
// nothing but preambles, each one a candidate claiming 979 payload bytes.
void BM_ScanHostile(benchmark::State& state) {
    std::mt19937 random(1);
    Bytes bytes(16384);
    for (auto& b : bytes) b = random() % 100 < static_cast<std::uint32_t>(state.range(0)) ? rtcm::preamble : random();
    rtcm::FrameScanner scanner;
    for (auto _ : state) {
        scanner.append(bytes);
        while (scanner.next()) {}
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ScanHostile)->Arg(100)->Arg(50)->Arg(5)->ArgName("preambles_percent");

}  // namespace

BENCHMARK_MAIN();
