/*
 * Holds small stateless numeric routines: wrapped remainders, padding, decibel conversion, strided
 * copying and peak search. The functions do not call one another. The three modulo helpers add the
 * modulus once before reducing, because a C++ remainder takes the sign of its dividend.
 */
#include "watermark/MathHelpers.hpp"

#include <cmath>
#include <stdexcept>

#include "dsp/KernelSlots.hpp"

namespace AudioWM {

namespace {

// Natural logarithm of 10, in the single precision the conversions use.
constexpr float kLn10 = 2.3025851f;

}  // namespace

// For positive b the result lies in [0, b): a = -5, b = 4 gives -1 % 4 = -1, then 3. The sum a + b
// has to fit an int32.
std::int32_t PositiveMod(std::int32_t a, std::int32_t b) {
    const std::int32_t r = (a + b) % b;
    return r < 0 ? r + b : r;
}

// For a no less than -b the result is centred on zero: with b = 8, 4 stays 4 and 5 becomes -3.
std::int32_t CenteredMod(std::int32_t a, std::int32_t b) {
    const std::int32_t r = (a + b) % b;
    return r <= b / 2 ? r : r - b;
}

// Differs from CenteredMod at the midpoint of an even b: with b = 8, 4 becomes -4.
std::int32_t CenteredModLow(std::int32_t a, std::int32_t b) {
    const std::int32_t r = (a + b) % b;
    return r < b / 2 ? r : r - b;
}

// With a length of 4096, k = 1 gives 3072, and the remainder turns the 4096 of k = 0 into 0.
std::int32_t LayerShift(std::int32_t symbolLength, std::int32_t k) {
    return (symbolLength - k * (symbolLength / 4)) % symbolLength;
}

// With b = c - 1 a non-negative a is rounded up: 10, 7, 8 gives 17 / 8 = 2, hence 16.
std::int32_t PadToMultiple(std::int32_t a, std::int32_t b, std::int32_t c) {
    if (b <= 0) return a;
    return c * ((a + b) / c);
}

// The first argument is the divisor: a = 3, b = 5 gives 20 / 3 = 6, remainder 2.
std::pair<std::int64_t, std::int64_t> FourfoldDivMod(std::int32_t a, std::int32_t b) {
    if (a == 0) throw std::domain_error("division by zero");
    const std::int64_t n = 4 * static_cast<std::int64_t>(b);
    return {n / a, n % a};
}

float DbToLinear(float x) { return std::exp(x / 20.0f * kLn10); }

float LinearToDb(float x) { return std::log(x) * 20.0f / kLn10; }

void Interleave(const float* src, std::int32_t srcStride, float* dst, std::int32_t dstStride, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i)
        dst[static_cast<std::int64_t>(i) * dstStride] = src[static_cast<std::int64_t>(i) * srcStride];
}

std::int32_t MaxSquareIndex(const float* x, std::int32_t n) {
    // Eight lanes, each keeping its first strict maximum (NaN never compares
    // greater); the lane maxima then give the first maximum of all.
    typedef float Lanes __attribute__((vector_size(32)));
    typedef std::int32_t LaneIndices __attribute__((vector_size(32)));
    typedef float LanesAt __attribute__((vector_size(32), aligned(4), may_alias));
    constexpr std::int32_t kLanes = 8;
    // Starting below every square lets a zero sample win; an index still at -1 marks a lane that
    // took nothing.
    Lanes best = Lanes{} - 1.0f;
    LaneIndices bestIndex = LaneIndices{} - 1;
    LaneIndices at = {0, 1, 2, 3, 4, 5, 6, 7};
    std::int32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const Lanes v = *reinterpret_cast<const LanesAt*>(x + i);
        const Lanes s = v * v;
        const LaneIndices take = s > best;
        best = take ? s : best;
        bestIndex = take ? at : bestIndex;
        at += kLanes;
    }
    // i is a multiple of eight here, so leftover sample j belongs to lane j.
    for (std::int32_t j = 0; i < n; ++i, ++j) {
        const float s = x[i] * x[i];
        if (s > best[j]) {
            best[j] = s;
            bestIndex[j] = i;
        }
    }
    std::int32_t lane = -1;
    for (std::int32_t j = 0; j < kLanes; ++j) {
        if (bestIndex[j] < 0) continue;
        // Equal lane maxima go to the smaller index, since lane order is not sample order.
        if (lane < 0 || best[j] > best[lane] || (best[j] == best[lane] && bestIndex[j] < bestIndex[lane])) lane = j;
    }
    return lane < 0 ? 0 : bestIndex[lane];
}

// Adds to *energy rather than setting it, and only after all three kernels succeed; squares needs
// room for n values.
std::int32_t MaxSquareIndexKernels(const float* x, float* squares, std::int32_t n, float* energy) {
    if (n <= 0) return 0;
    float sum = 0.0f;
    float max = 0.0f;
    int index = 0;
    if (zirb_ippsSqr_32f(x, squares, n) < kKernelNoErr ||
        zirb_ippsSum_32f(squares, n, &sum, kHintNone) < kKernelNoErr ||
        zirb_ippsMaxIndx_32f(squares, n, &max, &index) < kKernelNoErr) {
        throw std::runtime_error("peak search failed");
    }
    if (energy != nullptr) *energy += sum;
    return index;
}

}  // namespace AudioWM
