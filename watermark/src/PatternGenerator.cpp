/*
 * Produces repeatable noise from a seeded random generator. One function creates and seeds the
 * generator; the other draws phases from it, builds a spectrum of unit magnitude for each frame
 * and transforms it back to samples. The generator's state advances with each frame, so the order
 * of calls decides the output.
 */
#include "watermark/PatternGenerator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "dsp/RealFft.hpp"

namespace AudioWM {

// The returned pointer is borrowed from owner and dies with it; a generator that owner held before
// is destroyed.
AudioMathTools::EcuyerRandom* CreatePatternGenerator(std::unique_ptr<AudioMathTools::EcuyerRandom>& owner,
                                                     const SignalParams& params, std::int64_t key,
                                                     std::int32_t factor) {
    owner = std::make_unique<AudioMathTools::EcuyerRandom>();
    owner->SeedFromKey(key, static_cast<std::int64_t>(factor), params.keyFlag);
    return owner.get();
}

void GenerateRandomPhaseNoise(std::int32_t n, std::int32_t m, AudioMathTools::EcuyerRandom& generator, float* out) {
    if (m <= 0 || n < 0 || n % m != 0) throw std::logic_error("block length has be integer multiple of fft length");
    if (n == 0) return;
    // Frees the transform on every exit, including an exception from the vector allocations below.
    struct FftHolder {
        RealFft* fft;
        ~FftHolder() { RealFft::Destroy(fft); }
    } holder{RealFft::Create(m)};
    // Holds real and imaginary parts in pairs. For m = 8, the three random bins fill entries 2 to
    // 7, while pairs 0-1 and 8-9 are the two edge bins.
    std::vector<float> spectrum(static_cast<std::size_t>(m) + 2u, 0.0f);
    // The phases of a frame, then their sines and cosines in one vector call.
    const std::int32_t phases = m > 3 ? m / 2 - 1 : 0;
    std::vector<float> theta(static_cast<std::size_t>(std::max(phases, 1))), sine(theta.size()), cosine(theta.size());
    const double twoPi = 2.0 * 3.141592653589793;
    for (std::int32_t f = 0; f < n / m; ++f) {
        if (phases > 0) {
            for (std::int32_t k = 0; k < phases; ++k) {
                // One draw per bin, in rising order; changing the number or order of draws changes
                // the pattern for a given seed. If Next stays within 0 to 1, the phase stays
                // within -pi to pi.
                theta[static_cast<std::size_t>(k)] = static_cast<float>((generator.Next() - 0.5) * twoPi);
            }
            ippsSinCos_32f_A21(theta.data(), sine.data(), cosine.data(), phases);
            for (std::int32_t k = 1; k <= phases; ++k) {
                spectrum[2 * static_cast<std::size_t>(k)] = cosine[static_cast<std::size_t>(k - 1)];
                spectrum[2 * static_cast<std::size_t>(k) + 1] = sine[static_cast<std::size_t>(k - 1)];
            }
        }
        // Zero in the lowest bin gives each frame a zero mean.
        spectrum[0] = spectrum[1] = 0.0f;
        spectrum[static_cast<std::size_t>(m)] = spectrum[static_cast<std::size_t>(m) + 1] = 0.0f;
        RealFft::Inverse(holder.fft, m, spectrum.data(),
                         out + static_cast<std::size_t>(f) * static_cast<std::size_t>(m));
    }
}

}  // namespace AudioWM
