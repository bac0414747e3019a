// Low-pass prototypes of the polyphase resampler stages.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace HDA {

/// A symmetric low-pass prototype for a polyphase stage. Edges are fractions
/// of half the stage's input rate; the prototype itself runs at `phases`
/// times that rate and sums to 1.
struct ResamplerFilter {
    int32_t taps = 0;
    int32_t phases = 0;
    float passbandEdge = 0.0f;
    float stopbandEdge = 0.0f;
    float stopbandLevelDb = 0.0f;  // design level, negative dB
    float kaiserBeta = 0.0f;
    const float* coefficients = nullptr;
};

/// The 16 prototype slots of the converter. Entries 12 to 15 hold filters;
/// entries 0 to 11 are null (no usable filter).
const std::array<const ResamplerFilter*, 16>& ResamplerFilterTable();

/// The prototype a new stage starts with: 700 taps for 8 phases.
const ResamplerFilter& DefaultResamplerPrototype();

/// Kaiser-windowed sinc for a polyphase stage: `taps` coefficients for
/// `phases` phases, pass band up to `passbandEdge` and stop band from
/// `stopbandEdge` (fractions of half the stage's input rate), Kaiser beta
/// chosen for `attenuationDb`; normalised to sum 1.
std::vector<float> DesignKaiserLowpass(int32_t taps, int32_t phases, double passbandEdge, double stopbandEdge,
                                       double attenuationDb);

/// Kaiser's beta for a stop-band attenuation in dB.
double KaiserBeta(double attenuationDb);

}  // namespace HDA
