// The vector kernels of every processor level this machine runs, against
// plain scalar references, with lengths around the vector widths, unaligned
// starts and guard zones around every destination.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "KernelTestSupport.hpp"

namespace {

using namespace kerneltest;

// Negating this constant gives a NaN with the other sign, which the rounding table uses as a
// separate input.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each call advances the shared generator, so adding or reordering calls changes the data of every
// later case drawn from it.
std::vector<float> RandomFloats(std::mt19937& rng, int count, float lo = -100.0f, float hi = 100.0f) {
    std::vector<float> values(count);
    for (float& v : values) {
        v = RandomFloat(rng, lo, hi);
    }
    return values;
}

std::vector<Complex32f> RandomComplex(std::mt19937& rng, int count) {
    std::vector<Complex32f> values(count);
    for (Complex32f& v : values) {
        // A braced list is evaluated from left to right, so the real part is drawn first whatever
        // the compiler.
        v = {RandomFloat(rng, -100.0f, 100.0f), RandomFloat(rng, -100.0f, 100.0f)};
    }
    return values;
}

// Runs `body` for every level, length and offset, with a trace naming them.
void ForEveryCase(const std::function<void(const Level&, int len, int offset)>& body) {
    for (const Level& level : SupportedLevels()) {
        for (int len : TestLengths()) {
            for (int offset : TestOffsets()) {
                SCOPED_TRACE(std::string(level.name) + " len " + std::to_string(len) + " offset " +
                             std::to_string(offset));
                body(level, len, offset);
            }
        }
    }
}

// Single IEEE operations per element: every level must give exactly what a
// scalar loop gives.
TEST(KernelsTest, ElementWiseOperationsMatchScalarLoops) {
    // The fixed seed makes a failure repeatable on the same build. The generator runs on from
    // level to level, so the levels are tested with different numbers, each against its own scalar
    // result.
    std::mt19937 rng(1234);
    ForEveryCase([&](const Level& level, int len, int offset) {
        const KernelLevelTable& k = *level.table;
        const std::vector<float> a = RandomFloats(rng, len);
        const std::vector<float> b = RandomFloats(rng, len);
        const std::vector<Complex32f> c = RandomComplex(rng, len);
        const float val = RandomFloat(rng, -3.0f, 3.0f);

        // Source-and-destination operations on a guarded copy of a.
        auto inPlace = [&](const char* name, const std::function<KernelStatus(float*)>& run,
                           const std::function<float(int)>& expected) {
            SCOPED_TRACE(name);
            Guarded<float> d(len, offset);
            memcpy(d.data(), a.data(), sizeof(float) * len);
            ASSERT_EQ(run(d.data()), kKernelNoErr);
            EXPECT_TRUE(d.GuardsIntact());
            for (int i = 0; i < len; ++i) {
                // Compares with ==, so -0.0 and 0.0 count as equal here.
                ASSERT_EQ(d[i], expected(i)) << "at " << i;
            }
        };
        inPlace(
            "Mul_32f_I", [&](float* d) { return k.ippsMul_32f_I(b.data(), d, len); },
            [&](int i) { return a[i] * b[i]; });
        inPlace(
            "MulC_32f_I", [&](float* d) { return k.ippsMulC_32f_I(val, d, len); }, [&](int i) { return a[i] * val; });
        inPlace(
            "Add_32f_I", [&](float* d) { return k.ippsAdd_32f_I(b.data(), d, len); },
            [&](int i) { return a[i] + b[i]; });
        inPlace(
            "AddC_32f_I", [&](float* d) { return k.ippsAddC_32f_I(val, d, len); }, [&](int i) { return a[i] + val; });
        inPlace(
            "Sqr_32f_I", [&](float* d) { return k.ippsSqr_32f_I(d, len); }, [&](int i) { return a[i] * a[i]; });
        inPlace(
            "Zero_32f", [&](float* d) { return k.ippsZero_32f(d, len); }, [&](int) { return 0.0f; });
        // Into a separate destination.
        inPlace(
            "Mul_32f", [&](float* d) { return k.ippsMul_32f(a.data(), b.data(), d, len); },
            [&](int i) { return a[i] * b[i]; });
        // The source is b while the destination still holds a, so a kernel that read its
        // destination by mistake would give a wrong value.
        inPlace(
            "MulC_32f", [&](float* d) { return k.ippsMulC_32f(b.data(), val, d, len); },
            [&](int i) { return b[i] * val; });
        inPlace(
            "Add_32f", [&](float* d) { return k.ippsAdd_32f(b.data(), a.data(), d, len); },
            [&](int i) { return b[i] + a[i]; });
        inPlace(
            "Sqr_32f", [&](float* d) { return k.ippsSqr_32f(b.data(), d, len); }, [&](int i) { return b[i] * b[i]; });
        // Destination equal to a source.
        inPlace(
            "Mul_32f aliased", [&](float* d) { return k.ippsMul_32f(d, b.data(), d, len); },
            [&](int i) { return a[i] * b[i]; });
        // The same overlap through the second source, which a kernel may load at a different point
        // than the first.
        inPlace(
            "Add_32f aliased", [&](float* d) { return k.ippsAdd_32f(b.data(), d, d, len); },
            [&](int i) { return b[i] + a[i]; });

        // The complex counterpart of inPlace, for kernels that just write their destination. The
        // buffer gets no input first; the two parts are compared separately so that a failure
        // tells which one is off.
        auto complexOut = [&](const char* name, const std::function<KernelStatus(Complex32f*)>& run,
                              const std::function<Complex32f(int)>& expected) {
            SCOPED_TRACE(name);
            Guarded<Complex32f> d(len, offset);
            ASSERT_EQ(run(d.data()), kKernelNoErr);
            EXPECT_TRUE(d.GuardsIntact());
            for (int i = 0; i < len; ++i) {
                const Complex32f e = expected(i);
                ASSERT_EQ(d[i].re, e.re) << "at " << i;
                ASSERT_EQ(d[i].im, e.im) << "at " << i;
            }
        };
        // The real factor scales both parts: a = 2 and c = 3 + 4i give 6 + 8i. A vector kernel has
        // to repeat each real value for the two floats of a pair.
        complexOut(
            "Mul_32f32fc", [&](Complex32f* d) { return k.ippsMul_32f32fc(a.data(), c.data(), d, len); },
            [&](int i) {
                return Complex32f{a[i] * c[i].re, a[i] * c[i].im};
            });
        // The two parts have opposite signs, so swapping them shows.
        complexOut(
            "Set_32fc",
            [&](Complex32f* d) {
                return k.ippsSet_32fc({val, -val}, d, len);
            },
            [&](int) {
                return Complex32f{val, -val};
            });
        complexOut(
            "Zero_32fc", [&](Complex32f* d) { return k.ippsZero_32fc(d, len); },
            [&](int) {
                return Complex32f{0.0f, 0.0f};
            });
        complexOut(
            "RealToCplx_32f", [&](Complex32f* d) { return k.ippsRealToCplx_32f(a.data(), b.data(), d, len); },
            [&](int i) {
                return Complex32f{a[i], b[i]};
            });
        // One missing part is allowed and stands for zeros. Leaving out both is an error, which
        // the argument test at the end checks.
        complexOut(
            "RealToCplx_32f without im", [&](Complex32f* d) { return k.ippsRealToCplx_32f(a.data(), nullptr, d, len); },
            [&](int i) {
                return Complex32f{a[i], 0.0f};
            });
        complexOut(
            "RealToCplx_32f without re", [&](Complex32f* d) { return k.ippsRealToCplx_32f(nullptr, b.data(), d, len); },
            [&](int i) {
                return Complex32f{0.0f, b[i]};
            });
    });
}

// The result must equal std::sqrt bit for bit in value, which rules out approximate reciprocal
// square root instructions unless they are refined to full rounding.
TEST(KernelsTest, SquareRootIsCorrectlyRoundedAndFlagsNegativeInputs) {
    std::mt19937 rng(77);
    ForEveryCase([&](const Level& level, int len, int offset) {
        std::vector<float> a = RandomFloats(rng, len, 0.0f, 1e6f);
        // Zero is pinned to the first element because a method that goes through 1 / sqrt(x) would
        // turn it into infinity times zero.
        a[0] = 0.0f;
        Guarded<float> d(len, offset);
        memcpy(d.data(), a.data(), sizeof(float) * len);
        ASSERT_EQ(level.table->ippsSqrt_32f_I(d.data(), len), kKernelNoErr);
        EXPECT_TRUE(d.GuardsIntact());
        for (int i = 0; i < len; ++i) {
            ASSERT_EQ(d[i], std::sqrt(a[i])) << "at " << i;
        }
        // One negative input anywhere: NaN there, the rest still computed.
        const int at = len / 2;
        memcpy(d.data(), a.data(), sizeof(float) * len);
        // For length 1 this is the sole element. For longer inputs it falls in the middle, so the
        // warning has to be gathered from wherever the negative value lies, in the vector part or
        // in the remainder.
        d[at] = -4.0f;
        // The status is a warning rather than a refusal: the call runs to the end and the other
        // elements must still be right.
        ASSERT_EQ(level.table->ippsSqrt_32f_I(d.data(), len), kKernelSqrtNegArgWarn);
        EXPECT_TRUE(std::isnan(d[at]));
        for (int i = 0; i < len; ++i) {
            if (i != at) {
                ASSERT_EQ(d[i], std::sqrt(a[i]));
            }
        }
    });
    // Negative zero and NaN are not negative arguments.
    float special[3] = {-0.0f, kNaN, kInf};
    // The call works in place, so the checks below read the results from the same array. A sign
    // bit test alone would take -0.0 for negative; a comparison with zero does not.
    EXPECT_EQ(lumo_kernels_baseline::kTable.ippsSqrt_32f_I(special, 3), kKernelNoErr);
    // -0.0 == 0.0 is true, so the sign has to be read with signbit to see that the root of -0.0 is
    // -0.0.
    EXPECT_TRUE(std::signbit(special[0]));
    EXPECT_TRUE(std::isnan(special[1]));
    EXPECT_EQ(special[2], kInf);
}

// Checks `got` against a long-double reference to within one float ulp.
void ExpectWithinUlp(float got, long double reference, const char* what, int i) {
    const double diff = std::fabs(static_cast<double>(got) - static_cast<double>(reference));
    ASSERT_LE(diff, FloatUlp(static_cast<double>(reference)))
        << what << " at " << i << ": " << got << " vs " << static_cast<double>(reference);
}

// Products that feed a sum are formed in double precision: accurate to a
// float ulp, and the same bits at every level (fused multiply-add included).
TEST(KernelsTest, ComplexArithmeticIsAccurateAndTheSameAtEveryLevel) {
    // Every level is compared with the baseline for identical bits, and then with a long double
    // formula for accuracy. Both are needed: matching bits alone would also pass if all the levels
    // shared one error.
    std::mt19937 rng(99);
    const KernelLevelTable& base = lumo_kernels_baseline::kTable;
    ForEveryCase([&](const Level& level, int len, int offset) {
        const KernelLevelTable& k = *level.table;
        const std::vector<Complex32f> x = RandomComplex(rng, len);
        const std::vector<Complex32f> y = RandomComplex(rng, len);

        Guarded<Complex32f> product(len, offset);
        std::vector<Complex32f> baseProduct(len);
        ASSERT_EQ(k.ippsMul_32fc(x.data(), y.data(), product.data(), len), kKernelNoErr);
        ASSERT_EQ(base.ippsMul_32fc(x.data(), y.data(), baseProduct.data(), len), kKernelNoErr);
        EXPECT_TRUE(product.GuardsIntact());
        // A product of two floats has at most 24 + 24 = 48 significant bits and fits the 53 of a
        // double, so it is exact. A fused multiply-add then has nothing extra to keep, and the sum
        // rounds the same with or without it.
        EXPECT_TRUE(SameBits(product.data(), baseProduct.data(), len));

        Guarded<Complex32f> quotient(len, offset);
        // The division works in place: x is the dividend and is overwritten, y is the divisor and
        // comes first in the call. The baseline gets its own copy of x for the same reason.
        memcpy(quotient.data(), x.data(), sizeof(Complex32f) * len);
        std::vector<Complex32f> baseQuotient = x;
        ASSERT_EQ(k.ippsDiv_32fc_I(y.data(), quotient.data(), len), kKernelNoErr);
        ASSERT_EQ(base.ippsDiv_32fc_I(y.data(), baseQuotient.data(), len), kKernelNoErr);
        EXPECT_TRUE(quotient.GuardsIntact());
        EXPECT_TRUE(SameBits(quotient.data(), baseQuotient.data(), len));

        Guarded<float> power(len, offset);
        Guarded<float> magnitude(len, offset);
        std::vector<float> basePower(len), baseMagnitude(len);
        ASSERT_EQ(k.ippsPowerSpectr_32fc(x.data(), power.data(), len), kKernelNoErr);
        ASSERT_EQ(k.ippsMagnitude_32fc(x.data(), magnitude.data(), len), kKernelNoErr);
        ASSERT_EQ(base.ippsPowerSpectr_32fc(x.data(), basePower.data(), len), kKernelNoErr);
        ASSERT_EQ(base.ippsMagnitude_32fc(x.data(), baseMagnitude.data(), len), kKernelNoErr);
        EXPECT_TRUE(power.GuardsIntact());
        EXPECT_TRUE(magnitude.GuardsIntact());
        EXPECT_TRUE(SameBits(power.data(), basePower.data(), len));
        EXPECT_TRUE(SameBits(magnitude.data(), baseMagnitude.data(), len));

        for (int i = 0; i < len; ++i) {
            const long double xr = x[i].re, xi = x[i].im, yr = y[i].re, yi = y[i].im;
            ExpectWithinUlp(product[i].re, xr * yr - xi * yi, "product re", i);
            ExpectWithinUlp(product[i].im, xr * yi + xi * yr, "product im", i);
            // Multiplying by the conjugate of y makes the divisor real. For x = 4 - 2i and y = 2
            // the sums are 8 and -4 over 4, which gives 2 - i.
            const long double den = yr * yr + yi * yi;
            ExpectWithinUlp(quotient[i].re, (xr * yr + xi * yi) / den, "quotient re", i);
            ExpectWithinUlp(quotient[i].im, (xi * yr - xr * yi) / den, "quotient im", i);
            ExpectWithinUlp(power[i], xr * xr + xi * xi, "power", i);
            ExpectWithinUlp(magnitude[i], std::sqrt(xr * xr + xi * xi), "magnitude", i);
        }
    });
}

// Five divisions in one call, so ordinary and zero divisors share a vector. The zero divisors must
// not disturb their neighbours, and their results are NaN rather than infinity.
TEST(KernelsTest, ComplexDivisionByZeroGivesIeeeResultsAndAWarning) {
    for (const Level& level : SupportedLevels()) {
        SCOPED_TRACE(level.name);
        // Divisors far from 1 in both directions: no spurious overflow or underflow.
        Complex32f divisor[5] = {{2.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {1e-30f, 0.0f}, {1e30f, 1e30f}};
        Complex32f value[5] = {{4.0f, -2.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}, {1e-30f, 2e-30f}, {2e30f, 0.0f}};
        // One status covers the whole call: two zero divisors among the five are enough for the
        // warning, and the other three quotients are still delivered.
        ASSERT_EQ(level.table->ippsDiv_32fc_I(divisor, value, 5), kKernelDivByZeroWarn);
        EXPECT_EQ(value[0].re, 2.0f);
        EXPECT_EQ(value[0].im, -1.0f);
        // The formula's numerator vanishes with the divisor: 0 / 0.
        EXPECT_TRUE(std::isnan(value[1].re));
        EXPECT_TRUE(std::isnan(value[1].im));
        EXPECT_TRUE(std::isnan(value[2].re));
        EXPECT_TRUE(std::isnan(value[2].im));
        // The squared divisor is about 1e-60, which a float would flush to zero; a double holds
        // it, and the quotient is exactly 1 + 2i.
        EXPECT_EQ(value[3].re, 1.0f);
        EXPECT_EQ(value[3].im, 2.0f);
        // Here the squared magnitude is about 2e60, far above the float limit of 3.4e38. The sums
        // are 2e60 and -2e60, so the quotient is 1 - i.
        EXPECT_EQ(value[4].re, 1.0f);
        EXPECT_EQ(value[4].im, -1.0f);
    }
}

// Reductions run over fixed lanes: the same bits at every level, and close to
// a long-double reference.
TEST(KernelsTest, ReductionsAreAccurateAndTheSameAtEveryLevel) {
    // The order of additions decides how a floating point sum rounds, so equal bits at every level
    // require that all of them split the input into the same lanes and join the lanes in the same
    // order, however wide their registers are.
    std::mt19937 rng(5);
    const KernelLevelTable& base = lumo_kernels_baseline::kTable;
    ForEveryCase([&](const Level& level, int len, int offset) {
        const KernelLevelTable& k = *level.table;
        // The guarded buffer is the source here. It gives the kernel an unaligned start, and the
        // guard check shows that reading the input writes nothing around it.
        Guarded<float> x(len, offset);
        const std::vector<float> values = RandomFloats(rng, len);
        memcpy(x.data(), values.data(), sizeof(float) * len);
        // sumAbs is both the reference for the L1 norm and the measure of how large the summed
        // terms were, which the error bounds below need.
        long double sum = 0, sumAbs = 0, sumSq = 0;
        for (float v : values) {
            sum += v;
            sumAbs += std::fabs(v);
            sumSq += static_cast<long double>(v) * v;
        }
        float accurate = 0, fast = 0, none = 0, l1 = 0, l2 = 0;
        ASSERT_EQ(k.ippsSum_32f(x.data(), len, &accurate, kHintAccurate), kKernelNoErr);
        ASSERT_EQ(k.ippsSum_32f(x.data(), len, &fast, kHintFast), kKernelNoErr);
        ASSERT_EQ(k.ippsSum_32f(x.data(), len, &none, kHintNone), kKernelNoErr);
        ASSERT_EQ(k.ippsNorm_L1_32f(x.data(), len, &l1), kKernelNoErr);
        ASSERT_EQ(k.ippsNorm_L2_32f(x.data(), len, &l2), kKernelNoErr);
        EXPECT_TRUE(x.GuardsIntact());

        // Double accumulation: within a float ulp unless the sum cancels.
        const double tinyError = 1e-13 * static_cast<double>(sumAbs);
        EXPECT_LE(std::fabs(accurate - static_cast<double>(sum)), FloatUlp(sum) + tinyError);
        // The terms of both norms are non-negative and cannot cancel, so one ulp is enough without
        // the extra allowance.
        EXPECT_LE(std::fabs(l1 - static_cast<double>(sumAbs)), FloatUlp(sumAbs));
        EXPECT_LE(std::fabs(l2 - static_cast<double>(std::sqrt(sumSq))), FloatUlp(std::sqrt(sumSq)));
        // Float lanes: each lane adds len / 8 values.
        const double fastError = (len / 8 + 4) * 6e-8 * static_cast<double>(sumAbs);
        EXPECT_LE(std::fabs(fast - static_cast<double>(sum)), fastError);
        // No hint must mean the same as the fast hint, down to the value.
        EXPECT_EQ(fast, none);

        float b[5];
        base.ippsSum_32f(x.data(), len, &b[0], kHintAccurate);
        base.ippsSum_32f(x.data(), len, &b[1], kHintFast);
        base.ippsNorm_L1_32f(x.data(), len, &b[2]);
        base.ippsNorm_L2_32f(x.data(), len, &b[3]);
        // The order has to match b[0] to b[3]: accurate sum, fast sum, L1 norm, L2 norm.
        const float got[4] = {accurate, fast, l1, l2};
        EXPECT_TRUE(SameBits(got, b, 4));
    });
}

// First maximum and minimum, against a plain scan; values drawn from a few
// integers so that ties are frequent.
TEST(KernelsTest, MaxIndexAndMinimumMatchAScan) {
    // The index must be that of the first maximum. A vector loop finds a candidate per lane, so on
    // a tie it has to choose the smallest index among the lanes rather than whichever lane it
    // looks at last.
    std::mt19937 rng(8);
    ForEveryCase([&](const Level& level, int len, int offset) {
        Guarded<float> x(len, offset);
        for (int i = 0; i < len; ++i) {
            // There are 13 possible values, so any input of 14 or more elements is certain to
            // repeat one.
            x[i] = static_cast<float>(std::uniform_int_distribution<int>(-6, 6)(rng));
        }
        int expectedIndex = 0;
        float expectedMin = x[0];
        for (int i = 1; i < len; ++i) {
            // The strict comparison keeps the earlier element on a tie: for 3, 6, 6 the index
            // stays at 1.
            if (x[i] > x[expectedIndex]) expectedIndex = i;
            if (x[i] < expectedMin) expectedMin = x[i];
        }
        float max = 0, min = 0;
        // -1 is not a valid index, so a kernel that fails to write its result is noticed.
        int index = -1;
        ASSERT_EQ(level.table->ippsMaxIndx_32f(x.data(), len, &max, &index), kKernelNoErr);
        ASSERT_EQ(level.table->ippsMin_32f(x.data(), len, &min), kKernelNoErr);
        EXPECT_EQ(index, expectedIndex);
        EXPECT_EQ(max, x[expectedIndex]);
        EXPECT_EQ(min, expectedMin);
        EXPECT_TRUE(x.GuardsIntact());
    });
}

// The fused peak search gives the bits of the three kernels it stands for
// (squares, accurate sum of the squares, first maximum of the squares), on
// random values with frequent ties and on values with NaN and infinities.
TEST(KernelsTest, SquareSumAndMaxIndexMatchTheSeparateKernels) {
    std::mt19937 rng(21);
    // Runs the three separate kernels through a buffer of squares, then the fused one on the
    // original input, at the same level. The index refers to positions in x, which the squares
    // share.
    auto check = [](const Level& level, const float* x, int len) {
        const KernelLevelTable& k = *level.table;
        std::vector<float> squares(static_cast<std::size_t>(len));
        float sum = 0, max = 0;
        int index = -1;
        ASSERT_EQ(k.ippsSqr_32f(x, squares.data(), len), kKernelNoErr);
        ASSERT_EQ(k.ippsSum_32f(squares.data(), len, &sum, kHintAccurate), kKernelNoErr);
        ASSERT_EQ(k.ippsMaxIndx_32f(squares.data(), len, &max, &index), kKernelNoErr);
        float fusedSum = 0, fusedMax = 0;
        int fusedIndex = -1;
        ASSERT_EQ(k.ippsSqrSumMaxIndx_32f(x, len, &fusedSum, &fusedMax, &fusedIndex), kKernelNoErr);
        // Compares bytes because a NaN is unequal to itself: with NaN in the input both sums are
        // NaN, and EXPECT_EQ would fail on a correct result.
        EXPECT_EQ(std::memcmp(&fusedSum, &sum, sizeof sum), 0) << fusedSum << " " << sum;
        EXPECT_EQ(std::memcmp(&fusedMax, &max, sizeof max), 0) << fusedMax << " " << max;
        EXPECT_EQ(fusedIndex, index);
    };
    ForEveryCase([&](const Level& level, int len, int offset) {
        Guarded<float> x(len, offset);
        for (int i = 0; i < len; ++i) {
            // Every third element is a small integer, whose square often repeats, as 3 and -3 both
            // give 9. The others are spread widely, so the rounding of the sum is tested as well.
            x[i] = i % 3 == 0 ? static_cast<float>(std::uniform_int_distribution<int>(-4, 4)(rng))
                              : std::normal_distribution<float>(0.0f, 1e3f)(rng);
        }
        check(level, x.data(), len);
    });
    // The first row has its maximum square, 9, at index 2 from -3 and again at index 4 from 3. In
    // the third, -infinity squares to +infinity and wins at index 0. In the last, the square of
    // 1e30 overflows to infinity and that of 1e-30 drops to zero.
    const std::vector<std::vector<float>> special = {
        {kNaN, 1.0f, -3.0f, kNaN, 3.0f, -2.0f},
        {kNaN, kNaN, kNaN},
        {-kInf, kNaN, 1.0f, kInf, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, kInf},
        {1e30f, -1e30f, 1e-30f, 0.0f, -0.0f, 1e30f, 7.0f, 8.0f, 9.0f, -9.0f, 9.0f},
    };
    for (const Level& level : SupportedLevels()) {
        for (const std::vector<float>& values : special) {
            SCOPED_TRACE(std::string(level.name) + " case of " + std::to_string(values.size()));
            check(level, values.data(), static_cast<int>(values.size()));
        }
        // Refused calls write nothing.
        float out[2] = {5, 5};
        // The 5 in the outputs is a marker that must survive both refused calls, one for the
        // length 0 and one for the missing index pointer. Length 4 is within the six values of the
        // first row.
        int index = 5;
        EXPECT_EQ(level.table->ippsSqrSumMaxIndx_32f(special[0].data(), 0, out, out + 1, &index), kKernelSizeErr);
        EXPECT_EQ(level.table->ippsSqrSumMaxIndx_32f(special[0].data(), 4, out, out + 1, nullptr), kKernelNullPtrErr);
        EXPECT_TRUE(out[0] == 5 && out[1] == 5 && index == 5);
    }
}

// The expected index counts positions in the input as given, including the NaN elements that were
// passed over.
struct ExtremumCase {
    std::vector<float> values;
    float max;  // NaN: expect NaN
    // 0 when every element is NaN.
    int index;
    float min;
};

// NaN loses to any number, including -infinity. In {NaN, -inf, -inf} the index must be 1: a search
// that starts from -infinity and accepts just larger values would stay at 0. In the last row 9
// appears at indices 8, 9 and 16, and the first one counts.
TEST(KernelsTest, MaxIndexAndMinimumPassOverNaN) {
    const ExtremumCase cases[] = {
        {{kNaN, 1.0f, 3.0f, kNaN, 3.0f, -2.0f}, 3.0f, 2, -2.0f},
        {{kNaN, kNaN, kNaN}, kNaN, 0, kNaN},
        {{-kInf, kNaN, -kInf}, -kInf, 0, -kInf},
        {{kNaN, -kInf, -kInf}, -kInf, 1, -kInf},
        {{kInf, kNaN, 1.0f}, kInf, 0, 1.0f},
        {{kNaN, kInf, kNaN, kInf, kNaN, kNaN, kNaN, kNaN, kNaN, kInf}, kInf, 1, kInf},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 1, 2, 3, 4, 5, 6, 9, 8, 7, 0, -1}, 9.0f, 8, -1.0f},
    };
    for (const Level& level : SupportedLevels()) {
        for (const ExtremumCase& c : cases) {
            SCOPED_TRACE(std::string(level.name) + " case of " + std::to_string(c.values.size()));
            float max = 0, min = 0;
            int index = -1;
            const int len = static_cast<int>(c.values.size());
            ASSERT_EQ(level.table->ippsMaxIndx_32f(c.values.data(), len, &max, &index), kKernelNoErr);
            ASSERT_EQ(level.table->ippsMin_32f(c.values.data(), len, &min), kKernelNoErr);
            EXPECT_EQ(index, c.index);
            // NaN never compares equal, so the rows that expect it need a check of their own.
            if (std::isnan(c.max)) {
                EXPECT_TRUE(std::isnan(max));
            } else {
                EXPECT_EQ(max, c.max);
            }
            if (std::isnan(c.min)) {
                EXPECT_TRUE(std::isnan(min));
            } else {
                EXPECT_EQ(min, c.min);
            }
        }
    }
}

// ---- conversions -------------------------------------------------------------

// -scaleFactor as an ldexp exponent, without overflowing for INT_MIN.
int NegatedExponent(int scaleFactor) {
    // The widening to long long comes before the minus sign, as -INT_MIN does not fit an int. The
    // clamp to 100000 changes no result: by then any float other than zero has already left the
    // range of long double. A scale factor of 15 becomes -15, a division by 32768.
    const long long e = -static_cast<long long>(scaleFactor);
    return static_cast<int>(e > 100000 ? 100000 : e < -100000 ? -100000 : e);
}

// Reference rounding through the C library, in long double.
long double RoundRef(long double v, KernelRoundMode mode) {
    switch (mode) {
        case kRoundZero:
            return std::trunc(v);
        case kRoundNearest:
            return std::nearbyint(v);  // default environment: ties to even
        default:
            return std::round(v);  // ties away from zero
    }
}

// Works in the order the kernels must follow: NaN becomes 0, then the value is scaled by
// 2^-scaleFactor, rounded, and finally clamped. With int16_t and scale factor -15, 0.5 becomes
// 16384, and 1.0 becomes 32768, which is clamped to 32767.
template <typename Int>
Int ConvertRef(float x, KernelRoundMode mode, int scaleFactor) {
    if (std::isnan(x)) {
        return 0;
    }
    const long double r = RoundRef(std::ldexp(static_cast<long double>(x), NegatedExponent(scaleFactor)), mode);
    // The clamp has to come before the cast, because converting a floating point value outside the
    // integer's range is undefined in C++. Infinities pass through the scaling and rounding and
    // are caught here as well.
    if (r >= static_cast<long double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    if (r <= static_cast<long double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    return static_cast<Int>(r);
}

// The expected integers for one input, one column for each rounding mode.
struct RoundCase {
    float value;
    int16_t zero, nearest, financial;
};

// The largest float below 0.5 defeats the common shortcut of adding 0.5 and truncating: in float
// that sum rounds up to 1.0 and would give 1 instead of 0. 32766.5 shows ties to even next to the
// limit, giving 32766, while the financial mode gives 32767.
TEST(KernelsTest, FloatToInt16RoundsAndSaturatesByMode) {
    const RoundCase cases[] = {
        {0.5f, 0, 0, 1},
        {1.5f, 1, 2, 2},
        {2.5f, 2, 2, 3},
        {-0.5f, 0, 0, -1},
        {-1.5f, -1, -2, -2},
        {-2.5f, -2, -2, -3},
        {0.49999997f, 0, 0, 0},  // largest float below 0.5
        {-0.49999997f, 0, 0, 0},
        {2.4999998f, 2, 2, 2},
        {1.7f, 1, 2, 2},
        {-1.7f, -1, -2, -2},
        {-0.0f, 0, 0, 0},
        {32766.5f, 32766, 32766, 32767},
        {32767.5f, 32767, 32767, 32767},
        {32768.0f, 32767, 32767, 32767},
        {-32768.5f, -32768, -32768, -32768},
        {-32769.0f, -32768, -32768, -32768},
        {1e10f, 32767, 32767, 32767},
        {-1e10f, -32768, -32768, -32768},
        {kInf, 32767, 32767, 32767},
        {-kInf, -32768, -32768, -32768},
        {kNaN, 0, 0, 0},
        {-kNaN, 0, 0, 0},
        {1e-40f, 0, 0, 0},
    };
    const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
    std::vector<float> src(n);
    for (int i = 0; i < n; ++i) {
        src[i] = cases[i].value;
    }
    for (const Level& level : SupportedLevels()) {
        SCOPED_TRACE(level.name);
        for (KernelRoundMode mode : {kRoundZero, kRoundNearest, kRoundFinancial}) {
            // 77 appears in none of the expected columns, so an element the kernel skipped cannot
            // pass by chance.
            std::vector<int16_t> dst(n, 77);
            ASSERT_EQ(level.table->ippsConvert_32f16s_Sfs(src.data(), dst.data(), n, mode, 0), kKernelNoErr);
            for (int i = 0; i < n; ++i) {
                // Picks the column that belongs to the mode; it has to follow the order of the
                // fields in RoundCase.
                const int16_t expected = mode == kRoundZero      ? cases[i].zero
                                         : mode == kRoundNearest ? cases[i].nearest
                                                                 : cases[i].financial;
                EXPECT_EQ(dst[i], expected) << "mode " << mode << " value " << cases[i].value;
            }
        }
    }
}

TEST(KernelsTest, FloatToInt32SaturatesAtTheFullRange) {
    // Scale factor -31: the PCM full scale.
    const float src[] = {1.0f, -1.0f, 0.5f, 0.99999994f, -0.99999994f, 2.0f, kNaN, 1.0000001f, 0.0f};
    // A scale factor of -31 multiplies by 2^31. 1.0 lands one above INT32_MAX and saturates, while
    // -1.0 hits INT32_MIN exactly. 0.99999994 is 1 - 2^-24 and gives 2^31 - 128 = 2147483520,
    // which must not saturate.
    const int32_t expected[] = {INT32_MAX, INT32_MIN, 1073741824, 2147483520, -2147483520, INT32_MAX, 0, INT32_MAX, 0};
    // Floats just under 2^31 are 128 apart, so 2147483520 is the last one that fits. 2147483648 is
    // the first that does not, and on the negative side -2147483648 still fits while -2147483904
    // is the next float beyond it.
    const float big[] = {2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 1e30f, -1e30f};
    const int32_t bigExpected[] = {2147483520, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN};
    for (const Level& level : SupportedLevels()) {
        SCOPED_TRACE(level.name);
        int32_t dst[9];
        ASSERT_EQ(level.table->ippsConvert_32f32s_Sfs(src, dst, 9, kRoundFinancial, -31), kKernelNoErr);
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(dst[i], expected[i]) << "value " << src[i];
        }
        int32_t bigDst[6];
        ASSERT_EQ(level.table->ippsConvert_32f32s_Sfs(big, bigDst, 6, kRoundNearest, 0), kKernelNoErr);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(bigDst[i], bigExpected[i]) << "value " << big[i];
        }
        int16_t pcm[4];
        // With scale factor -15 these become 32768, -32768, 16384 and about -16384.33. The first
        // saturates, and the last rounds towards zero because its fraction is below a half.
        const float pcmSrc[] = {1.0f, -1.0f, 0.5f, -0.50001f};
        ASSERT_EQ(level.table->ippsConvert_32f16s_Sfs(pcmSrc, pcm, 4, kRoundFinancial, -15), kKernelNoErr);
        EXPECT_EQ(pcm[0], 32767);
        EXPECT_EQ(pcm[1], -32768);
        EXPECT_EQ(pcm[2], 16384);
        EXPECT_EQ(pcm[3], -16384);
    }
}

// Compares both integer widths with ConvertRef over random values, every rounding mode and scale
// factors up to the limits of int.
TEST(KernelsTest, FloatToIntMatchesALibraryReference) {
    std::mt19937 rng(2024);
    // From 130 upwards the inputs shrink to 0, and from -130 downwards every non-zero input
    // saturates. INT_MAX and INT_MIN test that the kernel forms its power of two without
    // overflowing, since negating INT_MIN does not fit an int.
    const int scaleFactors[] = {0, -15, -31, 3, -1, 130, -130, 1000, INT_MAX, INT_MIN};
    ForEveryCase([&](const Level& level, int len, int offset) {
        std::vector<float> src = RandomFloats(rng, len, -40000.0f, 40000.0f);
        // Exact halves and integers, where rounding modes differ.
        for (int i = 0; i < len; i += 3) {
            // Odd indices such as 3 and 9 get an exact half, even ones such as 0 and 6 an integer.
            // Random floats would seldom fall on a tie, the case in which nearest and financial
            // differ.
            src[i] = std::floor(src[i]) + ((i % 2) != 0 ? 0.5f : 0.0f);
        }
        for (int sf : scaleFactors) {
            for (KernelRoundMode mode : {kRoundZero, kRoundNearest, kRoundFinancial}) {
                SCOPED_TRACE("scale " + std::to_string(sf) + " mode " + std::to_string(mode));
                std::vector<float> scaled = src;
                // With factor -31, 40000 * 2^31 would saturate every element and hide rounding
                // errors. Multiplying by 2^-16 first leaves 40000 * 2^15, about 1.3e9, which fits
                // an int32_t. At -15 the product is the same size already, so those values stay as
                // they are.
                if (sf < 0) {
                    // Keep values where the 32-bit result is not saturated everywhere.
                    for (float& v : scaled) v = std::ldexp(v, sf < -20 ? -16 : 0);
                }
                Guarded<int16_t> d16(len, offset);
                Guarded<int32_t> d32(len, offset);
                ASSERT_EQ(level.table->ippsConvert_32f16s_Sfs(scaled.data(), d16.data(), len, mode, sf), kKernelNoErr);
                ASSERT_EQ(level.table->ippsConvert_32f32s_Sfs(scaled.data(), d32.data(), len, mode, sf), kKernelNoErr);
                EXPECT_TRUE(d16.GuardsIntact());
                EXPECT_TRUE(d32.GuardsIntact());
                for (int i = 0; i < len; ++i) {
                    // The reference takes the scaled values, the same input the kernels received.
                    ASSERT_EQ(d16[i], ConvertRef<int16_t>(scaled[i], mode, sf)) << scaled[i];
                    ASSERT_EQ(d32[i], ConvertRef<int32_t>(scaled[i], mode, sf)) << scaled[i];
                }
            }
        }
    });
}

// The scale factor divides by a power of two, so 15 and 31 map the integer ranges to -1.0 up to
// about 1.0. A 16-bit value fits a float exactly; a 32-bit one may need rounding to 24 significant
// bits.
TEST(KernelsTest, IntToFloatScalesByPowersOfTwo) {
    std::mt19937 rng(31);
    // At 140 the results go down into the subnormal floats, since 1 * 2^-140 lies below the
    // smallest normal 2^-126. At -140 they pass the float range, and non-zero samples become
    // infinities.
    const int scaleFactors[] = {15, 16, 31, 32, 0, -3, 140, -140, 2000, -2000, INT_MAX, INT_MIN};
    ForEveryCase([&](const Level& level, int len, int offset) {
        std::vector<int16_t> s16(len);
        std::vector<int32_t> s32(len);
        for (int i = 0; i < len; ++i) {
            s16[i] = static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
            s32[i] = std::uniform_int_distribution<int32_t>(INT32_MIN, INT32_MAX)(rng);
        }
        // The most negative value has no positive counterpart in its type, so it is pinned to the
        // first element, which exists at every length.
        s16[0] = -32768;
        s32[0] = INT32_MIN;
        for (int sf : scaleFactors) {
            SCOPED_TRACE("scale " + std::to_string(sf));
            Guarded<float> d16(len, offset);
            Guarded<float> d32(len, offset);
            ASSERT_EQ(level.table->ippsConvert_16s32f_Sfs(s16.data(), d16.data(), len, sf), kKernelNoErr);
            ASSERT_EQ(level.table->ippsConvert_32s32f_Sfs(s32.data(), d32.data(), len, sf), kKernelNoErr);
            EXPECT_TRUE(d16.GuardsIntact());
            EXPECT_TRUE(d32.GuardsIntact());
            for (int i = 0; i < len; ++i) {
                // The reference scales in long double and rounds once, at the cast to float. A
                // kernel that rounded the integer first and a subnormal result again could differ
                // from it in the last bit.
                ASSERT_EQ(d16[i],
                          static_cast<float>(std::ldexp(static_cast<long double>(s16[i]), NegatedExponent(sf))));
                ASSERT_EQ(d32[i],
                          static_cast<float>(std::ldexp(static_cast<long double>(s32[i]), NegatedExponent(sf))));
            }
        }
    });
    const int16_t edges16[] = {-32768, 32767};
    const int32_t edges32[] = {INT32_MIN, INT32_MAX};
    float out[2];
    // These calls go through the global slots rather than a level's table, so they use the variant
    // chosen for this process.
    ASSERT_EQ(zirb_ippsConvert_16s32f_Sfs(edges16, out, 2, 15), kKernelNoErr);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.999969482421875f);
    // The value checked before this is 32767 / 32768, which a float holds exactly.
    ASSERT_EQ(zirb_ippsConvert_32s32f_Sfs(edges32, out, 2, 31), kKernelNoErr);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 1.0f);  // 2^31 - 1 rounds to 2^31 in float
}

// ---- decimation ----------------------------------------------------------------

struct SampleDownCase {
    int srcLen, factor, phase;
    int count, nextPhase;
};

// For length 10, factor 3 and phase 0 the samples 0, 3, 6 and 9 are kept; the next would be 12, so
// the phase for the following block is 12 - 10 = 2. When the phase lies beyond the block nothing
// is kept and the phase drops by the length: length 1 and phase 2 leave phase 1. The rows with
// INT_MAX come close to the int limit, so the arithmetic must not step over it.
TEST(KernelsTest, SampleDownKeepsEveryNthSampleAndCarriesThePhase) {
    const SampleDownCase cases[] = {
        {10, 3, 0, 4, 2},
        {10, 3, 1, 3, 0},
        {10, 3, 2, 3, 1},
        {1, 3, 2, 0, 1},
        {2, 3, 2, 0, 0},
        {8, 2, 0, 4, 0},
        {8, 2, 1, 4, 1},
        {7, 2, 1, 3, 0},
        {5, 1, 0, 5, 0},
        {1, 1, 0, 1, 0},
        {1024, 2, 1, 512, 1},
        {9, 8, 7, 1, 6},
        {3, 100, 50, 0, 47},
        {100, 100, 99, 1, 99},
        {5, INT_MAX, 0, 1, INT_MAX - 5},
        {5, INT_MAX, INT_MAX - 1, 0, INT_MAX - 6},
    };
    for (const Level& level : SupportedLevels()) {
        for (const SampleDownCase& c : cases) {
            SCOPED_TRACE(std::string(level.name) + " len " + std::to_string(c.srcLen) + " factor " +
                         std::to_string(c.factor) + " phase " + std::to_string(c.phase));
            std::vector<float> src(c.srcLen);
            std::vector<int16_t> src16(c.srcLen);
            for (int i = 0; i < c.srcLen; ++i) {
                // Each index has its own value, so a wrong sample cannot pass for the right one.
                src[i] = static_cast<float>(i) + 0.25f;
                src16[i] = static_cast<int16_t>(i - 500);
            }
            // The buffer has room for exactly the expected count, so one sample too many runs into
            // the guard zone. For rows that keep nothing the length is 0.
            Guarded<float> dst(c.count, 1);
            Guarded<int16_t> dst16(c.count, 1);
            // The phase is read and then overwritten by the call, so the 16-bit run below starts
            // from its own copy.
            int count = -1, phase = c.phase;
            ASSERT_EQ(level.table->ippsSampleDown_32f(src.data(), c.srcLen, dst.data(), &count, c.factor, &phase),
                      kKernelNoErr);
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(phase, c.nextPhase);
            int count16 = -1, phase16 = c.phase;
            ASSERT_EQ(
                level.table->ippsSampleDown_16s(src16.data(), c.srcLen, dst16.data(), &count16, c.factor, &phase16),
                kKernelNoErr);
            EXPECT_EQ(count16, c.count);
            EXPECT_EQ(phase16, c.nextPhase);
            EXPECT_TRUE(dst.GuardsIntact());
            EXPECT_TRUE(dst16.GuardsIntact());
            for (int k = 0; k < c.count; ++k) {
                // The product cannot overflow: where the factor is INT_MAX at most one sample is
                // kept, so k stays 0.
                EXPECT_EQ(dst[k], src[c.phase + k * c.factor]);
                EXPECT_EQ(dst16[k], src16[c.phase + k * c.factor]);
            }
        }
    }
}

// Decimating a stream block by block with the carried phase gives the same
// samples as decimating it whole.
TEST(KernelsTest, SampleDownOfAStreamInBlocksEqualsTheWhole) {
    std::mt19937 rng(3);
    for (const Level& level : SupportedLevels()) {
        // With factor 3 and blocks of 4 samples, the first block keeps 0 and 3 and returns phase 6
        // - 4 = 2. Index 2 of the second block is sample 6 of the stream, the next one due.
        for (int factor = 1; factor <= 6; ++factor) {
            SCOPED_TRACE(std::string(level.name) + " factor " + std::to_string(factor));
            const std::vector<float> stream = RandomFloats(rng, 2000);
            std::vector<float> joined;
            int phase = 0;
            for (size_t at = 0; at < stream.size();) {
                // The block is cut to what remains, so the last one ends exactly with the stream
                // and is never empty. Blocks shorter than the factor may keep nothing at all.
                const int block =
                    std::min<int>(std::uniform_int_distribution<int>(1, 40)(rng), static_cast<int>(stream.size() - at));
                // Decimation never yields more samples than it reads, so the block length is room
                // enough, even for factor 1.
                std::vector<float> out(block);
                int count = 0;
                ASSERT_EQ(
                    level.table->ippsSampleDown_32f(stream.data() + at, block, out.data(), &count, factor, &phase),
                    kKernelNoErr);
                // Just the first count elements were written; the rest of `out` is still zero and
                // must not be joined.
                joined.insert(joined.end(), out.begin(), out.begin() + count);
                at += block;
            }
            std::vector<float> whole;
            // Starts at sample 0 because the carried phase started at 0.
            for (size_t i = 0; i < stream.size(); i += factor) {
                whole.push_back(stream[i]);
            }
            EXPECT_EQ(joined, whole);
        }
    }
}

// ---- memory ---------------------------------------------------------------------

TEST(KernelsTest, MallocGivesAlignedBlocksThatAnyLevelFrees) {
    const std::vector<Level> levels = SupportedLevels();
    for (size_t l = 0; l < levels.size(); ++l) {
        const KernelLevelTable& k = *levels[l].table;
        // The next level in the list, wrapping round at the end. On a machine with one level it is
        // the same table, and the test then checks plain allocation and release.
        const KernelLevelTable& other = *levels[(l + 1) % levels.size()].table;
        SCOPED_TRACE(levels[l].name);
        for (int n : {1, 3, 64, 1000}) {
            uint8_t* bytes = k.ippsMalloc_8u(n);
            float* floats = k.ippsMalloc_32f(n);
            double* doubles = k.ippsMalloc_64f(n);
            ASSERT_NE(bytes, nullptr);
            ASSERT_NE(floats, nullptr);
            ASSERT_NE(doubles, nullptr);
            // Every block must start on a 64-byte boundary whatever its element type and size,
            // even a single byte.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 64, 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(floats) % 64, 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(doubles) % 64, 0u);
            // The whole block is usable (the sanitizer build checks the bounds).
            memset(bytes, 1, n);
            memset(floats, 1, sizeof(float) * n);
            memset(doubles, 1, sizeof(double) * n);
            // Two blocks are released by another level than the one that allocated them and the
            // third by its own, so the levels have to share one way of allocating and freeing.
            other.ippsFree(bytes);
            other.ippsFree(floats);
            k.ippsFree(doubles);
        }
        // The length counts elements, and one below 1 gives null. INT_MIN also checks that the
        // sign is tested before the length is multiplied by the element size.
        for (int n : {0, -1, INT_MIN}) {
            EXPECT_EQ(k.ippsMalloc_8u(n), nullptr);
            EXPECT_EQ(k.ippsMalloc_32f(n), nullptr);
            EXPECT_EQ(k.ippsMalloc_64f(n), nullptr);
        }
        // Freeing null must be harmless, as it is what a refused allocation returned.
        k.ippsFree(nullptr);
    }
}

// ---- argument errors --------------------------------------------------------------

// Every vector kernel refuses null pointers and lengths below 1 before writing.
TEST(KernelsTest, NullPointersAndBadLengthsAreRefusedWithoutWriting) {
    using Call = std::function<KernelStatus(const KernelLevelTable&, float* f, Complex32f* c, int16_t* s, int32_t* w,
                                            int* n, int len, bool nullOut)>;
    struct Op {
        const char* name;
        Call call;
    };
    float src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Complex32f csrc[8] = {};
    int16_t s16[8] = {};
    int32_t s32[8] = {};
    const Op ops[] = {
        {"Zero_32f", [](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsZero_32f(z ? nullptr : f, len); }},
        {"Mul_32fc", [&](auto& k, auto*, Complex32f* c, auto*, auto*, auto*, int len, bool z) { return k.ippsMul_32fc(csrc, csrc, z ? nullptr : c, len); }},
        {"MulC_32f", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsMulC_32f(src, 2.0f, z ? nullptr : f, len); }},
        {"MulC_32f_I", [](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsMulC_32f_I(2.0f, z ? nullptr : f, len); }},
        {"Mul_32f", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsMul_32f(src, src, z ? nullptr : f, len); }},
        {"Mul_32f_I", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsMul_32f_I(src, z ? nullptr : f, len); }},
        {"Sqrt_32f_I", [](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsSqrt_32f_I(z ? nullptr : f, len); }},
        {"Div_32fc_I", [&](auto& k, auto*, Complex32f* c, auto*, auto*, auto*, int len, bool z) { return k.ippsDiv_32fc_I(csrc, z ? nullptr : c, len); }},
        {"Set_32fc", [](auto& k, auto*, Complex32f* c, auto*, auto*, auto*, int len, bool z) { return k.ippsSet_32fc({1, 1}, z ? nullptr : c, len); }},
        {"AddC_32f_I", [](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsAddC_32f_I(1.0f, z ? nullptr : f, len); }},
        {"RealToCplx_32f", [&](auto& k, auto*, Complex32f* c, auto*, auto*, auto*, int len, bool z) { return k.ippsRealToCplx_32f(src, src, z ? nullptr : c, len); }},
        {"Mul_32f32fc", [&](auto& k, auto*, Complex32f* c, auto*, auto*, auto*, int len, bool z) { return k.ippsMul_32f32fc(src, csrc, z ? nullptr : c, len); }},
        {"PowerSpectr_32fc", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsPowerSpectr_32fc(csrc, z ? nullptr : f, len); }},
        {"Add_32f", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsAdd_32f(src, src, z ? nullptr : f, len); }},
        {"Add_32f_I", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsAdd_32f_I(src, z ? nullptr : f, len); }},
        {"Sqr_32f_I", [](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsSqr_32f_I(z ? nullptr : f, len); }},
        {"Sqr_32f", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsSqr_32f(src, z ? nullptr : f, len); }},
        {"Norm_L2_32f", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsNorm_L2_32f(src, len, z ? nullptr : f); }},
        {"Norm_L1_32f", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsNorm_L1_32f(src, len, z ? nullptr : f); }},
        {"MaxIndx_32f", [&](auto& k, float* f, auto*, auto*, auto*, int* n, int len, bool z) { return k.ippsMaxIndx_32f(src, len, f, z ? nullptr : n); }},
        {"Min_32f", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsMin_32f(src, len, z ? nullptr : f); }},
        {"Sum_32f", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsSum_32f(src, len, z ? nullptr : f, kHintAccurate); }},
        {"Magnitude_32fc", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsMagnitude_32fc(csrc, z ? nullptr : f, len); }},
        {"Convert_16s32f_Sfs", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsConvert_16s32f_Sfs(s16, z ? nullptr : f, len, 0); }},
        {"Convert_32s32f_Sfs", [&](auto& k, float* f, auto*, auto*, auto*, auto*, int len, bool z) { return k.ippsConvert_32s32f_Sfs(s32, z ? nullptr : f, len, 0); }},
        {"Convert_32f16s_Sfs", [&](auto& k, auto*, auto*, int16_t* s, auto*, auto*, int len, bool z) { return k.ippsConvert_32f16s_Sfs(src, z ? nullptr : s, len, kRoundFinancial, 0); }},
        {"Convert_32f32s_Sfs", [&](auto& k, auto*, auto*, auto*, int32_t* w, auto*, int len, bool z) { return k.ippsConvert_32f32s_Sfs(src, z ? nullptr : w, len, kRoundFinancial, 0); }},
        {"SampleDown_32f", [&](auto& k, float* f, auto*, auto*, auto*, int* n, int len, bool z) { int phase = 0; return k.ippsSampleDown_32f(src, len, f, z ? nullptr : n, 2, &phase); }},
        {"SampleDown_16s", [&](auto& k, auto*, auto*, int16_t* s, auto*, int* n, int len, bool z) { int phase = 0; return k.ippsSampleDown_16s(s16, len, s, n, 2, z ? nullptr : &phase); }},
    };
    for (const Level& level : SupportedLevels()) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(level.name) + " " + op.name);
            for (int len : {0, -1, 4}) {
                for (bool nullOut : {false, true}) {
                    // Leaves five calls for each kernel: lengths 0 and -1 with and without the
                    // null pointer, and length 4 with it.
                    if (len == 4 && !nullOut) continue;  // a valid call
                    // Fresh buffers for every call, so a stray write is blamed on the right kernel
                    // and length.
                    Guarded<float> f(8, 0);
                    Guarded<Complex32f> c(8, 0);
                    Guarded<int16_t> s(8, 0);
                    Guarded<int32_t> w(8, 0);
                    Guarded<int> n(1, 0);
                    const KernelStatus status =
                        op.call(*level.table, f.data(), c.data(), s.data(), w.data(), n.data(), len, nullOut);
                    // When both faults are present the null pointer is reported, so kernels have
                    // to test their pointers before the length.
                    EXPECT_EQ(status, nullOut ? kKernelNullPtrErr : kKernelSizeErr) << "len " << len;
                    // All five buffers are checked, including those the kernel was never given,
                    // and including the outputs that were valid while another pointer was null.
                    EXPECT_TRUE(f.Untouched() && c.Untouched() && s.Untouched() && w.Untouched() && n.Untouched());
                }
            }
        }
        // Both parts missing.
        Complex32f cdst[4] = {};
        EXPECT_EQ(level.table->ippsRealToCplx_32f(nullptr, nullptr, cdst, 4), kKernelNullPtrErr);
        // Rounding modes and decimation parameters.
        int16_t d16[4] = {9, 9, 9, 9};
        int32_t d32[4] = {9, 9, 9, 9};
        // The values 3 and -1 lie on either side of the defined modes, so both ends of the range
        // check are tried. The scale factor and the length are valid, which leaves the mode as the
        // one reason to refuse.
        EXPECT_EQ(level.table->ippsConvert_32f16s_Sfs(src, d16, 4, static_cast<KernelRoundMode>(3), 0),
                  kKernelRoundModeErr);
        EXPECT_EQ(level.table->ippsConvert_32f32s_Sfs(src, d32, 4, static_cast<KernelRoundMode>(-1), 0),
                  kKernelRoundModeErr);
        EXPECT_EQ(d16[0], 9);
        EXPECT_EQ(d32[0], 9);
        float out[8];
        int count = 77;
        // A factor must be at least 1. The phase of 0 is kept valid so that the factor alone
        // causes the error.
        for (int factor : {0, -2}) {
            int phase = 0;
            EXPECT_EQ(level.table->ippsSampleDown_32f(src, 8, out, &count, factor, &phase), kKernelSampleFactorErr);
        }
        // A phase must lie from 0 up to factor - 1. With factor 2 that allows 0 and 1, so 2 is the
        // first value too large.
        for (int phase : {-1, 2, 5}) {
            EXPECT_EQ(level.table->ippsSampleDown_32f(src, 8, out, &count, 2, &phase), kKernelSamplePhaseErr);
        }
        // One check after both loops is enough: a write by any of the five refused calls would
        // have replaced the 77.
        EXPECT_EQ(count, 77);
    }
}

}  // namespace
