#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CoreConfigs.hpp"
#include "dsp/Crc32.hpp"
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

std::uint32_t TableCrc(const Built& b) {
    Crc32 crc;
    crc.Init(0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu);
    const auto bytes = sizeof(Complex32f) * static_cast<std::size_t>(b.set->BinsPerPattern());
    for (std::int32_t r = 0; r < b.rows; ++r)
        for (std::int32_t j = 0; j < b.columns; ++j) {
            const Complex32f *e = nullptr, *d = nullptr;
            EXPECT_EQ(b.set->GetPatterns(r, j, &e, &d), 0);
            crc.Update(reinterpret_cast<const std::uint8_t*>(e), bytes);
            crc.Update(reinterpret_cast<const std::uint8_t*>(d), bytes);
        }
    std::uint32_t out = 0;
    crc.Final(&out);
    return out;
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
// noise, the shaping or the whitening changes these sums.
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
    EXPECT_EQ(TableCrc(a), 0xBF22663Eu) << std::hex << TableCrc(a);
    EXPECT_EQ(TableCrc(cyclic), 0x7EE05D31u) << std::hex << TableCrc(cyclic);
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
