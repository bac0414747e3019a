/*
 * Checks that ConfigParams turns a layer choice and a frequency band into a packet layout, and
 * that it refuses settings outside its limits. Several tests take the same path: Build fills a
 * fresh object, the test changes a setting, and UpdateAndCheckSettingsConsistency then judges the
 * whole with 0 or -1 and leaves derived values to compare. The table kLayouts feeds the tests that
 * must hold for every layout listed there. Each loop step makes its own ConfigParams, so no state
 * passes from one case to the next.
 */
#include "engine/LayerConfig.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using AudioWM::ConfigParams;

constexpr float kRate = 48000.0f;

// Builds the layout of a layer configuration as the engine does at
// Initialize, with the band defaults for edges given as -1.
int Build(ConfigParams& c, int layerConfiguration, int identifierType, float low = -1, float high = -1) {
    // Each edge is replaced on its own, so one may be given and the other left at -1. No negative
    // edge gets through to a builder this way. The -99 for another configuration matches neither 0
    // nor -1, so a wrong table row cannot pass as an accepted or a refused layout.
    switch (layerConfiguration) {
        case 10:
            return c.BuildLayer10(kRate, low < 0 ? 1969 : low, high < 0 ? 5015 : high);
        case 13:
            return c.BuildLayer13(identifierType, kRate, low < 0 ? 4078 : low, high < 0 ? 8014 : high);
        case 18:
            return c.BuildLayer18(kRate, low < 0 ? 1969 : low, high < 0 ? 4078 : high);
        default:
            return -99;
    }
}

struct LayoutCase {
    int layerConfiguration;
    // Only BuildLayer13 takes this value; the rows of the other configurations hold -1.
    int identifierType;
    std::int64_t packetSamples;
    std::int64_t samplesPerPeriod;
    double periodSeconds;
    int payloadScheme;
    int cyclicShiftBits;
    int totalBits;
    int identifierBits;
    int layerType;
    float maxHighEdge;  // highest valid band edge of the layout
};

const LayoutCase kLayouts[] = {
    {10, -1, 393216, 393216, 8.192, 1, 0, 36, 16, 5, 6000.0f},
    {13, 6, 98304, 98304, 2.048, 2, 4, 32, 32, 6, 12000.0f},
    {13, 7, 229376, 229376, 229376.0 / 48000.0, 2, 4, 96, 96, 7, 12000.0f},
    {13, 8, 147456, 147456, 3.072, 2, 4, 48, 32, 8, 12000.0f},
    {18, -1, 327680, 1310720, 1310720.0 / 48000.0, 2, 5, 63, 32, 23, 12000.0f},
};

// The type is part of the label because three rows share configuration 13.
std::string Name(const LayoutCase& c) {
    return "layerConfiguration " + std::to_string(c.layerConfiguration) + " type " + std::to_string(c.identifierType);
}

TEST(LayerConfig, BuildersGivePacketTimingAndValidLayouts) {
    for (const auto& lc : kLayouts) {
        SCOPED_TRACE(Name(lc));
        ConfigParams c;
        EXPECT_EQ(Build(c, lc.layerConfiguration, lc.identifierType), 0);
        EXPECT_EQ(c.packetSamples, lc.packetSamples);
        EXPECT_EQ(c.samplesPerPeriod, lc.samplesPerPeriod);
        EXPECT_NEAR(c.GetPeriodSeconds(), lc.periodSeconds, 1e-9);
        EXPECT_EQ(c.signal.payloadScheme, lc.payloadScheme);
        EXPECT_EQ(c.cyclicShiftBits, lc.cyclicShiftBits);
        EXPECT_EQ(c.totalBits, lc.totalBits);
        EXPECT_EQ(c.identifierBits, lc.identifierBits);
        // Stops the test here if the count differs, since the next line reads the first record.
        ASSERT_EQ(c.layers.size(), 1u);
        EXPECT_EQ(c.layers[0].layerType, lc.layerType);
        // The bits per symbol plus shift bits carry one parity symbol each.
        EXPECT_EQ(c.paritySymbols, c.bitsPerSymbol + c.cyclicShiftBits);
        EXPECT_EQ(c.signal.correlationLength, 4096);
        EXPECT_EQ(c.signal.overlap, 2048);
        // The consistency step keeps the builder's timing and validity.
        EXPECT_EQ(c.UpdateAndCheckSettingsConsistency(), 0);
        EXPECT_EQ(c.samplesPerPeriod, lc.samplesPerPeriod);
    }
}

TEST(LayerConfig, BandEdgeLimits) {
    for (const auto& lc : kLayouts) {
        SCOPED_TRACE(Name(lc));
        // The low edge that Build would use by default, so that in the first three rows only the
        // high edge can decide the result.
        const float low = lc.layerConfiguration == 13 ? 4078.0f : 1969.0f;
        // The upper limit itself is accepted and 1 Hz above it is refused, for example 6000 and
        // 6001 for configuration 10. A low edge of 0 is valid, but the low edge must lie strictly
        // below the high one: 4000 to 4000 fails just as 4500 to 4000 does.
        const struct {
            float low, high;
            int expected;
        } bands[] = {
            {low, lc.maxHighEdge, 0},
            {low, lc.maxHighEdge + 1.0f, -1},
            {low, lc.layerConfiguration == 10 ? 6500.0f : 12500.0f, -1},
            {0.0f, 4000.0f, 0},
            {-1.0f, 4000.0f, -1},  // a given negative edge (the builders take it unchanged)
            {4000.0f, 4000.0f, -1},
            {4500.0f, 4000.0f, -1},
        };
        for (const auto& band : bands) {
            SCOPED_TRACE(std::to_string(band.low) + " to " + std::to_string(band.high));
            ConfigParams c;
            // Calls the builders directly because Build would turn the edge of -1 into its
            // default, and the row would then test a valid band.
            const int built = lc.layerConfiguration == 10 ? c.BuildLayer10(kRate, band.low, band.high)
                              : lc.layerConfiguration == 13
                                  ? c.BuildLayer13(lc.identifierType, kRate, band.low, band.high)
                                  : c.BuildLayer18(kRate, band.low, band.high);
            EXPECT_EQ(built, band.expected);
            EXPECT_EQ(c.UpdateAndCheckSettingsConsistency(), band.expected);
            // Must hold for refused bands too. The quality adjustment grows with the inverse of
            // the band width, so the row with equal edges would give an infinite value if the
            // width of 0 were divided by.
            EXPECT_TRUE(std::isfinite(c.signal.effectiveQuality));
        }
    }
}

TEST(LayerConfig, QualityLimitsAtTheConsistencyStep) {
    // Both ranges include their ends: quality 5 to 12 and pilot strength 0 to 1. Each refused row
    // breaks just one of the two limits, so its -1 can be put down to that setting.
    const struct {
        float quality;
        float pilot;
        int expected;
    } settings[] = {
        {5.0f, 0.0f, 0},   {12.0f, 1.0f, 0},  {4.9f, 0.25f, -1},  {12.1f, 0.25f, -1},
        {0.0f, 0.25f, -1}, {7.0f, 1.01f, -1}, {7.0f, -0.01f, -1},
    };
    for (const auto& lc : kLayouts) {
        for (const auto& s : settings) {
            SCOPED_TRACE(Name(lc) + " quality " + std::to_string(s.quality) + " pilot " + std::to_string(s.pilot));
            ConfigParams c;
            // The layout has to be valid before the settings change; otherwise a -1 from the
            // consistency step could come from the layout instead.
            ASSERT_EQ(Build(c, lc.layerConfiguration, lc.identifierType), 0);
            c.SetQuality(s.quality);
            c.SetPilotStrength(s.pilot);
            EXPECT_EQ(c.UpdateAndCheckSettingsConsistency(), s.expected);
        }
    }
}

TEST(LayerConfig, EffectiveQualityFollowsTheBandWidth) {
    // Below a reference width, 5000 Hz for the plain layout and 5856 Hz for the cyclic ones, the
    // quality changes by 1 - reference / width. For 4078 to 8014 Hz the width is 3936, so 6
    // becomes about 5.51, and the preset raises it to about 6.71. The last row shows the order: a
    // width of 1 Hz drives the value far below 0, the clamp makes it 0, and only then is 1.2
    // added.
    const struct {
        int layerConfiguration, identifierType;
        float low, high, quality;
        double expected;
    } cases[] = {
        // Plain layout, band 0..4000 Hz: r = 1.25, adjustment about -0.25.
        {10, -1, 0.0f, 4000.0f, 7.0f, 7.0 - 0.24999975},
        // Plain layout, band at least 5000 Hz wide: no adjustment.
        {10, -1, 500.0f, 5500.0f, 7.0f, 7.0},
        // Cyclic layout: 1 - 5856 / 3936; masking preset 2 adds 1.2.
        {13, 6, 4078.0f, 8014.0f, 6.0f, 6.0 + 1.0 - 5856.0 / 3936.0 + 1.2},
        // Cyclic layout, preset 1, band wider than 5856 Hz: no adjustment.
        {18, -1, 1000.0f, 7000.0f, 7.5f, 7.5},
        // A very narrow band would take the quality below 0: clamped to 0.
        {13, 7, 4000.0f, 4001.0f, 5.0f, 1.2},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.layerConfiguration) + " " + std::to_string(t.low) + ".." +
                     std::to_string(t.high));
        ConfigParams c;
        Build(c, t.layerConfiguration, t.identifierType, t.low, t.high);
        c.SetQuality(t.quality);
        c.UpdateAndCheckSettingsConsistency();
        EXPECT_NEAR(c.signal.effectiveQuality, t.expected, 1e-5);
        // The value -1 means that there is no second quality.
        EXPECT_EQ(c.signal.secondQuality, -1.0f);
    }
}

TEST(LayerConfig, Layer10QualityPresetsSetTheSecondQualityRange) {
    // Each index from 1 to 5 lowers the offset by 0.25 and widens the span by as much, so the
    // upper end stays at 10.45, as in 6.5 + 3.95. Index 9 lies outside the presets and gets the
    // values of preset 1.
    const struct {
        int index;
        float offset, span;
    } presets[] = {{1, 7.0f, 3.45f}, {2, 6.75f, 3.7f}, {3, 6.5f, 3.95f},
                   {4, 6.25f, 4.2f}, {5, 6.0f, 4.45f}, {9, 7.0f, 3.45f}};
    for (const auto& p : presets) {
        SCOPED_TRACE(p.index);
        ConfigParams c;
        ASSERT_EQ(Build(c, 10, -1), 0);
        c.qualityPresetIndex = p.index;
        EXPECT_EQ(c.ApplyPlainLayout(), 0);
        EXPECT_FLOAT_EQ(c.qualityOffset, p.offset);
        EXPECT_FLOAT_EQ(c.qualitySpan, p.span);
    }
}

TEST(LayerConfig, SecondQualityIsTheFartherEndOfItsRange) {
    ConfigParams c;
    ASSERT_EQ(Build(c, 10, -1, 1000.0f, 6000.0f), 0);  // 5000 Hz: no adjustment
    // The range runs from the offset to offset plus span. From 5.5 the ends lie 0.5 and 3.5 away,
    // which makes 9 the farther one.
    c.qualityOffset = 6.0f;
    c.qualitySpan = 3.0f;  // second quality range 6 .. 9
    c.SetQuality(5.5f);    // below the range: the farther end, 9
    EXPECT_EQ(c.UpdateAndCheckSettingsConsistency(), 0);
    EXPECT_FLOAT_EQ(c.signal.effectiveQuality, 5.5f);
    EXPECT_FLOAT_EQ(c.signal.secondQuality, 9.0f);

    ConfigParams inside;
    ASSERT_EQ(Build(inside, 10, -1, 1000.0f, 6000.0f), 0);
    inside.qualityOffset = 6.0f;
    inside.qualitySpan = 3.0f;
    inside.SetQuality(7.0f);  // inside the range: no second quality
    inside.UpdateAndCheckSettingsConsistency();
    EXPECT_FLOAT_EQ(inside.signal.secondQuality, -1.0f);
}

TEST(LayerConfig, CyclicLayerRecordsAndPrefixes) {
    // Types up to 21 use two extra symbols and an alphabet of 18, those from 22 on one symbol and
    // 17. Of the types listed, only 6, 7, 8, 23 and 26 are accepted.
    const struct {
        int type;
        int value, shift;
        int extraSymbols, alphabet;
        int expected;  // result of the builder
    } cases[] = {
        {6, 17, 0, 2, 18, 0},       {7, 18, 0, 2, 18, 0},       {8, 17, 8192, 2, 18, 0},   {9, 18, 8192, 2, 18, -1},
        {10, 17, 4096, 2, 18, -1},  {13, 18, 12288, 2, 18, -1}, {14, 17, 2048, 2, 18, -1}, {16, 17, 6144, 2, 18, -1},
        {21, 18, 14336, 2, 18, -1}, {22, 17, 0, 1, 17, -1},     {23, 17, 0, 1, 17, 0},     {26, 17, 0, 1, 17, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.type);
        ConfigParams c;
        // The record is compared for refused types as well: the builder returns -1 but still
        // leaves one layer with its code pair filled in.
        EXPECT_EQ(c.BuildCyclicLayer(t.type, 2, 2, 1, 16384, 4, 6.0f, kRate, 4078.0f, 8014.0f), t.expected);
        ASSERT_EQ(c.layers.size(), 1u);
        ASSERT_EQ(c.layers[0].codePairs.size(), 1u);
        EXPECT_EQ(c.layers[0].codePairs[0].value, t.value);
        EXPECT_EQ(c.layers[0].codePairs[0].shift, t.shift);
        EXPECT_TRUE(c.layers[0].secondCodePairs.empty());
        EXPECT_EQ(c.packetExtraSymbols, t.extraSymbols);
        EXPECT_EQ(c.prefixAlphabet, t.alphabet);
        // The symbol length shifted right by the shift bits: 16384 >> 4 = 1024.
        EXPECT_EQ(c.cyclicStep, 1024);
    }

    ConfigParams tl;
    ASSERT_EQ(Build(tl, 18, -1), 0);
    EXPECT_EQ(tl.extraBits, 10);
    EXPECT_EQ(tl.layers[0].extraBits, 10);
    EXPECT_EQ(tl.signal.layerCount, 4);
    EXPECT_TRUE(tl.signal.syncLayer);
    EXPECT_EQ(tl.markingMode, 5);
    EXPECT_EQ(tl.cyclicStep, 1024);
}

TEST(LayerConfig, DegenerateCyclicLayoutsAreRejectedSafely) {
    // None of these gives a usable cyclic step. As 16384 is 2 to the power 14, a shift of 15 is
    // the first that leaves 0, and a shift by a negative count is undefined in C++, so it must be
    // refused before it is computed.
    const struct { int symbolLength, shift; } cases[] = {{0, 4}, {16384, 15}, {16384, 31}, {16384, -1}, {-16384, 4}};
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.symbolLength) + " >> " + std::to_string(t.shift));
        ConfigParams c;
        const int built = c.BuildCyclicLayer(6, 2, 2, 1, t.symbolLength, t.shift, 6.0f, kRate, 4078.0f, 8014.0f);
        EXPECT_EQ(built, -1);
        EXPECT_EQ(c.UpdateAndCheckSettingsConsistency(), -1);
    }

    // Extreme layer types and a packet timing beyond 64 bits are refused, not
    // computed with overflowing arithmetic.
    const struct {
        int type, layerCount, symbolLength, shift;
    } extremes[] = {
        {std::numeric_limits<int>::min(), 1, 16384, 4},
        {std::numeric_limits<int>::max(), 1, 16384, 4},
        {6, std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 0},
        {7, std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 1},
    };
    for (const auto& t : extremes) {
        SCOPED_TRACE(std::to_string(t.type) + " x" + std::to_string(t.layerCount));
        ConfigParams c;
        EXPECT_EQ(
            c.BuildCyclicLayer(t.type, 2, 2, t.layerCount, t.symbolLength, t.shift, 6.0f, kRate, 4078.0f, 8014.0f), -1);
        // A product that wrapped around could show up as a negative period, even where the builder
        // reports the failure.
        EXPECT_GE(c.samplesPerPeriod, 0);
        EXPECT_EQ(c.UpdateAndCheckSettingsConsistency(), -1);
    }
    // The oversized values are written after a successful build, so here the consistency step has
    // to find the overflow by itself.
    ConfigParams wide;
    ASSERT_EQ(Build(wide, 10, -1), 0);
    wide.signal.layerCount = std::numeric_limits<int>::max();
    wide.signal.symbolLength = std::numeric_limits<int>::max();
    wide.cyclicStep = wide.signal.symbolLength;  // stays a plain layout
    EXPECT_EQ(wide.UpdateAndCheckSettingsConsistency(), -1);

    // A configuration no builder has filled has no cyclic step to work with.
    ConfigParams unbuilt;
    EXPECT_EQ(unbuilt.UpdateAndCheckSettingsConsistency(), -1);
}

TEST(LayerConfig, MarkingModeSetsCorrelationAndPassMode) {
    // The layout built below starts with a correlation length of 4096, so the row of mode 0 also
    // shows that the values are cleared. Modes 2 and 5 differ only in the pass mode.
    const struct {
        int mode, correlation, overlap;
        bool pass;
    } cases[] = {{0, 0, 0, false}, {2, 4096, 2048, false}, {5, 4096, 2048, true}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.mode);
        ConfigParams c;
        ASSERT_EQ(Build(c, 13, 6), 0);
        c.SetMarkingMode(t.mode);
        EXPECT_EQ(c.UpdateAndCheckSettingsConsistency(), 0);
        EXPECT_EQ(c.signal.correlationLength, t.correlation);
        EXPECT_EQ(c.signal.overlap, t.overlap);
        EXPECT_EQ(c.signal.passMode, t.pass);
    }
}

TEST(LayerConfig, ResetLayoutAndSetters) {
    ConfigParams c;
    ASSERT_EQ(Build(c, 10, -1), 0);
    // SetBypass moves both flags together, in either direction.
    c.SetBypass(false);
    EXPECT_FALSE(c.bypass);
    EXPECT_FALSE(c.plainConversion);
    c.SetBypass(true);
    EXPECT_TRUE(c.bypass);
    EXPECT_TRUE(c.plainConversion);

    // The layout fields go back to the values of a fresh configuration.
    c.ResetLayout();
    // Comparing with a new object instead of fixed numbers keeps the test right when a default
    // changes.
    const ConfigParams fresh;
    EXPECT_EQ(c.bitsPerSymbol, fresh.bitsPerSymbol);
    EXPECT_EQ(c.cyclicStep, fresh.cyclicStep);
    EXPECT_EQ(c.sizeFactor, fresh.sizeFactor);
    EXPECT_EQ(c.totalBits, fresh.totalBits);
    EXPECT_EQ(c.paritySymbols, fresh.paritySymbols);
    EXPECT_EQ(c.packetExtraSymbols, fresh.packetExtraSymbols);
    EXPECT_EQ(c.identifierBits, fresh.identifierBits);
    EXPECT_EQ(c.splitPayload, fresh.splitPayload);
    EXPECT_TRUE(c.layers.empty());
    // Signal parameters are not part of the layout.
    EXPECT_EQ(c.signal.symbolLength, 32768);
}

}  // namespace
