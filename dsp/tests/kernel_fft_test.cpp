// The FFT kernels: against a double-precision DFT, the CCS packing, scaling
// flags, in-place use, errors, and the same bits through every level's slot.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KernelTestSupport.hpp"

namespace {

using namespace kerneltest;
using cd = std::complex<double>;

constexpr double kPi = 3.14159265358979323846;

// Reference transform in double precision: a direct DFT for small sizes, a
// recursive radix-2 FFT above. sign -1 is forward, +1 inverse (unscaled).
std::vector<cd> ReferenceDft(const std::vector<cd>& x, int sign) {
    // Above 64 points the length must be a power of two, because each level halves it and an odd
    // length would lose its last sample. 128 points become two direct transforms of 64.
    const size_t n = x.size();
    if (n <= 64) {
        std::vector<cd> out(n);
        for (size_t k = 0; k < n; ++k) {
            cd acc = 0;
            for (size_t t = 0; t < n; ++t) {
                // Reducing k * t modulo n keeps the angle within one turn, where sine and cosine
                // lose no accuracy to a large argument. With n = 8, k = 3 and t = 5, 15 becomes 7,
                // the same point on the circle.
                const double angle = sign * 2.0 * kPi * static_cast<double>((k * t) % n) / static_cast<double>(n);
                acc += x[t] * cd(std::cos(angle), std::sin(angle));
            }
            out[k] = acc;
        }
        return out;
    }
    std::vector<cd> even(n / 2), odd(n / 2);
    for (size_t i = 0; i < n / 2; ++i) {
        even[i] = x[2 * i];
        odd[i] = x[2 * i + 1];
    }
    const std::vector<cd> e = ReferenceDft(even, sign);
    const std::vector<cd> o = ReferenceDft(odd, sign);
    std::vector<cd> out(n);
    for (size_t k = 0; k < n / 2; ++k) {
        // Each pass joins the two half-length spectra. The factor for bin k + n/2 is the negative
        // of the one for bin k, so one product serves both outputs, added for the first and
        // subtracted for the second.
        const double angle = sign * 2.0 * kPi * static_cast<double>(k) / static_cast<double>(n);
        const cd w = cd(std::cos(angle), std::sin(angle)) * o[k];
        out[k] = e[k] + w;
        out[k + n / 2] = e[k] - w;
    }
    return out;
}

// Draws from the caller's generator, so successive calls give different signals while a test's
// fixed seed keeps the whole run repeatable.
std::vector<float> RandomSignal(std::mt19937& rng, int n) {
    std::vector<float> x(n);
    for (float& v : x) {
        v = RandomFloat(rng, -1.0f, 1.0f);
    }
    return x;
}

// Sums in double, so that the error bound derived from it is not itself blurred by float rounding.
double Norm(const std::vector<float>& x) {
    double s = 0;
    for (float v : x) s += static_cast<double>(v) * v;
    return std::sqrt(s);
}

// The stated bound of the transforms' error: every output value lies within
// 3e-7 (order + 2) times the input's L2 norm of the exact transform (float
// rounding grows with the number of passes, that is with the order).
double Tolerance(int order, double norm) { return 3e-7 * (order + 2) * norm + 1e-30; }

// Holds a real-transform plan and its work buffer for one scope and frees the plan at the end. It
// must not be copied, since both copies would free the same plan. The checks are EXPECT because
// gtest's ASSERT macros return from the function and cannot be used in a constructor or
// destructor.
struct RealPlan {
    FftPlanR32f* plan = nullptr;
    std::vector<uint8_t> buffer;
    RealPlan(int order, int flag) {
        EXPECT_EQ(zirb_ippsFFTInitAlloc_R_32f(&plan, order, flag, kHintFast), kKernelNoErr);
        // Starts at -1 so that a size query which reports success without writing a size fails the
        // check below.
        int bytes = -1;
        EXPECT_EQ(zirb_ippsFFTGetBufSize_R_32f(plan, &bytes), kKernelNoErr);
        EXPECT_GE(bytes, 0);
        buffer.resize(bytes > 0 ? bytes : 0);
    }
    ~RealPlan() { EXPECT_EQ(zirb_ippsFFTFree_R_32f(plan), kKernelNoErr); }
    // A plan may need no work bytes. The transforms then get an explicit null, which they accept,
    // instead of whatever an empty vector returns.
    uint8_t* work() { return buffer.empty() ? nullptr : buffer.data(); }
};

// In CCS form bin k takes floats 2k (real) and 2k + 1 (imaginary). Bins 0 to n/2 are enough,
// because the upper bins of a real signal's spectrum are conjugates of the lower ones.
TEST(KernelFftTest, RealForwardMatchesADoubleDftInCcsPacking) {
    std::mt19937 rng(11);
    for (int order : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16}) {
        SCOPED_TRACE("order " + std::to_string(order));
        const int n = 1 << order;
        // This flag scales the inverse alone, so the forward result compares directly with the
        // unscaled reference.
        RealPlan fft(order, kFftDivInvByN);
        const std::vector<float> x = RandomSignal(rng, n);
        // Eight samples give bins 0 to 4, hence 10 floats. A single sample has only bin 0, so 2
        // floats, and n + 2 would let a write to a third float pass unnoticed.
        const int ccs = n == 1 ? 2 : n + 2;
        Guarded<float> spectrum(ccs, 1);
        ASSERT_EQ(zirb_ippsFFTFwd_RToCCS_32f(x.data(), spectrum.data(), fft.plan, fft.work()), kKernelNoErr);
        EXPECT_TRUE(spectrum.GuardsIntact());

        std::vector<cd> input(x.begin(), x.end());
        const std::vector<cd> ref = ReferenceDft(input, -1);
        const double tol = Tolerance(order, Norm(x));
        for (int k = 0; k <= n / 2; ++k) {
            ASSERT_NEAR(spectrum[2 * k], ref[k].real(), tol) << "bin " << k;
            ASSERT_NEAR(spectrum[2 * k + 1], ref[k].imag(), tol) << "bin " << k;
        }
        // The first and last bins of a real signal have no imaginary part, and the kernel must
        // store exact zeros there, not just values within tolerance. For n = 1 both checks read
        // the same float.
        EXPECT_EQ(spectrum[1], 0.0f);
        EXPECT_EQ(spectrum[2 * (n / 2) + 1], 0.0f);
    }
}

// Checks the inverse twice: against the reference on a spectrum that no forward transform
// produced, so that matching errors in the two directions cannot cancel, and then as a round trip
// on a fresh signal.
TEST(KernelFftTest, RealInverseMatchesADoubleDftAndRoundTrips) {
    std::mt19937 rng(12);
    for (int order : {0, 1, 2, 3, 5, 8, 10, 13, 16}) {
        SCOPED_TRACE("order " + std::to_string(order));
        const int n = 1 << order;
        RealPlan fft(order, kFftDivInvByN);
        // A random Hermitian spectrum in CCS form.
        std::vector<float> ccs(n + 2, 0.0f);
        for (int k = 0; k <= n / 2; ++k) {
            ccs[2 * k] = RandomFloat(rng, -1.0f, 1.0f);
            // Bins 0 and n/2 are their own mirror images, so they must be real for the output to
            // be real. With n = 8 these are bins 0 and 4.
            ccs[2 * k + 1] = (k == 0 || 2 * k == n) ? 0.0f : RandomFloat(rng, -1.0f, 1.0f);
        }
        if (n == 1) {
            ccs[1] = 0.0f;
        }
        Guarded<float> out(n, 3);
        ASSERT_EQ(zirb_ippsFFTInv_CCSToR_32f(ccs.data(), out.data(), fft.plan, fft.work()), kKernelNoErr);
        EXPECT_TRUE(out.GuardsIntact());
        std::vector<cd> full(n);
        for (int k = 0; k < n; ++k) {
            // Rebuilds the upper half for the reference, which needs all n bins. With n = 8, bin 6
            // is the conjugate of bin 2.
            const int m = k <= n / 2 ? k : n - k;
            const cd v(ccs[2 * m], ccs[2 * m + 1]);
            full[k] = k <= n / 2 ? v : std::conj(v);
        }
        const std::vector<cd> ref = ReferenceDft(full, +1);
        double spectrumNorm = 0;
        for (float v : ccs) spectrumNorm += static_cast<double>(v) * v;
        // Mirroring at most doubles the stored energy, hence the 2. The n under the root widens
        // the bound further, and the final division follows the 1/n scaling of the output.
        const double tol = Tolerance(order, std::sqrt(2.0 * spectrumNorm * n)) / n;
        for (int t = 0; t < n; ++t) {
            // The reference is unscaled, so it is divided here. Its imaginary part vanishes for a
            // Hermitian spectrum and is not compared.
            ASSERT_NEAR(out[t], ref[t].real() / n, tol) << "sample " << t;
        }

        const std::vector<float> x = RandomSignal(rng, n);
        std::vector<float> spectrum(n + 2), back(n);
        ASSERT_EQ(zirb_ippsFFTFwd_RToCCS_32f(x.data(), spectrum.data(), fft.plan, fft.work()), kKernelNoErr);
        ASSERT_EQ(zirb_ippsFFTInv_CCSToR_32f(spectrum.data(), back.data(), fft.plan, fft.work()), kKernelNoErr);
        // The forward pass is unscaled and the inverse divides by n, so together they return the
        // input. Samples lie within 1 in magnitude, so an absolute tolerance is enough.
        for (int t = 0; t < n; ++t) {
            ASSERT_NEAR(back[t], x[t], 2e-6 * (order + 1)) << "sample " << t;
        }
    }
}

// Power-of-two scaling is exact, so the scaled transforms are the unscaled
// ones divided by N to the bit; sqrt(N) scaling is checked to rounding.
TEST(KernelFftTest, FlagsScaleTheRequestedDirection) {
    std::mt19937 rng(13);
    for (int order : {0, 1, 6, 9}) {
        SCOPED_TRACE("order " + std::to_string(order));
        const int n = 1 << order;
        const std::vector<float> x = RandomSignal(rng, n);
        // Four plans run on one signal and differ only in the flag, so any difference in their
        // results comes from the scaling.
        RealPlan none(order, kFftNoDivByAny), fwd(order, kFftDivFwdByN), inv(order, kFftDivInvByN),
            root(order, kFftDivBySqrtN);
        std::vector<float> sNone(n + 2), sFwd(n + 2), sInv(n + 2), sRoot(n + 2);
        ASSERT_EQ(zirb_ippsFFTFwd_RToCCS_32f(x.data(), sNone.data(), none.plan, none.work()), kKernelNoErr);
        ASSERT_EQ(zirb_ippsFFTFwd_RToCCS_32f(x.data(), sFwd.data(), fwd.plan, fwd.work()), kKernelNoErr);
        ASSERT_EQ(zirb_ippsFFTFwd_RToCCS_32f(x.data(), sInv.data(), inv.plan, inv.work()), kKernelNoErr);
        ASSERT_EQ(zirb_ippsFFTFwd_RToCCS_32f(x.data(), sRoot.data(), root.plan, root.work()), kKernelNoErr);
        const int ccs = n == 1 ? 2 : n + 2;
        for (int i = 0; i < ccs; ++i) {
            EXPECT_EQ(sInv[i], sNone[i]);
            EXPECT_EQ(sFwd[i], sNone[i] / static_cast<float>(n));
            // For odd orders the root is irrational (512 gives about 22.63), so rounding enters
            // and the comparison needs a tolerance that grows with the value.
            EXPECT_NEAR(sRoot[i], sNone[i] / std::sqrt(static_cast<double>(n)), 1e-6 * (1 + std::fabs(sNone[i])));
        }
        std::vector<float> bNone(n), bFwd(n), bInv(n), bRoot(n);
        // The first three inverses share the unscaled spectrum, which isolates the scaling of the
        // inverse. The square-root plan gets its own spectrum instead, since its two factors only
        // combine to 1/n over a round trip.
        ASSERT_EQ(zirb_ippsFFTInv_CCSToR_32f(sNone.data(), bNone.data(), none.plan, none.work()), kKernelNoErr);
        ASSERT_EQ(zirb_ippsFFTInv_CCSToR_32f(sNone.data(), bFwd.data(), fwd.plan, fwd.work()), kKernelNoErr);
        ASSERT_EQ(zirb_ippsFFTInv_CCSToR_32f(sNone.data(), bInv.data(), inv.plan, inv.work()), kKernelNoErr);
        ASSERT_EQ(zirb_ippsFFTInv_CCSToR_32f(sRoot.data(), bRoot.data(), root.plan, root.work()), kKernelNoErr);
        for (int t = 0; t < n; ++t) {
            // Dividing in the forward direction must leave the inverse unscaled.
            EXPECT_EQ(bFwd[t], bNone[t]);
            EXPECT_EQ(bInv[t], bNone[t] / static_cast<float>(n));
            // With no scaling in either direction the round trip returns n times the input, so the
            // tolerance carries the factor n as well.
            EXPECT_NEAR(bNone[t], static_cast<double>(x[t]) * n, 2e-6 * n * (order + 1));
            EXPECT_NEAR(bRoot[t], x[t], 2e-6 * (order + 1));
        }
    }
}

// In place, without a work buffer (the plan's scratch) and through
// every level's slot: all the same bits.
TEST(KernelFftTest, EveryWayOfCallingGivesTheSameBits) {
    std::mt19937 rng(14);
    const std::vector<Level> levels = SupportedLevels();
    // Both forms of the complex transform (plain below 64 points, four-step
    // from there), radix-4 passes alone or ending in a radix-2 pass.
    for (int order : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}) {
        SCOPED_TRACE("order " + std::to_string(order));
        const int n = 1 << order;
        const std::vector<float> x = RandomSignal(rng, n);
        RealPlan fft(order, kFftDivInvByN);
        std::vector<float> expected(n + 2), expectedBack(n);
        // These two results, out of place and with a work buffer, are the bits that the other ways
        // of calling are held to.
        ASSERT_EQ(zirb_ippsFFTFwd_RToCCS_32f(x.data(), expected.data(), fft.plan, fft.work()), kKernelNoErr);
        ASSERT_EQ(zirb_ippsFFTInv_CCSToR_32f(expected.data(), expectedBack.data(), fft.plan, fft.work()), kKernelNoErr);

        // Room for the spectrum, not just the signal: the in-place forward transform turns n
        // floats into as many as n + 2.
        std::vector<float> inPlace(n + 2);
        memcpy(inPlace.data(), x.data(), sizeof(float) * n);
        ASSERT_EQ(zirb_ippsFFTFwd_RToCCS_32f(inPlace.data(), inPlace.data(), fft.plan, nullptr), kKernelNoErr);
        const int ccs = n == 1 ? 2 : n + 2;
        EXPECT_TRUE(SameBits(inPlace.data(), expected.data(), ccs));
        // Its input has just been shown to match the expected spectrum bit for bit, so its output
        // can be held to the expected inverse.
        ASSERT_EQ(zirb_ippsFFTInv_CCSToR_32f(inPlace.data(), inPlace.data(), fft.plan, nullptr), kKernelNoErr);
        EXPECT_TRUE(SameBits(inPlace.data(), expectedBack.data(), n));

        for (const Level& level : levels) {
            SCOPED_TRACE(level.name);
            const KernelLevelTable& k = *level.table;
            FftPlanR32f* plan = nullptr;
            // The hint differs from the one RealPlan passes, so the comparison also shows that it
            // does not change the result.
            ASSERT_EQ(k.ippsFFTInitAlloc_R_32f(&plan, order, kFftDivInvByN, kHintAccurate), kKernelNoErr);
            int bytes = 0;
            ASSERT_EQ(k.ippsFFTGetBufSize_R_32f(plan, &bytes), kKernelNoErr);
            // Memory from a level's own allocator goes back through the same table's free
            // function.
            uint8_t* work = k.ippsMalloc_8u(bytes);
            std::vector<float> spectrum(n + 2), back(n);
            ASSERT_EQ(k.ippsFFTFwd_RToCCS_32f(x.data(), spectrum.data(), plan, work), kKernelNoErr);
            ASSERT_EQ(k.ippsFFTInv_CCSToR_32f(spectrum.data(), back.data(), plan, work), kKernelNoErr);
            EXPECT_TRUE(SameBits(spectrum.data(), expected.data(), ccs));
            EXPECT_TRUE(SameBits(back.data(), expectedBack.data(), n));
            k.ippsFree(work);
            ASSERT_EQ(k.ippsFFTFree_R_32f(plan), kKernelNoErr);

            FftPlanC32fc* cplan = nullptr;
            ASSERT_EQ(k.ippsFFTInitAlloc_C_32fc(&cplan, order, kFftDivInvByN, kHintNone), kKernelNoErr);
            std::vector<Complex32f> cx(n), cy(n), cz(n);
            // The imaginary part is the same signal reversed, which gives a truly complex input
            // without another random draw. With n = 8, element 2 is x[2] and x[5].
            for (int i = 0; i < n; ++i) cx[i] = {x[i], x[n - 1 - i]};
            ASSERT_EQ(k.ippsFFTFwd_CToC_32fc(cx.data(), cy.data(), cplan, nullptr), kKernelNoErr);
            // The baseline code runs here on a plan built by the level under test, so plans must
            // have the same layout in all levels.
            ASSERT_EQ(levels[0].table->ippsFFTFwd_CToC_32fc(cx.data(), cz.data(), cplan, nullptr), kKernelNoErr);
            EXPECT_TRUE(SameBits(cy.data(), cz.data(), n));
            // The inverse, once with a work buffer at an odd address.
            int cbytes = 0;
            ASSERT_EQ(k.ippsFFTGetBufSize_C_32fc(cplan, &cbytes), kKernelNoErr);
            // Three spare bytes keep the full reported size available after the shifted start, so
            // the kernel has to deal with the alignment itself.
            std::vector<uint8_t> cwork(static_cast<size_t>(cbytes) + 3);
            ASSERT_EQ(k.ippsFFTInv_CToC_32fc(cy.data(), cz.data(), cplan, cwork.data() + 3), kKernelNoErr);
            // Overwrites the original input, which is no longer needed: both inverses read the
            // spectrum in cy.
            ASSERT_EQ(levels[0].table->ippsFFTInv_CToC_32fc(cy.data(), cx.data(), cplan, nullptr), kKernelNoErr);
            EXPECT_TRUE(SameBits(cz.data(), cx.data(), n));
            ASSERT_EQ(k.ippsFFTFree_C_32fc(cplan), kKernelNoErr);
        }
    }
}

// Complex input has no mirrored half, so all n bins are compared, in plain order and without
// packing.
TEST(KernelFftTest, ComplexTransformsMatchADoubleDft) {
    std::mt19937 rng(15);
    for (int order : {0, 1, 2, 3, 6, 10, 14}) {
        SCOPED_TRACE("order " + std::to_string(order));
        const int n = 1 << order;
        FftPlanC32fc* plan = nullptr;
        ASSERT_EQ(zirb_ippsFFTInitAlloc_C_32fc(&plan, order, kFftDivInvByN, kHintFast), kKernelNoErr);
        int bytes = -1;
        ASSERT_EQ(zirb_ippsFFTGetBufSize_C_32fc(plan, &bytes), kKernelNoErr);
        std::vector<uint8_t> work(bytes);
        std::vector<Complex32f> x(n);
        std::vector<cd> input(n);
        double norm = 0;
        for (int i = 0; i < n; ++i) {
            x[i] = {RandomFloat(rng, -1.0f, 1.0f), RandomFloat(rng, -1.0f, 1.0f)};
            input[i] = cd(x[i].re, x[i].im);
            // std::norm returns the squared magnitude, so the root is taken once, after the sum.
            norm += std::norm(input[i]);
        }
        const double tol = Tolerance(order, std::sqrt(norm));
        Guarded<Complex32f> y(n, 1);
        ASSERT_EQ(zirb_ippsFFTFwd_CToC_32fc(x.data(), y.data(), plan, work.data()), kKernelNoErr);
        EXPECT_TRUE(y.GuardsIntact());
        const std::vector<cd> ref = ReferenceDft(input, -1);
        for (int k = 0; k < n; ++k) {
            ASSERT_NEAR(y[k].re, ref[k].real(), tol) << "bin " << k;
            ASSERT_NEAR(y[k].im, ref[k].imag(), tol) << "bin " << k;
        }
        // In place, with and without the work buffer; inverse divides by N.
        std::vector<Complex32f> z = x;
        ASSERT_EQ(zirb_ippsFFTFwd_CToC_32fc(z.data(), z.data(), plan, nullptr), kKernelNoErr);
        // Compared by bits, not by tolerance: neither writing over the input nor using the plan's
        // own scratch may change the result.
        EXPECT_TRUE(SameBits(z.data(), y.data(), n));
        // Runs on the spectrum left by the in-place forward call, so the result should be the
        // original x.
        ASSERT_EQ(zirb_ippsFFTInv_CToC_32fc(z.data(), z.data(), plan, work.data()), kKernelNoErr);
        for (int i = 0; i < n; ++i) {
            ASSERT_NEAR(z[i].re, x[i].re, 2e-6 * (order + 1));
            ASSERT_NEAR(z[i].im, x[i].im, 2e-6 * (order + 1));
        }
        ASSERT_EQ(zirb_ippsFFTFree_C_32fc(plan), kKernelNoErr);
    }
}

TEST(KernelFftTest, BadArgumentsAreRefused) {
    // A recognisable non-null value that is never dereferenced. If a refused call wrote to its
    // output pointer, even a null, the check after the loops would show it.
    FftPlanR32f* plan = reinterpret_cast<FftPlanR32f*>(0x1);
    // One below the range, one above it, and 64, which is too large even as a shift count for a
    // 64-bit integer.
    for (int order : {-1, kFftMaxOrder + 1, 64}) {
        EXPECT_EQ(zirb_ippsFFTInitAlloc_R_32f(&plan, order, kFftDivInvByN, kHintFast), kKernelFftOrderErr);
    }
    // Order 4 is accepted further down, so the flag alone causes the refusal here.
    for (int flag : {0, 3, 16, -2}) {
        EXPECT_EQ(zirb_ippsFFTInitAlloc_R_32f(&plan, 4, flag, kHintFast), kKernelFftFlagErr);
    }
    EXPECT_EQ(plan, reinterpret_cast<FftPlanR32f*>(0x1));  // untouched on failure
    EXPECT_EQ(zirb_ippsFFTInitAlloc_R_32f(nullptr, 4, kFftDivInvByN, kHintFast), kKernelNullPtrErr);
    FftPlanC32fc* cplan = nullptr;
    EXPECT_EQ(zirb_ippsFFTInitAlloc_C_32fc(&cplan, -3, kFftDivInvByN, kHintFast), kKernelFftOrderErr);
    EXPECT_EQ(zirb_ippsFFTInitAlloc_C_32fc(&cplan, 3, 5, kHintFast), kKernelFftFlagErr);
    EXPECT_EQ(zirb_ippsFFTInitAlloc_C_32fc(nullptr, 3, kFftDivInvByN, kHintFast), kKernelNullPtrErr);

    // Real plans replace the placeholder and the null. These are ASSERT because the calls below
    // would otherwise work on invalid handles.
    ASSERT_EQ(zirb_ippsFFTInitAlloc_R_32f(&plan, 4, kFftDivInvByN, kHintFast), kKernelNoErr);
    ASSERT_EQ(zirb_ippsFFTInitAlloc_C_32fc(&cplan, 4, kFftDivInvByN, kHintFast), kKernelNoErr);
    // Order 4 means 16 samples, whose spectrum takes 16 + 2 floats.
    float buf[18] = {};
    int bytes = 0;
    EXPECT_EQ(zirb_ippsFFTGetBufSize_R_32f(nullptr, &bytes), kKernelNullPtrErr);
    EXPECT_EQ(zirb_ippsFFTGetBufSize_R_32f(plan, nullptr), kKernelNullPtrErr);
    EXPECT_EQ(zirb_ippsFFTGetBufSize_C_32fc(nullptr, &bytes), kKernelNullPtrErr);
    // A null work buffer is allowed, so in each of these calls the error comes from the one other
    // null argument.
    EXPECT_EQ(zirb_ippsFFTFwd_RToCCS_32f(nullptr, buf, plan, nullptr), kKernelNullPtrErr);
    EXPECT_EQ(zirb_ippsFFTFwd_RToCCS_32f(buf, nullptr, plan, nullptr), kKernelNullPtrErr);
    EXPECT_EQ(zirb_ippsFFTFwd_RToCCS_32f(buf, buf, nullptr, nullptr), kKernelNullPtrErr);
    EXPECT_EQ(zirb_ippsFFTInv_CCSToR_32f(buf, nullptr, plan, nullptr), kKernelNullPtrErr);
    Complex32f cbuf[16] = {};
    EXPECT_EQ(zirb_ippsFFTFwd_CToC_32fc(cbuf, nullptr, cplan, nullptr), kKernelNullPtrErr);
    EXPECT_EQ(zirb_ippsFFTInv_CToC_32fc(nullptr, cbuf, cplan, nullptr), kKernelNullPtrErr);
    // A handle of the other kind is recognised and refused.
    EXPECT_EQ(zirb_ippsFFTFree_C_32fc(reinterpret_cast<FftPlanC32fc*>(plan)), kKernelContextMatchErr);
    EXPECT_EQ(zirb_ippsFFTFwd_CToC_32fc(cbuf, cbuf, reinterpret_cast<FftPlanC32fc*>(plan), nullptr),
              kKernelContextMatchErr);
    EXPECT_EQ(zirb_ippsFFTGetBufSize_R_32f(reinterpret_cast<FftPlanR32f*>(cplan), &bytes), kKernelContextMatchErr);
    EXPECT_EQ(zirb_ippsFFTFree_R_32f(nullptr), kKernelNullPtrErr);
    EXPECT_EQ(zirb_ippsFFTFree_C_32fc(nullptr), kKernelNullPtrErr);
    // Freed through the matching functions, which also shows that the refused calls left both
    // handles valid.
    EXPECT_EQ(zirb_ippsFFTFree_R_32f(plan), kKernelNoErr);
    EXPECT_EQ(zirb_ippsFFTFree_C_32fc(cplan), kKernelNoErr);
}

}  // namespace
