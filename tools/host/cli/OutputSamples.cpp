/*
 * Turns float samples into 32-bit integers on the file's step, by one of two paths fixed at
 * construction: dithered through 16 bits, or rounded and clamped.
 */
#include "OutputSamples.hpp"

#include <algorithm>
#include <cmath>

#include "IntegerOutput.hpp"

namespace lumo_host {

namespace {

constexpr double kIntScale = 2147483648.0;
constexpr std::int64_t kSixteenBitStep = 65536;

}  // namespace

// dithered_ reads step_, so step_ must stay declared before it.
OutputSamples::OutputSamples(int format, bool marking)
    : step_(lumo_tools::IntStep(format)), dithered_(marking && step_ >= kSixteenBitStep) {}

void OutputSamples::Convert(const float* in, std::int32_t* out, std::int64_t count) {
    if (dithered_) {
        shorts_.resize(static_cast<std::size_t>(count));
        FloatToPcm(in, static_cast<std::int32_t>(count), shorts_.data(), 2, &dither_, false);
        for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<std::int32_t>(shorts_[i]) * 65536;
        lumo_tools::RoundToStep(out, count, step_);
        return;
    }
    const double step = static_cast<double>(step_);
    const double limit = kIntScale / step;
    for (std::int64_t i = 0; i < count; ++i) {
        double units = std::round(static_cast<double>(in[i]) * kIntScale / step);
        // NaN becomes 0, as clamp would let it through to an undefined integer cast.
        units = units == units ? units : 0.0;
        // Full scale itself overflows 32 bits: with step 65536, input 1.0 gives 32768 units,
        // clamped to 32767, so 2147418112.
        out[i] = static_cast<std::int32_t>(std::clamp(units, -limit, limit - 1.0) * step);
    }
}

}  // namespace lumo_host
