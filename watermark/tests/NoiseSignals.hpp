#pragma once

// Seeded white noise for the correlator and filter tests: the same seed gives
// the same samples on every run.

#include <cstddef>
#include <random>
#include <vector>

#include "dsp/KernelSlots.hpp"

namespace AudioWM::testing {

// n samples of unit-variance Gaussian noise.
inline std::vector<float> Noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// n complex values whose parts are unit-variance Gaussian noise.
inline std::vector<Complex32f> RandomSpectrum(std::size_t n, unsigned seed) {
    const std::vector<float> v = Noise(2 * n, seed);
    std::vector<Complex32f> s(n);
    for (std::size_t k = 0; k < n; ++k) s[k] = {v[2 * k], v[2 * k + 1]};
    return s;
}

}  // namespace AudioWM::testing
