#include <gtest/gtest.h>

#include <cstdio>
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
