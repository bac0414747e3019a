/*
 * Checks the real FFT against independent references and against fakes put in place of the
 * platform kernels. The accuracy tests compare the forward transform with a direct
 * double-precision DFT, then feed its output to the inverse; for N of two or more points the
 * spectrum takes N + 2 floats. The slot tests overwrite shared kernel function pointers, so guard
 * objects put the old pointers back when a scope ends. Their fakes count frees or force errors,
 * which shows what an object owns and how set-up and transform failures are reported. A further
 * test repeats one transform under several processor feature masks and expects identical bits.
 */
#include "dsp/RealFft.hpp"

#include "KernelRegistration.hpp"
#include "dsp/KernelSlots.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Create hands out a raw pointer that goes back through RealFft::Destroy, so the smart pointer
// needs this deleter in place of plain delete.
struct FftDeleter {
    void operator()(RealFft* p) const { RealFft::Destroy(p); }
};
using FftPtr = std::unique_ptr<RealFft, FftDeleter>;

// A given seed gives the same samples on every run, so a failure can be repeated.
std::vector<float> RandomSignal(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(n));
    for (float& v : x) v = dist(gen);
    return x;
}

// Bin k of the DFT of x, summed directly in double precision.
void ReferenceBin(const std::vector<float>& x, const std::vector<double>& cosTable, const std::vector<double>& sinTable,
                  std::size_t k, double& re, double& im) {
    // Both tables must hold N entries, the cosine and sine of 2 pi i / N, and k must not exceed N.
    const std::size_t n = x.size();
    re = 0.0;
    im = 0.0;
    // The phase is stepped instead of multiplied out, so the angle always comes from a table
    // entry. For N = 8 and k = 3 it runs 0, 3, 6, 1, 4, 7, 2, 5.
    std::size_t phase = 0;  // n * k mod N
    for (std::size_t i = 0; i < n; ++i) {
        re += x[i] * cosTable[phase];
        // The minus sign is the forward convention, exp(-2 pi i k n / N); a plus would give the
        // conjugate spectrum.
        im -= x[i] * sinTable[phase];
        phase += k;
        // One subtraction is enough, because phase is below n and k is at most n, so the sum is
        // below 2n.
        if (phase >= n) phase -= n;
    }
}

double Energy(const std::vector<float>& x) {
    double e = 0.0;
    for (float v : x) e += static_cast<double>(v) * v;
    return e;
}

// Float FFT error grows about with log2 N times the rounding unit, on the
// scale of the spectrum's RMS bin magnitude (sqrt of the signal energy).
double Tolerance(int order, double energy) {
    // For order 10 and samples spread evenly over -1 to 1 the energy is about 341, so the bound is
    // 4 x 10 x 2^-24 x 18.5, or about 4.4e-5. Taking at least 1 for the order keeps the bound
    // above zero for a single point.
    return 4.0 * std::max(order, 1) * std::ldexp(1.0, -24) * std::sqrt(energy);
}

TEST(RealFftTest, ForwardMatchesDoublePrecisionDft) {
    for (int order = 1; order <= 15; ++order) {
        const int n = 1 << order;
        SCOPED_TRACE(n);
        const std::vector<float> x = RandomSignal(n, 1000u + static_cast<unsigned>(order));
        FftPtr fft(RealFft::Create(n));
        // N/2 + 1 complex bins of two floats each make N + 2 floats.
        std::vector<float> spectrum(static_cast<std::size_t>(n) + 2);
        RealFft::Forward(fft.get(), n, x.data(), spectrum.data());

        std::vector<double> cosTable(static_cast<std::size_t>(n)), sinTable(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const double w = 2.0 * std::numbers::pi * i / n;
            cosTable[static_cast<std::size_t>(i)] = std::cos(w);
            sinTable[static_cast<std::size_t>(i)] = std::sin(w);
        }
        // Every bin up to 4096 points; above, the edges and a random sample
        // of bins keep the direct sums affordable.
        std::vector<std::size_t> bins;
        // At 32768 points all 16385 bins would cost about 537 million terms; the 156 bins chosen
        // below cost about 5 million.
        if (n <= 4096) {
            for (int k = 0; k <= n / 2; ++k) bins.push_back(static_cast<std::size_t>(k));
        } else {
            bins = {0,
                    1,
                    2,
                    static_cast<std::size_t>(n / 4),
                    static_cast<std::size_t>(n / 2 - 1),
                    static_cast<std::size_t>(n / 2)};
            std::mt19937 pick(7u);
            std::uniform_int_distribution<int> dist(0, n / 2);
            // The draw may repeat a bin, which does no harm because only the largest error is
            // kept.
            for (int i = 0; i < 150; ++i) bins.push_back(static_cast<std::size_t>(dist(pick)));
        }
        const double tolerance = Tolerance(order, Energy(x));
        double worst = 0.0;
        for (std::size_t k : bins) {
            double re, im;
            ReferenceBin(x, cosTable, sinTable, k, re, im);
            // The error is the distance in the complex plane, so real and imaginary errors count
            // together.
            worst = std::max(worst, std::hypot(spectrum[2 * k] - re, spectrum[2 * k + 1] - im));
        }
        EXPECT_LE(worst, tolerance);
        // The packed format keeps the imaginary parts of bins 0 and N/2, as zero.
        EXPECT_EQ(spectrum[1], 0.0f);
        EXPECT_EQ(spectrum[static_cast<std::size_t>(n) + 1], 0.0f);
    }
}

TEST(RealFftTest, InverseOfForwardReturnsTheInput) {
    // Starts at order 0, unlike the forward test, so the one-point round trip is covered too.
    for (int order = 0; order <= 15; ++order) {
        const int n = 1 << order;
        SCOPED_TRACE(n);
        const std::vector<float> x = RandomSignal(n, 2000u + static_cast<unsigned>(order));
        FftPtr fft(RealFft::Create(n));
        std::vector<float> spectrum(static_cast<std::size_t>(n) + 2);
        std::vector<float> back(static_cast<std::size_t>(n));
        RealFft::Forward(fft.get(), n, x.data(), spectrum.data());
        RealFft::Inverse(fft.get(), n, spectrum.data(), back.data());
        // The inverse divides by N, so the error is on the scale of one sample.
        const double tolerance = 8.0 * std::max(order, 1) * std::ldexp(1.0, -24);
        // The assertion ends the test at the first bad sample, which avoids up to 32768 reports of
        // one fault.
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(back[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)], tolerance) << i;
    }
}

TEST(RealFftTest, LengthIsRoundedDownToAPowerOfTwo) {
    struct Case {
        std::int32_t length;
        int points;
    };
    // 1000 and 1023 both lie between 512 and 1024 and so give 512 points; 1025 lies just above a
    // power of two, and 1 is the smallest length that still gives a transform.
    for (const Case c : {Case{1000, 512}, Case{1023, 512}, Case{1025, 1024}, Case{3, 2}, Case{1, 1}}) {
        SCOPED_TRACE(c.length);
        // Buffers of exactly the transform's size: reading or writing past
        // them is caught by AddressSanitizer; the canary catches it elsewhere.
        const std::vector<float> x = RandomSignal(c.points, 3u);
        // N + 2 floats for the spectrum and one more as the canary.
        std::vector<float> spectrum(static_cast<std::size_t>(c.points) + 3, 12345.0f);
        FftPtr fft(RealFft::Create(c.length));
        // The unrounded length is passed here as well, although x holds only c.points samples, so
        // the transform must work from the rounded size.
        RealFft::Forward(fft.get(), c.length, x.data(), spectrum.data());
        EXPECT_EQ(spectrum.back(), 12345.0f);

        std::vector<float> expected(static_cast<std::size_t>(c.points) + 3, 12345.0f);
        FftPtr exact(RealFft::Create(c.points));
        RealFft::Forward(exact.get(), c.points, x.data(), expected.data());
        // Exact equality is meant: both objects run the same number of points on the same input.
        // The comparison takes in the canary.
        EXPECT_EQ(spectrum, expected);

        std::vector<float> back(static_cast<std::size_t>(c.points));
        RealFft::Inverse(fft.get(), c.length, spectrum.data(), back.data());
        for (int i = 0; i < c.points; ++i)
            EXPECT_NEAR(back[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)], 1e-5);
    }
}

TEST(RealFftTest, SingleSampleTransformIsTheSampleItself) {
    FftPtr fft(RealFft::Create(1));
    const float x = 3.5f;
    // One point has a single complex bin, so two floats are enough here. The -1 values show that
    // the zero imaginary part is really written.
    float spectrum[2] = {-1.0f, -1.0f};
    RealFft::Forward(fft.get(), 1, &x, spectrum);
    EXPECT_EQ(spectrum[0], 3.5f);
    EXPECT_EQ(spectrum[1], 0.0f);
    float back = 0.0f;
    RealFft::Inverse(fft.get(), 1, spectrum, &back);
    EXPECT_EQ(back, 3.5f);
}

TEST(RealFftTest, CloneTransformsAloneAfterTheOriginalIsGone) {
    const int n = 256;
    const std::vector<float> x = RandomSignal(n, 5u);
    FftPtr original(RealFft::Create(n));
    std::vector<float> expected(n + 2);
    RealFft::Forward(original.get(), n, x.data(), expected.data());

    FftPtr clone(RealFft::Clone(original.get()));
    // The original goes before the clone is used, so a plan or work buffer shared between them
    // would be used after being freed.
    original.reset();
    std::vector<float> spectrum(n + 2);
    RealFft::Forward(clone.get(), n, x.data(), spectrum.data());
    EXPECT_EQ(spectrum, expected);

    // Cloning null gives null, not an exception.
    EXPECT_EQ(RealFft::Clone(nullptr), nullptr);
}

// Counts the platform calls that free memory, to see what Destroy releases.
struct FreeCounter {
    // The members are static because the fakes that use them are lambdas without captures, turned
    // into plain function pointers that can carry no state.
    static inline int buffers = 0;
    static inline int plans = 0;
    // The replaced functions are kept so that the fakes can pass each call on and the memory is
    // still released.
    static inline decltype(zirb_ippsFree) realFree = nullptr;
    static inline decltype(zirb_ippsFFTFree_R_32f) realPlanFree = nullptr;
};

// Puts a fake into a kernel slot for the life of the guard.
template <typename Slot>
class SlotSwap {
public:
    // saved_ is initialised before the body overwrites the slot, so it holds the earlier function.
    // Guards on one slot must end in reverse order of creation, as scopes ensure.
    SlotSwap(Slot& slot, Slot fake) : slot_(slot), saved_(slot) { slot_ = fake; }
    ~SlotSwap() { slot_ = saved_; }
    // A copy would write the saved pointer back a second time, possibly over a later swap.
    SlotSwap(const SlotSwap&) = delete;
    SlotSwap& operator=(const SlotSwap&) = delete;

private:
    Slot& slot_;
    Slot saved_;
};

class RealFftSlotTest : public ::testing::Test {
protected:
    // Runs before the swaps below take the slots over.
    static bool Prepare() {
        // The slots must be filled first, since the two lines that save the real functions read
        // whatever is in them.
        RegisterKernelVariants();
        FreeCounter::buffers = 0;
        FreeCounter::plans = 0;
        FreeCounter::realFree = zirb_ippsFree;
        FreeCounter::realPlanFree = zirb_ippsFFTFree_R_32f;
        return true;
    }
    // Members are initialised in declaration order, so this one must stay above the two swaps.
    // Below them, the saved "real" functions would be the fakes, which would then call themselves.
    bool prepared_ = Prepare();
    SlotSwap<decltype(zirb_ippsFree)> freeSwap_{zirb_ippsFree, [](void* p) {
                                                    ++FreeCounter::buffers;
                                                    FreeCounter::realFree(p);
                                                }};
    SlotSwap<decltype(zirb_ippsFFTFree_R_32f)> planFreeSwap_{zirb_ippsFFTFree_R_32f, [](FftPlanR32f* s) {
                                                                 ++FreeCounter::plans;
                                                                 return FreeCounter::realPlanFree(s);
                                                             }};
};

TEST_F(RealFftSlotTest, NonPositiveLengthGivesAnEmptyObject) {
    // The smallest int32 has no positive counterpart, so it also covers a length check that
    // negates its argument.
    for (std::int32_t length : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(length);
        // Raw pointers are used because the counters are read right after the explicit Destroy
        // calls.
        RealFft* fft = RealFft::Create(length);
        ASSERT_NE(fft, nullptr);
        float in[4] = {}, out[4] = {};
        EXPECT_THROW(RealFft::Forward(fft, 4, in, out), std::runtime_error);
        EXPECT_THROW(RealFft::Inverse(fft, 4, in, out), std::runtime_error);
        RealFft* copy = RealFft::Clone(fft);
        ASSERT_NE(copy, nullptr);
        RealFft::Destroy(copy);
        RealFft::Destroy(fft);
        // The counters are not reset between lengths, so they must stay at zero over the whole
        // loop.
        EXPECT_EQ(FreeCounter::buffers, 0);
        EXPECT_EQ(FreeCounter::plans, 0);
    }
    RealFft::Destroy(nullptr);
    RealFft* none = nullptr;
    float in[4] = {}, out[4] = {};
    EXPECT_THROW(RealFft::Forward(none, 4, in, out), std::runtime_error);
}

TEST_F(RealFftSlotTest, DestroyFreesPlanAndWorkBuffer) {
    FreeCounter::plans = 0;
    RealFft::Destroy(RealFft::Create(1024));
    EXPECT_EQ(FreeCounter::plans, 1);
    EXPECT_LE(FreeCounter::buffers, 1);  // none when the platform needs no work buffer
}

// Fakes for the set-up steps; each fails in one way.
KernelStatus InitFails(FftPlanR32f** plan, int, int, KernelHint) {
    // No plan is made, so none may be counted as freed later.
    if (plan) *plan = nullptr;
    return kKernelMemAllocErr;
}
KernelStatus InitGivesNoHandle(FftPlanR32f** plan, int, int, KernelHint) {
    *plan = nullptr;
    // Success with a null handle passes the status check, so it reaches the separate check on the
    // handle.
    return kKernelNoErr;
}
// Fails once a real plan exists, which set-up must then free.
KernelStatus BufSizeFails(const FftPlanR32f*, int*) { return kKernelNullPtrErr; }
// Asks for a non-zero size so that set-up goes on to the allocation; a platform that needs no work
// buffer might never reach the failing malloc.
KernelStatus BufSizeNeedsBytes(const FftPlanR32f*, int* bytes) {
    *bytes = 4096;
    return kKernelNoErr;
}
std::uint8_t* MallocFails(int) { return nullptr; }

TEST_F(RealFftSlotTest, FailedSetUpThrowsAndLeavesNothingAllocated) {
    struct Case {
        const char* name;
        decltype(zirb_ippsFFTInitAlloc_R_32f) init;
        decltype(zirb_ippsFFTGetBufSize_R_32f) bufSize;
        decltype(zirb_ippsMalloc_8u) malloc8u;
        std::int32_t length;
        const char* text;
        // 0 when set-up fails before a plan exists, 1 when it fails afterwards.
        int plansFreed;
    };
    // Read before any swap, so a case that fakes one step can name the real functions for the
    // others.
    const auto realInit = zirb_ippsFFTInitAlloc_R_32f;
    const auto realBufSize = zirb_ippsFFTGetBufSize_R_32f;
    const auto realMalloc = zirb_ippsMalloc_8u;
    const Case cases[] = {
        {"init fails", InitFails, realBufSize, realMalloc, 1024,
         "Error in setting up FFT: ippsFFTInitAlloc_R_32f failed", 0},
        // 2^28 points is beyond the largest order the platform offers.
        {"order too large", realInit, realBufSize, realMalloc, 1 << 28,
         "Error in setting up FFT: ippsFFTInitAlloc_R_32f failed", 0},
        {"no handle", InitGivesNoHandle, realBufSize, realMalloc, 1024,
         "Error in setting up FFT: length > 0 && handle == 0", 0},
        {"size query fails", realInit, BufSizeFails, realMalloc, 1024,
         "Error in setting up FFT: ipp_ret != ippStsNoErr", 1},
        {"no work buffer", realInit, BufSizeNeedsBytes, MallocFails, 1024,
         "Error in setting up FFT: m_pFFTWorkBuffer == NULL", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreeCounter::plans = 0;
        // The guards live to the end of the loop body, so the real functions are back before the
        // next case.
        SlotSwap initSwap(zirb_ippsFFTInitAlloc_R_32f, c.init);
        SlotSwap sizeSwap(zirb_ippsFFTGetBufSize_R_32f, c.bufSize);
        SlotSwap mallocSwap(zirb_ippsMalloc_8u, c.malloc8u);
        try {
            RealFft* fft = RealFft::Create(c.length);
            // Reached only if nothing was thrown; the object is released so the failed case does
            // not leak as well.
            RealFft::Destroy(fft);
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            // Set-up errors are logic errors, while transform errors are runtime errors. Another
            // type would escape this handler and fail the test.
            EXPECT_STREQ(e.what(), c.text);
        }
        // The plan made before the failure is freed; the object
        // itself would show as a leak under AddressSanitizer.
        EXPECT_EQ(FreeCounter::plans, c.plansFreed);
    }
}

TEST_F(RealFftSlotTest, TransformErrorThrowsFftFailed) {
    FftPtr fft(RealFft::Create(64));
    // 66 floats hold the 33 bins of a 64-point spectrum, so either vector can serve as signal or
    // spectrum.
    std::vector<float> in(66), out(66);
    auto fails = [](const float*, float*, const FftPlanR32f*, std::uint8_t*) {
        return kKernelBadArgErr;
    };
    {
        // The unary plus turns the lambda into a function pointer; without it the guard's slot
        // type could not be deduced from two different argument types.
        SlotSwap swap(zirb_ippsFFTFwd_RToCCS_32f, +fails);
        try {
            RealFft::Forward(fft.get(), 64, in.data(), out.data());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "fft failed");
        }
    }
    {
        SlotSwap swap(zirb_ippsFFTInv_CCSToR_32f, +fails);
        EXPECT_THROW(RealFft::Inverse(fft.get(), 64, in.data(), out.data()), std::runtime_error);
    }
    // Restored slots transform again.
    EXPECT_NO_THROW(RealFft::Forward(fft.get(), 64, in.data(), out.data()));
}

TEST(RealFftTest, SameBitsAtEveryProcessorLevel) {
    RegisterKernelVariants();
    std::uint64_t features = 0;
    ASSERT_EQ(QueryCpuFeatures(&features), kKernelNoErr);
    const int n = 2048;
    const std::vector<float> x = RandomSignal(n, 11u);
    std::vector<float> expectedSpectrum(n + 2), expectedBack(n);
    {
        // The reference comes from the normally registered kernels, and its object is gone before
        // the slots change.
        FftPtr fft(RealFft::Create(n));
        RealFft::Forward(fft.get(), n, x.data(), expectedSpectrum.data());
        RealFft::Inverse(fft.get(), n, expectedSpectrum.data(), expectedBack.data());
    }
    // Each level the processor can run, from the baseline up.
    const std::uint64_t levels[] = {0, kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3,
                                    kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3 | kCpuSse41 | kCpuSse42,
                                    features & ~std::uint64_t{kCpuAvx2}, features};
    for (std::uint64_t mask : levels) {
        // Skips a level with any feature this processor lacks, since its instructions could not
        // run. Mask 0 always passes.
        if ((mask & features) != mask) continue;
        SCOPED_TRACE(mask);
        CpuDispatchRegistry registry(mask, 0);
        RegisterKernelVariants(registry);
        FftPtr fft(RealFft::Create(n));
        std::vector<float> spectrum(n + 2), back(n);
        RealFft::Forward(fft.get(), n, x.data(), spectrum.data());
        RealFft::Inverse(fft.get(), n, spectrum.data(), back.data());
        // The object is released while the kernels that made it are still in place; only then does
        // the next line bring back the process-wide registration for later tests.
        fft.reset();
        RegisterKernelVariants(CpuDispatchRegistry::Instance());
        // Comparing bytes also tells 0.0 from -0.0, which float equality treats as the same.
        EXPECT_EQ(0, std::memcmp(spectrum.data(), expectedSpectrum.data(), spectrum.size() * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(back.data(), expectedBack.data(), back.size() * sizeof(float)));
    }
}

TEST(RealFftTest, MagnitudeOfComplexValues) {
    RegisterKernelVariants();
    const Complex32f values[] = {{3.0f, 4.0f}, {-5.0f, 12.0f}, {0.0f, -2.0f}, {0.0f, 0.0f}};
    float out[4] = {};
    // The object argument may be null here. The expected values come from 3-4-5 and 5-12-13
    // triangles.
    RealFft::Magnitude(nullptr, values, out, 4);
    EXPECT_FLOAT_EQ(out[0], 5.0f);
    EXPECT_FLOAT_EQ(out[1], 13.0f);
    EXPECT_FLOAT_EQ(out[2], 2.0f);
    EXPECT_EQ(out[3], 0.0f);
    RealFft::Magnitude(nullptr, nullptr, nullptr, 0);  // nothing to compute
    // Null input is accepted above only because the count is 0; with 4 values to read it throws.
    EXPECT_THROW(RealFft::Magnitude(nullptr, nullptr, out, 4), std::runtime_error);
}

}  // namespace
