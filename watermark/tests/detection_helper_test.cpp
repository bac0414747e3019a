#include <gtest/gtest.h>

#include <vector>

#include "DetectorTestSignals.hpp"
#include "watermark/ActivityMonitor.hpp"
#include "watermark/BandCorrelator.hpp"
#include "watermark/DetectionHelper.hpp"

using namespace AudioWM;
using namespace AudioWM::testing;

TEST(DetectionHelper, BlockHistoryFollowsItsLength) {
    DetectionHelper h;
    // Detectors attach with shared off: one value is kept and dropped again.
    h.SetHistoryLength(true);
    EXPECT_EQ(h.historyLength, 1);
    EXPECT_FALSE(h.HasLongHistory());
    h.AddBlockEntry(1);
    h.EndBlock();
    EXPECT_TRUE(h.blockHistory.empty());
    EXPECT_TRUE(h.IsHistoryQuiet());

    // Shared and active: the history keeps up to sharedHistoryLength - 1
    // values; a block without entries leaves it unchanged.
    h.shared = true;
    h.SetHistoryLength(true);
    EXPECT_EQ(h.historyLength, 8);
    h.AddBlockEntry(1);
    h.AddBlockEntry(2);
    EXPECT_EQ(h.BlockValue(), 3);  // summed without a shared correlator
    h.EndBlock();
    EXPECT_EQ(h.blockHistory, std::vector<std::int32_t>{3});
    EXPECT_FALSE(h.IsHistoryQuiet());
    h.EndBlock();
    EXPECT_EQ(h.blockHistory, std::vector<std::int32_t>{3});
    EXPECT_EQ(h.BlockValue(), 3);  // the newest history value without entries
    for (int i = 0; i < 10; ++i) {
        h.AddBlockEntry(0);
        h.EndBlock();
    }
    EXPECT_EQ(h.blockHistory.size(), 7u);
    EXPECT_TRUE(h.IsHistoryQuiet());
    h.sharedHistoryLength = 0;
    h.SetHistoryLength(true);
    EXPECT_EQ(h.historyLength, 1);
    h.SetHistoryLength(false);
    EXPECT_EQ(h.historyLength, 1);

    // A skipped block clears the history; the phase window marks entries.
    h.SkipBlock();
    h.EndBlock();
    EXPECT_TRUE(h.blockHistory.empty());
    h.shared = true;
    h.sharedHistoryLength = 8;
    h.SetHistoryLength(true);
    h.UpdatePhaseWindow(true, 100, 32, 512, 3, 0);  // 512 x (32 - 4) - 100 is not within [16, 32)
    EXPECT_FALSE(h.phaseWindow);
    h.phaseWindow = true;
    h.AddBlockEntry(1);
    EXPECT_EQ(h.blockEntries.back(), 10);
    EXPECT_FALSE(h.IsHistoryQuiet());
}

TEST(DetectionHelper, SharedCorrelatorTransformsOncePerBlockAndCachesTheWhitenedInput) {
    const SignalParams p = LayerTenParams();
    const std::int32_t d = 4;
    BandCorrelator detector;
    detector.Init(1024, d, 41, 107, d, p.lowBandEdge / kRate, p.highBandEdge / kRate, 8);
    DetectionHelper h;
    h.AttachDetector(d, detector, false, kRate);
    ASSERT_NE(h.sharedCorrelator, nullptr);
    EXPECT_EQ(h.sharedLength, 4096);
    EXPECT_EQ(h.unionLowBin, 41);
    EXPECT_EQ(h.unionHighBin, 107);

    const std::vector<float> first = WhiteNoise(4096, 1);
    const std::vector<float> second = WhiteNoise(4096, 2);
    h.BeginBlock();
    const std::vector<float> whitened = h.WhitenedInput(detector, first.data(), 4096);
    ASSERT_EQ(whitened.size(), 4096u);
    h.PrepareDetectorInput(detector, whitened.data(), d);
    EXPECT_EQ(h.sharedTransforms, 1);
    EXPECT_FALSE(detector.GetCorrelator()->IsWideBandEmpty());
    // Later calls in the block reuse the shared spectrum and the cache.
    EXPECT_EQ(h.WhitenedInput(detector, second.data(), 4096), whitened);
    h.PrepareDetectorInput(detector, whitened.data(), d);
    EXPECT_EQ(h.sharedTransforms, 1);
    // A new block whitens again.
    h.EndBlock();
    EXPECT_NE(h.WhitenedInput(detector, second.data(), 4096), whitened);

    h.Release();
    EXPECT_EQ(h.sharedCorrelator, nullptr);
    EXPECT_EQ(h.sharedLength, 0);
}

TEST(ActivityMonitor, OneLayerNeverMeasuresAndStaysActive) {
    ActivityMonitor m;
    m.Init(LayerThirteenParams(), 2, 4);
    EXPECT_FALSE(m.enabled);
    EXPECT_TRUE(m.levels.empty());
    EXPECT_EQ(m.counterLimit, 703);  // hops in 30 s: 1.44e6 / 2048
    const std::vector<float> silence(4096, 0.0f);
    EXPECT_TRUE(m.Update(silence.data(), 4096, true));
    EXPECT_EQ(m.LayerMode(), 1);

    SignalParams several = LayerThirteenParams();
    several.layerCount = 4;
    m.Init(several, 2, 4);
    EXPECT_TRUE(m.enabled);
    EXPECT_EQ(m.levels.size(), 4u);
    // Silence drives the mean level to 0: inactive until the counter runs out.
    EXPECT_FALSE(m.Update(silence.data(), 4096, true));
    for (int i = 0; i < 703; ++i) {
        m.Tick();
    }
    EXPECT_TRUE(m.Update(silence.data(), 4096, false));
    m.Clear();
    EXPECT_FALSE(m.Update(silence.data(), 4096, true));
    EXPECT_EQ(m.LayerMode(), 1);
}
