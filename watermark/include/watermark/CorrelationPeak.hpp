#pragma once

#include <cstdint>
#include <limits>

namespace AudioWM {

// The best correlation value found so far: its index, its value and how many
// candidates were seen.
struct CorrelationPeak {
    std::int32_t index = 65535;
    float value = std::numeric_limits<float>::lowest();
    std::int32_t count = 0;

    void Reset() {
        index = 65535;
        value = std::numeric_limits<float>::lowest();
        count = 0;
    }
};

}  // namespace AudioWM
