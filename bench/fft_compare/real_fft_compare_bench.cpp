// Our real FFT beside FFTW's single-precision real transforms, same lengths,
// same aligned buffers, one transform per iteration. Built only where FFTW
// is installed (LUMO_BENCH_FFTW); the project itself never links FFTW.
//
// FFTW is planned with FFTW_PATIENT (its fastest plans; planning is outside
// the timing). Its inverse overwrites its input, so that variant copies the
// spectrum back first, as a caller that keeps its spectrum would; the
// variant that preserves the input needs no copy.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "dsp/RealFft.hpp"

namespace {

float* Aligned(std::size_t count) { return static_cast<float*>(fftwf_malloc(count * sizeof(float))); }

struct Buffers {
    explicit Buffers(int n) : n(n), signal(Aligned(n)), spectrum(Aligned(n + 2)), out(Aligned(n + 2)) {
        std::mt19937 gen(1u);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i) signal[i] = dist(gen);
        RealFft* fft = RealFft::Create(n);
        RealFft::Forward(fft, n, signal, spectrum);
        RealFft::Destroy(fft);
    }
    ~Buffers() {
        fftwf_free(signal);
        fftwf_free(spectrum);
        fftwf_free(out);
    }
    int n;
    float* signal;
    float* spectrum;
    float* out;
};

void Report(benchmark::State& state, int n) { state.SetItemsProcessed(state.iterations() * n); }

void BM_OursForward(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers b(n);
    RealFft* fft = RealFft::Create(n);
    for (auto _ : state) {
        RealFft::Forward(fft, n, b.signal, b.out);
        benchmark::ClobberMemory();
    }
    RealFft::Destroy(fft);
    Report(state, n);
}

void BM_OursInverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers b(n);
    RealFft* fft = RealFft::Create(n);
    for (auto _ : state) {
        RealFft::Inverse(fft, n, b.spectrum, b.out);
        benchmark::ClobberMemory();
    }
    RealFft::Destroy(fft);
    Report(state, n);
}

void BM_FftwForward(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers b(n);
    float* in = Aligned(n);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(b.out), FFTW_PATIENT);
    std::memcpy(in, b.signal, n * sizeof(float));
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    Report(state, n);
}

void BM_FftwInverseCopyingInput(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers b(n);
    float* in = Aligned(n + 2);
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(in), b.out, FFTW_PATIENT);
    for (auto _ : state) {
        std::memcpy(in, b.spectrum, (n + 2) * sizeof(float));
        fftwf_execute(plan);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    Report(state, n);
}

void BM_FftwInversePreservingInput(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Buffers b(n);
    float* in = Aligned(n + 2);
    fftwf_plan plan =
        fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(in), b.out, FFTW_PATIENT | FFTW_PRESERVE_INPUT);
    std::memcpy(in, b.spectrum, (n + 2) * sizeof(float));
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    Report(state, n);
}

#define LUMO_FFT_SIZES ->RangeMultiplier(2)->Range(256, 16384)
BENCHMARK(BM_OursForward) LUMO_FFT_SIZES;
BENCHMARK(BM_FftwForward) LUMO_FFT_SIZES;
BENCHMARK(BM_OursInverse) LUMO_FFT_SIZES;
BENCHMARK(BM_FftwInverseCopyingInput) LUMO_FFT_SIZES;
BENCHMARK(BM_FftwInversePreservingInput) LUMO_FFT_SIZES;

}  // namespace
