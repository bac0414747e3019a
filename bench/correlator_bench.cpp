// One correlation test of the detectors per iteration, at the geometry of
// the marking modes with a detector: symbol 16384, correlation length 4096,
// band 300-10000 Hz, decimation 2 (N = 2048 decimated samples, full-rate
// frames of 4096, a period of 8192). "audio_sec" counts the seconds of audio
// handled per second when the test runs once per 512-sample block at 48 kHz
// (10.67 ms of audio): the ratio to real time.
#include "watermark/BandCorrelator.hpp"
#include "watermark/CircCorrelator.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using AudioWM::CircCorrelator;

constexpr int kDecimation = 2;
constexpr int kN = 2048;
constexpr int kWide = kN * kDecimation;
constexpr int kPeriod = 8192;
constexpr int kFrames = 8;      // correlation frames per period
constexpr int kSymbolRows = 4;  // symbol rows in row 0

std::vector<float> Noise(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& x : v) x = dist(gen);
    return v;
}

struct Detector {
    std::unique_ptr<CircCorrelator> c = std::make_unique<CircCorrelator>(
        kN, nullptr, false, kWide, static_cast<unsigned>(kDecimation), 300.0 / 48000, 10000.0 / 48000,
        static_cast<unsigned>(kDecimation), static_cast<unsigned>(kPeriod / kN));
    std::vector<float> frame = Noise(kN, 1u);
    std::vector<float> wide = Noise(kWide, 2u);
    std::vector<float> period = Noise(kPeriod, 3u);

    Detector() {
        for (int i = 0; i < kSymbolRows * kFrames; ++i) c->AddPattern(Noise(kN, 10u + i), 1.0);
        c->SetRowFactors({1.0}, false);
        c->SelectRow(0, true, 0, false);
        c->ReleasePatterns();
        for (int i = 0; i < kFrames; ++i) c->AddPattern(Noise(kWide, 100u + i), 1.0);
        c->SetRowFactors({double(kDecimation)}, false);
        c->SelectRow(1, true, 0, false);
        c->ReleasePatterns();
        c->AddPattern(Noise(kPeriod, 200u), 1.0);
        c->SetRowFactors({double(kPeriod / kN)}, false);
        c->SelectRow(2, true, 0, false);
        c->ReleasePatterns();
    }
};

void SetRealTime(benchmark::State& state) {
    state.counters["audio_sec"] = benchmark::Counter(512.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
}

// Period correlation: one transform of the period and a search over every lag.
void BM_CorrelatorPeriodTest(benchmark::State& state) {
    Detector d;
    float window[9];
    for (auto _ : state) {
        float peak = 0, energy = 0;
        std::int32_t lag = 0;
        d.c->Reset();
        d.c->PrepareInput(d.period.data(), kPeriod, 2, 0, false, false);
        d.c->FindPeak(0, -kPeriod / 2, kPeriod / 2, &lag, peak, nullptr, nullptr, nullptr, &energy, 2, window, 9,
                      false);
        benchmark::DoNotOptimize(peak);
    }
    SetRealTime(state);
}

// Symbol-row scan: one transform of a frame, one search per symbol row.
void BM_CorrelatorRowScan(benchmark::State& state) {
    Detector d;
    for (auto _ : state) {
        float energy = 0;
        d.c->Reset();
        d.c->PrepareInput(d.frame.data(), kN, 0, 0, false, false);
        for (int r = 0; r < kSymbolRows; ++r) {
            float peak = 0, global = 0, zero = 0;
            std::int32_t lag = 0, globalLag = 0;
            d.c->FindPeak(r * kFrames, 0, kN / 2, &lag, peak, &globalLag, &global, &zero, &energy, 0, nullptr, 0,
                          false);
            benchmark::DoNotOptimize(peak);
        }
    }
    SetRealTime(state);
}

// Full-rate peak check: one wide transform and one search.
void BM_CorrelatorFullRateCheck(benchmark::State& state) {
    Detector d;
    float window[17];
    for (auto _ : state) {
        float peak = 0, energy = 0;
        std::int32_t lag = 0;
        d.c->Reset();
        d.c->PrepareInput(d.wide.data(), kWide, 0, 0, false, false);
        d.c->FindPeak(3, -512, kWide / 2, &lag, peak, nullptr, nullptr, nullptr, &energy, 1, window, 17, false);
        benchmark::DoNotOptimize(peak);
    }
    SetRealTime(state);
}

// Whitening of the detector's history (a period plus the overlap, at full
// rate) with decimated synthesis, as the period test does before correlating.
void BM_BandWhitenHistory(benchmark::State& state) {
    AudioWM::BandCorrelator b;
    b.Init(kN, kDecimation, 6, 213, static_cast<unsigned>(kDecimation), 300.0 / 48000, 10000.0 / 48000,
           static_cast<unsigned>(kPeriod / kN));
    const int n = kPeriod * kDecimation + 2048;
    const std::vector<float> history = Noise(n, 4u);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(b.WhitenOutputLength(n, false, true)));
    for (auto _ : state) {
        b.Whiten(out, history.data(), n, false, true, false);
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(state);
}

}  // namespace

BENCHMARK(BM_BandWhitenHistory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorrelatorPeriodTest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorrelatorRowScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorrelatorFullRateCheck)->Unit(benchmark::kMicrosecond);
