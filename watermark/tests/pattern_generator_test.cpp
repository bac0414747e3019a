/*
 * Checks that pattern noise built from a seeded generator has a flat spectrum in each block,
 * repeats for equal seeds, and rejects unusable lengths. Generating noise advances the generator,
 * so a sequence is reproduced by calling Seed again first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dsp/RealFft.hpp"
#include "watermark/PatternGenerator.hpp"

namespace {

using namespace AudioWM;

TEST(PatternGeneratorTest, CarrierFramesHaveFlatSpectraAndNoDcOrNyquist) {
    std::unique_ptr<AudioMathTools::EcuyerRandom> owner;
    SignalParams params;
    AudioMathTools::EcuyerRandom* gen = CreatePatternGenerator(owner, params, 123456789, 17);
    // The owner holds the object; the returned pointer only borrows it.
    ASSERT_EQ(gen, owner.get());
    gen->Seed(static_cast<std::int32_t>(gen->GetSeedBase() + 3));
    const int m = 2048, n = 16384;
    std::vector<float> noise(n);
    GenerateRandomPhaseNoise(n, m, *gen, noise.data());

    RealFft* fft = RealFft::Create(m);
    // Bins 0 to m / 2 are stored as real and imaginary pairs, hence m + 2 floats. Index m is the
    // real part of the Nyquist bin.
    std::vector<float> spectrum(m + 2);
    for (int f = 0; f < n / m; ++f) {
        RealFft::Forward(fft, m, noise.data() + f * m, spectrum.data());
        EXPECT_NEAR(spectrum[0], 0.0f, 1e-6f);
        EXPECT_NEAR(spectrum[m], 0.0f, 1e-6f);
        for (int k = 1; k < m / 2; ++k) {
            const float mag = std::hypot(spectrum[2 * k], spectrum[2 * k + 1]);
            ASSERT_NEAR(mag, 1.0f, 1e-4f) << "frame " << f << " bin " << k;
        }
    }
    RealFft::Destroy(fft);

    // The same seed gives the same noise; the next seed gives other noise.
    std::vector<float> again(n), other(n);
    gen->Seed(static_cast<std::int32_t>(gen->GetSeedBase() + 3));
    GenerateRandomPhaseNoise(n, m, *gen, again.data());
    EXPECT_EQ(again, noise);
    gen->Seed(static_cast<std::int32_t>(gen->GetSeedBase() + 4));
    GenerateRandomPhaseNoise(n, m, *gen, other.data());
    EXPECT_NE(other, noise);

    // A replaced generator is a new object with the same seed base.
    const std::int64_t base = gen->GetSeedBase();
    CreatePatternGenerator(owner, params, 123456789, 17);
    EXPECT_EQ(owner->GetSeedBase(), base);
}

TEST(PatternGeneratorTest, LengthsThatAreNotMultiplesAreRefused) {
    AudioMathTools::EcuyerRandom gen;
    std::vector<float> out(4096);
    // 2048 % -2 and -2048 % 2048 are both 0, so a remainder test alone would accept them. A length
    // of 0 must be caught before dividing.
    for (const auto& [n, m] : std::vector<std::pair<int, int>>{{3000, 2048}, {2048, 0}, {2048, -2}, {-2048, 2048}}) {
        try {
            GenerateRandomPhaseNoise(n, m, gen, out.data());
            ADD_FAILURE() << n << " " << m;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "block length has be integer multiple of fft length");
        }
    }
    GenerateRandomPhaseNoise(0, 2048, gen, out.data());  // nothing to write
}

}  // namespace
