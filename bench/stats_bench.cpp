// What the statistics add to the ingest path, in one run: the frame scanner alone, the
// scanner with every frame tallied and one record per chunk, and the whole ingest call
// they are to be part of, all over the real captures.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>

#include "rtcm/rtcm.hpp"
#include "sources/sources.hpp"
#include "stats/stats.hpp"

namespace {

using namespace tarnvale;
using Bytes = std::vector<std::uint8_t>;

// Every capture of the data folder back to back, as the ingest benchmark reads them.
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

template <typename F>
void run_chunks(benchmark::State& state, F&& f) {
    const auto& bytes = captures();
    if (bytes.empty()) {
        state.SkipWithError("no RTCM captures in " TARNVALE_DATA_DIR);
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        for (std::size_t at = 0; at < bytes.size(); at += size) f(std::span(bytes).subspan(at, std::min(size, bytes.size() - at)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Scan(benchmark::State& state) {
    rtcm::FrameScanner scanner;
    run_chunks(state, [&](auto chunk) {
        scanner.append(chunk);
        while (const auto frame = scanner.next()) benchmark::DoNotOptimize(frame->data());
    });
}

void BM_ScanAndTally(benchmark::State& state) {
    rtcm::FrameScanner scanner;
    stats::BatchTally tally;
    stats::StreamStats stream("M");
    run_chunks(state, [&](auto chunk) {
        tally.restart(chunk.size());
        scanner.append(chunk);
        while (const auto frame = scanner.next()) tally.add_frame(*frame);
        tally.set_pending(scanner.pending_size());
        stream.record(tally, stats::Clock::now());
    });
}

void BM_Ingest(benchmark::State& state) {
    sources::SourceRegistry registry;
    sources::Ingestor ingestor(registry, UINT64_MAX, rtcm::MessageTypes::default_forwarded(true));
    run_chunks(state, [&](auto chunk) { ingestor.ingest("M", chunk); });
}

BENCHMARK(BM_Scan)->Arg(1024)->Arg(16384)->ArgName("chunk");
BENCHMARK(BM_ScanAndTally)->Arg(1024)->Arg(16384)->ArgName("chunk");
BENCHMARK(BM_Ingest)->Arg(1024)->Arg(16384)->ArgName("chunk");

}  // namespace

BENCHMARK_MAIN();
