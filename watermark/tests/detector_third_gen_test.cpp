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

// Votes alone lock only where a lock above the threshold T = 6.8 was held.
// Another key's mark under music gives weak peaks (strength about 4) at one
// lag for several tests in a row; on a fresh detector they must never lock,
// however many votes they gather. Our own mark, once locked above T, may be
// found again under loud music only on weak peaks at its lag (the core has
// realigned its frames by less than a block since): that lock is kept. The
// place is the whole position on the period: weak peaks with the same lag
// in another frame of the period (a chance peak of unmarked noise after the
// lock was lost) never lock.
// Geometry of the bare detector (layer configuration 10, D = 4): K = 16,
// J = 4, M = 4, B = 128, so the decision is M + 1 - J + K / 2 = 9 and a
// lock needs score + votes > 9 (above T: score + 2, above T + 2: score + 4).
TEST(DetectorThirdGen, VotesAloneLockOnlyWhereALockWasHeldAboveTheThreshold) {
    struct Case {
        const char* name;
        bool lockFirst;       // lock above T at lag 30, then lose the lock
        bool reset;           // Reset between the lost lock and the weak peaks
        std::int32_t frame;   // of the weak peaks (the lock is at frame 0)
        std::int32_t lag;     // of the weak peaks (strength 4.5)
        std::int32_t lockAt;  // 1-based weak test that locks, 0: none within 40
    };
    const Case cases[] = {
        {"weak peaks on a fresh detector", false, false, 0, 30, 0},
        {"weak peaks at the lag of the lost lock", true, false, 0, 30, 3},  // votes 8, 9, 10 (strong + lost tests)
        {"weak peaks within a block of it", true, false, 0, 30 + 128, 11},  // votes of the weak peaks only
        {"weak peaks just over a block away", true, false, 0, 30 + 129, 0},
        {"weak peaks at its lag one frame on", true, false, 1, 30, 0},
        {"weak peaks at its lag half a period on", true, false, 8, 30, 0},
        {"weak peaks after a reset", true, true, 0, 30, 0},
    };
    for (const Case& c : cases) {
        DetectorThirdGen d(4, 32768, 4096, 2048, false);
        ASSERT_EQ(d.FramesPerPeriod(), 16);
        ASSERT_EQ(d.BlocksPerHop(), 4);
        ASSERT_EQ(d.testInterval, 4);
        ASSERT_EQ(d.BlockLengthDecimated(), 128);
        Detector::Result r;
        r.lag = 30;
        if (c.lockFirst) {
            r.strength = 9.0f;  // score 4, 8, 12: locks on the third test
            for (std::int32_t t = 0; t < 3; ++t) d.Judge(r);
            ASSERT_TRUE(d.SyncingOnGoing) << c.name;
            r.strength = 0.0f;  // nothing found: the fifth miss loses the lock
            for (std::int32_t t = 0; t < 5; ++t) d.Judge(r);
            ASSERT_FALSE(d.SyncingOnGoing) << c.name;
        }
        if (c.reset) d.Reset();
        r.frame = c.frame;
        r.lag = c.lag;
        r.strength = 4.5f;
        std::int32_t lockAt = 0;
        for (std::int32_t t = 1; t <= 40 && lockAt == 0; ++t) {
            if (d.Judge(r)) lockAt = t;
        }
        EXPECT_EQ(lockAt, c.lockAt) << c.name;
    }
}
