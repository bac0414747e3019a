#pragma once

// Flattens a signal's spectrum inside the watermark band and removes
// everything outside it: half-overlapping sine-windowed frames, every band bin
// set to unit magnitude with its phase kept (optionally regularised so that
// weak bins stay weaker, optionally weighted by a ramp rising across the
// band), the other bins zeroed, frames transformed back and overlap-added.
// The pattern generator runs it over the noise of the cyclic scheme.
//
// Frames and scratch are made on the first run and kept for later runs of the
// same size: a repeated run allocates nothing once the output list has the
// capacity. One thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/FilterSettings.hpp"
#include "watermark/Frames.hpp"
#include "watermark/SignalParams.hpp"

namespace AudioWM {

class SpectralShapingFilter {
public:
    // Keeps `settings` (not owned; read on every run). Band [lowBin, highBin)
    // of a 1024-point frame at the settings' sample rate, from the band edges
    // of `params`; `decimation` sets the frame of the non-doubled synthesis
    // (1024 / decimation samples). Throws std::logic_error "Length must be > 1"
    // when the symbol length of `params` is not positive,
    // std::invalid_argument for a null settings pointer or a decimation that
    // gives a frame of fewer than 2 samples.
    SpectralShapingFilter(const FilterSettings* settings, const SignalParams& params, std::int32_t decimation);
    ~SpectralShapingFilter();
    SpectralShapingFilter(const SpectralShapingFilter&) = delete;
    SpectralShapingFilter& operator=(const SpectralShapingFilter&) = delete;

    // Filters n samples of `signal` into `output` ((F + 1) x hop / c values,
    // F = (n - hop) / L + n / L frames) and returns it. Frames are L =
    // frameLength samples at a hop of L / 2, or L = 2 x frameLength at a hop
    // of frameLength when `doubled`; the output runs at 1 / decimation of the
    // input rate. The optional scratch holds L floats and hop + 1 complex
    // values. Throws std::invalid_argument for a decimation below 1, a
    // negative n, or frame lengths that the frames cannot serve (L must
    // divide 1024, and the synthesis frame must hold L / decimation samples).
    std::vector<float>& Run(const float* signal, std::vector<float>& output, bool ramp, std::int32_t frameLength,
                            std::int32_t decimation, float strength, std::int32_t n, std::int32_t mode, bool doubled,
                            float* scratchFloats = nullptr, Complex32f* scratchSpectrum = nullptr);

    // One frame's bins: below the band and from its upper bin on become 0; the
    // band is normalised (regularised when the settings ask for it, the ramp
    // flag is clear and mode is not 0; else to unit magnitude, zero bins
    // staying zero); with the ramp flag and the settings' ramp switch, band
    // bin k is weighted by k / bins.
    void Whiten(Complex32f* spectrum, std::int32_t bins, bool ramp, std::int32_t mode, bool doubled, float strength);
    // X / sqrt(|X|^2 + a x strength) for `count` bins; a is 1e-5 for mode 1,
    // 5e-5 otherwise, or with the extended constants 1e-4, 2e-4, 5e-4 for
    // modes 3, 4, 5. A bin that is zero stays zero.
    void Normalise(std::int32_t mode, Complex32f* bins, std::int32_t count, bool plainLoops, float strength);
    // Normalise over the band of a spectrum of `bins` bins; with the split
    // switch and a strength below 1, bins from 96 (192 doubled) upward use
    // strength x 1.4142135.
    void NormaliseSplit(std::int32_t mode, Complex32f* spectrum, std::int32_t bins, bool plainLoops, bool doubled,
                        float strength);
    // Multiplies the band [lowBin, highBin) by the ramp.
    void ApplyRamp(Complex32f* spectrum);

    std::int32_t LowBin() const { return lowBin_; }
    std::int32_t HighBin() const { return highBin_; }
    std::int32_t Flags() const { return flags_; }
    std::int32_t RampSize() const { return rampSize_; }
    const std::vector<float>& Ramp() const { return ramp_; }

private:
    const FilterSettings* settings_;
    bool regularised_;
    SpectralFrame frame_;
    std::int32_t flags_ = 0;
    std::int32_t lowBin_ = 0;
    std::int32_t highBin_ = 0;
    std::unique_ptr<SpectralFrame> analysisFrame_;
    std::vector<float> ramp_;
    std::int32_t rampSize_ = 0;
    // Scratch sized on the first run of a size.
    std::vector<Complex32f> spectrum_;
    std::vector<float> frameScratch_;
    std::vector<float> powers_;
    std::vector<Complex32f> divisors_;
};

}  // namespace AudioWM
