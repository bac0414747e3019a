#include "dsp/Random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

using AudioMathTools::EcuyerRandom;
using AudioMathTools::Random;

// Straightforward reading of the generator with 64-bit products and a floored
// modulo, instead of Schrage's 32-bit decomposition.
class ReferenceEcuyer {
public:
    ReferenceEcuyer() = default;
    explicit ReferenceEcuyer(std::int64_t start) : ReferenceEcuyer(start, start) {}
    ReferenceEcuyer(std::int64_t start1, std::int64_t start2) {
        s1_ = start1;
        s2_ = start2;
        for (int k = 39; k >= 0; --k) {
            s1_ = MulMod(40014, s1_, 2147483563);
            if (k < 32) t_[k] = s1_;
        }
        y_ = t_[0];
    }
    double Next() {
        s1_ = MulMod(40014, s1_, 2147483563);
        s2_ = MulMod(40692, s2_, 2147483399);
        const std::int64_t j = y_ / 67108862;
        y_ = t_[j] - s2_;
        t_[j] = s1_;
        if (y_ < 1) y_ += 2147483562;
        const double v = static_cast<double>(y_) * 4.656613057391769e-10;
        return v < 0.99999999999999 ? v : 0.99999999999999;
    }

private:
    static std::int64_t MulMod(std::int64_t a, std::int64_t s, std::int64_t m) {
        std::int64_t r = (a * s) % m;
        return r < 0 ? r + m : r;
    }
    std::int64_t s1_ = 1, s2_ = 123456789, y_ = 0;
    std::int64_t t_[32] = {};
};

constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

TEST(EcuyerRandomTest, MatchesStraightforwardReadingForManySeeds) {
    // A start that is a multiple of a component's modulus would keep that
    // component at 0 for ever; it is replaced by this fixed value.
    constexpr std::int64_t kFixed = 0x2545F491;
    struct Case {
        std::int32_t seed;
        std::int64_t start1;  // the states the two components start from
        std::int64_t start2;
    };
    const Case cases[] = {
        {0, 1, 1},  // Seed(0) starts both states at 1
        {1, 2, 2},
        {42, 43, 43},
        {12345, 12346, 12346},
        {-5, -4, -4},  // negative starts are stepped like any other value
        {-1, kFixed, kFixed},
        {2147483562, kFixed, 2147483563},  // start equal to m1
        {2147483398, 2147483399, kFixed},  // start equal to m2
        {kInt32Max - 1, kInt32Max, kInt32Max},
        {kInt32Min, static_cast<std::int64_t>(kInt32Min) + 1, static_cast<std::int64_t>(kInt32Min) + 1},
        // x + 1 wraps to INT32_MIN instead of overflowing.
        {kInt32Max, kInt32Min, kInt32Min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        EcuyerRandom gen;
        gen.Seed(c.seed);
        ReferenceEcuyer ref(c.start1, c.start2);
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(gen.Next(), ref.Next()) << "draw " << i;
        }
    }
}

// Key 146922399 puts the seed of its row 16 (seed base + 16, taken as 32
// bits) at -1, whose start is 0: without the replacement that row came out
// constant.
TEST(EcuyerRandomTest, NoKeyGivesAConstantSequence) {
    EcuyerRandom gen;
    gen.SeedFromKey(146922399, 17, false);
    const auto seed = static_cast<std::int32_t>(static_cast<std::uint32_t>(gen.GetSeedBase() + 16));
    ASSERT_EQ(seed, -1);
    for (const std::int32_t x : {seed, 2147483562, 2147483398}) {
        gen.Seed(x);
        std::vector<double> v;
        for (int i = 0; i < 64; ++i) v.push_back(gen.Next());
        std::sort(v.begin(), v.end());
        EXPECT_GT(std::unique(v.begin(), v.end()) - v.begin(), 60) << x;
    }
}

TEST(EcuyerRandomTest, UnseededSequenceRunsFromConstructorState) {
    EcuyerRandom gen;
    ReferenceEcuyer ref;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(gen.Next(), ref.Next()) << "draw " << i;
}

TEST(EcuyerRandomTest, PinnedFirstValues) {
    // Fixed so that a change of the generator shows even if the reference
    // above were changed with it: patterns must be the same on every build.
    EcuyerRandom seeded;
    seeded.Seed(0);
    const std::vector<double> expectedSeed0 = {0.28538089909468611, 0.25335818926591708, 0.093468531009194042,
                                               0.60849689073964752};
    for (double expected : expectedSeed0) EXPECT_EQ(seeded.Next(), expected);

    EcuyerRandom unseeded;
    const std::vector<double> expectedUnseeded = {0.65541634834855311, 0.20099518545185716, 0.89362238764665225,
                                                  0.28188654312880529};
    for (double expected : expectedUnseeded) EXPECT_EQ(unseeded.Next(), expected);
}

TEST(EcuyerRandomTest, ValuesStayInsideOpenUnitInterval) {
    EcuyerRandom gen;
    for (std::int32_t seed : {0, 7, -9, kInt32Min, kInt32Max, 2147483562}) {
        gen.Seed(seed);
        for (int i = 0; i < 20000; ++i) {
            const double v = gen.Next();
            ASSERT_GT(v, 0.0);
            ASSERT_LE(v, 0.99999999999999);
        }
    }
}

TEST(EcuyerRandomTest, ReseedingRestartsAndGeneratorsAreIndependent) {
    std::unique_ptr<Random> a = std::make_unique<EcuyerRandom>();
    EcuyerRandom b;
    a->Seed(99);
    b.Seed(99);
    std::vector<double> first;
    for (int i = 0; i < 100; ++i) first.push_back(a->Next());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(b.Next(), first[i]);
    // Drawing from b did not move a: a continues where it was, then restarts.
    EcuyerRandom c;
    c.Seed(99);
    for (int i = 0; i < 100; ++i) c.Next();
    EXPECT_EQ(a->Next(), c.Next());
    a->Seed(99);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a->Next(), first[i]);
}

TEST(EcuyerRandomTest, SeedBaseFromKey) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr __int128 kMultiplier = 2654435761;
    constexpr __int128 kConstant = 0x6A09E667;
    // Products wrap modulo 2^64, as two's complement would.
    auto wrap = [](__int128 v) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(v)));
    };
    struct Case {
        std::int64_t key;
        std::int64_t factor;
        bool flag;
        std::int64_t expected;
    };
    const Case cases[] = {
        // Keys above the threshold use the multiplier whatever the flag.
        {65536, 3, false, 65536 * 2654435761LL},
        {65536, 3, true, 65536 * 2654435761LL},
        {123456789, 0, true, wrap(123456789 * kMultiplier)},
        // At or below the threshold the flag chooses.
        {65535, 3, true, 65535 * 3},
        {65535, 3, false, (0x6A09E667LL - 65535) * 2654435761LL},
        {0, 5, false, 0x6A09E667LL * 2654435761LL},
        {-7, 5, true, -35},
        {-7, 5, false, (0x6A09E667LL + 7) * 2654435761LL},
        // Keys whose products leave 64 bits.
        {kMax, 1, false, wrap(kMax * kMultiplier)},
        {kMin, 1, false, wrap((kConstant - kMin) * kMultiplier)},
        {kMin, -1, true, wrap(static_cast<__int128>(kMin) * -1)},
        {kMin, kMax, true, wrap(static_cast<__int128>(kMin) * kMax)},
        {-3, kMin, true, wrap(static_cast<__int128>(-3) * kMin)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EcuyerRandom gen;
        EXPECT_EQ(gen.GetSeedBase(), 0);
        Random& base = gen;
        base.SeedFromKey(c.key, c.factor, c.flag);
        EXPECT_EQ(gen.GetSeedBase(), c.expected);
    }
}

}  // namespace
