// The per-block calls of the masking model and the signal classifier
// allocate nothing once configured. This file replaces the global allocation
// functions with ones that count while a flag is set.

#include <gtest/gtest.h>
#include <test_helpers/CountingAllocator.hpp>

#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/MaskingModel.hpp"
#include "watermark/SignalClassifier.hpp"

namespace {

using namespace AudioWM;
using test_helpers::AllocationCounter;

std::vector<std::vector<Complex32f>> Blocks(int count) {
    std::vector<std::vector<Complex32f>> blocks;
    unsigned state = 12345u;
    for (int b = 0; b < count; ++b) {
        std::vector<Complex32f> x(513);
        for (int k = 0; k < 513; ++k) {
            state = state * 1664525u + 1013904223u;
            const float phase = static_cast<float>(state >> 8) * (6.2831853f / 16777216.0f);
            // loud and quiet stretches, a tone, silence now and then
            const float level = (b % 7 == 3) ? 0.0f : (k == 100 ? 500.0f : ((k / 16) % 3 == 0 ? 1e-4f : 1.0f));
            x[k] = {level * std::cos(phase), level * std::sin(phase)};
        }
        blocks.push_back(x);
    }
    return blocks;
}

TEST(MaskingAllocationTest, CounterSeesAnAllocation) {
    AllocationCounter counter;
    static std::vector<float>* volatile sink = nullptr;
    sink = new std::vector<float>(10);  // kept visible, so the pair cannot be elided
    delete sink;
    EXPECT_EQ(counter.Count(), 2);
}

TEST(MaskingAllocationTest, BlocksAllocateNothingOnceConfigured) {
    const auto blocks = Blocks(80);
    for (const int preset : {0, 1, 2}) {
        for (const int channels : {2, 6}) {
            MaskingModel model;
            model.Init(1024, preset != 0, preset, 48000.0f, 300.0, 10000.0f, 8.0f, 15000.0f);
            SignalClassifier classifier;
            classifier.Init(1024, 48000);
            std::vector<float> thresholds;
            thresholds.reserve(513);  // the caller's list, sized once
            std::vector<std::vector<Complex32f>> work = blocks;

            AllocationCounter counter;
            float sum = 0.0f;
            for (auto& x : work) {
                const std::vector<float>& allowance = model.Analyse(x.data(), &thresholds, channels);
                sum += allowance[50] + classifier.Update(x.data());
                model.SetQuality(static_cast<float>(x.size() % 13));
                model.GetQuality();
            }
            const long count = counter.Count();
            EXPECT_EQ(count, 0) << "preset " << preset << " channels " << channels;
            EXPECT_TRUE(std::isfinite(sum));
        }
    }
}

}  // namespace
