/*
 * Checks small integer, decibel, interleaving and peak-search helpers, the defaults of a settings
 * type, and a Gaussian noise generator, against fixed values or a second computation of the same
 * result. The helper tests are independent of one another. The two noise tests share
 * ReferenceNoise, which recomputes the expected sequence with the C library's rand(). That
 * generator is state of the whole process, so each of them builds its reference first, before it
 * seeds rand() again or starts threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "watermark/FilterSettings.hpp"
#include "watermark/GaussianNoise.hpp"
#include "watermark/MathHelpers.hpp"

namespace {

using namespace AudioWM;

TEST(MathHelpersTest, IntegerHelpersOnNegativeZeroAndBoundaryValues) {
    struct Case {
        const char* what;
        std::int32_t got;
        std::int32_t want;
    };
    // In C++ -600 % 512 is -88, and PositiveMod adds one period to give 424. The two centred forms
    // differ at exactly half a period: CenteredMod keeps 256, CenteredModLow turns it into -256.
    // LayerShift goes back a quarter of the length per layer, modulo the length, so layer 1 gives
    // 16384 - 4096 = 12288 and layer 4 is back at 0. PadToMultiple returns its first argument
    // unchanged when the second is zero or negative, and otherwise rounds it up to a multiple of
    // the third.
    const Case cases[] = {
        {"PositiveMod(-600, 512)", PositiveMod(-600, 512), 424},
        {"PositiveMod(0, 512)", PositiveMod(0, 512), 0},
        {"PositiveMod(511, 512)", PositiveMod(511, 512), 511},
        {"PositiveMod(512, 512)", PositiveMod(512, 512), 0},
        {"PositiveMod(-512, 512)", PositiveMod(-512, 512), 0},
        {"PositiveMod(-1, 512)", PositiveMod(-1, 512), 511},
        {"CenteredMod(300, 512)", CenteredMod(300, 512), -212},
        {"CenteredMod(256, 512)", CenteredMod(256, 512), 256},
        {"CenteredMod(257, 512)", CenteredMod(257, 512), -255},
        {"CenteredMod(0, 512)", CenteredMod(0, 512), 0},
        // a + b < 0: the truncated remainder is negative and comes back as is.
        {"CenteredMod(-600, 512)", CenteredMod(-600, 512), -88},
        {"CenteredModLow(256, 512)", CenteredModLow(256, 512), -256},
        {"CenteredModLow(255, 512)", CenteredModLow(255, 512), 255},
        {"LayerShift(16384, 0)", LayerShift(16384, 0), 0},
        {"LayerShift(16384, 1)", LayerShift(16384, 1), 12288},
        {"LayerShift(16384, 2)", LayerShift(16384, 2), 8192},
        {"LayerShift(16384, 3)", LayerShift(16384, 3), 4096},
        {"LayerShift(16384, 4)", LayerShift(16384, 4), 0},
        {"PadToMultiple(14, 0, 5)", PadToMultiple(14, 0, 5), 14},
        {"PadToMultiple(14, -3, 5)", PadToMultiple(14, -3, 5), 14},
        {"PadToMultiple(14, 2, 5)", PadToMultiple(14, 2, 5), 15},
        {"PadToMultiple(13, 2, 5)", PadToMultiple(13, 2, 5), 15},
        {"PadToMultiple(0, 1, 4)", PadToMultiple(0, 1, 4), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(MathHelpersTest, DecibelsAndSchemes) {
    // Amplitude decibels: 10^(-6 / 20) = 0.501187, and 20 * log10(2) = 6.0206.
    EXPECT_NEAR(DbToLinear(-6.0f), 0.501187f, 1e-6f);
    EXPECT_NEAR(LinearToDb(2.0f), 6.0206f, 1e-4f);
    EXPECT_FLOAT_EQ(DbToLinear(0.0f), 1.0f);
    EXPECT_NEAR(LinearToDb(DbToLinear(-37.5f)), -37.5f, 1e-4f);
    // Silence has no finite level. The check accepts an infinity of either sign.
    EXPECT_TRUE(std::isinf(LinearToDb(0.0f)));

    EXPECT_FALSE(IsSchemeSet(0));
    // A negative scheme number counts as set too; 0 is the value that means none.
    EXPECT_TRUE(IsSchemeSet(1) && IsSchemeSet(2) && IsSchemeSet(-1));
    EXPECT_TRUE(IsCyclicScheme(2));
    EXPECT_FALSE(IsCyclicScheme(1));
    EXPECT_TRUE(IsSchemeOne(1));
    EXPECT_FALSE(IsSchemeOne(2));
}

TEST(MathHelpersTest, InterleaveWritesOnlyItsStride) {
    const float src[3] = {1.0f, 2.0f, 3.0f};
    std::vector<float> dst(6, -1.0f);
    // Starting at element 1 with a stride of 2, the three values land on elements 1, 3 and 5. The
    // -1 fill in elements 0, 2 and 4 shows that the gaps stay untouched.
    Interleave(src, 1, dst.data() + 1, 2, 3);
    EXPECT_EQ(dst, (std::vector<float>{-1.0f, 1.0f, -1.0f, 2.0f, -1.0f, 3.0f}));
    std::vector<float> one(3, 0.0f);
    Interleave(src + 2, 1, one.data(), 2, 1);
    EXPECT_EQ(one, (std::vector<float>{3.0f, 0.0f, 0.0f}));
    Interleave(src, 1, one.data(), 2, 0);  // nothing written
    EXPECT_EQ(one[0], 3.0f);
}

TEST(MathHelpersTest, PeakSearchTakesTheLargestSquareFirstOnTies) {
    // The squares are 0.25, 9, 4, 9, 9 and 1. Indices 1, 3 and 4 tie, so the result must be 1
    // whatever the sign of the value.
    std::vector<float> x = {0.5f, -3.0f, 2.0f, 3.0f, -3.0f, 1.0f};
    EXPECT_EQ(MaxSquareIndex(x.data(), static_cast<std::int32_t>(x.size())), 1);
    std::vector<float> squares(x.size());
    float energy = 1.0f;  // the sum is added to what the caller holds
    EXPECT_EQ(MaxSquareIndexKernels(x.data(), squares.data(), static_cast<std::int32_t>(x.size()), &energy), 1);
    // The squares sum to 32.25, which with the initial 1 makes 33.25. An implementation that
    // overwrote the caller's value would give 32.25.
    EXPECT_FLOAT_EQ(energy, 1.0f + 0.25f + 9.0f + 4.0f + 9.0f + 9.0f + 1.0f);
    EXPECT_EQ(MaxSquareIndex(x.data(), 0), 0);
    EXPECT_EQ(MaxSquareIndexKernels(x.data(), squares.data(), 0, &energy), 0);

    // The two forms agree on random data.
    std::srand(7);
    std::vector<float> r(1000);
    // Values are k / 7 with k from -1000 to 1000, so equal squares can occur and the two forms
    // must also agree on ties. The null energy pointer below means that no sum is wanted.
    for (float& v : r) v = static_cast<float>(std::rand() % 2001 - 1000) / 7.0f;
    std::vector<float> rs(r.size());
    EXPECT_EQ(MaxSquareIndex(r.data(), 1000), MaxSquareIndexKernels(r.data(), rs.data(), 1000, nullptr));

    // Longer ranges: equal squares far apart and in the tail, NaN passed over
    // (all NaN gives 0).
    std::vector<float> y(37, 1.0f);
    y[21] = 5.0f;
    y[13] = -5.0f;
    y[35] = 5.0f;
    // Comparisons with NaN are false, so a search that took element 0 as its first best without a
    // check would never leave it.
    y[0] = std::nanf("");
    EXPECT_EQ(MaxSquareIndex(y.data(), 37), 13);
    y[13] = 4.0f;
    // With index 13 down to 16, the squares of 25 at 21 and 35 tie and the earlier one wins.
    EXPECT_EQ(MaxSquareIndex(y.data(), 37), 21);
    // The last of the 37 elements holds the peak, so a search that works in blocks must not drop
    // the remainder.
    y[36] = -6.0f;
    EXPECT_EQ(MaxSquareIndex(y.data(), 37), 36);
    std::vector<float> nans(20, std::nanf(""));
    EXPECT_EQ(MaxSquareIndex(nans.data(), 20), 0);
}

TEST(MathHelpersTest, FilterSettingsDefaultsAndExtendedForm) {
    const FilterSettings d;
    EXPECT_EQ(d.leadingValue, 0);
    EXPECT_EQ(d.GetEnableCount(), 1);
    EXPECT_FLOAT_EQ(d.lowRatio, 0.99f);
    EXPECT_FLOAT_EQ(d.highRatio, 1.01f);
    EXPECT_EQ(d.intValue1, 3);
    EXPECT_EQ(d.intValue2, 2);
    EXPECT_EQ(d.lengthValue, 16);
    EXPECT_FALSE(d.splitRegularisation || d.rampEnabled || d.regularisedMode || d.extendedConstants || d.flagA);
    EXPECT_EQ(d.countA, 0);
    EXPECT_DOUBLE_EQ(d.sampleRate, 48000.0);
    EXPECT_FLOAT_EQ(d.floatValue1, 1.0f);
    EXPECT_EQ(d.intValue5, 2);
    EXPECT_FLOAT_EQ(d.floatValue2, 0.1f);
    EXPECT_FLOAT_EQ(d.floatValue3, 0.7f);
    EXPECT_EQ(d.intValue6, 1);
    EXPECT_EQ(d.pairFlags[0], 0);
    EXPECT_EQ(d.pairFlags[1], 1);
    EXPECT_EQ(d.pairValues1[0], 1);
    EXPECT_EQ(d.pairValues1[1], 1);
    EXPECT_EQ(d.pairValues3[1], 1);
    EXPECT_FLOAT_EQ(d.floatValue4, 0.5f);
    EXPECT_TRUE(d.name.empty());
    EXPECT_FALSE(d.PlainLoops());

    // Passing true changes flagA, countA and lengthValue together, while the enable count and the
    // other modes keep their defaults. Passing false gives the same flagA and lengthValue as the
    // default constructor.
    const FilterSettings e(true);
    EXPECT_TRUE(e.flagA);
    EXPECT_EQ(e.countA, 15);
    EXPECT_EQ(e.GetEnableCount(), 1);
    EXPECT_EQ(e.lengthValue, 4096);
    EXPECT_FALSE(e.splitRegularisation || e.rampEnabled || e.regularisedMode || e.extendedConstants || e.PlainLoops());
    const FilterSettings off(false);
    EXPECT_FALSE(off.flagA);
    EXPECT_EQ(off.lengthValue, 16);

    FilterSettings p;
    p.SetPlainLoops(true);
    EXPECT_TRUE(p.PlainLoops());
    // The switch is visible in pairValues2[1] as the value 0x10000, so code that writes that
    // element directly can disturb it.
    EXPECT_EQ(p.pairValues2[1], 0x10000);
}

// The reference: the C library generator after srand(0), as the noise was
// first defined.
std::vector<float> ReferenceNoise(float mean, float deviation, int n) {
    std::srand(0);
    std::vector<float> out;
    std::vector<float> u;
    while (static_cast<int>(out.size()) < n) {
        while (u.size() < 2) {
            // The factor is 2^-31. Zero is drawn again because its logarithm is infinite. A rand()
            // of 2147483647 rounds to 2147483648 as a float, which makes v exactly 1, and that is
            // drawn again as well.
            const float v = static_cast<float>(std::rand()) * (1.0f / 2147483648.0f);
            if (v > 0.0f && v < 1.0f) u.push_back(v);
        }
        // Box-Muller transform, using the cosine half only, so each output consumes two accepted
        // draws. The tests compare for exact equality, so the mix of float and double steps is
        // part of the definition: moving a cast can change the last bit.
        const float radius = std::sqrt(static_cast<float>(-2.0 * std::log(static_cast<double>(u[0]))));
        const double angle = std::cos(2.0 * 3.141592653589793 * static_cast<double>(u[1]));
        out.push_back(mean + deviation * static_cast<float>(radius * angle));
        u.clear();
    }
    return out;
}

TEST(GaussianNoiseTest, SequenceIsFixedPerObjectAndIndependentOfOthers) {
    const std::vector<float> want = ReferenceNoise(0.5f, 2.0f, 200);

    // Two objects interleaved give what one alone gives, and neither reads
    // nor moves the process's rand().
    GaussianNoise a(0.5f, 2.0f);
    GaussianNoise b(0.5f, 2.0f);
    std::srand(12345);
    // The first value after seeding is remembered and the seed set again. If the loop drew from
    // rand() even once, the check after it would see a later value.
    const int before = std::rand();
    std::srand(12345);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(a.Next(), want[i]) << i;
        ASSERT_EQ(b.Next(), want[i]) << i;
    }
    EXPECT_EQ(std::rand(), before);

    a.Reset();
    EXPECT_EQ(a.Next(), want[0]);

    // Statistics of a long run.
    GaussianNoise c(1.0f, 3.0f);
    double sum = 0.0, sq = 0.0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const double v = c.Next();
        sum += v;
        sq += v * v;
    }
    const double mean = sum / n;
    // The standard error of the mean is 3 / sqrt(200000), about 0.007, so a tolerance of 0.05
    // leaves ample room.
    EXPECT_NEAR(mean, 1.0, 0.05);
    EXPECT_NEAR(std::sqrt(sq / n - mean * mean), 3.0, 0.05);
}

TEST(GaussianNoiseTest, ObjectsOnTwoThreadsGiveTheSameSequence) {
    const std::vector<float> want = ReferenceNoise(0.0f, 1.0f, 5000);
    std::vector<float> got[2];
    std::thread t[2];
    for (int k = 0; k < 2; ++k) {
        // k is captured by value because the loop variable changes while the threads run. Each
        // thread appends to its own vector, so no lock is needed, and the vectors are read only
        // after both joins.
        t[k] = std::thread([&, k] {
            GaussianNoise g(0.0f, 1.0f);
            for (int i = 0; i < 5000; ++i) got[k].push_back(g.Next());
        });
    }
    for (auto& th : t) th.join();
    EXPECT_EQ(got[0], want);
    EXPECT_EQ(got[1], want);
}

}  // namespace
