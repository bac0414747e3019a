// The band activity level of one analysed buffer, as the detectors' activity
// monitor measures it once per correlation test: the settings' 4096-point
// analysis over a divisor of 1 or 2 (the channel count). The real-time ratio
// counts one call per 512-sample block, the most often it is called.
#include "watermark/BandActivityAnalyser.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void BM_BandActivityAnalyse(benchmark::State& state) {
    const auto divisor = static_cast<std::int32_t>(state.range(0));
    AudioWM::BandActivityAnalyser analyser;
    analyser.Init(AudioWM::FilterSettings(true), AudioWM::SignalParams(), nullptr, 0, divisor, 1.0, 1);
    std::vector<float> x(4096);
    std::mt19937 gen(1u);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (float& v : x) v = dist(gen);
    for (auto _ : state) {
        analyser.Analyse(x.data(), static_cast<std::int32_t>(x.size()), false);
        benchmark::DoNotOptimize(analyser.Level());
    }
    // Audio seconds covered per second of processing, one call per block.
    state.counters["xRealtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 512.0 / 48000.0, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BandActivityAnalyse)->Arg(1)->Arg(2);

}  // namespace
