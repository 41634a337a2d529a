// What choosing a rover's base costs: one recompute over a nearest mountpoint's members, and
// reading the GGA sentences a rover sends.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nearest/nearest.hpp"
#include "nmea/nmea.hpp"

namespace {

using namespace tarnvale;

// A recompute over `range(0)` live bases on a grid of about 10 km, the rover among them.
void BM_RecomputeOverBases(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("BASE" + std::to_string(i));
    std::vector<nearest::Member> members;
    for (std::size_t i = 0; i < count; ++i)
        members.push_back({names[i], {45.0 + 0.1 * double(i / 32), 5.0 + 0.13 * double(i % 32)}, true});
    const nearest::NearestMountpoint config{"NEAR", {"*"}, 50, 1};
    const nearest::Timing timing{std::chrono::milliseconds(10'000), std::chrono::milliseconds(0), std::chrono::milliseconds(30'000)};
    nearest::Rover rover("10.0.0.5:40312", config, nearest::Clock::now(), timing);
    rover.report({46.05, 6.05, 0});
    auto now = nearest::Clock::now();
    for (auto _ : state) {
        now += std::chrono::milliseconds(1);  // a recompute is due at every call
        benchmark::DoNotOptimize(rover.decide(members, now));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecomputeOverBases)->Arg(100)->Arg(1000)->Arg(10000);

void BM_ReadGgaSentences(benchmark::State& state) {
    const std::string sentence = "$GNGGA,223722.76,3352.1280000,S,15112.5580000,W,1,00,1.0,60.609,M,-2.609,M,0.0,0000*7C\r\n";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(sentence.data()), sentence.size());
    nmea::GgaReader reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.feed(bytes));
    state.SetBytesProcessed(state.iterations() * std::int64_t(sentence.size()));
}
BENCHMARK(BM_ReadGgaSentences);

}  // namespace

BENCHMARK_MAIN();
