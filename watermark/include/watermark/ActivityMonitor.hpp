#pragma once

// Synchronisation tracker of the cyclic detector: decides from the band
// activity of the input whether a multi-layer watermark signal is active.
// With one layer it never measures and always answers active, layer mode 1.

#include <cstdint>
#include <vector>

#include "watermark/BandActivityAnalyser.hpp"
#include "watermark/FilterSettings.hpp"
#include "watermark/SignalParams.hpp"

namespace AudioWM {

class ActivityMonitor {
public:
    bool enabled = false;                // layer count above 1
    FilterSettings settings;             // made with the enabled flag
    bool active = true;                  // last decision
    BandActivityAnalyser levelAnalyser;  // band activity level per block
    std::vector<float> levels;           // sliding window of block levels, oldest first
    std::int32_t counter = 0;            // hops since the last clear, saturating
    std::int32_t counterLimit = 0;       // hops in 30 s at 48 kHz
    float meanLevel = 0.0f;              // mean of `levels`

    // analyserArgument is the analyser's divisor (the cyclic detector passes
    // its channel count); windowLength is the number of block levels
    // averaged. Errors of the analyser's set-up propagate.
    void Init(const SignalParams& params, std::int32_t analyserArgument, std::int32_t windowLength);
    // Measures the block (when `measure`, else counts it as silent) and
    // returns the new decision; with one layer returns `active` unchanged.
    bool Update(const float* samples, std::int32_t count, bool measure);
    void Tick() {
        if (counter < counterLimit) {
            ++counter;
        }
    }
    void Clear() { counter = 0; }
    // 2 when enabled and the mean level is above 0.00114, else 1.
    std::int32_t LayerMode() const;
    bool IsActive() const { return active; }
};

}  // namespace AudioWM
