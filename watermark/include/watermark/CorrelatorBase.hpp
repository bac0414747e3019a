#pragma once

// Peak search over a circular correlation. The concrete correlator supplies
// the correlation itself through the virtual slots; the base finds the peak
// in a lag range, the global peak, the zero-lag value and a window of values
// around the peak.

#include <cstdint>
#include <vector>

#include "dsp/KernelSlots.hpp"

namespace AudioWM {

class CorrelatorBase {
public:
    CorrelatorBase() = default;
    virtual ~CorrelatorBase() = default;
    CorrelatorBase(const CorrelatorBase&) = delete;
    CorrelatorBase& operator=(const CorrelatorBase&) = delete;

    // Transforms `length` input samples (or reuses the spectrum already taken
    // for this block) and selects `row`.
    virtual void PrepareInput(const float* samples, std::int32_t length, std::int32_t row, std::int32_t patternMode,
                              bool useLong, bool fresh) = 0;
    // Takes the wide-band input out of `spectrum`, whose first value is bin
    // `firstBin`.
    virtual void ImportWideBand(const std::vector<Complex32f>& spectrum, std::int32_t firstBin) = 0;
    // The wide-band input of the current frame; writes the band's bins.
    virtual const std::vector<Complex32f>& WideBand(std::int32_t& lo, std::int32_t& hi) const = 0;
    virtual bool IsWideBandEmpty() const = 0;
    // Index of lag 0 in a correlation of the base length.
    virtual std::int32_t CentreIndex() const = 0;
    virtual std::int32_t CorrelationLength(std::int32_t row) const = 0;
    // Correlation of the prepared input with pattern `pattern` of the
    // current row into `output` (`length` values; index length / 2 is lag 0).
    virtual void CorrelateColumn(std::int32_t pattern, float* output, std::int32_t length, bool useLong,
                                 bool explicitLoop) = 0;
    virtual void SelectRow(std::int32_t row, bool select, std::int32_t patternMode, bool useLong) = 0;

    // Correlates pattern `pattern` of `row` with the prepared input and
    // searches lags [lagLow, lagHigh) (clipped to the correlation) for the
    // value of largest square, written signed to `peak` and its lag to `lag`.
    // Optional outputs (null to skip): the global peak and its lag (both must
    // be given), the value at lag 0, the sum of the squares of the searched
    // values added to `energy`, and `windowCount` values centred on the peak
    // (circularly) into `window`.
    // Throws std::logic_error "invalid range in correlator max search" for an
    // empty clipped range with lagLow above it, std::out_of_range for a row or
    // pattern the correlator does not hold.
    void FindPeak(std::int32_t pattern, std::int32_t lagLow, std::int32_t lagHigh, std::int32_t* lag, float& peak,
                  std::int32_t* globalLag, float* globalPeak, float* zeroLag, float* energy, std::int32_t row,
                  float* window, std::int32_t windowCount, bool useLong);
    // Peak search over correlation[length/2 + start .. length/2 + end), the
    // range [lagLow, lagHigh) clipped to [-length/2, length - length/2). With
    // an accumulator the squares go through the dsp kernels and their sum is
    // added to it. Ties keep the first index. An empty range returns the value
    // at lag start.
    float SearchPeak(const float* correlation, std::int32_t length, std::int32_t lagLow, std::int32_t lagHigh,
                     std::int32_t* lag, float* energy);
    // The value of largest square over all `length` values (first on ties);
    // its lag is counted from CentreIndex().
    float GlobalPeak(const float* correlation, std::int32_t length, std::int32_t* lag) const;

    // The correlation of the last FindPeak.
    const std::vector<float>& Correlation() const { return correlation_; }

protected:
    // Sizes the correlation output for correlations of up to `length` values,
    // so that the searches allocate nothing.
    void ReserveCorrelation(std::int32_t length);

    std::vector<float> correlation_;
};

}  // namespace AudioWM
