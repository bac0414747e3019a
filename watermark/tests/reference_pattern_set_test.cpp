#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CoreConfigs.hpp"
#include "watermark/Frames.hpp"
#include "watermark/PatternGenerator.hpp"
#include "watermark/ReferencePatternSet.hpp"

namespace {

using namespace AudioWM;

struct Built {
    std::unique_ptr<ReferencePatternSet> set;
    std::int32_t rows = 0, columns = 0, special = 0;
    AudioWM::SignalParams params;
    std::int64_t seedBase = 0;
};

// The set the core builds for a configuration: R rows (one more for the
// cyclic scheme), C = 2L / 1024, the data value count as special row.
Built Build(std::int32_t configuration, std::int64_t key, std::int32_t scheme = -1) {
    const lumo_test::CoreConfig core = lumo_test::MakeCoreConfig(configuration);
    Built b;
    b.params = core.config.signal;
    if (scheme >= 0) b.params.payloadScheme = scheme;
    b.columns = 2 * b.params.symbolLength / 1024;
    b.rows = b.params.payloadScheme == 2 ? core.config.prefixAlphabet + 1 : core.config.prefixAlphabet;
    b.special = 1 << core.config.bitsPerSymbol;
    std::unique_ptr<AudioMathTools::EcuyerRandom> gen;
    CreatePatternGenerator(gen, b.params, key, b.rows);
    b.seedBase = gen->GetSeedBase();
    b.set = std::make_unique<ReferencePatternSet>();
    b.set->Build(b.params, std::min(b.params.symbolLength, 2048), b.rows, *gen, b.columns, 48000.0,
                 b.params.payloadScheme, b.special);
    return b;
}

// Sum of squares of every marking and detection pattern value.
double TableEnergy(const Built& b) {
    double energy = 0.0;
    for (std::int32_t r = 0; r < b.rows; ++r)
        for (std::int32_t j = 0; j < b.columns; ++j) {
            const Complex32f *e = nullptr, *d = nullptr;
            EXPECT_EQ(b.set->GetPatterns(r, j, &e, &d), 0);
            for (std::int32_t k = 0; k < b.set->BinsPerPattern(); ++k) {
                energy += static_cast<double>(e[k].re) * e[k].re + static_cast<double>(e[k].im) * e[k].im +
                          static_cast<double>(d[k].re) * d[k].re + static_cast<double>(d[k].im) * d[k].im;
            }
        }
    return energy;
}

// One pinned pattern value: the marking (e) and detection (d) bin.
struct PinnedBin {
    std::int32_t row, column, bin;
    float eRe, eIm, dRe, dIm;
};

void ExpectPinned(const Built& b, const std::vector<PinnedBin>& pins) {
    // Float rounding (of the transforms, say) moves the values by about
    // 1e-7; another key derivation, noise, shaping or whitening moves them
    // entirely.
    constexpr float kTolerance = 2e-6f;
    for (const PinnedBin& p : pins) {
        const Complex32f *e = nullptr, *d = nullptr;
        ASSERT_EQ(b.set->GetPatterns(p.row, p.column, &e, &d), 0);
        EXPECT_NEAR(e[p.bin].re, p.eRe, kTolerance) << p.row << " " << p.column << " " << p.bin;
        EXPECT_NEAR(e[p.bin].im, p.eIm, kTolerance) << p.row << " " << p.column << " " << p.bin;
        EXPECT_NEAR(d[p.bin].re, p.dRe, kTolerance) << p.row << " " << p.column << " " << p.bin;
        EXPECT_NEAR(d[p.bin].im, p.dIm, kTolerance) << p.row << " " << p.column << " " << p.bin;
    }
}

bool RowsEqual(const Built& a, const Built& b, std::int32_t r) {
    const auto bytes = sizeof(Complex32f) * static_cast<std::size_t>(a.set->BinsPerPattern());
    for (std::int32_t j = 0; j < a.columns; ++j) {
        const Complex32f *ea, *da, *eb, *db;
        a.set->GetPatterns(r, j, &ea, &da);
        b.set->GetPatterns(r, j, &eb, &db);
        if (std::memcmp(ea, eb, bytes) != 0 || std::memcmp(da, db, bytes) != 0) return false;
    }
    return true;
}

// Every mark depends on these tables: a change of the key derivation, the
// noise, the shaping or the whitening changes these values. They are pinned
// to float rounding rather than to the bit, so that the transforms' rounding
// may change.
TEST(ReferencePatternSetTest, TablesArePinnedAndDependOnlyOnTheKey) {
    const Built a = Build(10, 123456789);
    EXPECT_EQ(a.rows, 17);
    EXPECT_EQ(a.columns, 64);
    EXPECT_EQ(a.set->BinsPerPattern(), FrequencyToBin(1, 48000.0f, 5015.0f, 0.5f));
    const Built again = Build(10, 123456789);
    const Built other = Build(10, 987654321);
    for (std::int32_t r = 0; r < a.rows; ++r) {
        EXPECT_TRUE(RowsEqual(a, again, r)) << r;
        EXPECT_FALSE(RowsEqual(a, other, r)) << r;
    }
    const Built cyclic = Build(13, 123456789);
    EXPECT_EQ(cyclic.rows, 19);
    EXPECT_EQ(cyclic.columns, 32);
    EXPECT_NEAR(TableEnergy(a), 97243.9868, 0.1);
    EXPECT_NEAR(TableEnergy(cyclic), 69565.3661, 0.07);
    ExpectPinned(a, {{0, 0, 50, 0.162776276f, -0.396900833f, 0.0549976379f, -0.140579939f},
                     {1, 7, 60, -1.05093515f, -0.171608001f, -0.630611181f, -0.128632978f},
                     {5, 20, 80, 0.598728478f, 1.2159369f, 0.463092506f, 0.728801727f},
                     {16, 63, 100, -0.670784116f, -0.67470789f, -0.621526659f, -0.126823127f},
                     {16, 3, 70, 0.101264164f, 0.997602284f, -0.0678128377f, 0.342813522f},
                     {9, 31, 45, 0.0138534307f, 1.00988877f, 0.0666126311f, 0.529568911f}});
    ExpectPinned(cyclic, {{0, 0, 50, -5.3024447e-05f, 0.000116459647f, -0.432871461f, 0.0728486255f},
                          {1, 7, 60, -0.00055940554f, -0.000555448933f, -0.500799298f, 0.224868834f},
                          {5, 20, 80, -0.00160541525f, 0.00582900923f, -0.00150496885f, 0.293891907f},
                          {18, 31, 100, -0.00590650737f, -0.0138513185f, -0.0970819071f, 0.103959933f},
                          {16, 3, 70, 0.000621345127f, -0.00115237851f, -0.0479508713f, 0.242405742f},
                          {9, 31, 45, -0.000395473908f, -0.000209117017f, -0.0455453694f, -0.0248667002f}});
}

// The frame of column j covers samples 512 j .. 512 j + 1024 of the row's
// noise followed by its tail: zero in scheme 0, the circular continuation of
// the special row in the other schemes. The detection patterns of scheme 0
// and 2 are the raw noise, so they can be rebuilt here.
TEST(ReferencePatternSetTest, TailsFollowTheScheme) {
    for (const std::int32_t scheme : {0, 2}) {
        const Built b = Build(13, 55555, scheme);
        const std::int32_t length = b.params.symbolLength;
        SpectralFrame frame(1);
        std::vector<Complex32f> spectrum(513);
        for (const std::int32_t row : {3, b.special}) {
            AudioMathTools::EcuyerRandom gen;
            gen.Seed(static_cast<std::int32_t>(static_cast<std::uint32_t>(b.seedBase + row)));
            std::vector<float> noise(static_cast<std::size_t>(length) + 512, 0.0f);
            GenerateRandomPhaseNoise(length, 2048, gen, noise.data());
            if (scheme != 0 && row == b.special) std::copy(noise.begin(), noise.begin() + 512, noise.begin() + length);
            for (const std::int32_t j : {0, b.columns - 1}) {
                frame.Forward(noise.data() + 512 * j, spectrum.data());
                const Complex32f *e, *d;
                b.set->GetPatterns(row, j, &e, &d);
                for (std::int32_t k = 0; k < b.set->BinsPerPattern(); ++k) {
                    ASSERT_NEAR(d[k].re, spectrum[k].re, 1e-5f) << scheme << " " << row << " " << j << " " << k;
                    ASSERT_NEAR(d[k].im, spectrum[k].im, 1e-5f) << scheme << " " << row << " " << j << " " << k;
                }
            }
        }
    }
}

// Key 146922399 puts the seed of row 16 at -1, a start that used to keep the
// generator at 0 and the row constant.
TEST(ReferencePatternSetTest, EveryRowVariesForAKeyWithADegenerateSeed) {
    const Built b = Build(10, 146922399);
    ASSERT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(b.seedBase + 16)), -1);
    for (std::int32_t r = 0; r < b.rows; ++r) {
        const Complex32f *e0, *d0, *e1, *d1;
        b.set->GetPatterns(r, 0, &e0, &d0);
        b.set->GetPatterns(r, 1, &e1, &d1);
        double energy = 0.0, diff = 0.0;
        for (std::int32_t k = 0; k < b.set->BinsPerPattern(); ++k) {
            energy += d0[k].re * d0[k].re + d0[k].im * d0[k].im;
            diff += std::fabs(d0[k].re - d1[k].re) + std::fabs(d0[k].im - d1[k].im);
        }
        EXPECT_GT(energy, 1.0) << "row " << r;
        EXPECT_GT(diff, 1.0) << "row " << r;
    }
}

TEST(ReferencePatternSetTest, OutOfRangeLookupsAndBadGeometry) {
    const Built b = Build(10, 42);
    const Complex32f* e = nullptr;
    const Complex32f* d = nullptr;
    EXPECT_EQ(b.set->GetPatterns(b.rows, 0, &e, &d), -1);
    EXPECT_EQ(b.set->GetPatterns(0, b.columns, &e, &d), -1);
    EXPECT_EQ(b.set->GetPatterns(-1, 0, &e, &d), -1);
    EXPECT_EQ(e, nullptr);
    ReferencePatternSet set;
    AudioMathTools::EcuyerRandom gen;
    EXPECT_THROW(set.Build(b.params, 2048, 0, gen, 64, 48000.0, 1, 16), std::invalid_argument);
    EXPECT_THROW(set.Build(b.params, 2048, 17, gen, 65, 48000.0, 1, 16), std::invalid_argument);
}

}  // namespace
