/*
 * Flattens the magnitude of a signal's spectrum inside a fixed frequency band and clears it
 * outside. Run cuts the input into half-overlapping frames, transforms each one, passes the
 * spectrum to Whiten and overlap-adds the inverse transforms, at a lower rate when decimation is
 * above 1. Whiten chooses between plain and offset division and can add a weight that rises with
 * frequency. The band edges are fixed in the constructor, while work buffers and the ramp stay in
 * the object between calls, so one filter must not run in two threads at once.
 */
#include "watermark/ShapingFilter.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace AudioWM {

namespace {

// Tests the pointer inside the initialiser list, before the constructor body reads through
// settings_. The filter keeps the address, so the settings must outlive it.
const FilterSettings& Checked(const FilterSettings* settings) {
    if (settings == nullptr) throw std::invalid_argument("filter settings missing");
    return *settings;
}

// Never shrinks, so a buffer reused for different lengths settles at the largest and stops
// allocating.
void Grow(std::vector<Complex32f>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

void Grow(std::vector<float>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// Only a status below kKernelNoErr throws; one above it passes.
void Check(KernelStatus status) {
    if (status < kKernelNoErr) throw std::runtime_error("spectral shaping failed");
}

}  // namespace

SpectralShapingFilter::SpectralShapingFilter(const FilterSettings* settings, const SignalParams& params,
                                             std::int32_t decimation)
    : settings_(&Checked(settings)), regularised_(settings->regularisedMode), frame_(decimation) {
    flags_ = (settings_->rampEnabled ? 1 : 0) | (settings_->regularisedMode ? 2 : 0);
    if (params.symbolLength <= 0) throw std::logic_error("Length must be > 1");
    const auto fs = static_cast<float>(settings_->sampleRate);
    // These bins refer to the undoubled frame. A doubled frame has bins half as wide, so Whiten
    // and NormaliseSplit multiply them by 2.
    lowBin_ = FrequencyToBin(1, fs, params.lowBandEdge, 0.5f);
    highBin_ = FrequencyToBin(1, fs, params.highBandEdge, 0.5f);
}

SpectralShapingFilter::~SpectralShapingFilter() = default;

// Fills output and returns a reference to it. A caller's scratchSpectrum needs hop + 1 entries and
// its scratchFloats a whole analysis frame; a null pointer selects the member buffers. A null
// signal is accepted only when n is 0, which gives one output hop of zeros.
std::vector<float>& SpectralShapingFilter::Run(const float* signal, std::vector<float>& output, bool ramp,
                                               std::int32_t frameLength, std::int32_t decimation, float strength,
                                               std::int32_t n, std::int32_t mode, bool doubled, float* scratchFloats,
                                               Complex32f* scratchSpectrum) {
    if (decimation < 1 || n < 0 || (n > 0 && signal == nullptr)) {
        throw std::invalid_argument("spectral shaping arguments out of range");
    }
    std::int32_t length = 0;
    std::int32_t hop = 0;
    SpectralFrame* analysis = nullptr;
    SpectralFrame* synthesis = nullptr;
    // One object serves both directions here, so the length test below admits a doubled frame only
    // with decimation 1.
    if (doubled) {
        length = 2 * frameLength;
        hop = frameLength;
        SpectralFrame::Ensure(analysisFrame_, length > 0 ? kFrameSize / length : 0);
        analysis = synthesis = analysisFrame_.get();
    } else {
        length = frameLength;
        hop = frameLength / 2;
        if (decimation != 1 || ramp) {
            SpectralFrame::Ensure(analysisFrame_, length > 0 ? kFrameSize / length : 0);
            analysis = analysisFrame_.get();
        } else {
            analysis = &frame_;
        }
        synthesis = &frame_;
    }
    // A frame longer than the data it is given would read or write past it.
    if (analysis->GetLength() != length || synthesis->GetLength() != length / decimation) {
        throw std::invalid_argument("spectral shaping frame lengths do not match");
    }

    // Counts odd and even frames that fit completely: n = 4096 with length 1024 and hop 512 gives
    // 3 + 4 = 7 frames and, undecimated, 8 * 512 = 4096 output samples. Input after the last whole
    // frame is dropped.
    const std::int32_t frames = (n - hop) / length + n / length;
    const std::int32_t outLength = (frames + 1) * hop / decimation;
    output.assign(static_cast<std::size_t>(outLength), 0.0f);
    const std::int32_t outHop = hop / decimation;
    const std::int32_t outFrame = synthesis->GetLength();
    const std::int32_t bins = hop + 1;
    // Bins that survive decimation: 513 bins at decimation 4 give ceil(128.25) = 129, the half
    // spectrum of a 256-sample frame.
    const auto used = static_cast<std::int32_t>(std::ceil(static_cast<float>(bins) / static_cast<float>(decimation)));

    Complex32f* spectrum = scratchSpectrum;
    if (spectrum == nullptr) {
        Grow(spectrum_, static_cast<std::size_t>(bins));
        spectrum = spectrum_.data();
    }
    float* odd = scratchFloats;
    if (odd == nullptr) {
        Grow(frameScratch_, static_cast<std::size_t>(outFrame));
        odd = frameScratch_.data();
    }

    // Even frames do not overlap each other and are written in place; the
    // odd frames then complete the half-overlap of the sine windows.
    for (std::int32_t parity = 0; parity < 2; ++parity) {
        for (std::int32_t k = parity; k < frames; k += 2) {
            analysis->Forward(signal + static_cast<std::ptrdiff_t>(k) * hop, spectrum, 0, scratchFloats,
                              scratchFloats != nullptr ? length : 0);
            // The last kept bin becomes the Nyquist bin of the shorter inverse transform, which
            // must be real for a real signal.
            spectrum[used - 1].im = 0.0f;
            Whiten(spectrum, used, ramp, mode, doubled, strength);
            const std::int32_t at = k * outHop;
            if (parity == 0 && at + outFrame <= outLength) {
                synthesis->Inverse(spectrum, output.data() + at);
            } else {
                // Forward may have worked in this same buffer, but its result is already in
                // spectrum, so overwriting it is harmless.
                synthesis->Inverse(spectrum, odd);
                const std::int32_t m = std::min(outFrame, outLength - at);
                for (std::int32_t s = 0; s < m; ++s) output[static_cast<std::size_t>(at + s)] += odd[s];
            }
        }
    }
    return output;
}

// Works in place on one spectrum. Clamping hi to at least lo keeps the three ranges in order even
// when the band lies partly or wholly above the bins in use.
void SpectralShapingFilter::Whiten(Complex32f* x, std::int32_t bins, bool ramp, std::int32_t mode, bool doubled,
                                   float strength) {
    if (bins <= 0) return;
    const std::int32_t scale = doubled ? 2 : 1;
    const std::int32_t lo = std::clamp(lowBin_ * scale, 0, bins);
    const std::int32_t hi = std::clamp(highBin_ * scale, lo, bins);
    for (std::int32_t k = 0; k < lo; ++k) x[k] = {0.0f, 0.0f};
    if (regularised_ && !ramp && mode != 0) {
        NormaliseSplit(mode, x, bins, settings_->PlainLoops(), doubled, strength);
    } else {
        for (std::int32_t k = lo; k < hi; ++k) {
            const float power = x[k].re * x[k].re + x[k].im * x[k].im;
            // A zero bin has no phase to keep and stays zero; 3 + 4i has magnitude 5 and becomes
            // 0.6 + 0.8i.
            if (power > 0.0f) {
                const float m = std::sqrt(power);
                x[k] = {x[k].re / m, x[k].im / m};
            }
        }
    }
    for (std::int32_t k = hi; k < bins; ++k) x[k] = {0.0f, 0.0f};
    if (ramp && (flags_ & 1) != 0) {
        // The ramp is rebuilt only when the bin count changes. Bin 100 of 513 gets the weight 100
        // / 513, about 0.195.
        if (rampSize_ != bins) {
            ramp_.resize(static_cast<std::size_t>(bins), 0.0f);
            for (std::int32_t k = lo; k < hi; ++k) {
                ramp_[static_cast<std::size_t>(k)] = static_cast<float>(k) / static_cast<float>(bins);
            }
            rampSize_ = bins;
        }
        ApplyRamp(x);
    }
}

void SpectralShapingFilter::NormaliseSplit(std::int32_t mode, Complex32f* x, std::int32_t bins, bool plainLoops,
                                           bool doubled, float strength) {
    const std::int32_t scale = doubled ? 2 : 1;
    const std::int32_t lo = std::clamp(lowBin_ * scale, 0, std::max(bins, 0));
    const std::int32_t hi = std::clamp(highBin_ * scale, lo, std::max(bins, 0));
    const std::int32_t split = doubled ? 192 : 96;
    if (strength < 1.0f && settings_->splitRegularisation) {
        // With a band of bins 42 to 106 and a strength of 0.5, bins 42 to 95 use 0.5 and bins 96
        // to 106 about 0.707. If the band starts above the split, the first count is negative and
        // Normalise returns at once.
        const std::int32_t mid = std::min(split, hi);
        Normalise(mode, x + lo, mid - lo, plainLoops, strength);
        const std::int32_t upper = std::max(lo, mid);
        Normalise(mode, x + upper, hi - upper, plainLoops, strength * 1.4142135f);
    } else {
        Normalise(mode, x + lo, hi - lo, plainLoops, strength);
    }
}

// Divides each bin by sqrt(power + offset), so strong bins approach magnitude 1 and weak ones stay
// small. In mode 1 at strength 1 the offset is 1e-5, and a bin whose power is also 1e-5 ends at
// about 0.707.
void SpectralShapingFilter::Normalise(std::int32_t mode, Complex32f* x, std::int32_t count, bool plainLoops,
                                      float strength) {
    if (count < 1) return;
    double a = mode == 1 ? 1e-5 : 5e-5;
    if (settings_->extendedConstants && mode > 2) {
        a = mode == 3 ? 1e-4 : mode == 4 ? 2e-4 : mode == 5 ? 5e-4 : 5e-5;
    }
    const float offset = static_cast<float>(a) * strength;
    // Without a positive offset a zero bin would become 0 / 0; it stays zero,
    // as in the plain normalisation.
    if (plainLoops || !(offset > 0.0f)) {
        for (std::int32_t k = 0; k < count; ++k) {
            const float d = std::sqrt(x[k].re * x[k].re + x[k].im * x[k].im + offset);
            if (d > 0.0f) x[k] = {x[k].re / d, x[k].im / d};
        }
        return;
    }
    const auto n = static_cast<std::size_t>(count);
    Grow(powers_, n);
    Grow(divisors_, n);
    Check(ippsZero_32f(powers_.data(), count));
    Check(ippsZero_32fc(divisors_.data(), count));
    Check(zirb_ippsPowerSpectr_32fc(x, powers_.data(), count));
    Check(zirb_ippsAddC_32f_I(offset, powers_.data(), count));
    Check(zirb_ippsSqrt_32f_I(powers_.data(), count));
    // The divisors are real numbers in complex form, because the in-place division takes complex
    // operands. The positive offset keeps them above zero.
    Check(zirb_ippsRealToCplx_32f(powers_.data(), nullptr, divisors_.data(), count));
    Check(zirb_ippsDiv_32fc_I(divisors_.data(), x, count));
}

void SpectralShapingFilter::ApplyRamp(Complex32f* x) {
    const std::int32_t lo = std::max(lowBin_, 0);
    // Limiting the range to rampSize_ keeps the reads inside ramp_.
    const std::int32_t hi = std::min(highBin_, rampSize_);
    if (hi <= lo) return;
    if (settings_->PlainLoops()) {
        for (std::int32_t k = lo; k < hi; ++k) {
            const float w = ramp_[static_cast<std::size_t>(k)];
            x[k] = {x[k].re * w, x[k].im * w};
        }
    } else {
        Check(zirb_ippsMul_32f32fc(ramp_.data() + lo, x + lo, x + lo, hi - lo));
    }
}

}  // namespace AudioWM
