/*
 * Finds the strongest value of a circular correlation whose lag 0 lies in the middle of the
 * buffer. FindPeak selects a row, correlates one pattern into a reused buffer and passes it to
 * SearchPeak for a limited lag range and, on request, to GlobalPeak for the whole length. It can
 * also copy a window around the peak, wrapping at the buffer ends.
 */
#include "watermark/CorrelatorBase.hpp"

#include <algorithm>
#include <stdexcept>

#include "watermark/MathHelpers.hpp"

namespace AudioWM {

// Grows the buffer ahead of time so that FindPeak can resize up to this length without allocating.
// It does not shrink it.
void CorrelatorBase::ReserveCorrelation(std::int32_t length) {
    if (length <= 0) return;
    const auto n = static_cast<std::size_t>(length);
    if (correlation_.capacity() < n) correlation_.reserve(n);
}

void CorrelatorBase::FindPeak(std::int32_t pattern, std::int32_t lagLow, std::int32_t lagHigh, std::int32_t* lag,
                              float& peak, std::int32_t* globalLag, float* globalPeak, float* zeroLag, float* energy,
                              std::int32_t row, float* window, std::int32_t windowCount, bool useLong) {
    const std::int32_t length = CorrelationLength(row);
    correlation_.resize(static_cast<std::size_t>(std::max(length, 0)));
    // The row must be selected before CorrelateColumn runs.
    SelectRow(row, true, 0, false);
    CorrelateColumn(pattern, correlation_.data(), length, useLong, false);

    // The window is centred on the peak, so the lag is needed even when the
    // caller does not ask for it.
    std::int32_t peakLag = 0;
    peak = SearchPeak(correlation_.data(), length, lagLow, lagHigh, &peakLag, energy);
    if (lag != nullptr) *lag = peakLag;
    // The overall peak is computed only when both of its pointers are given.
    if (globalPeak != nullptr && globalLag != nullptr) *globalPeak = GlobalPeak(correlation_.data(), length, globalLag);
    if (zeroLag != nullptr) *zeroLag = correlation_[static_cast<std::size_t>(PositiveMod(CentreIndex(), length))];
    if (window != nullptr && windowCount > 0) {
        // The start may be negative and wraps: length 1024, peak lag -500 and 32 values give 512 -
        // 500 - 16 = -4, read from index 1020.
        const std::int32_t first = length / 2 + peakLag - windowCount / 2;
        for (std::int32_t k = 0; k < windowCount; ++k) {
            window[k] = correlation_[static_cast<std::size_t>(PositiveMod(first + k, length))];
        }
    }
}

// Searches lags from lagLow up to but not including lagHigh, clipped to the buffer. With length
// 1024, limits of -600 and 600 become -512 and 512. The peak keeps its sign, and energy is added
// to, so the caller must initialise it.
float CorrelatorBase::SearchPeak(const float* correlation, std::int32_t length, std::int32_t lagLow,
                                 std::int32_t lagHigh, std::int32_t* lag, float* energy) {
    const std::int32_t half = length / 2;
    const std::int32_t start = std::max(-half, lagLow);
    std::int32_t end = lagHigh;
    // Summed in 64 bits so that a very large lagHigh cannot overflow.
    if (static_cast<std::int64_t>(half) + lagHigh > length) end = length - half;
    if (end < start || length <= 0) throw std::logic_error("invalid range in correlator max search");
    if (end == start) {
        // An empty range at the upper clip edge lies one past the buffer; the
        // correlation is circular, so that index is index 0.
        if (lag != nullptr) *lag = start;
        return correlation[PositiveMod(half + start, length)];
    }
    const float* values = correlation + half + start;
    const std::int32_t count = end - start;
    std::int32_t index = 0;
    if (energy == nullptr) {
        index = MaxSquareIndex(values, count);
    } else {
        float sum = 0.0f;
        float max = 0.0f;
        int maxIndex = 0;
        if (ippsSqrSumMaxIndx_32f(values, count, &sum, &max, &maxIndex) < kKernelNoErr) {
            throw std::runtime_error("peak search failed");
        }
        *energy += sum;
        index = maxIndex;
    }
    if (lag != nullptr) *lag = start + index;
    return values[index];
}

// Here the lag is counted from CentreIndex(), and an empty correlation gives a peak of 0.
float CorrelatorBase::GlobalPeak(const float* correlation, std::int32_t length, std::int32_t* lag) const {
    const std::int32_t index = MaxSquareIndex(correlation, length);
    if (lag != nullptr) *lag = index - CentreIndex();
    return length > 0 ? correlation[index] : 0.0f;
}

}  // namespace AudioWM
