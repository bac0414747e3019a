// Polyphase converter throughput on 48 kHz stereo, as a multiple of real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "dsp/Resample.hpp"

namespace {

constexpr int kChannels = 2;
constexpr double kRate = 48000.0;  // input frames per second
constexpr int kChunk = 256;        // frames per Process call (a host chunk)
constexpr double kPi = 3.14159265358979323846;

void Convert(benchmark::State& state, double ratio) {
    HDA::CResample rs;
    rs.SetChannels(kChannels);
    rs.SetBlockSize(int32_t(state.range(0)));
    rs.SetQuality(1);
    rs.SetRatio(ratio);
    rs.SetFineRatio(ratio);
    rs.Reset();
    // One second of a two-tone signal, converted chunk by chunk.
    const int frames = int(kRate);
    std::vector<float> in(size_t(frames) * kChannels);
    for (int i = 0; i < frames; ++i) {
        in[size_t(i) * 2] = float(0.5 * std::sin(2.0 * kPi * 1000.0 * i / kRate));
        in[size_t(i) * 2 + 1] = float(0.3 * std::sin(2.0 * kPi * 7000.0 * i / kRate));
    }
    const int cap = int(kChunk * ratio) + 2 * int(state.range(0)) + 16;
    std::vector<float> out(size_t(cap) * kChannels);
    int64_t inputFrames = 0;  // input frames actually consumed
    for (auto _ : state) {
        for (int pos = 0; pos < frames; pos += kChunk) {
            const int32_t ret = rs.Process(in.data() + size_t(pos) * kChannels, out.data(), kChunk, cap);
            benchmark::DoNotOptimize(out.data());
            // A negative result leaves -ret trailing frames unconsumed.
            inputFrames += ret < 0 ? kChunk + ret : kChunk;
        }
    }
    benchmark::ClobberMemory();
    // Seconds of audio per second of processing.
    state.counters["x_realtime"] = benchmark::Counter(double(inputFrames) / kRate, benchmark::Counter::kIsRate);
}

void BM_Resample_48000_over_44100(benchmark::State& state) { Convert(state, 48000.0 / 44100.0); }
void BM_Resample_1_0001(benchmark::State& state) { Convert(state, 1.0001); }
void BM_Resample_44100_over_48000(benchmark::State& state) { Convert(state, 44100.0 / 48000.0); }

}  // namespace

// Argument: the converter's block size in frames.
BENCHMARK(BM_Resample_48000_over_44100)->Arg(32)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample_1_0001)->Arg(32)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample_44100_over_48000)->Arg(256)->Unit(benchmark::kMillisecond);
