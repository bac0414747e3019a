#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "watermark/LayerTable.hpp"

namespace {

using namespace AudioWM;

constexpr float kPi = 3.14159265f;

float Phase(const Complex32f& c) { return std::atan2(c.im, c.re); }
float Magnitude(const Complex32f& c) { return std::sqrt(c.re * c.re + c.im * c.im); }
float Wrap(float d) {
    while (d > kPi) d -= 2.0f * kPi;
    while (d < -kPi) d += 2.0f * kPi;
    return d;
}

// A table of R rows x C columns of U-bin patterns whose every value has a
// known phase: row r, column j, bin b has phase 0.1 (r + 2j + 3b) - 2.
struct TableFixture {
    static constexpr std::int32_t kBins = 16, kColumns = 4, kLower = 2, kUpper = 12;

    static float PatternPhase(std::int32_t row, std::int32_t column, std::int32_t bin) {
        return Wrap(0.1f * static_cast<float>(row + 2 * column + 3 * bin) - 2.0f);
    }

    static LayerTable Make(std::int32_t rows, bool signLayer, bool cyclic, const SignalParams& params = {}) {
        LayerTable t;
        t.Reset();
        t.AddLayers(rows * kColumns, kBins, kColumns, kBins, kLower, 9.0f, kUpper, signLayer, cyclic, params);
        std::vector<Complex32f> pattern(kBins);
        for (std::int32_t r = 0; r < rows; ++r)
            for (std::int32_t j = 0; j < kColumns; ++j) {
                for (std::int32_t b = 0; b < kBins; ++b)
                    pattern[b] = {std::cos(PatternPhase(r, j, b)), std::sin(PatternPhase(r, j, b))};
                t.StorePattern(r * kColumns + j, pattern.data());
            }
        return t;
    }
};

std::vector<Complex32f> RandomSpectrum(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<Complex32f> s(513);
    for (auto& c : s) c = {dist(rng), dist(rng)};
    return s;
}

TEST(LayerTableTest, LayersMasksAndOptions) {
    SignalParams params;
    params.passMode = true;
    params.layerCount = 3;
    params.syncLayer = false;
    LayerTable t = TableFixture::Make(5, true, false, params);
    ASSERT_EQ(t.LayerCount(), 2);
    EXPECT_FALSE(t.IsPatternLayer(0));  // the sign layer comes first
    EXPECT_TRUE(t.IsPatternLayer(1));
    EXPECT_EQ(t.TableIndex(0), 0u);
    EXPECT_EQ(t.TableIndex(1), 0u);  // both read the same table
    EXPECT_EQ(t.GetPatternCount(), 20);
    EXPECT_TRUE(t.OptionFlagA());
    EXPECT_EQ(t.OptionCount(), 3);
    EXPECT_FALSE(t.OptionFlagB());
    EXPECT_FLOAT_EQ(t.MinimumQuality(), 9.0f);
    for (std::int32_t b = 0; b < TableFixture::kBins; ++b) EXPECT_EQ(t.BinMask(b), (b >= 2 && b < 12) ? 3u : 0u) << b;

    // The defaults of the signal parameters: no pass mode, one layer, sync layer.
    const LayerTable d = TableFixture::Make(5, false, false);
    EXPECT_FALSE(d.OptionFlagA());
    EXPECT_EQ(d.OptionCount(), 1);
    EXPECT_TRUE(d.OptionFlagB());

    // A table without bins stores nothing and yields neutral positions.
    LayerTable empty;
    empty.Reset();
    empty.AddLayers(0, 0, 4, 0, 0, 9.0f, 0, false, false, {});
    const Complex32f one[1] = {{1.0f, 0.0f}};
    empty.StorePattern(0, one);
    EXPECT_EQ(empty.Table(0).size(), 0u);
    EXPECT_EQ(empty.PatternOffsets(3, 0).primary, 0);
    EXPECT_EQ(empty.PatternOffsets(3, 0).secondary, -1);
}

TEST(LayerTableTest, PatternOffsetsAndTheSymbolClock) {
    constexpr std::int32_t U = TableFixture::kBins, C = TableFixture::kColumns;
    LayerTable plain = TableFixture::Make(5, false, false);
    const auto size = static_cast<std::int32_t>(plain.Table(0).size());
    std::int32_t index = 0, length = 2, counter = 0;

    struct Case {
        std::int32_t value, shift, primary, secondary;
    };
    // Column position 0.
    for (const Case& c : {Case{3, 0, U * (3 * C), -1}, Case{3, 100, 0, -1}, Case{0, 1024, 0, -1},
                          Case{7, 0, U * (2 * C), -1},  // unexpected values wrap into the table
                          Case{-1, 0, U * (4 * C), -1}, Case{2147483647, 0, U * ((2147483647 % 5) * C), -1}}) {
        const PatternPositions p = plain.PatternOffsets(c.value, c.shift);
        EXPECT_EQ(p.primary, c.primary) << c.value;
        EXPECT_EQ(p.secondary, c.secondary) << c.value;
        EXPECT_LE(p.primary + U, size);
    }
    plain.Advance(index, length, counter);
    plain.Advance(index, length, counter);
    EXPECT_EQ(plain.GetColumnPosition(), 2u);
    EXPECT_EQ(plain.PatternOffsets(3, 0).primary, U * (3 * C + 2));
    plain.SetActive(false);
    EXPECT_EQ(plain.PatternOffsets(3, 0).primary, 0);
    EXPECT_EQ(plain.PatternOffsets(3, 0).secondary, -1);

    // Cyclic, 19 rows: the synchronisation row is 16; the shift rotates the
    // data row's column against it.
    LayerTable cyclic = TableFixture::Make(19, false, true);
    for (int k = 0; k < 3; ++k) cyclic.Advance(index, length, counter);
    ASSERT_EQ(cyclic.GetColumnPosition(), 3u);
    PatternPositions p = cyclic.PatternOffsets(5, 2 * 512);
    EXPECT_EQ(p.secondary, U * (16 * C + 3));
    EXPECT_EQ(p.primary, U * (5 * C + 1));
    p = cyclic.PatternOffsets(5, 6 * 512);  // (3 - 6 + 4) mod 4 = 1
    EXPECT_EQ(p.primary, U * (5 * C + 1));
    p = cyclic.PatternOffsets(40, -512);  // (3 + 1 + 4) mod 4 = 0, row 40 mod 19 = 2
    EXPECT_EQ(p.primary, U * (2 * C + 0));
}

TEST(LayerTableTest, AdvanceWrapsSymbolsPacketsAndCounters) {
    LayerTable t = TableFixture::Make(5, false, false);  // option count 1: the counter wraps at 2
    std::int32_t index = 0, length = 2, counter = 0;
    struct Step {
        std::uint32_t column;
        std::int32_t index, counter;
    };
    const Step steps[] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {0, 0, 1},
                          {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 0, 0}};
    for (const Step& s : steps) {
        t.Advance(index, length, counter);
        ASSERT_EQ(t.GetColumnPosition(), s.column);
        ASSERT_EQ(index, s.index);
        ASSERT_EQ(counter, s.counter);
    }
    // An index past a shorter packet starts the next packet at the next symbol.
    index = 5;
    length = 4;
    for (int k = 0; k < 4; ++k) t.Advance(index, length, counter);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(counter, 1);

    t.SetPosition(index, 13, 3);
    EXPECT_EQ(t.GetColumnPosition(), 1u);
    EXPECT_EQ(index, 0);  // (13 / 4) mod 3
    t.SetPosition(index, 22, 3);
    EXPECT_EQ(t.GetColumnPosition(), 2u);
    EXPECT_EQ(index, 2);
    EXPECT_FALSE(t.IsAtSymbolStart());
    t.ResetColumnPosition();
    EXPECT_TRUE(t.IsAtSymbolStart());
}

TEST(LayerTableTest, SignLayerPositionsAndGain) {
    constexpr std::int32_t U = TableFixture::kBins;
    LayerTable t = TableFixture::Make(5, true, false);
    std::vector<PatternPositions> perLayer(2, PatternPositions{7, 7});
    const std::vector<PatternPositions> tables = {{3, 9}};
    EXPECT_EQ(t.SetSignLayerPositions(1u, tables, perLayer), 1u);
    EXPECT_EQ(perLayer[0].primary, 3 * U);
    EXPECT_EQ(perLayer[0].secondary, -1);  // not cyclic
    EXPECT_EQ(perLayer[1].primary, 7);     // the pattern layer is not touched
    EXPECT_EQ(t.SetPatternLayerPositions({11, -1}, perLayer, true), 2u);
    EXPECT_EQ(perLayer[1].primary, 11);
    EXPECT_EQ(t.SetPatternLayerPositions({11, -1}, perLayer, false), 0u);

    LayerTable c = TableFixture::Make(19, true, true);
    perLayer.assign(2, PatternPositions{7, 7});
    EXPECT_EQ(c.SetSignLayerPositions(1u, tables, perLayer), 1u);
    EXPECT_EQ(perLayer[0].secondary, 9 * U);
    perLayer.assign(2, PatternPositions{7, 7});
    EXPECT_EQ(c.SetSignLayerPositions(0u, tables, perLayer), 0u);  // not valid: only the secondary moves
    EXPECT_EQ(perLayer[0].primary, 7);
    EXPECT_EQ(perLayer[0].secondary, 9 * U);

    struct Case {
        std::int32_t layer;
        float gain, quality;
        std::vector<float> offsets;
        float want;
    };
    const Case cases[] = {
        {1, -6.0f, 9.0f, {2.0f}, -6.0f},  // pattern layers are left alone
        {0, -30.0f, 9.0f, {}, -30.0f},    // b < 0: unchanged
        {0, 0.0f, 9.0f, {}, 0.0f},
        {0, 6.0f, 9.0f, {}, 6.0f - 3.0f * ((2.0f - 9.0f) * 0.7619f + 5.5714f)},  // 0 <= b <= 1
        {0, 15.0f, 9.0f, {}, 12.0f},                                             // b > 1: 3 dB less
        {0, 15.0f, 9.0f, {1.5f}, 13.5f},                                         // then the table's offset
    };
    for (const Case& k : cases) {
        float g = k.gain;
        t.AdjustSignLayerGain(k.layer, k.offsets, g, k.quality);
        EXPECT_NEAR(g, k.want, 1e-5f) << k.layer << " " << k.gain;
    }
}

// One pattern layer over random spectra: magnitudes kept, the phase moves
// towards the pattern by at most the allowance and never passes it, bins
// outside the band are untouched.
TEST(MarkSpectrumTest, PatternLayerMovesPhaseTowardsThePatternOnly) {
    LayerTable t = TableFixture::Make(5, false, false);
    const PatternPositions pos = t.PatternOffsets(3, 0);
    std::vector<PatternPositions> perLayer(1);
    const std::uint32_t mask = t.SetPatternLayerPositions(pos, perLayer, true);
    ASSERT_EQ(mask, 1u);

    for (const float allow : {0.0f, 0.05f, 0.4f, 10.0f}) {
        for (unsigned seed = 1; seed <= 20; ++seed) {
            std::vector<Complex32f> s = RandomSpectrum(seed);
            const std::vector<Complex32f> before = s;
            std::vector<float> allowance(513, allow);
            float gains[1] = {1.0f};
            MarkSpectrum(t, 0u, gains, perLayer.data(), mask, s.data(), 9.0f, allowance.data(), false, false, false);
            for (std::int32_t b = 0; b < 513; ++b) {
                if (b < TableFixture::kLower || b >= TableFixture::kUpper) {
                    ASSERT_EQ(s[b].re, before[b].re);
                    ASSERT_EQ(s[b].im, before[b].im);
                    continue;
                }
                ASSERT_NEAR(Magnitude(s[b]), Magnitude(before[b]), 1e-6f);
                const float target = TableFixture::PatternPhase(3, 0, b);
                const float d0 = Wrap(target - Phase(before[b]));
                const float moved = Wrap(Phase(s[b]) - Phase(before[b]));
                if (allow == 0.0f) {
                    ASSERT_NEAR(moved, 0.0f, 1e-6f);
                } else if (allow >= kPi) {
                    ASSERT_NEAR(Wrap(Phase(s[b]) - target), 0.0f, 2e-6f);  // lands on the pattern
                } else {
                    ASSERT_NEAR(moved, d0 >= 0.0f ? std::min(allow, d0) : std::max(-allow, d0), 2e-6f);
                }
            }
        }
    }
}

TEST(MarkSpectrumTest, SignLayerPushesAwayAndStopsOppositeWhenLoud) {
    LayerTable t = TableFixture::Make(5, true, false);
    std::vector<PatternPositions> perLayer(2);
    const std::vector<PatternPositions> tables = {{2, -1}};
    const std::uint32_t mask = t.SetSignLayerPositions(1u, tables, perLayer);
    ASSERT_EQ(mask, 1u);  // only the sign layer
    const std::int32_t bin = 5;
    // Position 2 counts patterns: row 0, column 2.
    const float target = TableFixture::PatternPhase(0, 2, bin);

    auto markOne = [&](float startPhase, std::uint32_t signBits, float allow, float quality) {
        std::vector<Complex32f> s(513, Complex32f{0.0f, 0.0f});
        s[bin] = {2.0f * std::cos(startPhase), 2.0f * std::sin(startPhase)};
        std::vector<float> allowance(513, allow);
        float gains[2] = {1.0f, 1.0f};
        MarkSpectrum(t, signBits, gains, perLayer.data(), mask, s.data(), quality, allowance.data(), false, false,
                     false);
        EXPECT_NEAR(Magnitude(s[bin]), 2.0f, 1e-5f);
        return Phase(s[bin]);
    };
    // Start 1 rad above the target: the set sign bit pushes further up, the
    // clear one (negated pattern, target + pi) pushes the other way.
    const float up = Wrap(markOne(target + 1.0f, 1u, 0.1f, 9.0f) - (target + 1.0f));
    const float down = Wrap(markOne(target + 1.0f, 0u, 0.1f, 9.0f) - (target + 1.0f));
    EXPECT_NEAR(up, 0.1f, 1e-5f);
    EXPECT_NEAR(down, -0.1f, 1e-5f);

    // Loud (quality 9 with unit gain): a large move stops exactly opposite the target.
    EXPECT_NEAR(Wrap(markOne(target + 1.0f, 1u, 3.0f, 9.0f) - (target + kPi)), 0.0f, 2e-6f);
    // Not loud (quality 5): the full step is taken and passes the opposite point.
    EXPECT_NEAR(Wrap(markOne(target + 1.0f, 1u, 3.0f, 5.0f) - (target + 4.0f)), 0.0f, 2e-6f);
}

TEST(MarkSpectrumTest, ModesSAndFSetTheirGains) {
    SignalParams params;
    params.layerCount = 2;  // modes S and F need an option count above 1
    params.syncLayer = false;
    LayerTable t = TableFixture::Make(19, false, true, params);
    std::vector<PatternPositions> perLayer(1);
    const std::uint32_t mask = t.SetPatternLayerPositions(t.PatternOffsets(4, 512), perLayer, true);
    ASSERT_GE(perLayer[0].secondary, 0);
    std::vector<float> allowance(513, 10.0f);

    struct Case {
        bool q, r;
        float gain;
        // Phase expected at bin 5: the primary pattern (mode S), the secondary
        // (mode F) or their mean.
        int which;
    };
    const Case cases[] = {{false, true, 0.66834392f, 0}, {true, false, 0.70794578f, 1}, {false, false, 1.0f, 2}};
    for (const Case& c : cases) {
        std::vector<Complex32f> s = RandomSpectrum(9);
        float gains[1] = {1.0f};
        MarkSpectrum(t, 0u, gains, perLayer.data(), mask, s.data(), 9.0f, allowance.data(), false, c.q, c.r);
        EXPECT_FLOAT_EQ(gains[0], c.gain);
        const std::vector<Complex32f>& v = t.Table(0);
        const Complex32f a = v[perLayer[0].primary + 5], b = v[perLayer[0].secondary + 5];
        const Complex32f want = c.which == 0 ? a : c.which == 1 ? b : Complex32f{a.re + b.re, a.im + b.im};
        EXPECT_NEAR(Wrap(Phase(s[5]) - Phase(want)), 0.0f, 2e-6f) << c.q << c.r;
    }
}

}  // namespace

// A table made on shared pattern values reads them in place: marking with it
// equals marking with a table that stored copies, StorePattern leaves the
// shared values alone, and values of another size are refused.
TEST(LayerTableTest, SharedPatternValuesAreReadInPlace) {
    constexpr std::int32_t rows = 3, U = TableFixture::kBins, C = TableFixture::kColumns;
    LayerTable copied = TableFixture::Make(rows, false, false);
    auto values = std::make_shared<std::vector<Complex32f>>(copied.Table(0));
    LayerTable shared;
    shared.Reset();
    shared.AddLayers(rows * C, U, C, U, TableFixture::kLower, 9.0f, TableFixture::kUpper, false, false, {}, values);
    EXPECT_EQ(shared.Table(0).data(), values->data());
    EXPECT_EQ(shared.GetPatternCount(), rows * C);

    const std::vector<Complex32f> before = *values;
    const Complex32f one[U] = {{1.0f, 0.0f}};
    shared.StorePattern(0, one);
    EXPECT_EQ(std::memcmp(values->data(), before.data(), before.size() * sizeof(Complex32f)), 0);

    for (std::int32_t value = 0; value < rows; ++value) {
        const PatternPositions at = copied.PatternOffsets(value, 0);
        EXPECT_EQ(shared.PatternOffsets(value, 0).primary, at.primary);
        std::vector<PatternPositions> perLayer(1);
        const std::uint32_t mask = copied.SetPatternLayerPositions(at, perLayer, true);
        ASSERT_EQ(mask, 1u);
        std::vector<Complex32f> x = RandomSpectrum(7 + value), y = x;
        std::vector<float> allowance(513, 0.4f);
        float gainsA[1] = {1.0f}, gainsB[1] = {1.0f};
        MarkSpectrum(copied, 0u, gainsA, perLayer.data(), mask, x.data(), 9.0f, allowance.data(), false, false, false);
        MarkSpectrum(shared, 0u, gainsB, perLayer.data(), mask, y.data(), 9.0f, allowance.data(), false, false, false);
        EXPECT_NE(std::memcmp(x.data(), RandomSpectrum(7 + value).data(), x.size() * sizeof(Complex32f)), 0);
        EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(Complex32f)), 0) << value;
    }

    LayerTable refused;
    refused.Reset();
    EXPECT_THROW(refused.AddLayers(rows * C + 1, U, C, U, TableFixture::kLower, 9.0f, TableFixture::kUpper, false,
                                   false, {}, values),
                 std::invalid_argument);
    EXPECT_EQ(refused.TableCount(), 0);
}
