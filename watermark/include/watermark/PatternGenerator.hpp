#pragma once

// Key-seeded generation of the watermark's reference noise.

#include <cstdint>
#include <memory>

#include "dsp/Random.hpp"
#include "watermark/SignalParams.hpp"

namespace AudioWM {

// A new generator whose seed base is derived from the watermark key, the
// factor and the key flag of the signal parameters; it replaces (and
// destroys) the one `owner` held, and is returned.
AudioMathTools::EcuyerRandom* CreatePatternGenerator(std::unique_ptr<AudioMathTools::EcuyerRandom>& owner,
                                                     const SignalParams& params, std::int64_t key,
                                                     std::int32_t factor);

// Writes n samples of noise with a flat magnitude spectrum and random phases:
// n / m frames, each the inverse transform (divided by m) of a spectrum whose
// bins 1 .. m/2 - 1 have magnitude 1 and a phase drawn from the generator,
// bins 0 and m/2 being 0. Throws std::logic_error "block length has be
// integer multiple of fft length" when n is not a multiple of m (or m is not
// positive).
void GenerateRandomPhaseNoise(std::int32_t n, std::int32_t m, AudioMathTools::EcuyerRandom& generator, float* out);

}  // namespace AudioWM
