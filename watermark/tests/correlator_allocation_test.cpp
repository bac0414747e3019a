// The per-block calls of the correlators allocate nothing once configured.
// A replacement of the global operator new counts allocations while a flag
// is set.

#include <gtest/gtest.h>
#include <test_helpers/CountingAllocator.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "NoiseSignals.hpp"
#include "watermark/BandCorrelator.hpp"
#include "watermark/CircCorrelator.hpp"
#include "watermark/ShapingFilter.hpp"

namespace {

using namespace AudioWM;
using namespace AudioWM::testing;
using test_helpers::AllocationCounter;

// A detector's correlator: base 256 (decimated), wide 512 (full rate), long
// 1024 (a whole period); row 0 with 8 frames, row 1 with 8 full-rate frames,
// row 2 with one period pattern.
std::unique_ptr<CircCorrelator> DetectorCorrelator() {
    auto c = std::make_unique<CircCorrelator>(256, nullptr, false, 512, 2u, 300.0 / 48000, 10000.0 / 48000, 2u, 4u);
    for (unsigned i = 0; i < 8; ++i) c->AddPattern(Noise(256, i), 1.0);
    c->SetRowFactors({1.0}, false);
    c->SelectRow(0, true, 0, false);
    c->ReleasePatterns();
    for (unsigned i = 0; i < 8; ++i) c->AddPattern(Noise(512, 20 + i), 1.0);
    c->SetRowFactors({2.0}, false);
    c->SelectRow(1, true, 0, false);
    c->ReleasePatterns();
    c->AddPattern(Noise(1024, 40), 1.0);
    c->SetRowFactors({4.0}, false);
    c->SelectRow(2, true, 0, true);
    c->ReleasePatterns();
    return c;
}

TEST(CorrelatorAllocationTest, CounterSeesAllocations) {
    AllocationCounter counter;
    auto p = std::make_unique<std::vector<float>>(10);
    EXPECT_EQ(counter.Count(), 2);
}

TEST(CorrelatorAllocationTest, CircCorrelatorBlockCalls) {
    auto c = DetectorCorrelator();
    auto shared = DetectorCorrelator();
    const std::vector<float> frame = Noise(256, 99);
    const std::vector<float> wide = Noise(512, 98);
    const std::vector<float> period = Noise(1024, 97);
    std::vector<float> column(256);
    std::vector<Complex32f> bandCopy;
    bandCopy.reserve(512);
    float window[17];

    for (int block = 0; block < 3; ++block) {
        AllocationCounter counter;
        // Row-0 scan over every frame pattern.
        c->Reset();
        c->PrepareInput(frame.data(), 256, 0, 0, false, false);
        float energy = 0;
        for (std::int32_t i = 0; i < c->PatternCount(0); ++i) {
            float peak = 0, global = 0, zero = 0;
            std::int32_t lag = 0, globalLag = 0;
            c->FindPeak(i, 0, 128, &lag, peak, &globalLag, &global, &zero, &energy, 0, nullptr, 0, false);
        }
        c->CorrelateColumn(3, column.data(), 256, false, true);
        // Period correlation over the long set.
        c->Reset();
        c->PrepareInput(period.data(), 1024, 2, 0, true, false);
        float peak = 0;
        std::int32_t lag = 0;
        c->FindPeak(0, -512, 512, &lag, peak, nullptr, nullptr, nullptr, &energy, 2, window, 9, true);
        // Full-rate check through a wide band shared from another correlator.
        shared->Reset();
        shared->PrepareInput(wide.data(), 512, 0, 0, false, false);
        std::int32_t lo = 0, hi = 0;
        const std::vector<Complex32f>& band = shared->WideBand(lo, hi);
        bandCopy.assign(band.begin(), band.end());
        c->Reset();
        c->ImportWideBand(bandCopy, lo);
        c->FindPeak(5, -512, 256, &lag, peak, nullptr, nullptr, nullptr, &energy, 1, window, 17, false);
        EXPECT_EQ(counter.Count(), 0) << "block " << block;
    }
}

TEST(CorrelatorAllocationTest, BandCorrelatorWhitening) {
    // A detector's history (L + overlap at full rate) whitened for the period
    // correlation (decimated synthesis) and for the full-rate check.
    BandCorrelator b;
    b.Init(2048, 2, 6, 213, 2u, 300.0 / 48000, 10000.0 / 48000, 4u);
    const std::int32_t n = 16384 + 2048;
    const std::vector<float> history = Noise(static_cast<std::size_t>(n), 5);
    std::vector<float> decimated;
    std::vector<float> full;
    decimated.reserve(static_cast<std::size_t>(b.WhitenOutputLength(n, false, true)));
    full.reserve(static_cast<std::size_t>(b.WhitenOutputLength(n, false, false)));
    for (int block = 0; block < 3; ++block) {
        AllocationCounter counter;
        b.Whiten(decimated, history.data(), n, false, true, false);
        b.Whiten(full, history.data(), n);
        b.Whiten(decimated, history.data(), n / 2, true, true, true);
        EXPECT_EQ(counter.Count(), 0) << "block " << block;
    }
}

TEST(CorrelatorAllocationTest, SpectralShapingFilterRepeatedRun) {
    // Frames and scratch are made by the first run; later runs of the same
    // size, in every normalisation path, allocate nothing.
    FilterSettings settings(true);
    settings.regularisedMode = true;
    settings.rampEnabled = true;
    SignalParams params;
    SpectralShapingFilter f(&settings, params, 1);
    const std::vector<float> noise = Noise(16384, 6);
    std::vector<float> out;
    f.Run(noise.data(), out, true, 1024, 1, 1.0f, 16384, 3, false);
    f.Run(noise.data(), out, false, 1024, 1, 0.5f, 16384, 3, false);
    for (int run = 0; run < 2; ++run) {
        AllocationCounter counter;
        f.Run(noise.data(), out, true, 1024, 1, 1.0f, 16384, 3, false);
        f.Run(noise.data(), out, false, 1024, 1, 0.5f, 16384, 3, false);
        EXPECT_EQ(counter.Count(), 0) << "run " << run;
    }
}

}  // namespace
