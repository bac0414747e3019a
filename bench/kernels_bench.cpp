// The hot vector kernels at the baseline (SSE2) compile against the variant
// the registry chose for this processor, at the core's lengths: 513 complex
// bins of a 1024-point frame, 1024 floats.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "KernelRegistration.hpp"  // dsp/src: the registry's records
#include "dsp/KernelSlots.hpp"

namespace {

// Runs a kernel through one shared timing loop, once for each build being compared. A benchmark
// prepares its arrays, then hands RunKernel a slot and a lambda holding the argument list;
// RunKernel gets the function pointer from Variant and passes it to the lambda on each iteration.
// Setup and lookup stay outside the timed loop. The FFT benchmark stands apart: it builds a plan
// and calls its transform by name.
constexpr int kBins = 513;
constexpr int kFloats = 1024;

// The baseline compile (registered under mask 1) or the variant in the slot.
template <typename Fn>
Fn* Variant(KernelSlot<Fn>& slot, bool best) {
    // Registration has to come before FindRecord, which searches the registry for this slot's
    // record. It is repeated on each call because a filter can make any benchmark the first to
    // run.
    RegisterKernelVariants();
    const KernelSlotRecord* record = KernelRegistration::FindRecord(CpuDispatchRegistry::Instance(), &slot);
    if (best) {
        return slot;
    }
    return reinterpret_cast<Fn*>(record->variants[0].implementation);
}

// The seed is fixed, so both runs of a pair start from the same data, and two calls with the same
// arguments return equal arrays: in BM_Mul_32f, a and b are identical.
std::vector<float> Floats(int n, float lo, float hi) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

std::vector<Complex32f> Complexes(int n) {
    std::vector<float> f = Floats(2 * n, -1.0f, 1.0f);
    std::vector<Complex32f> v(n);
    for (int i = 0; i < n; ++i) v[i] = {f[2 * i], f[2 * i + 1]};
    return v;
}

// Times `call(kernel)` on the baseline compile (argument 0) or on the
// variant in the slot (argument 1). The kernels are reached through function
// pointers, so the calls cannot be optimised away.
template <typename Fn, typename Call>
void RunKernel(benchmark::State& state, KernelSlot<Fn>& slot, Call call) {
    const bool best = state.range(0) != 0;
    Fn* fn = Variant(slot, best);
    for (auto _ : state) {
        call(fn);
        benchmark::ClobberMemory();
    }
    state.SetLabel(best ? "best level" : "baseline");
}

void BM_Mul_32fc(benchmark::State& state) {
    auto a = Complexes(kBins), b = Complexes(kBins), d = Complexes(kBins);
    RunKernel(state, zirb_ippsMul_32fc, [&](auto* fn) { fn(a.data(), b.data(), d.data(), kBins); });
}

void BM_Mul_32f(benchmark::State& state) {
    auto a = Floats(kFloats, -1, 1), b = Floats(kFloats, -1, 1), d = Floats(kFloats, -1, 1);
    RunKernel(state, zirb_ippsMul_32f, [&](auto* fn) { fn(a.data(), b.data(), d.data(), kFloats); });
}

void BM_MulC_32f(benchmark::State& state) {
    auto a = Floats(kFloats, -1, 1), d = Floats(kFloats, -1, 1);
    RunKernel(state, zirb_ippsMulC_32f, [&](auto* fn) { fn(a.data(), 0.75f, d.data(), kFloats); });
}

void BM_Add_32f(benchmark::State& state) {
    auto a = Floats(kFloats, -1, 1), b = Floats(kFloats, -1, 1), d = Floats(kFloats, -1, 1);
    RunKernel(state, zirb_ippsAdd_32f, [&](auto* fn) { fn(a.data(), b.data(), d.data(), kFloats); });
}

void BM_PowerSpectr_32fc(benchmark::State& state) {
    auto a = Complexes(kBins);
    auto d = Floats(kBins, 0, 1);
    RunKernel(state, zirb_ippsPowerSpectr_32fc, [&](auto* fn) { fn(a.data(), d.data(), kBins); });
}

// The kernel works in place, so each iteration starts from the previous result: 0.5 becomes about
// 0.707, then 0.841.
void BM_Sqrt_32f_I(benchmark::State& state) {
    auto d = Floats(kFloats, 0.5f, 2.0f);  // stays near 1 under repeated roots
    RunKernel(state, zirb_ippsSqrt_32f_I, [&](auto* fn) { fn(d.data(), kFloats); });
}

void BM_Div_32fc_I(benchmark::State& state) {
    // Unit-modulus divisors keep the repeatedly divided values in range.
    std::vector<Complex32f> divisor(kBins);
    // A division only turns a bin's phase, by 0.01 * i radians: nothing at bin 0, 5.12 at bin 512.
    for (int i = 0; i < kBins; ++i) {
        divisor[i] = {static_cast<float>(std::cos(0.01 * i)), static_cast<float>(std::sin(0.01 * i))};
    }
    auto d = Complexes(kBins);
    RunKernel(state, zirb_ippsDiv_32fc_I, [&](auto* fn) { fn(divisor.data(), d.data(), kBins); });
}

void BM_Sum_32f(benchmark::State& state) {
    auto a = Floats(kFloats, -1, 1);
    float sum = 0;
    RunKernel(state, zirb_ippsSum_32f, [&](auto* fn) { fn(a.data(), kFloats, &sum, kHintAccurate); });
}

void BM_MaxIndx_32f(benchmark::State& state) {
    auto a = Floats(kFloats, -1, 1);
    float max = 0;
    int index = 0;
    RunKernel(state, zirb_ippsMaxIndx_32f, [&](auto* fn) { fn(a.data(), kFloats, &max, &index); });
}

void BM_Convert_32f16s_Sfs(benchmark::State& state) {
    // Scale factor -15 multiplies by 32768, so an input near 1.1 would reach about 36045, above
    // the 16-bit maximum of 32767. About one sample in eleven lies outside ±1 and exercises
    // saturation.
    auto a = Floats(kFloats, -1.1f, 1.1f);
    std::vector<int16_t> d(kFloats);
    RunKernel(state, zirb_ippsConvert_32f16s_Sfs,
              [&](auto* fn) { fn(a.data(), d.data(), kFloats, kRoundFinancial, -15); });
}

void BM_Convert_32f32s_Sfs(benchmark::State& state) {
    auto a = Floats(kFloats, -1.1f, 1.1f);
    std::vector<int32_t> d(kFloats);
    RunKernel(state, zirb_ippsConvert_32f32s_Sfs,
              [&](auto* fn) { fn(a.data(), d.data(), kFloats, kRoundFinancial, -31); });
}

void BM_Convert_32s32f_Sfs(benchmark::State& state) {
    std::vector<int32_t> a(kFloats);
    // Evenly spaced from -1073741824 to 1071644672, which scale factor 31 turns into about -0.5 to
    // 0.499. The product peaks at 1023 * 2097152 = 2145386496, just inside int; index 1024 would
    // overflow, so a larger kFloats needs a smaller step.
    for (int i = 0; i < kFloats; ++i) a[i] = i * 2097152 - 1073741824;
    std::vector<float> d(kFloats);
    RunKernel(state, zirb_ippsConvert_32s32f_Sfs, [&](auto* fn) { fn(a.data(), d.data(), kFloats, 31); });
}

void BM_SampleDown_32f(benchmark::State& state) {
    auto a = Floats(2 * kFloats, -1, 1);  // one stereo block, one channel out
    std::vector<float> d(kFloats);
    RunKernel(state, zirb_ippsSampleDown_32f, [&](auto* fn) {
        // Reset for each call, so each iteration starts at phase 0; a factor of 2 turns 2048
        // interleaved samples into the 1024 that d holds.
        int count = 0, phase = 0;
        fn(a.data(), 2 * kFloats, d.data(), &count, 2, &phase);
    });
}

void BM_FFTFwd_RToCCS_32f(benchmark::State& state) {
    // Order 10 means 2^10 = 1024 points, which must match kFloats. The work buffer's size is read
    // from the plan, so the plan has to exist first.
    FftPlanR32f* plan = nullptr;
    zirb_ippsFFTInitAlloc_R_32f(&plan, 10, kFftDivInvByN, kHintFast);
    int bytes = 0;
    zirb_ippsFFTGetBufSize_R_32f(plan, &bytes);
    uint8_t* work = zirb_ippsMalloc_8u(bytes);
    auto a = Floats(kFloats, -1, 1);
    // The spectrum is 513 complex bins, 1026 floats, hence the two extra.
    std::vector<float> d(kFloats + 2);
    for (auto _ : state) {
        zirb_ippsFFTFwd_RToCCS_32f(a.data(), d.data(), plan, work);
        benchmark::DoNotOptimize(d.data());
    }
    zirb_ippsFree(work);
    zirb_ippsFFTFree_R_32f(plan);
    state.SetLabel("1024 points, every level");
}

}  // namespace

// RunKernel reads range(0), so a benchmark built on it must be registered with an argument; the
// FFT one never reads it and takes none.
BENCHMARK(BM_Mul_32fc)->Arg(0)->Arg(1);
BENCHMARK(BM_Mul_32f)->Arg(0)->Arg(1);
BENCHMARK(BM_MulC_32f)->Arg(0)->Arg(1);
BENCHMARK(BM_Add_32f)->Arg(0)->Arg(1);
BENCHMARK(BM_PowerSpectr_32fc)->Arg(0)->Arg(1);
BENCHMARK(BM_Sqrt_32f_I)->Arg(0)->Arg(1);
BENCHMARK(BM_Div_32fc_I)->Arg(0)->Arg(1);
BENCHMARK(BM_Sum_32f)->Arg(0)->Arg(1);
BENCHMARK(BM_MaxIndx_32f)->Arg(0)->Arg(1);
BENCHMARK(BM_Convert_32f16s_Sfs)->Arg(0)->Arg(1);
BENCHMARK(BM_Convert_32f32s_Sfs)->Arg(0)->Arg(1);
BENCHMARK(BM_Convert_32s32f_Sfs)->Arg(0)->Arg(1);
BENCHMARK(BM_SampleDown_32f)->Arg(0)->Arg(1);
BENCHMARK(BM_FFTFwd_RToCCS_32f);
