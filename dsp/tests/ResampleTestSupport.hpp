#pragma once

#include <cstddef>
#include <random>
#include <vector>

// White noise in [-1, 1) from a fixed seed.
inline std::vector<float> RandomSignal(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}
