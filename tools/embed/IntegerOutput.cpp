/*
 * Finds how coarse a file's sample grid is within 32-bit full scale and moves samples onto it
 * before they are written.
 */
#include "IntegerOutput.hpp"

#include <sndfile.h>

#include "SoundFiles.hpp"

namespace lumo_tools {

std::int64_t IntStep(int format) {
    // SampleKindOf counts these narrower formats as Int16 or Int24, which would give too fine a
    // step.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_DPCM_8:
            return std::int64_t{1} << 24;
        case SF_FORMAT_DWVW_12:
            return std::int64_t{1} << 20;
        case SF_FORMAT_ALAC_20:
            return std::int64_t{1} << 12;
        default:
            break;
    }
    switch (SampleKindOf(format)) {
        case SampleKind::Int16:
            return std::int64_t{1} << 16;
        case SampleKind::Int24:
            return std::int64_t{1} << 8;
        default:
            return 1;
    }
}

void RoundToStep(std::int32_t* samples, std::int64_t count, std::int64_t step) {
    if (step <= 1) return;
    const std::int64_t half = step / 2;
    const std::int64_t top = (std::int64_t{1} << 31) - step;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t v = samples[i];
        // With step 256, -128 gives -(256 / 256 * 256) = -256 and -127 gives 0.
        std::int64_t r = v >= 0 ? (v + half) / step * step : -((half - v) / step * step);
        if (r > top) r = top;
        samples[i] = static_cast<std::int32_t>(r);
    }
}

}  // namespace lumo_tools
