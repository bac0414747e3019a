#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "DetectorTestSignals.hpp"
#include "watermark/DetectorHolder.hpp"
#include "watermark/DetectorThirdGen.hpp"
#include "watermark/MathHelpers.hpp"

using namespace AudioWM;
using namespace AudioWM::testing;

namespace {

constexpr std::int64_t kKey = 4711;
constexpr std::int32_t kRows = 16;

struct ThirdGenFixture {
    SignalParams params = LayerTenParams();
    PatternTable table;
    DetectorHolder holder;

    explicit ThirdGenFixture(std::int64_t key = kKey) {
        table = BuildPatternTable(key, params, kRows, true, kRows);
        holder.CreateDetector(DetectorDecimation(kRate, params.highBandEdge, params.payloadScheme), false,
                              params.symbolLength, params, 0, 0, 2);
        holder.Configure(params, true, kRate);
        for (std::int32_t r = 0; r < table.rows; ++r) {
            for (std::int32_t j = 0; j < table.columns; ++j) {
                holder.AddReferenceSpectrum(table.Pattern(r, j), table.bins);
            }
        }
        holder.BuildReferences(true, table.bins, table.columns, table.rows);
    }
};

}  // namespace

// Blocks until the detector first reports synchronisation; -1 when it never
// does within `blocks`.
std::int32_t RunUntilLock(DetectorHolder& holder, MarkedStream& source, std::size_t blocks, bool align,
                          std::int32_t* phaseAtLock = nullptr) {
    BlockDriver driver{holder};
    std::vector<float> block(512);
    for (std::size_t b = 0; b < blocks; ++b) {
        source.Next(block.data(), block.size());
        driver.Step(block.data(), align);
        if (holder.IsSyncing()) {
            if (phaseAtLock != nullptr) {
                *phaseAtLock = holder.BlockPhase(0, 0);
            }
            return static_cast<std::int32_t>(b);
        }
    }
    return -1;
}

constexpr std::size_t BlocksOf(double seconds) { return static_cast<std::size_t>(seconds * 48000.0 / 512.0); }

TEST(DetectorThirdGen, LocksOnDelayedAudioAndReportsTheDelayAsBlockPhase) {
    // The marking scheduler shifts its frame grid forward by the block phase
    // (AlignToDetection): for marks that start delta samples into the stream
    // the phase must be delta modulo 512.
    for (std::int32_t delta : {0, 100, 300, 511, 1000, 20037}) {
        ThirdGenFixture f;
        MarkedStream source(&f.table, delta, 0.02f, 5u + static_cast<std::uint32_t>(delta));
        std::int32_t phase = -1;
        const std::int32_t lock = RunUntilLock(f.holder, source, BlocksOf(10.0), false, &phase);
        ASSERT_GE(lock, 0) << delta;
        EXPECT_LT(lock * 512, static_cast<std::int32_t>(3 * kRate) + delta) << delta;  // within 3 s of the marks
        EXPECT_EQ(phase, PositiveMod(delta, 512)) << delta;
    }
}

TEST(DetectorThirdGen, SchedulerAlignmentBringsThePhaseToZeroAndTheTestsBecomeValid) {
    ThirdGenFixture f;
    MarkedStream source(&f.table, 1234, 0.015f, 77);
    BlockDriver driver{f.holder};
    std::vector<float> block(512);
    std::int32_t validBlocks = 0;
    std::int32_t lastBlocks = 0;
    const std::size_t blocks = BlocksOf(8.0);
    for (std::size_t b = 0; b < blocks; ++b) {
        source.Next(block.data(), block.size());
        driver.Step(block.data(), true);
        if (b >= blocks - 200) {
            ++lastBlocks;
            EXPECT_TRUE(f.holder.IsSyncing()) << b;
            EXPECT_EQ(f.holder.BlockPhase(0, 0), 0) << b;
            std::vector<bool> bits;
            f.holder.AppendTestValid(bits);
            ASSERT_EQ(bits.size(), 1u);
            validBlocks += bits[0] ? 1 : 0;
        }
    }
    // Once aligned, the refinement confirms the position on most hops.
    EXPECT_GT(validBlocks, lastBlocks / 2);
    std::vector<std::pair<std::int32_t, std::int32_t>> entries;
    std::vector<bool> signs;
    std::vector<float> probabilities;
    f.holder.DetectionReport(entries, signs, probabilities);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_GE(entries[0].first, 0);
    EXPECT_EQ(probabilities, std::vector<float>{0.0f});  // Q7 model off without a second quality
}

TEST(DetectorThirdGen, UnmarkedAudioNeverLocks) {
    ThirdGenFixture f;
    MarkedStream source(nullptr, 0, 0.0f, 11);
    EXPECT_EQ(RunUntilLock(f.holder, source, BlocksOf(180.0), true), -1);
}

TEST(DetectorThirdGen, AudioMarkedWithAnotherKeyNeverLocks) {
    ThirdGenFixture f(kKey);
    const PatternTable other = BuildPatternTable(kKey + 1, f.params, kRows, true, kRows);
    MarkedStream source(&other, 77, 0.03f, 9);
    EXPECT_EQ(RunUntilLock(f.holder, source, BlocksOf(180.0), true), -1);
}

TEST(DetectorThirdGen, ConsumeSamplesRotatesOrClearsTheCorrelationInputAndShiftsTheTracking) {
    const std::int32_t l = 32768 / 4;
    HistoryBuffer history;
    history.AssignZeros(4096);
    auto fresh = [&]() {
        auto d = std::make_unique<DetectorThirdGen>(4, 32768, 4096, 2048, false);
        for (std::int32_t i = 0; i < l; ++i) {
            d->correlationInput[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
        }
        OffsetCandidate peak;
        peak.position = 5;
        peak.weight = 1;
        d->peakTracker.Push(peak, 512);
        d->ConfirmOffset = false;
        return d;
    };

    // A whole block keeps the refined offset and rotates the input by a
    // block (128 decimated samples); all but the last M x N values beyond
    // the newest frame are cleared.
    auto d = fresh();
    d->offset_refined = -3;
    d->ConsumeSamples(512, history);
    EXPECT_EQ(d->offset_refined, -3);
    EXPECT_EQ(d->correlationInput[0], 129.0f);
    EXPECT_EQ(d->correlationInput[1023], 1152.0f);
    EXPECT_EQ(d->correlationInput[1024], 0.0f);
    EXPECT_EQ(d->correlationInput[1024 + 4095], 0.0f);
    EXPECT_EQ(d->correlationInput[1024 + 4096], 5249.0f);
    EXPECT_EQ(d->correlationInput[static_cast<std::size_t>(l - 1)], 128.0f);
    EXPECT_EQ(d->peakTracker.entries.size(), 1u);

    // Another count: the input is cleared and the refined offset becomes the
    // remainder; a shift of up to 8 samples moves the tracked peaks...
    d = fresh();
    d->ConsumeSamples(512 + 5, history);
    EXPECT_EQ(d->offset_refined, 5);
    EXPECT_EQ(d->offset, 1);
    EXPECT_EQ(d->correlationInput[0], 0.0f);
    ASSERT_EQ(d->peakTracker.entries.size(), 1u);
    EXPECT_EQ(d->peakTracker.entries[0].position, 10);
    EXPECT_FALSE(d->ConfirmOffset);
    // ... a larger one clears the tracking.
    d = fresh();
    d->ConsumeSamples(512 + 9, history);
    EXPECT_TRUE(d->peakTracker.entries.empty());
    EXPECT_TRUE(d->ConfirmOffset);
    // More than the history holds: nothing moves.
    d = fresh();
    d->ConsumeSamples(4 * 4097, history);
    EXPECT_EQ(d->correlationInput[0], 1.0f);
    EXPECT_EQ(d->blockNum, 0);
}

TEST(DetectorThirdGen, CandidateListAndQ7ModelEdges) {
    std::vector<CandidateEntry> list;
    list.reserve(17);
    for (std::int32_t i = 0; i < 17; ++i) {
        AppendCandidate(list, {i, false, false}, 16);
    }
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list.front().position, 1);  // the 17th pushed the oldest out
    float average = 0.0f;
    EXPECT_EQ(CountNear(3, list, 2, 8192, false, average), 5);  // positions 1 .. 5
    EXPECT_FLOAT_EQ(average, 0.0f);
    list.back() = {8190, true, true};
    list[0] = {1, true, true};
    // Folded across the period; two stronger entries add (strong + 1).
    EXPECT_EQ(CountNear(0, list, 2, 8192, true, average), 4 + 4 + 1 + (2 + 1));

    Q7Model q7;
    EXPECT_FALSE(q7.Enabled());
    q7.SingleUpdate(50.0f);
    q7.WindowUpdate(50.0f);
    EXPECT_EQ(q7.probaEmbedAtLeastQ7, 0.0f);  // weight 0: no probability
    q7.weight = 3.0f;
    q7.SingleUpdate(50.0f);  // log10 50 = 1.70 above 1.30: certain
    q7.WindowUpdate(1.0f);
    EXPECT_FLOAT_EQ(q7.probaEmbedAtLeastQ7, 3.0f);
    q7.Clear();
    q7.SingleUpdate(10.0f);  // 1.0 - 1.30 below 0
    q7.WindowUpdate(1.0f);
    EXPECT_FLOAT_EQ(q7.probaEmbedAtLeastQ7, 0.0f);
}
