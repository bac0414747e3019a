// Steady-state detection allocates nothing: every operator new of this test
// program is counted while counting is switched on.

#include <gtest/gtest.h>
#include <test_helpers/CountingAllocator.hpp>

#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "DetectorTestSignals.hpp"
#include "watermark/DetectorHolder.hpp"

using namespace AudioWM;
using namespace AudioWM::testing;

namespace {

// Runs `seconds` of marked audio through a configured holder and returns the
// allocations made during the last `countedSeconds`.
long SteadyStateAllocations(const SignalParams& params, std::int32_t rows, std::int32_t valueRows, bool carrier,
                            std::int32_t detectionLength, double seconds, double countedSeconds, bool& locked) {
    const PatternTable table = BuildPatternTable(99, params, rows, carrier, valueRows);
    DetectorHolder holder;
    holder.CreateDetector(DetectorDecimation(kRate, params.highBandEdge, params.payloadScheme), false, detectionLength,
                          params, 14, 3, 2);
    holder.Configure(params, true, kRate);
    // Spectra go in row by row, each row's columns in sequence, and all of them must be added
    // before BuildReferences turns them into references.
    for (std::int32_t r = 0; r < table.rows; ++r) {
        for (std::int32_t j = 0; j < table.columns; ++j) {
            holder.AddReferenceSpectrum(table.Pattern(r, j), table.bins);
        }
    }
    holder.BuildReferences(true, table.bins, table.columns, valueRows);
    MarkedStream source(&table, 333, 0.02f, 1);
    const auto blocks = static_cast<std::size_t>(seconds * kRate / 512);
    // Both counts truncate: at 48 kHz, 8 s gives 750 blocks and 5 s gives 468, so counting starts
    // at block 282.
    const auto counted = static_cast<std::size_t>(countedSeconds * kRate / 512);
    std::vector<float> audio(blocks * 512);
    // All audio is synthesised before the loop, so the source's own allocations cannot fall into
    // the counted stretch.
    source.Next(audio.data(), audio.size());
    BlockDriver driver{holder};
    // Left empty through the warm-up, where first-use buffers may still grow; emplace starts the
    // counting mid-loop.
    std::optional<test_helpers::AllocationCounter> counter;
    for (std::size_t b = 0; b < blocks; ++b) {
        // Needs 0 < counted <= blocks; otherwise no block matches, the counter stays empty and the
        // result is 0 without a measurement.
        if (b == blocks - counted) counter.emplace();
        driver.Step(audio.data() + b * 512, true);
    }
    const long allocations = counter ? counter->Count() : 0;
    counter.reset();
    locked = holder.IsSyncing();
    return allocations;
}

}  // namespace

TEST(DetectorAllocation, SteadyStateThirdGenerationDetectionAllocatesNothing) {
    bool locked = false;
    EXPECT_EQ(SteadyStateAllocations(LayerTenParams(), 16, 16, true, 32768, 8.0, 5.0, locked), 0);
    // Without a lock at the end, a zero count could come from a detector that never reached its
    // synchronised path.
    EXPECT_TRUE(locked);
}

TEST(DetectorAllocation, SteadyStateCyclicDetectionAllocatesNothing) {
    bool locked = false;
    // 17 rows are the 16 values plus the cyclic scheme's extra row; 1024 is the cyclic step, 16384
    // / 16.
    EXPECT_EQ(SteadyStateAllocations(LayerThirteenParams(), 17, 16, false, 1024, 8.0, 5.0, locked), 0);
}
