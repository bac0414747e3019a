// PCM to float and back for 48 kHz stereo, 16- and 32-bit samples, on the
// platform kernels and on the scalar (dithered) path, from buffers on their
// sample alignment and one byte off it; PCM to float also as a mix-down of
// the two channels (group 2). The counter x_realtime is seconds of audio
// converted per second of processor time.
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
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kSampleRate,
                                                      benchmark::Counter::kIsRate);
}

// Arguments: bytes per sample (2 or 4), path (0 platform, 1 scalar), group
// size (1: both channels, 2: mixed down to one), byte offset of the input.
void BM_PcmToFloat(benchmark::State& state) {
    const auto bytes = static_cast<std::int32_t>(state.range(0));
    const bool scalar = state.range(1) != 0;
    const auto group = static_cast<std::int32_t>(state.range(2));
    const double fullScale = bytes == 2 ? 32768.0 : 2147483648.0;
    std::mt19937 gen(1u);
    std::vector<std::int32_t> pcm(kFrames * kChannels + 1);  // large enough for either width and offset
    for (auto& v : pcm) v = static_cast<std::int32_t>(gen());
    const auto* input = reinterpret_cast<const std::uint8_t*>(pcm.data()) + state.range(3);
    const std::int32_t channels = kChannels / group;
    std::vector<float> out(kFrames * kChannels);
    for (auto _ : state) {
        benchmark::DoNotOptimize(PcmToFloat(input, kFrames, out.data(), bytes, channels, group, fullScale, scalar));
        benchmark::ClobberMemory();
    }
    SetRealtime(state);
}

// Arguments: bytes per sample (2 or 4), path (0 platform, 1 dithered), byte
// offset of the output.
void BM_FloatToPcm(benchmark::State& state) {
    const auto bytes = static_cast<std::int32_t>(state.range(0));
    const bool platform = state.range(1) == 0;
    std::mt19937 gen(1u);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(kFrames * kChannels);
    for (float& v : in) v = dist(gen);
    std::vector<std::int32_t> pcm(kFrames * kChannels + 1);
    auto* output = reinterpret_cast<std::uint8_t*>(pcm.data()) + state.range(2);
    TriangularDither dither;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FloatToPcm(in.data(), kFrames * kChannels, output, bytes, &dither, platform));
        benchmark::ClobberMemory();
    }
    SetRealtime(state);
}

BENCHMARK(BM_PcmToFloat)
    ->ArgNames({"bytes", "scalar", "group", "offset"})
    ->ArgsProduct({{2, 4}, {0, 1}, {1, 2}, {0, 1}});
BENCHMARK(BM_FloatToPcm)->ArgNames({"bytes", "dither", "offset"})->ArgsProduct({{2, 4}, {0, 1}, {0, 1}});

}  // namespace
