// Ingest throughput on the real captures, next to a plain copy of the same bytes, and the
// parts it is made of: CRC-24Q and the frame scanner.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <benchmark/benchmark.h>

#include "rtcm/rtcm.hpp"
#include "sources/sources.hpp"

namespace {

using namespace tarnvale;
using Bytes = std::vector<std::uint8_t>;

// Every capture of the data folder back to back: real frames among NMEA, UBX, RTCM 2 and
// HTTP chunk lines: 1.36 MB, 0.88 MB of it in frames and 0.42 MB in frames the hub forwards.
const Bytes& captures() {
    static const Bytes all = [] {
        Bytes out;
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(TARNVALE_DATA_DIR))
            for (const auto& entry : std::filesystem::directory_iterator(TARNVALE_DATA_DIR))
                if (entry.path().extension() == ".bin" || entry.path().extension() == ".rtcm3") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            out.insert(out.end(), std::istreambuf_iterator<char>(in), {});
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
    sources::Ingestor ingestor(registry, stats, UINT64_MAX, true);
    std::optional<sources::BatchReceiver> receiver;
    if (state.range(1) > 0) receiver = registry.subscribe("M", io.get_executor());
    for (auto _ : state)
        if (!for_each_chunk(state, state.range(0), [&](auto chunk) { ingestor.ingest("M", chunk); })) return;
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
