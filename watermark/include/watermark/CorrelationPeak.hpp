#pragma once

#include <array>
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

// Running totals kept beside a correlation peak: three 64-bit sums, a 16-byte
// block and a count. Reset clears the sums and the block and starts the count
// at 1.
struct CorrelationPeakTotals {
    std::array<std::int64_t, 3> sums{};
    std::array<std::uint8_t, 16> block{};
    std::int32_t count = 1;

    void Reset() {
        sums.fill(0);
        block.fill(0);
        count = 1;
    }
};

}  // namespace AudioWM
