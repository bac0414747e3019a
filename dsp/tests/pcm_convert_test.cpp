#include "dsp/PcmConvert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

constexpr bool kPlatform = false;  // PcmToFloat's scalar flag
constexpr bool kScalar = true;

TEST(PcmToFloatTest, SingleSamplesOnBothPaths) {
    const std::vector<std::int16_t> in16 = {-32768, 32767, 0, 1, -1, 16384};
    const std::vector<float> out16 = {-1.0f, 0.999969482421875f, 0.0f, 0x1p-15f, -0x1p-15f, 0.5f};
    const std::vector<std::int32_t> in32 = {kI32Min, kI32Max, 0, 1, -1, 1 << 30, 8388607};
    for (bool scalar : {kPlatform, kScalar}) {
        SCOPED_TRACE(scalar);
        std::vector<float> out(in16.size(), -7.0f);
        ASSERT_EQ(PcmToFloat(in16.data(), 3, out.data(), 2, 2, 1, 32768.0, scalar), 0);
        EXPECT_EQ(out, out16);

        out.assign(in32.size(), -7.0f);
        ASSERT_EQ(PcmToFloat(in32.data(), 7, out.data(), 4, 1, 1, 2147483648.0, scalar), 0);
        // Each value x 2^-31, rounded once to single precision.
        for (std::size_t i = 0; i < in32.size(); ++i) {
            EXPECT_EQ(out[i], static_cast<float>(std::ldexp(static_cast<double>(in32[i]), -31))) << i;
        }
    }
    // The scalar path divides by the full scale it is given (24-bit audio in
    // 4-byte words); the platform path keeps its fixed scale.
    const std::int32_t s24[] = {8388607, -8388608, 4194304};
    float out[3];
    ASSERT_EQ(PcmToFloat(s24, 3, out, 4, 1, 1, 8388608.0, kScalar), 0);
    EXPECT_EQ(out[0], 8388607.0f / 8388608.0f);
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_EQ(out[2], 0.5f);
}

TEST(PcmToFloatTest, GroupsAreAveraged) {
    // Two output channels of two frames, each output the mean of a group.
    const std::vector<std::int16_t> in16 = {32767, 32767, -32768, -32768, 1, 2, -3, 0};
    const std::vector<std::int32_t> in32 = {kI32Max, kI32Max, kI32Min, kI32Min, 1 << 20, 3 << 20, -5, 4};
    for (bool scalar : {kPlatform, kScalar}) {
        SCOPED_TRACE(scalar);
        std::vector<float> out(4, -7.0f);
        ASSERT_EQ(PcmToFloat(in16.data(), 2, out.data(), 2, 2, 2, 32768.0, scalar), 0);
        for (std::size_t o = 0; o < 4; ++o) {
            const double mean = (in16[2 * o] + in16[2 * o + 1]) / 2.0 / 32768.0;
            EXPECT_NEAR(out[o], mean, std::abs(mean) * 0x1p-23) << o;
        }
        out.assign(4, -7.0f);
        ASSERT_EQ(PcmToFloat(in32.data(), 2, out.data(), 4, 2, 2, 2147483648.0, scalar), 0);
        for (std::size_t o = 0; o < 4; ++o) {
            const double mean = (static_cast<double>(in32[2 * o]) + in32[2 * o + 1]) / 2.0 / 2147483648.0;
            EXPECT_NEAR(out[o], mean, std::abs(mean) * 0x1p-22) << o;
        }
        // Groups of three take the general path whatever the flag.
        const std::int16_t three[] = {3000, 6000, 9000, -100, -200, -300};
        float two[2] = {-7.0f, -7.0f};
        ASSERT_EQ(PcmToFloat(three, 2, two, 2, 1, 3, 32768.0, scalar), 0);
        EXPECT_FLOAT_EQ(two[0], 6000.0f / 32768.0f);
        EXPECT_FLOAT_EQ(two[1], -200.0f / 32768.0f);
    }
    // A group of 70000 full-scale 16-bit samples sums beyond 32 bits.
    std::vector<std::int16_t> many(70000, -32768);
    float mean = 0.0f;
    ASSERT_EQ(PcmToFloat(many.data(), 1, &mean, 2, 1, 70000, 32768.0, kScalar), 0);
    EXPECT_EQ(mean, -1.0f);
}

// Calls that must be refused with 1 and write nothing.
TEST(PcmToFloatTest, RefusesUnsafeCalls) {
    alignas(8) std::int32_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        const void* input;
        std::int32_t frames;
        std::int32_t bytes;
        std::int32_t channels;
        std::int32_t group;
        double fullScale;
        bool scalar;
    };
    const Case cases[] = {
        {"3 bytes", in, 2, 3, 1, 1, 32768.0, kPlatform},
        {"3 bytes scalar", in, 2, 3, 1, 1, 32768.0, kScalar},
        {"1 byte", in, 2, 1, 1, 1, 32768.0, kScalar},
        {"8 bytes", in, 2, 8, 1, 1, 32768.0, kPlatform},
        {"group 0", in, 2, 2, 1, 0, 32768.0, kScalar},
        {"group 0 platform", in, 2, 2, 1, 0, 32768.0, kPlatform},
        {"group -2", in, 2, 4, 1, -2, 32768.0, kScalar},
        {"negative frames", in, -1, 2, 1, 1, 32768.0, kPlatform},
        {"negative channels", in, 2, 2, -2, 1, 32768.0, kScalar},
        {"null input", nullptr, 2, 2, 1, 1, 32768.0, kPlatform},
        {"too many samples", in, 1 << 20, 2, 1 << 11, 2, 32768.0, kScalar},
        {"zero full scale", in, 2, 2, 1, 1, 0.0, kScalar},
        {"negative full scale", in, 2, 2, 1, 3, -1.0, kPlatform},
        {"NaN full scale", in, 2, 4, 1, 1, std::nan(""), kScalar},
        {"infinite full scale", in, 2, 4, 1, 1, HUGE_VAL, kScalar},
        {"full scale below single precision", in, 2, 2, 1, 1, 1e-60, kScalar},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float out[4] = {-7.0f, -7.0f, -7.0f, -7.0f};
        EXPECT_EQ(PcmToFloat(c.input, c.frames, out, c.bytes, c.channels, c.group, c.fullScale, c.scalar), 1);
        for (float v : out) EXPECT_EQ(v, -7.0f);
    }
    EXPECT_EQ(PcmToFloat(in, 2, nullptr, 2, 1, 1, 32768.0, kScalar), 1);
    // Nothing to convert is no error, whatever the pointers.
    EXPECT_EQ(PcmToFloat(nullptr, 0, nullptr, 2, 2, 1, 32768.0, kPlatform), 0);
    // The full scale is not read where the platform's own scale applies.
    float out = 0.0f;
    EXPECT_EQ(PcmToFloat(in, 1, &out, 4, 1, 1, 0.0, kPlatform), 0);
}

// PCM handed over as bytes may start at any address: a buffer off its
// sample alignment converts exactly as an aligned one, on every path. The
// buffers are longer than the platform path's internal step and of odd
// length, so that steps and a partial last step are crossed.
TEST(PcmConvertTest, MisalignedBuffersConvertLikeAlignedOnes) {
    std::mt19937 gen(5u);
    std::vector<float> floats(1237);
    for (float& v : floats) v = std::uniform_real_distribution<float>(-1.2f, 1.2f)(gen);
    const auto count = static_cast<std::int32_t>(floats.size());
    for (std::int32_t bytes : {2, 4}) {
        const std::size_t size = floats.size() * static_cast<std::size_t>(bytes);
        for (bool platform : {true, false}) {
            SCOPED_TRACE(std::to_string(bytes) + (platform ? " bytes, platform" : " bytes, dithered"));
            std::vector<std::int32_t> alignedWords(floats.size() + 1), shiftedWords(floats.size() + 1);
            auto* aligned = reinterpret_cast<std::uint8_t*>(alignedWords.data());
            std::uint8_t* shifted = reinterpret_cast<std::uint8_t*>(shiftedWords.data()) + 1;
            TriangularDither ditherA, ditherB;
            ASSERT_EQ(FloatToPcm(floats.data(), count, aligned, bytes, &ditherA, platform), 0);
            ASSERT_EQ(FloatToPcm(floats.data(), count, shifted, bytes, &ditherB, platform), 0);
            EXPECT_EQ(std::memcmp(aligned, shifted, size), 0);

            for (std::int32_t group : {1, 2, 3}) {
                SCOPED_TRACE(group);
                const std::int32_t outputs = count / group;
                std::vector<float> fromAligned(static_cast<std::size_t>(outputs), -7.0f);
                std::vector<float> fromShifted(static_cast<std::size_t>(outputs), -9.0f);
                const double fullScale = bytes == 2 ? 32768.0 : 2147483648.0;
                ASSERT_EQ(PcmToFloat(aligned, outputs, fromAligned.data(), bytes, 1, group, fullScale, !platform), 0);
                ASSERT_EQ(PcmToFloat(shifted, outputs, fromShifted.data(), bytes, 1, group, fullScale, !platform), 0);
                EXPECT_EQ(fromAligned, fromShifted);
                if (!platform) continue;
                // The platform path gives the group means of the scalar path,
                // to rounding: a sample taken from the wrong place is far off.
                std::vector<float> scalar(static_cast<std::size_t>(outputs));
                ASSERT_EQ(PcmToFloat(aligned, outputs, scalar.data(), bytes, 1, group, fullScale, true), 0);
                for (std::size_t o = 0; o < scalar.size(); ++o) ASSERT_NEAR(fromShifted[o], scalar[o], 0x1p-21) << o;
            }
        }
    }
}

TEST(FloatToPcmTest, PlatformPathRoundsHalvesAwayFromZeroAndSaturates) {
    struct Case {
        float in;
        std::int16_t out16;
        std::int32_t out32;
    };
    const Case cases[] = {
        {0.0f, 0, 0},
        {0.5f * 0x1p-15f, 1, 1 << 15},
        {-0.5f * 0x1p-15f, -1, -(1 << 15)},
        {1.5f * 0x1p-15f, 2, 3 << 15},
        {2.5f * 0x1p-15f, 3, 5 << 15},  // halves go away from zero, not to even
        {-2.5f * 0x1p-15f, -3, -(5 << 15)},
        {2.5f * 0x1p-31f, 0, 3},
        {-2.5f * 0x1p-31f, 0, -3},
        {0.49f * 0x1p-15f, 0, 32113},
        {0.5f, 16384, 1 << 30},
        {1.0f, 32767, kI32Max},
        {-1.0f, -32768, kI32Min},
        {3.0f, 32767, kI32Max},
        {-3.0f, -32768, kI32Min},
        {kInf, 32767, kI32Max},
        {-kInf, -32768, kI32Min},
        {kNaN, 0, 0},  // silence, not a full-scale click
        {-kNaN, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::int16_t s16 = 99;
        std::int32_t s32 = 99;
        ASSERT_EQ(FloatToPcm(&c.in, 1, &s16, 2, nullptr, true), 0);
        ASSERT_EQ(FloatToPcm(&c.in, 1, &s32, 4, nullptr, true), 0);
        EXPECT_EQ(s16, c.out16);
        EXPECT_EQ(s32, c.out32);
    }
}

TEST(FloatToPcmTest, DitheredPathSaturatesAndMapsNaNToSilence) {
    struct Case {
        float in;
        std::int16_t out16;
        std::int32_t out32;
    };
    const Case cases[] = {
        {1.0f, 32767, kI32Max}, {-1.0f, -32768, kI32Min}, {7.0f, 32767, kI32Max}, {-7.0f, -32768, kI32Min},
        {kInf, 32767, kI32Max}, {-kInf, -32768, kI32Min}, {kNaN, 0, 0},
    };
    TriangularDither dither;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        for (int repeat = 0; repeat < 50; ++repeat) {
            std::int16_t s16 = 99;
            std::int32_t s32 = 99;
            ASSERT_EQ(FloatToPcm(&c.in, 1, &s16, 2, &dither, false), 0);
            ASSERT_EQ(FloatToPcm(&c.in, 1, &s32, 4, &dither, false), 0);
            ASSERT_EQ(s16, c.out16);
            ASSERT_EQ(s32, c.out32);
        }
    }
    // Silence stays silence whatever the dither draws: the dither adds less
    // than one unit before the floor.
    std::vector<float> zeros(20000, 0.0f);
    std::vector<std::int16_t> out(zeros.size(), 99);
    ASSERT_EQ(FloatToPcm(zeros.data(), static_cast<std::int32_t>(zeros.size()), out.data(), 2, &dither, false), 0);
    for (std::int16_t v : out) ASSERT_EQ(v, 0);
}

TEST(FloatToPcmTest, DitherSpreadsOverTheTwoNeighbouringSteps) {
    // 100.25 steps of 16-bit output: floor(100.25 + d) is 101 exactly when the
    // triangular d is at least 0.75, which has probability 2 x 0.25^2 = 0.125;
    // a level of 100.5 rounds up half of the time.
    struct Case {
        double steps;
        double upShare;
    };
    for (const Case c : {Case{100.25, 0.125}, Case{-200.5, 0.5}, Case{7.75, 0.875}}) {
        SCOPED_TRACE(c.steps);
        const std::vector<float> in(40000, static_cast<float>(c.steps / 32768.0));
        std::vector<std::int16_t> out(in.size());
        TriangularDither dither;
        ASSERT_EQ(FloatToPcm(in.data(), static_cast<std::int32_t>(in.size()), out.data(), 2, &dither, false), 0);
        const auto low = static_cast<std::int16_t>(std::floor(c.steps));
        std::size_t up = 0;
        for (std::int16_t v : out) {
            ASSERT_TRUE(v == low || v == low + 1) << v;
            up += v == low + 1;
        }
        EXPECT_NEAR(static_cast<double>(up) / out.size(), c.upShare, 0.01);

        // The same levels in units of 32-bit output: the dither is one unit
        // of the wider word's last bit.
        const std::vector<float> in32(40000, static_cast<float>(c.steps / 2147483648.0));
        std::vector<std::int32_t> out32(in32.size());
        ASSERT_EQ(FloatToPcm(in32.data(), static_cast<std::int32_t>(in32.size()), out32.data(), 4, &dither, false), 0);
        const auto low32 = static_cast<std::int32_t>(std::floor(c.steps));
        std::size_t up32 = 0;
        for (std::int32_t v : out32) {
            ASSERT_TRUE(v == low32 || v == low32 + 1) << v;
            up32 += v == low32 + 1;
        }
        EXPECT_NEAR(static_cast<double>(up32) / out32.size(), c.upShare, 0.01);
    }
}

TEST(FloatToPcmTest, PlatformPathLeavesTheDitherAlone) {
    TriangularDither used;
    const float in[3] = {0.1f, 0.2f, 0.3f};
    std::int16_t out[3];
    ASSERT_EQ(FloatToPcm(in, 3, out, 2, &used, true), 0);
    TriangularDither fresh;
    EXPECT_EQ(TriangularDither::Next(used), TriangularDither::Next(fresh));
}

TEST(FloatToPcmTest, RefusesUnsafeCalls) {
    const float in[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    TriangularDither dither;
    alignas(8) std::int32_t out[3];
    struct Case {
        const char* name;
        const float* input;
        std::int32_t count;
        void* output;
        std::int32_t bytes;
        TriangularDither* dither;
        bool platform;
    };
    const Case cases[] = {
        {"3 bytes", in, 2, out, 3, &dither, false},         {"3 bytes platform", in, 2, out, 3, &dither, true},
        {"0 bytes", in, 2, out, 0, &dither, true},          {"negative count", in, -4, out, 2, &dither, false},
        {"null input", nullptr, 2, out, 4, &dither, true},  {"null output", in, 2, nullptr, 2, &dither, false},
        {"no dither state", in, 2, out, 2, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out[0] = out[1] = out[2] = 0x5A5A5A5A;
        EXPECT_EQ(FloatToPcm(c.input, c.count, c.output, c.bytes, c.dither, c.platform), 1);
        for (std::int32_t v : out) EXPECT_EQ(v, 0x5A5A5A5A);
    }
    EXPECT_EQ(FloatToPcm(nullptr, 0, nullptr, 2, nullptr, false), 0);
}

TEST(FloatToPcmTest, DitheredBlocksDrawLikeOneNextPerSample) {
    // The conversion draws its dither a block at a time; the samples must
    // match the plain definition, one Next per sample, across block ends and
    // the generator's regeneration, from any position in its sequence.
    struct Case {
        std::int32_t skipped;  // draws made before the conversion
        std::int32_t count;
    };
    const Case cases[] = {{0, 1}, {0, 255}, {0, 257}, {1, 700}, {311, 313}, {155, 1500}, {0, 4099}};
    std::mt19937 gen(7u);
    std::uniform_real_distribution<float> level(-1.001f, 1.001f);
    for (const Case& c : cases) {
        for (std::int32_t bytes : {2, 4}) {
            SCOPED_TRACE(std::to_string(c.skipped) + " skipped, " + std::to_string(c.count) + " samples, " +
                         std::to_string(bytes) + " bytes");
            std::vector<float> in(static_cast<std::size_t>(c.count));
            for (float& v : in) v = level(gen);
            TriangularDither blocked, reference;
            for (std::int32_t i = 0; i < c.skipped; ++i) {
                TriangularDither::Next(blocked);
                TriangularDither::Next(reference);
            }
            std::vector<std::int32_t> out(in.size());
            ASSERT_EQ(FloatToPcm(in.data(), c.count, out.data(), bytes, &blocked, false), 0);
            const double unit = bytes == 2 ? 65536.0 : 1.0;
            for (std::int32_t i = 0; i < c.count; ++i) {
                const double a = static_cast<double>(in[static_cast<std::size_t>(i)] * 2147483648.0f);
                const float v = std::floor(static_cast<float>(TriangularDither::Next(reference) * unit + a));
                const std::int32_t q = v >= 2147483648.0f    ? std::numeric_limits<std::int32_t>::max()
                                       : v <= -2147483648.0f ? std::numeric_limits<std::int32_t>::min()
                                                             : static_cast<std::int32_t>(v);
                if (bytes == 4) {
                    ASSERT_EQ(out[static_cast<std::size_t>(i)], q) << "sample " << i;
                } else {
                    std::int16_t got;
                    std::memcpy(&got, reinterpret_cast<const std::uint8_t*>(out.data()) + 2 * i, 2);
                    ASSERT_EQ(got, static_cast<std::int16_t>(q >> 16)) << "sample " << i;
                }
            }
            // Both states go on alike.
            EXPECT_EQ(TriangularDither::Next(blocked), TriangularDither::Next(reference));
        }
    }
}

TEST(TriangularDitherTest, DrawsFromTheStandardMersenneTwister) {
    // Independent source of the uniform draws: the standard library's
    // MT19937 seeded with 0, two words per double as in the conversion.
    std::mt19937 reference(0u);
    TriangularDither dither;
    for (int i = 0; i < 5000; ++i) {
        const std::uint32_t w1 = reference();
        const std::uint32_t w2 = reference();
        double u = (static_cast<double>(w2) * 4294967296.0 + w1) / 18446744073709551616.0;
        if (u >= 1.0) u = std::nextafter(1.0, 0.0);
        const double expected = u < 0.5 ? std::sqrt(u / 2) : 1.0 - std::sqrt((1.0 - u) / 2);
        ASSERT_EQ(TriangularDither::Next(dither), expected) << "draw " << i;
    }
}

TEST(TriangularDitherTest, PinnedSequenceAndReset) {
    // The first draw: MT19937 words 2357136044 then 2546248239 give
    // u = 0.5928..., so 1 - sqrt((1 - u) / 2).
    const double expected[] = {0.54880415367419588, 0.72095317978571971, 0.73349073185893698, 0.72364129956190193};
    TriangularDither a;
    for (double v : expected) EXPECT_EQ(TriangularDither::Next(a), v);
    // Init restarts the sequence; a second state runs alike on its own.
    TriangularDither::Init(a);
    TriangularDither b;
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(TriangularDither::Next(a), TriangularDither::Next(b));
}

TEST(TriangularDitherTest, ValuesAreTriangularOnTheUnitInterval) {
    TriangularDither dither;
    const int n = 100000;
    int belowQuarter = 0, belowHalf = 0;
    for (int i = 0; i < n; ++i) {
        const double d = TriangularDither::Next(dither);
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
        belowQuarter += d < 0.25;
        belowHalf += d < 0.5;
    }
    // Density 4d below the peak: P(d < 1/4) = 1/8, P(d < 1/2) = 1/2.
    EXPECT_NEAR(belowQuarter / double(n), 0.125, 0.005);
    EXPECT_NEAR(belowHalf / double(n), 0.5, 0.006);
}

}  // namespace
