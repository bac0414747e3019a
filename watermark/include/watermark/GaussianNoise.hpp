#pragma once

#include <cstdint>
#include <vector>

#include <stdlib.h>

namespace AudioWM {

// Normal noise by Box-Muller over a uniform generator. Each object keeps its
// own generator state, seeded alike at every reset, so two objects built alike
// give the same sequence and objects on different threads never disturb each
// other (nor the process's rand()). The uniform draws are those of the C
// library's rand() after srand(0).
class GaussianNoise {
public:
    GaussianNoise(float mean, float deviation);
    GaussianNoise(const GaussianNoise&) = delete;
    GaussianNoise& operator=(const GaussianNoise&) = delete;

    // Reseeds the generator and drops the pending values.
    void Reset();
    // Next normal value: mean + deviation * sqrt(-2 ln u1) * cos(2 pi u2).
    float Next();

private:
    // One uniform draw in [0, 1): the generator's next value times 2^-31.
    float Uniform();

    std::vector<float> uniforms_;
    std::vector<float> pending_;
    float mean_;
    float deviation_;
    double pi_ = 3.141592653589793;
    // glibc's additive generator, per object (random_r keeps no global state).
    random_data generator_{};
    alignas(8) char generatorState_[128]{};
};

}  // namespace AudioWM
