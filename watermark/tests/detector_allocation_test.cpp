// Steady-state detection allocates nothing: every operator new of this test
// program is counted while counting is switched on.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "DetectorTestSignals.hpp"
#include "watermark/DetectorHolder.hpp"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

void* Allocate(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    const auto a = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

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
    for (std::int32_t r = 0; r < table.rows; ++r) {
        for (std::int32_t j = 0; j < table.columns; ++j) {
            holder.AddReferenceSpectrum(table.Pattern(r, j), table.bins);
        }
    }
    holder.BuildReferences(true, table.bins, table.columns, valueRows);
    MarkedStream source(&table, 333, 0.02f, 1);
    const auto blocks = static_cast<std::size_t>(seconds * kRate / 512);
    const auto counted = static_cast<std::size_t>(countedSeconds * kRate / 512);
    std::vector<float> audio(blocks * 512);
    source.Next(audio.data(), audio.size());
    BlockDriver driver{holder};
    gAllocations = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        gCounting = b >= blocks - counted;
        driver.Step(audio.data() + b * 512, true);
    }
    gCounting = false;
    locked = holder.IsSyncing();
    return gAllocations.load();
}

}  // namespace

TEST(DetectorAllocation, SteadyStateThirdGenerationDetectionAllocatesNothing) {
    bool locked = false;
    EXPECT_EQ(SteadyStateAllocations(LayerTenParams(), 16, 16, true, 32768, 8.0, 5.0, locked), 0);
    EXPECT_TRUE(locked);
}

TEST(DetectorAllocation, SteadyStateCyclicDetectionAllocatesNothing) {
    bool locked = false;
    EXPECT_EQ(SteadyStateAllocations(LayerThirteenParams(), 17, 16, false, 1024, 8.0, 5.0, locked), 0);
}
