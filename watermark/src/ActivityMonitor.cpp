/*
 * Averages block levels over a sliding window and reports the signal as active while the mean is
 * above 1e-4 or a counter has reached its limit. Init must come first, since it sizes the window;
 * with one layer Update measures nothing and keeps returning true.
 */
#include "watermark/ActivityMonitor.hpp"

#include <algorithm>

namespace AudioWM {

void ActivityMonitor::Init(const SignalParams& params, std::int32_t analyserArgument, std::int32_t windowLength) {
    enabled = params.layerCount > 1;
    settings = FilterSettings(enabled);
    active = true;
    levelAnalyser.Init(settings, params, nullptr, 0, analyserArgument, 1.0, 1);
    levels.clear();
    counter = 0;
    meanLevel = 0.0f;
    const std::int32_t hop = params.correlationLength - params.overlap;
    // A hop of 512 samples gives 1.44e6 / 512 = 2812. A hop of 0 or less gives 0, which the zeroed
    // counter already meets.
    counterLimit = hop > 0 ? static_cast<std::int32_t>(1.44e6f / static_cast<float>(hop)) : 0;
    if (enabled) {
        // At least one slot, since Update divides by the window size and writes its last element.
        levels.assign(static_cast<std::size_t>(std::max(windowLength, 1)), 0.0f);
    }
}

bool ActivityMonitor::Update(const float* samples, std::int32_t count, bool measure) {
    if (!enabled) {
        return active;
    }
    float level = 0.0f;
    if (measure) {
        levelAnalyser.Analyse(samples, count, false);
        level = levelAnalyser.Level();
    }
    // The window is a handful of values: shifting it costs less than a ring.
    std::rotate(levels.begin(), levels.begin() + 1, levels.end());
    levels.back() = level;
    float sum = 0.0f;
    for (float v : levels) {
        sum += v;
    }
    meanLevel = sum / static_cast<float>(levels.size());
    active = static_cast<double>(meanLevel) > 1e-4 || counter >= counterLimit;
    return active;
}

std::int32_t ActivityMonitor::LayerMode() const {
    return (enabled && static_cast<double>(meanLevel) > 0.00114) ? 2 : 1;
}

}  // namespace AudioWM
