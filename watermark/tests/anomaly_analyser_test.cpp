#include "watermark/AnomalyAnalyser.hpp"

#include <gtest/gtest.h>
#include <test_helpers/CountingAllocator.hpp>
#include <test_helpers/TempDirTest.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using AudioWM::AnomalyAnalyser;
using AudioWM::AnomalyLog;

// Geometry used throughout: symbol length 16384, 4 blocks per hop, two
// cycles: 2 x layers x 16384 / (4 x 512) = 16 x layers hops per cycle, a
// layer period of 16 hops, a layer step of 1 with two layers. K = 4 frames a
// period, the synchronisation row starting at frame 4.
constexpr std::int32_t kSymbol = 16384;
constexpr std::int32_t kJ = 4;
constexpr std::int32_t kK = 4;
constexpr std::int32_t kStart = 4;

AnomalyAnalyser Configured(std::int32_t layers, std::int32_t tolerance = 0, std::int32_t cycles = 2) {
    AnomalyAnalyser a;
    a.Configure(layers, tolerance, cycles, kSymbol, kJ);
    a.Reset();
    return a;
}

// The decision fields a one-layer analyser must never leave.
void ExpectOneLayerDefaults(const AnomalyAnalyser& a) {
    EXPECT_EQ(a.decidedLayer, 0);
    EXPECT_EQ(a.mLayerToWatermark, 0);
    EXPECT_TRUE(a.mWatermarkNowPresence);
    EXPECT_FALSE(a.WatermarkNowPayload);
    EXPECT_EQ(a.phaseOffset, 0);
    EXPECT_TRUE(a.resyncRequest);
    EXPECT_EQ(a.NextSyncPositionCounter, 0);
    EXPECT_EQ(a.AnomalyType2, 0);
    EXPECT_EQ(a.WatermarkNotAuthorizedCountDown, 0);
    EXPECT_EQ(a.CounterSyncLayer1, -1);
    EXPECT_FALSE(a.statsEnabled);
    EXPECT_TRUE(a.armed);
    EXPECT_FALSE(a.countingDown);
    EXPECT_FALSE(a.IsWatermarkNow());
    EXPECT_FALSE(a.IsPeriodAligned(kK));
}

// One hop of the cyclic detector with arbitrary detection results, every
// per-hop entry point in the order the detector uses them.
void DriveHop(AnomalyAnalyser& a, std::mt19937& gen, float& presence) {
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_int_distribution<int> frame(kStart - 1, kStart + kK);
    std::uniform_int_distribution<int> block(-1, 200);
    std::uniform_int_distribution<int> advance(0, kJ);
    a.BeginHop();
    const bool valid = coin(gen) != 0;
    const int position = coin(gen) != 0 ? frame(gen) : -1;
    const int mark = block(gen);
    a.RecordHop(position, mark, valid);
    if (coin(gen) != 0 && a.IsPeriodAligned(kK)) a.SeedHistory(0, kK, kStart + kK);
    a.Update(valid, coin(gen) != 0, kK, kStart, kJ, 512, kSymbol, presence);
    std::int32_t consistency = 0;
    a.CheckConsistency(frame(gen), block(gen), 512, kJ, kK, kSymbol, consistency);
    bool next = false;
    a.CheckNextSync(frame(gen), block(gen), kJ, kK, kStart, next);
    if (coin(gen) != 0) a.SetLastMark(block(gen));
    if (coin(gen) != 0) a.Arm();
    if (coin(gen) != 0 && coin(gen) != 0) a.ForceReset();
    if (coin(gen) != 0 && coin(gen) != 0) a.Restart();
    a.ResetTracking();
    a.InvalidateLayer();
    (void)a.IsWatermarkNow();
    for (int b = 0; b < kJ; ++b) a.AdvanceHops(advance(gen) == 0 ? 0 : 1, coin(gen) != 0);
}

TEST(AnomalyAnalyserTest, OneLayerKeepsTheDecisionFieldsAtTheirDefaults) {
    AnomalyAnalyser fresh;
    EXPECT_EQ(fresh.layerCount, 1);
    ExpectOneLayerDefaults(fresh);

    AnomalyAnalyser a = Configured(1);
    EXPECT_EQ(a.cycleHops, 16);
    std::mt19937 gen(7);
    float presence = 1.0f;
    for (int hop = 0; hop < 2000; ++hop) DriveHop(a, gen, presence);
    ExpectOneLayerDefaults(a);
    EXPECT_EQ(presence, 1.0f);
    // Only the hop record and the counters move; the record stays one cycle long.
    EXPECT_LE(a.hopPositions.size(), 16u);
    EXPECT_EQ(a.hopPositions.size(), a.syncMarks.size());
    EXPECT_GT(a.hopCounter, 0);
}

TEST(AnomalyAnalyserTest, ConfigureRefusesPeriodsOfZeroHops) {
    struct Case {
        const char* what;
        std::int32_t layers, cycles, symbol, blocksPerHop;
    };
    const Case refused[] = {
        {"no cycles", 2, 0, kSymbol, kJ},
        {"negative cycles", 2, -3, kSymbol, kJ},
        {"a cycle of 1 hop for 3 layers", 3, 1, kSymbol, 64},  // 1 x 3 x 16384 / (64 x 512)
        {"no blocks per hop", 2, 2, kSymbol, 0},
        {"no blocks per hop, one layer", 1, 2, kSymbol, 0},
        {"layer step of 0", 2, 64, 8192, kJ},
        {"cycle beyond 32 bits", 2, std::numeric_limits<std::int32_t>::max(), kSymbol, 1},
    };
    for (const Case& c : refused) {
        AnomalyAnalyser a = Configured(2);
        a.hopPositions = {5};
        a.syncMarks = {9};
        EXPECT_THROW(a.Configure(c.layers, 1, c.cycles, c.symbol, c.blocksPerHop), std::invalid_argument) << c.what;
        // Nothing changed.
        EXPECT_EQ(a.layerCount, 2) << c.what;
        EXPECT_EQ(a.cycleHops, 32) << c.what;
        EXPECT_EQ(a.tolerance, 0) << c.what;
        EXPECT_EQ(a.hopPositions, std::vector<std::int32_t>{5}) << c.what;
    }

    AnomalyAnalyser boundary;  // one hop a layer
    boundary.Configure(3, 1, 1, kSymbol, 32);
    EXPECT_EQ(boundary.cycleHops, 3);
    EXPECT_FALSE(boundary.mWatermarkNowPresence);
    EXPECT_FALSE(boundary.WatermarkNowPayload);

    // Several layers written by hand without a cycle: inert, no division by 0.
    AnomalyAnalyser hand;
    hand.layerCount = 2;
    hand.mLayerToWatermark = 1;
    hand.CounterSyncLayer1 = 5;
    hand.hopCounter = 50;
    float presence = 1.0f;
    hand.RecordHop(-1, 3, true);
    hand.Update(false, true, kK, kStart, kJ, 512, kSymbol, presence);
    hand.CorrectOffset(kStart, kK, 512, kJ);
    hand.PhaseUpdate(false, true, kJ);
    EXPECT_EQ(presence, 1.0f);
    EXPECT_EQ(hand.mLayerToWatermark, 1);

    // One layer needs no period: a cycle of 0 hops is accepted and the record
    // stays empty.
    AnomalyAnalyser single;
    single.Configure(1, 0, 0, kSymbol, kJ);
    EXPECT_EQ(single.cycleHops, 0);
    single.RecordHop(5, 9, true);
    EXPECT_TRUE(single.hopPositions.empty());
    EXPECT_TRUE(single.mWatermarkNowPresence);
}

TEST(AnomalyAnalyserTest, CountsWrapByModuloInsteadOfLooping) {
    struct Case {
        std::int64_t now, sync;
        std::int32_t j, period;
        std::int64_t want;
    };
    const Case cases[] = {
        {100, 0, 4, 32, 0},  // no synchronisation yet
        {100, -1, 4, 32, 0},
        {100, 20, 4, 32, 20},                 // (100 - 20) / 4, not reduced
        {0, 100, 1, 7, 5},                    // -100 brought into [0, 7)
        {0, 100, 4, 25, 0},                   // -25: whole periods
        {0, std::int64_t{1} << 40, 1, 3, 2},  // far behind: no loop of 2^40 / 3 steps
        {0, 100, 1, 0, 0},                    // a zero period is no period
        {0, 100, 0, 7, 0},                    // nor are zero blocks per hop
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AudioWM::HopsSinceSync(c.now, c.sync, c.j, c.period), c.want) << c.now << " " << c.sync;
    }

    const AudioWM::LayerHop lh = AudioWM::SplitHop(37, 32, 2);  // 37 rem 32 = 5: layer 0, hop 5
    EXPECT_EQ(lh.layer, 0);
    EXPECT_EQ(lh.hop, 5);
    const AudioWM::LayerHop second = AudioWM::SplitHop(20, 32, 2);
    EXPECT_EQ(second.layer, 1);
    EXPECT_EQ(second.hop, 4);
    const AudioWM::LayerHop none = AudioWM::SplitHop(20, 1, 2);
    EXPECT_EQ(none.layer, 0);
    EXPECT_EQ(none.hop, 0);

    // The layer-change branch of AdjustCount brings any negative count into
    // the layer period at once.
    AnomalyAnalyser a = Configured(2);
    a.mLayerToWatermark = 1;
    a.lastAuthorizedLayer = 0;
    a.decidedLayer = 0;
    EXPECT_EQ(a.AdjustCount(-2000000001), 15);  // -2000000001 mod 16
    EXPECT_TRUE(a.countingDown);
    EXPECT_FALSE(a.armed);
    EXPECT_EQ(a.AdjustCount(-32), 16);  // a whole number of periods: 0 becomes q
    a.decidedLayer = 1;
    EXPECT_EQ(a.AdjustCount(-3), 14);  // the decided layer: one more hop, no countdown
    EXPECT_FALSE(a.countingDown);
    // Same layer as authorised: a count just below 0 goes to the next period.
    a.lastAuthorizedLayer = 1;
    EXPECT_EQ(a.AdjustCount(-5), 12);  // -5 + 16 + 1
    EXPECT_FALSE(a.countingDown);
    EXPECT_EQ(a.AdjustCount(-40), -8);  // far below: one cycle later
    EXPECT_TRUE(a.countingDown);
}

TEST(AnomalyAnalyserTest, RecordDropsTheOldestHopOfBothLists) {
    AnomalyAnalyser a = Configured(2);  // 32 hops a cycle
    for (int i = 0; i < 35; ++i) a.RecordHop(100 + i, 1000 + i, i % 2 == 0);
    ASSERT_EQ(a.hopPositions.size(), 32u);
    ASSERT_EQ(a.syncMarks.size(), 32u);
    EXPECT_EQ(a.hopPositions.front(), 103);
    EXPECT_EQ(a.syncMarks.front(), -1);  // hop 3 was not valid
    EXPECT_EQ(a.syncMarks[1], 1004);
    EXPECT_EQ(a.hopPositions.back(), 134);

    // An idle hop (no block advanced) is taken back at the next hop's start.
    a.AdvanceHops(0, false);
    EXPECT_TRUE(a.idleHop);
    a.BeginHop();
    EXPECT_EQ(a.hopPositions.size(), 31u);
    EXPECT_EQ(a.hopPositions.back(), 133);
    EXPECT_EQ(a.NextSyncPositionCounter, 1);
    a.AdvanceHops(0, true);  // the detector keeps the hop
    EXPECT_FALSE(a.idleHop);
    a.AdvanceHops(3, false);
    EXPECT_EQ(a.hopCounter, 2);  // from -1
    EXPECT_EQ(a.blockCounter, 3);

    a.RecordHop(7, 0, false);
    a.SetLastMark(55);
    EXPECT_EQ(a.syncMarks.back(), 55);
    a.SetLastMark(66);  // only a missing mark is replaced
    EXPECT_EQ(a.syncMarks.back(), 55);
}

TEST(AnomalyAnalyserTest, LayerSearchRetriesAndGivesUpOnTheLastLayer) {
    // Not the last layer: the eighth failed retry moves on to the next layer.
    AnomalyAnalyser a = Configured(2);
    a.mLayerToWatermark = 0;
    a.AnomalyType2 = 6;
    a.resyncRequest = false;
    a.RetryLayer(512, false);  // 6 + 2
    EXPECT_EQ(a.mLayerToWatermark, 1);
    EXPECT_EQ(a.AnomalyType2, 0);
    EXPECT_TRUE(a.resyncRequest);

    // The last layer: 8 to 11 change nothing, the first value above 11 resets
    // the tracking and selects layer 1.
    AnomalyAnalyser last = Configured(2);
    last.mLayerToWatermark = 1;
    last.CounterSyncLayer1 = 40;
    last.hopPositions = {4, 5};
    last.syncMarks = {8, 9};
    last.AnomalyType2 = 7;
    for (int want = 8; want <= 11; ++want) {
        last.RetryLayer(512, true);
        EXPECT_EQ(last.AnomalyType2, want);
        EXPECT_EQ(last.mLayerToWatermark, 1);
        EXPECT_EQ(last.CounterSyncLayer1, 40);
        EXPECT_EQ(last.hopPositions.size(), 2u);
    }
    last.RetryLayer(512, true);
    EXPECT_EQ(last.AnomalyType2, 0);
    EXPECT_EQ(last.mLayerToWatermark, 1);
    EXPECT_EQ(last.CounterSyncLayer1, -1);
    EXPECT_TRUE(last.hopPositions.empty());
    EXPECT_TRUE(last.armed);
}

TEST(AnomalyAnalyserTest, UpdateRetriesTheLayerWhenAValidTestComesEarly) {
    AnomalyAnalyser a = Configured(2);
    a.mLayerToWatermark = 1;
    a.lastAuthorizedLayer = 1;
    a.CounterSyncLayer1 = 8;
    a.hopCounter = 100;
    a.armed = false;
    a.NextSyncPositionCounter = 5;
    a.RecordHop(kStart, 77, true);  // the newest position is the period start: matched
    float presence = 1.0f;
    a.Update(true, true, kK, kStart, kJ, 512, kSymbol, presence);
    EXPECT_EQ(a.AnomalyType2, 1);
    EXPECT_FALSE(a.WatermarkNowPayload);  // a valid test refuses the payload
    EXPECT_EQ(a.NextSyncPositionCounter, 4);
    EXPECT_EQ(presence, 1.0f);
}

TEST(AnomalyAnalyserTest, SynchronisationLossByLayer) {
    struct Case {
        const char* what;
        std::int32_t layers, layer, counter;
        bool countingDown, loss;
    };
    // Two layers: 16 hops a layer period; the counter's remainder decides.
    const Case cases[] = {
        {"due now (remainder 1, not counting down)", 2, 1, 17, false, true},
        {"due now (remainder 0, counting down)", 2, 1, 32, true, true},
        {"remainder 5, low bits near 8", 2, 1, 5, false, false},
        {"remainder 14, low bits far from 8", 2, 1, 14, false, true},
        {"remainder 2", 2, 1, 2, false, false},
        {"later layer, due, counting down", 3, 2, 0, true, true},
        {"later layer, not due", 3, 2, 7, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnomalyAnalyser a = Configured(c.layers);
        a.mLayerToWatermark = c.layer;
        a.CounterSyncLayer1 = 12;
        a.NextSyncPositionCounter = c.counter;
        a.countingDown = c.countingDown;
        a.phaseOffset = 99;
        a.RecordHop(-1, 0, false);  // no detection on this hop
        float presence = 0.8f;
        a.CheckSyncLoss(presence);
        EXPECT_EQ(presence, c.loss ? 0.0f : 0.8f);
        EXPECT_EQ(a.mWatermarkNowPresence, c.loss);
        if (c.loss) {
            EXPECT_TRUE(a.hopPositions.empty());
            EXPECT_EQ(a.mLayerToWatermark, 0);
            EXPECT_EQ(a.phaseOffset, 0);
            // The first layer loses its anchor as well; a later one keeps it.
            EXPECT_EQ(a.CounterSyncLayer1, c.layer <= 1 ? -1 : 12);
        } else {
            EXPECT_EQ(a.missedSyncs, 1);
            EXPECT_EQ(a.CounterSyncLayer1, 12);
        }
    }

    // A later layer whose sync is due while not counting down starts the
    // countdown to the end of the cycle instead.
    AnomalyAnalyser a = Configured(3);  // 48 hops, 16 a layer
    a.mLayerToWatermark = 2;
    a.CounterSyncLayer1 = 12;
    a.NextSyncPositionCounter = 1;
    a.RecordHop(-1, 0, false);
    float presence = 0.8f;
    a.CheckSyncLoss(presence);
    EXPECT_EQ(presence, 0.8f);
    EXPECT_TRUE(a.WatermarkNowPayload);
    EXPECT_TRUE(a.countingDown);
    EXPECT_EQ(a.NextSyncPositionCounter, 32);

    // A detection on the hop: nothing to decide.
    AnomalyAnalyser seen = Configured(2);
    seen.mLayerToWatermark = 1;
    seen.NextSyncPositionCounter = 17;
    seen.RecordHop(kStart, 0, true);
    seen.CheckSyncLoss(presence);
    EXPECT_EQ(seen.missedSyncs, 0);
}

TEST(AnomalyAnalyserTest, ConfirmSyncAtTheEndOfTheCountdown) {
    // The newest position is the period start: the payload of the layer is due.
    for (bool valid : {false, true}) {
        AnomalyAnalyser a = Configured(2);
        a.mLayerToWatermark = 1;
        a.lastAuthorizedLayer = 1;
        a.CounterSyncLayer1 = 8;
        a.countingDown = true;
        a.NextSyncPositionCounter = 0;
        a.RecordHop(kStart, 40, true);
        a.ConfirmSync(true, valid, kStart, kK);
        EXPECT_FALSE(a.armed);
        EXPECT_EQ(a.WatermarkNowPayload, !valid);
        EXPECT_EQ(a.decidedLayer, 1);
        EXPECT_EQ(a.AnomalyType2, valid ? 1 : 0);
        EXPECT_FALSE(a.countingDown);
        EXPECT_EQ(a.NextSyncPositionCounter, 16);
    }

    // Overdue by more than half a period: restart and resynchronise.
    AnomalyAnalyser late = Configured(2);
    late.mLayerToWatermark = 1;
    late.CounterSyncLayer1 = 8;
    late.NextSyncPositionCounter = -9;
    late.resyncRequest = false;
    late.ConfirmSync(true, false, kStart, kK);
    EXPECT_EQ(late.CounterSyncLayer1, -1);
    EXPECT_EQ(late.NextSyncPositionCounter, -2);
    EXPECT_TRUE(late.resyncRequest);
}

class AnomalyLogTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        TempDirTest::TearDown();
    }
    std::string Text() const {
        const Bytes bytes = ReadAll(Path(AnomalyLog::kFileName));
        return std::string(bytes.begin(), bytes.end());
    }
    bool FileExists() const { return std::filesystem::exists(Path(AnomalyLog::kFileName)); }

    std::filesystem::path previous_;
};

TEST_F(AnomalyLogTest, AnomaliesAreWrittenOnlyInDebugMode) {
    // Not in debug mode: anomalies reset the tracking but write nothing.
    AnomalyAnalyser quiet = Configured(2);
    quiet.blockCounter = 42;
    quiet.RetryLayer(512, true);
    quiet.ForceReset();
    EXPECT_FALSE(FileExists());

    AnomalyAnalyser a = Configured(2);
    a.EnsureLog();
    a.blockCounter = 42;
    a.RetryLayer(512, true);
    EXPECT_EQ(Text(), "3\t42\n");
    a.blockCounter = 43;
    a.ForceReset();
    EXPECT_EQ(Text(), "3\t42\n5\t43\n");
    EXPECT_EQ(a.log->Count(3), 1);
    EXPECT_EQ(a.log->Count(5), 1);
    EXPECT_EQ(a.log->Count(2), 0);
    EXPECT_EQ(a.mLayerToWatermark, -1);  // the forced reset invalidates the layer

    // The counter is written as an unsigned 64-bit value.
    a.blockCounter = (std::int64_t{1} << 40) + 7;
    a.RetryLayer(512, false);
    EXPECT_EQ(Text(), "3\t42\n5\t43\n3\t1099511627783\n");

    // Reset closes the log: debug mode ends until the detector asks again.
    a.Reset();
    EXPECT_EQ(a.log, nullptr);
    a.RetryLayer(512, true);
    EXPECT_EQ(Text(), "3\t42\n5\t43\n3\t1099511627783\n");

    // A second analyser appends to the same file.
    AnomalyAnalyser b = Configured(2);
    b.EnsureLog();
    b.ForceReset();
    EXPECT_EQ(Text(), "3\t42\n5\t43\n3\t1099511627783\n5\t0\n");
}

TEST_F(AnomalyLogTest, TimingChecksLogTheirAnomalies) {
    // Offset drift: the newest position disagrees with the hop count.
    AnomalyAnalyser drift = Configured(2);
    drift.EnsureLog();
    drift.hopCounter = 100;
    drift.CounterSyncLayer1 = 40;           // (100 - 40) / 4 = 15 hops into the layer period
    drift.RecordHop(kStart + 3, 50, true);  // 15 rem K = 3 frames past the start: in step
    drift.CorrectOffset(kStart, kK, 512, kJ);
    EXPECT_EQ(drift.phaseOffset, 15 * 512 * kJ);
    EXPECT_FALSE(FileExists());
    drift.resyncRequest = false;
    drift.RecordHop(kStart + 1, 51, true);  // two frames early
    drift.CorrectOffset(kStart, kK, 512, kJ);
    EXPECT_EQ(Text(), "6\t0\n");
    EXPECT_TRUE(drift.resyncRequest);
    EXPECT_EQ(drift.CounterSyncLayer1, -1);
    EXPECT_EQ(drift.phaseOffset, 0);

    // Authorisation withdrawn: the period start seen while hops were still due.
    AnomalyAnalyser auth = Configured(2);
    auth.EnsureLog();
    auth.mLayerToWatermark = 1;
    auth.WatermarkNowPayload = true;
    auth.NextSyncPositionCounter = 1;
    auth.RecordHop(kStart, 50, true);
    auth.CheckAuthorization(false, kStart, 512);
    EXPECT_EQ(Text(), "6\t0\n4\t0\n");
    EXPECT_FALSE(auth.WatermarkNowPayload);
    EXPECT_TRUE(auth.armed);
    EXPECT_EQ(auth.lastAuthorizedLayer, 0);  // reset with the counters

    // Synchronisation not confirmed: the newest position is not the one
    // before the period start.
    AnomalyAnalyser confirm = Configured(2);
    confirm.EnsureLog();
    confirm.mLayerToWatermark = 1;
    confirm.CounterSyncLayer1 = 8;
    confirm.RecordHop(kStart + 2, 50, true);
    confirm.ConfirmSync(true, false, kStart, kK);
    EXPECT_EQ(Text(), "6\t0\n4\t0\n2\t0\n");
    EXPECT_EQ(confirm.CounterSyncLayer1, -1);
}

TEST_F(AnomalyLogTest, ConsistencyOfTheRecordedCycle) {
    // Two layers of symbol length 32768 (layer step 2), one cycle of 8 hops
    // (1 x 2 x 32768 / (16 x 512)), 4 a layer period; the analyser is one hop
    // past its anchor.
    auto make = [](std::int32_t tolerance = 0) {
        AnomalyAnalyser a;
        a.Configure(2, tolerance, 1, 32768, 16);
        a.Reset();
        a.EnsureLog();
        a.mLayerToWatermark = 1;
        a.CounterSyncLayer1 = 0;
        a.hopCounter = 16;
        for (int i = 0; i < 8; ++i) a.RecordHop(kStart + i % kK, 100 + i, true);
        return a;
    };
    constexpr std::int32_t kBlocks = 16;

    // Within the tolerance (K hops) the frame must repeat the oldest mark.
    AnomalyAnalyser a = make(1);
    a.inconsistency = 2;
    std::int32_t out = 0;
    a.CheckConsistency(kStart, 100, 512, kBlocks, kK, 32768, out);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(a.inconsistency, 0);
    // An odd distance from the oldest mark is off the layer step.
    out = 0;
    a.CheckConsistency(kStart, 101, 512, kBlocks, kK, 32768, out);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(a.inconsistency, 1);
    // An even one is a layer step: it counts as an agreement.
    out = 0;
    a.CheckConsistency(kStart, 102, 512, kBlocks, kK, 32768, out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(a.inconsistency, 1);
    EXPECT_EQ(a.agreements, 1);

    // Past the tolerance the payload changes from cycle to cycle: another
    // frame is no fault, and an agreeing one is not needed.
    a = make(0);
    for (std::int32_t frame : {101, 103, kStart - 2, kStart}) {
        out = 0;
        a.CheckConsistency(kStart, frame, 512, kBlocks, kK, 32768, out);
        EXPECT_EQ(out, 0) << frame;
        EXPECT_EQ(a.inconsistency, 0) << frame;
    }
    // A whole number of layers after the oldest position is: twice and the
    // tracking is dropped with anomaly 1.
    a.CheckConsistency(kStart, kStart + 2, 512, kBlocks, kK, 32768, out);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(a.inconsistency, 2);
    EXPECT_FALSE(FileExists());
    a.CheckConsistency(kStart, kStart + 2, 512, kBlocks, kK, 32768, out);
    EXPECT_EQ(Text(), "1\t0\n");
    EXPECT_EQ(a.mLayerToWatermark, -1);
    EXPECT_TRUE(a.hopPositions.empty());

    // Not one whole cycle recorded: no check.
    AnomalyAnalyser partial = make();
    partial.syncMarks.pop_back();
    partial.hopPositions.pop_back();
    out = 7;
    partial.CheckConsistency(kStart, 101, 512, kBlocks, kK, 32768, out);
    EXPECT_EQ(out, 7);

    // The next synchronisation is due when the oldest mark or the one after
    // it lines up with the offset.
    AnomalyAnalyser next = make();
    next.hopCounter = 0;  // within the tolerance
    bool due = false;
    next.CheckNextSync(kStart, 99, kBlocks, kK, kStart, due);
    EXPECT_FALSE(due);
    next.CheckNextSync(kStart, 100, kBlocks, kK, kStart, due);
    EXPECT_TRUE(due);
    // The mark after the oldest one, one block on, when the expected frame
    // is not the one just after the oldest position.
    next.syncMarks[0] = 50;
    due = false;
    next.CheckNextSync(kStart, 100, kBlocks, kK, kStart, due);
    EXPECT_TRUE(due);
    due = false;
    next.CheckNextSync(kStart, 100, kBlocks, kK, kStart + 1 - kK, due);  // K + e = oldest position + 1
    EXPECT_FALSE(due);
    next.CheckNextSync(kStart + 1, 100, kBlocks, kK, kStart, due);  // another position: no change
    EXPECT_FALSE(due);
    next.hopCounter = 32;  // two hops past the anchor: beyond the tolerance of 0
    next.CheckNextSync(kStart, 100, kBlocks, kK, kStart, due);
    EXPECT_FALSE(due);
}

TEST(AnomalyAnalyserTest, AlignedCountsAndSeededHistory) {
    struct Case {
        std::vector<std::int32_t> list;
        std::int64_t from, to;
        std::int32_t bin, n, wantCount, wantBin;
    };
    const Case cases[] = {
        {{3, 4, 5, 6}, 0, 4, -1, 4, 4, 3},   // every entry one frame on: bin 3
        {{3, 4, 5, 6}, 0, 4, 3, 4, 4, 3},    // the given bin
        {{3, 4, 5, 6}, 0, 4, 9, 4, 0, 9},    // a bin beyond the histogram
        {{0, 0, 2, 2}, 0, 4, -1, 4, 2, 0},   // bins 0, 3, 0, 3: a tie goes to the first bin
        {{1, 1, 1, 1}, 0, 99, -1, 2, 2, 0},  // range clamped to the list
        {{1, 2, 3}, 2, 1, -1, 4, 0, 0},      // empty range
        {{1, 2, 3}, 0, 3, -1, 0, 0, -1},     // no bins
    };
    for (const Case& c : cases) {
        std::int32_t bin = c.bin;
        EXPECT_EQ(AnomalyAnalyser::CountAligned(c.list, c.from, c.to, bin, c.n), c.wantCount);
        EXPECT_EQ(bin, c.wantBin);
    }

    // Seeding after an external alignment: one period of positions ending at
    // the sync row, and marks counting up to the start.
    AnomalyAnalyser a = Configured(2);
    a.SeedHistory(0, kK, kStart + kK);
    EXPECT_EQ(a.hopPositions, (std::vector<std::int32_t>{4, 5, 6, 7}));
    EXPECT_EQ(a.syncMarks, (std::vector<std::int32_t>{8, 9, 10, 11}));
    EXPECT_TRUE(a.IsPeriodAligned(kK));
    a.RecordHop(-1, 0, false);
    EXPECT_FALSE(a.IsPeriodAligned(kK));  // five hops: off the period
    for (int i = 0; i < 3; ++i) a.RecordHop(-1, 0, false);
    EXPECT_TRUE(a.IsPeriodAligned(kK));

    // A skip leaves the newest marks alone.
    AnomalyAnalyser skip = Configured(2);
    skip.SeedHistory(2, 2, 10);
    EXPECT_EQ(skip.hopPositions, (std::vector<std::int32_t>{8, 9, 8, 9}));
    EXPECT_EQ(skip.syncMarks, (std::vector<std::int32_t>{10, 11, -1, -1}));

    AnomalyAnalyser none = Configured(2);
    EXPECT_FALSE(none.IsPeriodAligned(kK));  // nothing recorded
    none.SeedHistory(0, 0, 5);               // an empty period seeds nothing
    EXPECT_TRUE(none.hopPositions.empty());
}

TEST(AnomalyAnalyserTest, StatisticsAnchorTheFirstLayer) {
    // Four valid hops whose marks lie a whole period (K = 4 frames) after
    // their positions, all at the same place in the period: the third count
    // passes the threshold of 2 and anchors layer 1's period three hops back.
    AnomalyAnalyser a = Configured(2);
    a.hopCounter = 200;
    a.resyncRequest = false;
    for (int i = 0; i < 4; ++i) a.RecordHop(kStart + i, kStart + kK + i, true);
    a.Stats(false, kStart, kJ, kK, kSymbol);
    EXPECT_EQ(a.CounterSyncLayer1, 200 - 3 * kJ);
    EXPECT_EQ(a.mLayerToWatermark, 1);
    EXPECT_TRUE(a.resyncRequest);
    EXPECT_EQ(a.decidedLayer, 0);              // (200 - 188) / 4 = 3 hops into the cycle
    EXPECT_EQ(a.NextSyncPositionCounter, 13);  // rest of the period: 16 + 0 - 4 + 1
    EXPECT_TRUE(a.countingDown);
    EXPECT_FALSE(a.armed);

    // Marks that do not advance past their positions count for nothing.
    AnomalyAnalyser none = Configured(2);
    none.hopCounter = 200;
    for (int i = 0; i < 4; ++i) none.RecordHop(kStart + i, kStart + i, true);
    none.Stats(false, kStart, kJ, kK, kSymbol);
    EXPECT_EQ(none.CounterSyncLayer1, -1);
    EXPECT_EQ(none.mLayerToWatermark, 0);

    // Through Update: an armed analyser with an invalid test runs the
    // statistics, then the main step counts the new period down.
    AnomalyAnalyser u = Configured(2);
    u.hopCounter = 200;
    for (int i = 0; i < 4; ++i) u.RecordHop(kStart + i, kStart + kK + i, true);
    float presence = 1.0f;
    u.Update(false, true, kK, kStart, kJ, 512, kSymbol, presence);
    EXPECT_EQ(u.CounterSyncLayer1, 188);
    EXPECT_EQ(u.mLayerToWatermark, 1);
    EXPECT_EQ(u.NextSyncPositionCounter, 12);  // 13, one hop consumed
    EXPECT_EQ(u.hopsSinceCheck, 1);
    EXPECT_FALSE(u.idleHop);
}

// The four-layer geometry: symbol length 32768, 4 blocks per hop, 16 frames a
// period from frame 256, 10 symbols a packet: 10 x 4 x 32768 / (4 x 512) =
// 640 hops a cycle, 160 a layer period, a layer step of 4 frames.
AnomalyAnalyser FourLayers() {
    AnomalyAnalyser a;
    a.Configure(4, 3, 10, 32768, 4);
    a.Reset();
    return a;
}
constexpr std::int32_t kFourK = 16;
constexpr std::int32_t kFourStart = 256;

TEST(AnomalyAnalyserTest, AFirstAnchorIsAChangeWhateverItsValue) {
    // Sixteen hops of one period with marks a period ahead: the anchor lands
    // 15 hops before hop counter 59, that is at -1, wrapped by one cycle of
    // blocks (4 x 640) to 2559.
    struct Case {
        const char* what;
        std::int64_t previous;
        bool resync;
    };
    const Case cases[] = {
        {"no anchor yet", -1, true},
        {"the same anchor", 2559, false},
        {"the same anchor a cycle later", 2559 + 2560, false},
        {"another anchor", 2555, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnomalyAnalyser a = FourLayers();
        a.mLayerToWatermark = 1;  // as a failed layer search leaves it
        a.CounterSyncLayer1 = c.previous;
        a.hopCounter = 59;
        for (int i = 0; i < kFourK; ++i) a.RecordHop(kFourStart + i, kFourStart + kFourK + i, true);
        a.resyncRequest = false;
        a.Stats(false, kFourStart, 4, kFourK, 32768);
        EXPECT_EQ(a.CounterSyncLayer1, 2559);
        EXPECT_EQ(a.mLayerToWatermark, 1);
        EXPECT_EQ(a.resyncRequest, c.resync);
    }
}

TEST(AnomalyAnalyserTest, FourLayersAnchorFromASeededPeriodAndCountToTheNextLayer) {
    // The cyclic detector's order of calls once synchronised, every test
    // valid. Its own marks lie before the positions and count for nothing; the
    // history seeded from the second buffer (one period, one symbol back)
    // anchors layer 1's period.
    AnomalyAnalyser a = FourLayers();
    a.ResetTracking();
    a.InvalidateLayer();
    float presence = 0.5f;
    for (int hop = 0; hop <= 144; ++hop) {
        SCOPED_TRACE(hop);
        a.BeginHop();
        a.RecordHop(kFourStart + hop % kFourK, 100, true);
        if ((a.statsEnabled || a.CounterSyncLayer1 < 0) && a.IsPeriodAligned(kFourK)) {
            a.SeedHistory(kFourK, kFourK, kFourStart + kFourK);
        }
        a.Update(true, true, kFourK, kFourStart, 4, 512, 32768, presence);
        if (hop < 15) {
            ASSERT_EQ(a.CounterSyncLayer1, -1);
            ASSERT_EQ(a.mLayerToWatermark, -1);
        } else if (hop == 15) {
            // 31 hops since the period start (16 seeded, 16 recorded).
            EXPECT_EQ(AudioWM::HopsSinceSync(a.hopCounter, a.CounterSyncLayer1, 4, 640), 31);
            EXPECT_EQ(a.mLayerToWatermark, 1);
            EXPECT_TRUE(a.resyncRequest);
            EXPECT_TRUE(a.countingDown);
            EXPECT_EQ(a.NextSyncPositionCounter, 160 - 32);
        } else if (hop < 144) {
            ASSERT_EQ(a.NextSyncPositionCounter, 143 - hop);
            ASSERT_EQ(a.mLayerToWatermark, 1);
        } else {
            // The second layer period starts: the next period is counted.
            EXPECT_EQ(AudioWM::HopsSinceSync(a.hopCounter, a.CounterSyncLayer1, 4, 640), 160);
            EXPECT_EQ(a.decidedLayer, 1);
            EXPECT_FALSE(a.countingDown);
            EXPECT_EQ(a.NextSyncPositionCounter, 160);
        }
        for (int block = 1; block <= 4; ++block) a.AdvanceHops(1, block != 4);
    }
}

TEST(AnomalyAnalyserTest, ArmAndWatermarkNow) {
    AnomalyAnalyser a = Configured(2);
    a.mLayerToWatermark = -1;
    a.CounterSyncLayer1 = 30;
    a.missedSyncs = 3;
    a.WatermarkNowPayload = true;
    a.Arm();
    EXPECT_TRUE(a.statsEnabled);
    EXPECT_TRUE(a.mWatermarkNowPresence);
    EXPECT_FALSE(a.WatermarkNowPayload);
    EXPECT_EQ(a.missedSyncs, 0);
    EXPECT_EQ(a.CounterSyncLayer1, -1);  // an invalid layer restarts the counters
    EXPECT_EQ(a.mLayerToWatermark, 0);
    EXPECT_FALSE(a.IsWatermarkNow());

    a.mLayerToWatermark = 1;
    a.CounterSyncLayer1 = 30;
    a.countingDown = true;
    a.NextSyncPositionCounter = 2;
    EXPECT_FALSE(a.IsWatermarkNow());
    a.NextSyncPositionCounter = 0;
    EXPECT_TRUE(a.IsWatermarkNow());
    a.countingDown = false;
    a.NextSyncPositionCounter = 2;
    EXPECT_TRUE(a.IsWatermarkNow());
    a.NextSyncPositionCounter = -1;
    EXPECT_FALSE(a.IsWatermarkNow());
}

TEST(AnomalyAnalyserTest, PerHopCallsAllocateNothingOnceConfigured) {
    // The counter sees allocations (the replacement is the one in use).
    std::unique_ptr<std::vector<int>> probe;
    {
        test_helpers::AllocationCounter counter;
        probe = std::make_unique<std::vector<int>>(10);
        ASSERT_GE(counter.Count(), 2);
    }
    probe.reset();

    for (std::int32_t layers : {1, 2, 3}) {
        SCOPED_TRACE(layers);
        AnomalyAnalyser a = Configured(layers);
        std::mt19937 gen(11 + layers);
        float presence = 1.0f;
        {
            test_helpers::AllocationCounter counter;
            for (int hop = 0; hop < 5000; ++hop) DriveHop(a, gen, presence);
            EXPECT_EQ(counter.Count(), 0);
        }
        EXPECT_LE(a.hopPositions.size(), static_cast<std::size_t>(a.cycleHops));
        EXPECT_EQ(a.hopPositions.size(), a.syncMarks.size());
    }
}

}  // namespace
