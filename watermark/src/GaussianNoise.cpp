/*
 * Produces normally distributed floats from a seeded generator by the Box-Muller transform, using
 * its cosine value alone. Reset restarts the sequence, so equal mean and deviation give equal
 * output.
 */
#include "watermark/GaussianNoise.hpp"

#include <cmath>

namespace AudioWM {

GaussianNoise::GaussianNoise(float mean, float deviation) : mean_(mean), deviation_(deviation) {
    uniforms_.reserve(2);
    pending_.reserve(1);
    Reset();
}

void GaussianNoise::Reset() {
    // rand() is random() with the 128-byte state of initstate; srand(0)
    // seeds it with 0. initstate_r sets up the same generator in our state.
    generator_ = random_data{};
    // Needs the cleared structure above, since initstate_r would otherwise take the old state
    // pointer as a state to save.
    initstate_r(0, generatorState_, sizeof generatorState_, &generator_);
    uniforms_.clear();
    pending_.clear();
    pi_ = 3.141592653589793;
}

float GaussianNoise::Uniform() {
    int32_t r = 0;
    random_r(&generator_, &r);
    return static_cast<float>(r) * (1.0f / 2147483648.0f);
}

float GaussianNoise::Next() {
    if (pending_.empty()) {
        while (uniforms_.size() < 2) {
            const float u = Uniform();
            // Zero would make the logarithm infinite, and 1 can occur because the largest
            // generator values round up to 2147483648 as floats.
            if (u > 0.0f && u < 1.0f) uniforms_.push_back(u);
        }
        const float u1 = uniforms_[0];
        const float u2 = uniforms_[1];
        uniforms_.clear();
        const float radius = std::sqrt(static_cast<float>(-2.0 * std::log(static_cast<double>(u1))));
        const double angle = std::cos(2.0 * pi_ * static_cast<double>(u2));
        pending_.push_back(mean_ + deviation_ * static_cast<float>(radius * angle));
    }
    const float v = pending_.front();
    pending_.clear();
    return v;
}

}  // namespace AudioWM
