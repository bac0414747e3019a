// The transcendental kernels: within their stated bounds of the C library's
// double-precision results over the whole input range, the C library's
// answers at zeros, infinities and NaN, and the same bits at every level.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "KernelTestSupport.hpp"

namespace {

using namespace kerneltest;

// Reinterprets the pattern instead of converting the number, so 0x3f800000 gives 1.0f rather than
// about 1.07e9. The copy through memcpy avoids the undefined behaviour of reading an integer
// through a float pointer.
float FromBits(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// Floats from `first` to `last` (bit patterns, both of one sign) at a stride
// of bit patterns: every exponent, with many mantissas of each.
std::vector<float> FloatRange(uint32_t first, uint32_t last, uint32_t stride) {
    std::vector<float> out;
    // Adjacent patterns of one sign are adjacent floats, and an exponent spans 2^23 of them, so a
    // stride of 257 takes about 32,640 mantissas from each. The 64-bit counter can step past a
    // `last` near 0xffffffff, where a 32-bit one would wrap and never end. The stride must not be
    // zero.
    for (uint64_t b = first; b <= last; b += stride) out.push_back(FromBits(static_cast<uint32_t>(b)));
    // The stride rarely lands on the end point, so it is added explicitly; if the stride does land
    // there, the value appears twice, which does no harm.
    out.push_back(FromBits(last));
    return out;
}

// Largest error in ulps of the float nearest to the reference.
double MaxUlpError(const std::vector<float>& got, const std::vector<double>& reference, float* worstInput = nullptr,
                   const std::vector<float>* inputs = nullptr) {
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double ulp = FloatUlp(reference[i]);
        // The error is a fraction of the float spacing at the reference, so a correctly rounded
        // result scores at most about 0.5. The tiny fallback divisor keeps an exact zero at 0
        // instead of 0/0.
        const double error = std::fabs(static_cast<double>(got[i]) - reference[i]) / (ulp > 0 ? ulp : 1e-45);
        if (!(error <= worst)) {
            worst = error;
            // Stays untouched when the errors are all zero or a pointer is missing, so callers
            // initialise the variable they pass.
            if (worstInput != nullptr && inputs != nullptr) *worstInput = (*inputs)[i];
        }
    }
    return worst;
}

TEST(MathKernelsTest, LnIsWithinOneUlpOverEveryPositiveFloat) {
    // Starts at pattern 1 because the logarithm of zero is minus infinity, which has no distance
    // in ulps.
    const std::vector<float> x = FloatRange(1u, 0x7f7fffffu, 257u);  // subnormals to the largest float
    std::vector<float> y(x.size());
    ASSERT_EQ(ippsLn_32f_A21(x.data(), y.data(), static_cast<int>(x.size())), kKernelNoErr);
    std::vector<double> reference(x.size());
    // Widening first selects the double overload; the float overload would add its own rounding to
    // the reference.
    for (size_t i = 0; i < x.size(); ++i) reference[i] = std::log(static_cast<double>(x[i]));
    float at = 0.0f;
    // The streamed `at` is evaluated after the comparison has called MaxUlpError, and just on
    // failure, so it holds the worst input by then.
    EXPECT_LE(MaxUlpError(y, reference, &at, &x), 1.0) << "at " << at;
}

TEST(MathKernelsTest, AsinIsWithinOneUlpOnMinusOneToOne) {
    std::vector<float> x = FloatRange(0u, 0x3f800000u, 509u);  // 0 .. 1
    // The count is fixed before the loop because push_back grows x; testing against x.size() would
    // never finish.
    const size_t positives = x.size();
    for (size_t i = 0; i < positives; ++i) x.push_back(-x[i]);
    std::vector<float> y(x.size());
    ASSERT_EQ(ippsAsin_32f_A21(x.data(), y.data(), static_cast<int>(x.size())), kKernelNoErr);
    std::vector<double> reference(x.size());
    for (size_t i = 0; i < x.size(); ++i) reference[i] = std::asin(static_cast<double>(x[i]));
    float at = 0.0f;
    EXPECT_LE(MaxUlpError(y, reference, &at, &x), 1.0) << "at " << at;
}

TEST(MathKernelsTest, Atan2IsWithinOneUlpOverMagnitudesAndQuadrants) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> exponent(-140.0, 127.0);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::vector<float> ys, xs;
    for (int i = 0; i < 1000000; ++i) {
        auto draw = [&](double e) {
            // The floor makes the scale an exact power of two and the mantissa fills the interval
            // above it: e = 10.3 gives a magnitude from 2^10 up to 2^11.
            const double v = mantissa(rng) * std::exp2(std::floor(e));
            return static_cast<float>((rng() & 1) ? -v : v);
        };
        // The floor of this draw runs from -140 to 126, so y stays finite and the lowest values
        // are subnormal, below 2^-126. Even rounds draw a separate exponent for x. Odd rounds
        // shift e by -4 to 4, since rng() % 9 is 0 to 8, which keeps the ratio within about 1/32
        // to 32.
        const double e = exponent(rng);
        ys.push_back(draw(e));
        // Ratios from far apart to nearly equal magnitudes.
        xs.push_back(draw(i % 2 == 0 ? exponent(rng) : e + (static_cast<double>(rng() % 9) - 4.0)));
    }
    std::vector<float> out(ys.size());
    ASSERT_EQ(ippsAtan2_32f_A21(ys.data(), xs.data(), out.data(), static_cast<int>(ys.size())), kKernelNoErr);
    std::vector<double> reference(ys.size());
    for (size_t i = 0; i < ys.size(); ++i) reference[i] = std::atan2(static_cast<double>(ys[i]), xs[i]);
    // No worst input is requested, because a result here comes from a pair and MaxUlpError reports
    // a single value.
    EXPECT_LE(MaxUlpError(out, reference), 1.0);
}

TEST(MathKernelsTest, SinCosAreWithinOneUlpUpTo2To20AndFollowTheLibraryBeyond) {
    std::vector<float> x = FloatRange(0u, 0x49800000u, 613u);  // 0 .. 2^20
    const size_t near = x.size();
    for (size_t i = 0; i < near; ++i) x.push_back(-x[i]);
    // The first value is 2^20 + 1, just past the dense range, and the last is the largest float.
    // They are held to the same bound as the rest.
    for (float big : {1048577.0f, 3.0e6f, -7.5e9f, 1.0e30f, 3.4028235e38f}) x.push_back(big);
    std::vector<float> s(x.size()), c(x.size());
    ASSERT_EQ(ippsSinCos_32f_A21(x.data(), s.data(), c.data(), static_cast<int>(x.size())), kKernelNoErr);
    std::vector<double> sinRef(x.size()), cosRef(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        sinRef[i] = std::sin(static_cast<double>(x[i]));
        cosRef[i] = std::cos(static_cast<double>(x[i]));
    }
    float at = 0.0f;
    EXPECT_LE(MaxUlpError(s, sinRef, &at, &x), 1.0) << "sin at " << at;
    // Reusing `at` is fine: an error above 1 here must have overwritten the value left by the sine
    // check.
    EXPECT_LE(MaxUlpError(c, cosRef, &at, &x), 1.0) << "cos at " << at;
}

// Zeros, infinities and NaN as the C library answers them.
TEST(MathKernelsTest, SpecialValuesFollowTheCLibrary) {
    const float inf = INFINITY, nan = NAN;
    // NaNs match whatever their payload. The sign test is needed because 0.0f == -0.0f is true,
    // and infinities compare equal directly, where a difference of two would be NaN.
    auto same = [](float got, float want) {
        return (std::isnan(got) && std::isnan(want)) || (got == want && std::signbit(got) == std::signbit(want));
    };
    const std::vector<float> lnIn{0.0f, -0.0f, -1.0f, -inf, inf, nan, 1.0f};
    std::vector<float> lnOut(lnIn.size());
    ASSERT_EQ(ippsLn_32f_A21(lnIn.data(), lnOut.data(), static_cast<int>(lnIn.size())), kKernelNoErr);
    // The float argument selects the float overload, so finite answers such as log(1) = 0 must
    // match exactly too.
    for (size_t i = 0; i < lnIn.size(); ++i) EXPECT_TRUE(same(lnOut[i], std::log(lnIn[i]))) << lnIn[i];

    // 1.0000001f rounds to the next float above 1, the smallest input outside the domain, where
    // the answer turns to NaN.
    const std::vector<float> asinIn{0.0f, -0.0f, 1.0f, -1.0f, 1.0000001f, -2.0f, inf, nan};
    std::vector<float> asinOut(asinIn.size());
    ASSERT_EQ(ippsAsin_32f_A21(asinIn.data(), asinOut.data(), static_cast<int>(asinIn.size())), kKernelNoErr);
    for (size_t i = 0; i < asinIn.size(); ++i) EXPECT_TRUE(same(asinOut[i], std::asin(asinIn[i]))) << asinIn[i];

    // All 49 pairs are formed because both signs matter, even on zeros: atan2(0, -0) is pi while
    // atan2(0, 0) is 0.
    std::vector<float> ys, xs;
    for (float y : {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, nan}) {
        for (float x : {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, nan}) {
            ys.push_back(y);
            xs.push_back(x);
        }
    }
    std::vector<float> atanOut(ys.size());
    ASSERT_EQ(ippsAtan2_32f_A21(ys.data(), xs.data(), atanOut.data(), static_cast<int>(ys.size())), kKernelNoErr);
    for (size_t i = 0; i < ys.size(); ++i) {
        EXPECT_TRUE(same(atanOut[i], std::atan2(ys[i], xs[i]))) << ys[i] << " " << xs[i];
    }

    const std::vector<float> trigIn{0.0f, -0.0f, inf, -inf, nan};
    std::vector<float> s(trigIn.size()), c(trigIn.size());
    ASSERT_EQ(ippsSinCos_32f_A21(trigIn.data(), s.data(), c.data(), static_cast<int>(trigIn.size())), kKernelNoErr);
    for (size_t i = 0; i < trigIn.size(); ++i) {
        EXPECT_TRUE(same(s[i], std::sin(trigIn[i]))) << trigIn[i];
        EXPECT_TRUE(same(c[i], std::cos(trigIn[i]))) << trigIn[i];
    }
}

// Every level, every length and alignment, in place or not: the same bits.
TEST(MathKernelsTest, EveryLevelGivesTheSameBits) {
    std::mt19937 rng(22);
    // Room for the longest length at the largest offset.
    const int n = 1031 + 3;
    std::vector<float> a(n), b(n), unit(n);
    for (int i = 0; i < n; ++i) {
        // Scales by 2^-20 to 2^19. The inner cast to int comes before the subtraction, since the
        // generator returns an unsigned value and 3 - 20 would wrap.
        a[i] = RandomFloat(rng, -10.0f, 10.0f) * std::exp2(static_cast<float>(static_cast<int>(rng() % 40) - 20));
        b[i] = RandomFloat(rng, -10.0f, 10.0f);
        unit[i] = RandomFloat(rng, -1.0f, 1.0f);
    }
    // The special values sit close to the front so that short runs reach them too; an offset of 3
    // moves them to positions 2 to 4.
    a[5] = 0.0f;
    a[6] = INFINITY;
    a[7] = NAN;
    const std::vector<Level> levels = SupportedLevels();
    using Run = std::function<void(const KernelLevelTable&, int, int, std::vector<float>&, std::vector<float>&)>;
    // One signature lets a single loop drive all the kernels. Those with one output ignore the
    // last vector, which then stays zero on both sides of the comparison. An ASSERT inside a
    // lambda returns from that lambda alone, so the loop goes on.
    const std::vector<Run> runs{
        [&](const KernelLevelTable& k, int len, int offset, std::vector<float>& out, std::vector<float>&) {
            // Negative inputs would all give NaN and hide differences, so the logarithm gets
            // magnitudes.
            std::vector<float> abs(a.begin() + offset, a.begin() + offset + len);
            for (float& v : abs) v = std::fabs(v);
            ASSERT_EQ(k.ippsLn_32f_A21(abs.data(), out.data(), len), kKernelNoErr);
        },
        [&](const KernelLevelTable& k, int len, int offset, std::vector<float>& out, std::vector<float>&) {
            ASSERT_EQ(k.ippsAsin_32f_A21(unit.data() + offset, out.data(), len), kKernelNoErr);
        },
        [&](const KernelLevelTable& k, int len, int offset, std::vector<float>& out, std::vector<float>&) {
            ASSERT_EQ(k.ippsAtan2_32f_A21(a.data() + offset, b.data() + offset, out.data(), len), kKernelNoErr);
        },
        [&](const KernelLevelTable& k, int len, int offset, std::vector<float>& out, std::vector<float>& out2) {
            // In place: the sines over the source.
            std::copy(a.begin() + offset, a.begin() + offset + len, out.begin());
            // The sines overwrite the angles, so this catches a kernel that goes back to the
            // source for the cosines after storing.
            ASSERT_EQ(k.ippsSinCos_32f_A21(out.data(), out.data(), out2.data(), len), kKernelNoErr);
        },
    };
    for (size_t r = 0; r < runs.size(); ++r) {
        for (int len : TestLengths()) {
            for (int offset : TestOffsets()) {
                // The kernel number is the position in `runs`: 0 is Ln, 1 Asin, 2 Atan2 and 3
                // SinCos.
                SCOPED_TRACE(testing::Message() << "kernel " << r << " length " << len << " offset " << offset);
                std::vector<float> expected(len), expected2(len);
                // The first level supplies the expected values, so the list must not be empty. The
                // loop below runs that level again, which also shows whether it repeats its own
                // result.
                runs[r](*levels[0].table, len, offset, expected, expected2);
                for (const Level& level : levels) {
                    SCOPED_TRACE(level.name);
                    std::vector<float> got(len), got2(len);
                    runs[r](*level.table, len, offset, got, got2);
                    EXPECT_TRUE(SameBits(got.data(), expected.data(), len));
                    EXPECT_TRUE(SameBits(got2.data(), expected2.data(), len));
                }
            }
        }
    }
}

TEST(MathKernelsTest, BadArgumentsAreRefused) {
    // Each call below has one thing wrong, so the expected code does not depend on the order of
    // the kernel's checks. A length of zero counts as an error, not as an empty job.
    float v[4] = {};
    EXPECT_EQ(ippsLn_32f_A21(nullptr, v, 4), kKernelNullPtrErr);
    EXPECT_EQ(ippsAsin_32f_A21(v, v, 0), kKernelSizeErr);
    EXPECT_EQ(ippsAtan2_32f_A21(v, nullptr, v, 4), kKernelNullPtrErr);
    EXPECT_EQ(ippsSinCos_32f_A21(v, v, nullptr, 4), kKernelNullPtrErr);
    EXPECT_EQ(ippsSinCos_32f_A21(v, v, v, -1), kKernelSizeErr);
}

}  // namespace
