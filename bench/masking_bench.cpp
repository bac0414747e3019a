// The masking model's analysis and the signal classifier's update of one
// block (a 1024-point frame, hop 512) of one channel. A block stands for 512
// samples at 48000 Hz, 10.67 ms of audio. The counter "realtime_x" is that
// duration divided by the time per call, i.e. how many times faster than real
// time one channel runs (Google Benchmark shows it as a rate, "/s").
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/Frames.hpp"
#include "watermark/MaskingModel.hpp"
#include "watermark/SignalClassifier.hpp"

namespace {

constexpr double kBlockSeconds = 512.0 / 48000.0;

// Spectra of music-like audio: noise with a few steady tones.
std::vector<std::vector<Complex32f>> Spectra(int blocks) {
    std::mt19937 rng(1u);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> signal(static_cast<std::size_t>(512 * (blocks + 1)));
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const float t = static_cast<float>(i);
        signal[i] = 0.05f * normal(rng) + 0.3f * std::sin(0.2f * t) + 0.1f * std::sin(0.731f * t);
    }
    AudioWM::SpectralFrame frame(1);
    std::vector<std::vector<Complex32f>> out(static_cast<std::size_t>(blocks), std::vector<Complex32f>(513));
    for (int b = 0; b < blocks; ++b) frame.Forward(signal.data() + 512 * b, out[static_cast<std::size_t>(b)].data());
    return out;
}

void SetRates(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * 512);  // samples
    state.counters["realtime_x"] =
        benchmark::Counter(kBlockSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Arguments: masking preset, quiet-bin fill (0/1).
void BM_MaskingAnalyse(benchmark::State& state) {
    const auto spectra = Spectra(64);
    AudioWM::MaskingModel model;
    model.Init(1024, state.range(1) != 0, static_cast<std::int32_t>(state.range(0)), 48000.0f, 300.0, 10000.0f, 7.0f,
               15000.0f);
    std::vector<float> thresholds(513);
    std::vector<Complex32f> x(513);
    std::size_t i = 0;
    for (auto _ : state) {
        x = spectra[i++ % spectra.size()];  // the lift writes into the spectrum
        const std::vector<float>& allowance = model.Analyse(x.data(), &thresholds, 2);
        benchmark::DoNotOptimize(allowance.data());
        benchmark::ClobberMemory();
    }
    SetRates(state);
}

void BM_ClassifierUpdate(benchmark::State& state) {
    const auto spectra = Spectra(64);
    AudioWM::SignalClassifier classifier;
    classifier.Init(1024, 48000);
    std::size_t i = 0;
    for (auto _ : state) {
        float p = classifier.Update(spectra[i++ % spectra.size()].data());
        benchmark::DoNotOptimize(p);
    }
    SetRates(state);
}

BENCHMARK(BM_MaskingAnalyse)->Args({0, 0})->Args({1, 1})->Args({2, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifierUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
