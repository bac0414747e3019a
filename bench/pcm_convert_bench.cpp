// PCM to float and back for 48 kHz stereo, 16- and 32-bit samples, on the
// platform kernels and on the scalar (dithered) path. The counter x_realtime
// is seconds of audio converted per second of processor time.
#include "dsp/PcmConvert.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int kFrames = 1024;  // one buffer of frames per iteration
constexpr int kChannels = 2;
constexpr double kSampleRate = 48000.0;

void SetRealtime(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFrames / kSampleRate, benchmark::Counter::kIsRate);
}

// Arguments: bytes per sample (2 or 4), path (0 platform, 1 scalar).
void BM_PcmToFloat(benchmark::State& state) {
    const auto bytes = static_cast<std::int32_t>(state.range(0));
    const bool scalar = state.range(1) != 0;
    const double fullScale = bytes == 2 ? 32768.0 : 2147483648.0;
    std::mt19937 gen(1u);
    std::vector<std::int32_t> pcm(kFrames * kChannels);  // large enough for either width
    for (auto& v : pcm) v = static_cast<std::int32_t>(gen());
    std::vector<float> out(kFrames * kChannels);
    for (auto _ : state) {
        benchmark::DoNotOptimize(PcmToFloat(pcm.data(), kFrames, out.data(), bytes, kChannels, 1, fullScale, scalar));
        benchmark::ClobberMemory();
    }
    SetRealtime(state);
}

// Arguments: bytes per sample (2 or 4), path (0 platform, 1 dithered).
void BM_FloatToPcm(benchmark::State& state) {
    const auto bytes = static_cast<std::int32_t>(state.range(0));
    const bool platform = state.range(1) == 0;
    std::mt19937 gen(1u);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(kFrames * kChannels);
    for (float& v : in) v = dist(gen);
    std::vector<std::int32_t> pcm(kFrames * kChannels);
    TriangularDither dither;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FloatToPcm(in.data(), kFrames * kChannels, pcm.data(), bytes, &dither, platform));
        benchmark::ClobberMemory();
    }
    SetRealtime(state);
}

BENCHMARK(BM_PcmToFloat)->ArgNames({"bytes", "scalar"})->ArgsProduct({{2, 4}, {0, 1}});
BENCHMARK(BM_FloatToPcm)->ArgNames({"bytes", "dither"})->ArgsProduct({{2, 4}, {0, 1}});

}  // namespace
