// One correlation hop of the anomaly analyser with two layers, every per-hop
// call the cyclic detector makes, over a recorded cycle of 64 hops. The
// real-time ratio counts one hop per 512-sample block, the most often a hop
// can come.
#include "watermark/AnomalyAnalyser.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

void BM_AnomalyHop(benchmark::State& state) {
    constexpr std::int32_t kJ = 2, kK = 8, kStart = 8;
    AudioWM::AnomalyAnalyser a;
    a.Configure(2, 1, 2, 16384, kJ);  // 64 hops a cycle
    a.Reset();
    std::mt19937 gen(3u);
    std::uniform_int_distribution<int> frame(kStart - 1, kStart + kK);
    std::uniform_int_distribution<int> coin(0, 3);
    std::vector<int> frames(4096), coins(4096);
    for (int& f : frames) f = frame(gen);
    for (int& c : coins) c = coin(gen);
    std::size_t i = 0;
    std::int32_t block = 0;
    float presence = 1.0f;
    for (auto _ : state) {
        const int f = frames[i];
        const int c = coins[i];
        i = (i + 1) % frames.size();
        a.BeginHop();
        a.RecordHop(c == 0 ? -1 : f, block, c != 1);
        a.Update(c != 1, c != 2, kK, kStart, kJ, 512, 16384, presence);
        std::int32_t consistency = 0;
        a.CheckConsistency(f, block, 512, kJ, kK, 16384, consistency);
        a.AdvanceHops(1, true);
        ++block;
        benchmark::DoNotOptimize(a.mLayerToWatermark);
    }
    state.counters["xRealtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 512.0 / 48000.0, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_AnomalyHop);

}  // namespace
