#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "watermark/DetectorHolder.hpp"
#include "watermark/LayerTable.hpp"
#include "watermark/MarkingScheduler.hpp"
#include "watermark/MathHelpers.hpp"
#include "watermark/SignalParams.hpp"

namespace {

using namespace AudioWM;

SignalParams Params(float quality, std::int32_t correlationLength, std::int32_t pilotType, float pilotStrength) {
    SignalParams p;
    p.effectiveQuality = quality;
    p.correlationLength = correlationLength;
    p.pilotType = pilotType;
    p.pilotStrength = pilotStrength;
    return p;
}

// A table with a sign layer and a pattern layer over a few bins, every
// pattern a unit phasor, so that both layers mark.
LayerTable TwoLayerTable(const SignalParams& params) {
    constexpr std::int32_t kBins = 16, kColumns = 4, kRows = 2;
    LayerTable t;
    t.Reset();
    t.AddLayers(kRows * kColumns, kBins, kColumns, kBins, 20, 9.0f, 36, true, false, params);
    std::vector<Complex32f> pattern(kBins);
    for (std::int32_t k = 0; k < kRows * kColumns; ++k) {
        for (std::int32_t b = 0; b < kBins; ++b) pattern[b] = {std::cos(0.3f * (k + b)), std::sin(0.3f * (k + b))};
        t.StorePattern(k, pattern.data());
    }
    return t;
}

TEST(MarkingSchedulerTest, ReapplyingParametersRebuildsGainsAndTonesAndKeepsTheLayerCount) {
    // Built with a correlation length, so with two layer gains.
    const SignalParams built = Params(6.0f, 4, 1, 50.0f);
    MarkingScheduler s(built, 48000.0f);
    ASSERT_EQ(s.LayerGains().size(), 2u);

    // The new set has no correlation length; the gains still number two, as
    // the table and the per-block lists were sized for them.
    SignalParams raised = Params(10.0f, 0, 2, 20.0f);
    raised.classifierEnabled = true;
    s.ApplySignalParams(raised);
    ASSERT_EQ(s.LayerGains().size(), 2u);
    EXPECT_FLOAT_EQ(s.LayerGains()[0], DbToLinear((10.0f - 6.0f) * 3.0f));
    EXPECT_FLOAT_EQ(s.LayerGains()[1], DbToLinear(3.0f * (10.0f - 6.0f)));
    EXPECT_EQ(s.Pilots().Frequencies(), (std::vector<double>{8613.28125, 6890.625}));
    EXPECT_FLOAT_EQ(s.Pilots().AmplitudeFactor(), 0.2f);
    EXPECT_FLOAT_EQ(s.Pilots().LevelGain(), 1.0f);

    // Lowering the quality again starts from the quality applied last; the
    // first gain also takes a quarter of the drop.
    s.ApplySignalParams(Params(6.0f, 0, 0, 20.0f));
    EXPECT_FLOAT_EQ(s.LayerGains()[0], DbToLinear((6.0f - (1.0f + 10.0f)) * 3.0f));
    EXPECT_FLOAT_EQ(s.LayerGains()[1], DbToLinear(3.0f * (6.0f - 10.0f)));
    EXPECT_FALSE(s.PilotsEnabled());
    EXPECT_NEAR(s.Pilots().LevelGain(), std::pow(10.0f, -6.0f / 20.0f), 1e-6f);

    // A quality the masking model refuses changes nothing.
    const std::vector<float> before = s.LayerGains();
    EXPECT_THROW(s.ApplySignalParams(Params(12.5f, 4, 1, 50.0f)), std::logic_error);
    EXPECT_EQ(s.LayerGains(), before);
    EXPECT_FALSE(s.PilotsEnabled());
    EXPECT_THROW(s.SetQuality(-0.5f), std::logic_error);
    EXPECT_FLOAT_EQ(s.GetSampleRate(), 48000.0f);

    // Without a correlation length there is one gain, from the change alone.
    MarkingScheduler single(Params(8.0f, 0, 0, 0.0f), 48000.0f);
    single.ApplySignalParams(Params(5.0f, 4, 0, 0.0f));
    ASSERT_EQ(single.LayerGains().size(), 1u);
    EXPECT_FLOAT_EQ(single.LayerGains()[0], DbToLinear(-9.0f));
}

TEST(MarkingSchedulerTest, MarksInBoundsAfterReapplyingAndReportsTheFrontLayer) {
    const SignalParams built = Params(6.0f, 4, 1, 50.0f);
    LayerTable table = TwoLayerTable(built);
    ASSERT_EQ(table.LayerCount(), 2);
    DetectorHolder holder;
    MarkingScheduler s(built, 48000.0f);
    EXPECT_EQ(s.FrontLayer(), 0);

    SignalParams changed = Params(9.0f, 0, 4, 80.0f);
    changed.classifierEnabled = true;
    changed.quietBinFill = true;
    s.ApplySignalParams(changed);

    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> block(MarkingScheduler::kBlockLength);
    std::int32_t outputs = 0;
    for (std::int32_t n = 0; n < 12; ++n) {
        for (float& v : block) v = noise(rng);
        std::int32_t marked = 0;
        if (s.ProcessBlock(holder, table, PatternPositions{16 * (n % 8), -1}, marked, block.data(), nullptr, true, 1,
                           n % 3)) {
            ++outputs;
            for (const float v : block) ASSERT_TRUE(std::isfinite(v));
        }
        // One block is queued, whose layer is the front one.
        EXPECT_EQ(s.FrontLayer(), n % 3) << n;
    }
    EXPECT_EQ(outputs, 11);
}

}  // namespace
