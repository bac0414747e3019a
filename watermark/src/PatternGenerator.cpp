#include "watermark/PatternGenerator.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "dsp/RealFft.hpp"

namespace AudioWM {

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
    struct FftHolder {
        RealFft* fft;
        ~FftHolder() { RealFft::Destroy(fft); }
    } holder{RealFft::Create(m)};
    std::vector<float> spectrum(static_cast<std::size_t>(m) + 2u, 0.0f);
    const double twoPi = 2.0 * 3.141592653589793;
    for (std::int32_t f = 0; f < n / m; ++f) {
        if (m > 3) {
            for (std::int32_t k = 1; k <= m / 2 - 1; ++k) {
                const double theta = (generator.Next() - 0.5) * twoPi;
                spectrum[2 * static_cast<std::size_t>(k)] = static_cast<float>(std::cos(theta));
                spectrum[2 * static_cast<std::size_t>(k) + 1] = static_cast<float>(std::sin(theta));
            }
        }
        spectrum[0] = spectrum[1] = 0.0f;
        spectrum[static_cast<std::size_t>(m)] = spectrum[static_cast<std::size_t>(m) + 1] = 0.0f;
        RealFft::Inverse(holder.fft, m, spectrum.data(),
                         out + static_cast<std::size_t>(f) * static_cast<std::size_t>(m));
    }
}

}  // namespace AudioWM
