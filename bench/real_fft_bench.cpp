// Forward and inverse real FFT at the transform lengths the watermark core
// uses. Each iteration is one transform; items are the transform's points.
#include "dsp/RealFft.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Owns the FFT plan, from Create to Destroy, along with one input for each direction. The fixed
// seed gives every run of a given length the same data.
struct Fixture {
    // The spectrum needs two floats more than the signal, for n/2 + 1 complex bins: n = 256 gives
    // 129 bins, or 258 floats.
    explicit Fixture(int n) : fft(RealFft::Create(n)), signal(n), spectrum(n + 2) {
        std::mt19937 gen(1u);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& v : signal) v = dist(gen);
        // The inverse benchmark thus starts from the spectrum of a real signal, not from arbitrary
        // bins.
        RealFft::Forward(fft, n, signal.data(), spectrum.data());
    }
    ~Fixture() { RealFft::Destroy(fft); }
    RealFft* fft;
    std::vector<float> signal;
    std::vector<float> spectrum;
};

void BM_RealFftForward(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Fixture f(n);
    // Allocated before the loop so that only the transform is timed.
    std::vector<float> out(n + 2);
    for (auto _ : state) {
        RealFft::Forward(f.fft, n, f.signal.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_RealFftInverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Fixture f(n);
    std::vector<float> out(n);
    for (auto _ : state) {
        RealFft::Inverse(f.fft, n, f.spectrum.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Scaling by n makes the reported rate points per second, comparable between lengths.
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_RealFftForward)->Arg(256)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Arg(16384);
BENCHMARK(BM_RealFftInverse)->Arg(256)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Arg(16384);

}  // namespace
