#pragma once

// Small helpers shared by the watermark core and the engine: integer modulo
// forms that keep positions in range, decibel conversions, payload-scheme
// predicates, the layer shift, the first-part sizing of the payload, channel
// interleaving and the peak search of the correlators.

#include <cstdint>
#include <utility>

namespace AudioWM {

// All integer helpers use int32 arithmetic with the processor's truncating
// division and remainder.

// (a + b) rem b, moved into [0, b) when negative: PositiveMod(-600, 512) = 424.
std::int32_t PositiveMod(std::int32_t a, std::int32_t b);
// (a + b) rem b when it is at most b/2, else that minus b:
// CenteredMod(300, 512) = -212, CenteredMod(256, 512) = 256. A negative
// remainder (a + b < 0) is returned unchanged.
std::int32_t CenteredMod(std::int32_t a, std::int32_t b);
// As CenteredMod, but r - b already when r >= b/2: CenteredModLow(256, 512) = -256.
std::int32_t CenteredModLow(std::int32_t a, std::int32_t b);
// Cyclic shift of layer k of a symbol of L samples: (L - k * (L / 4)) rem L;
// for L = 16384: 0, 12288, 8192, 4096 for k = 0..3.
std::int32_t LayerShift(std::int32_t symbolLength, std::int32_t k);
// a when b <= 0, else c * ((a + b) / c). Sizes the first payload part.
std::int32_t PadToMultiple(std::int32_t a, std::int32_t b, std::int32_t c);

// {4b / a, 4b rem a}, computed in 64 bits so that 4b cannot overflow.
// Throws std::domain_error for a = 0.
std::pair<std::int64_t, std::int64_t> FourfoldDivMod(std::int32_t a, std::int32_t b);

// 10^(x / 20) and 20 log10(x), in single precision.
float DbToLinear(float x);
float LinearToDb(float x);

// Predicates on the payload scheme of the signal parameters (2: cyclic).
inline bool IsSchemeSet(std::int32_t scheme) { return scheme != 0; }
inline bool IsCyclicScheme(std::int32_t scheme) { return scheme == 2; }
inline bool IsSchemeOne(std::int32_t scheme) { return scheme == 1; }
// count + 3 for a scheme that is set and not cyclic, else count.
inline std::int32_t AdjustCountForScheme(std::int32_t scheme, std::int32_t count) {
    return IsSchemeSet(scheme) && !IsCyclicScheme(scheme) ? count + 3 : count;
}
inline bool IsCyclicSchemeWith(std::int32_t scheme, bool flag) { return IsCyclicScheme(scheme) && flag; }
// Type 1 tests bit 1 of the mask, type 2 bit 0; type 3 is always true, any
// other type false.
inline bool TypeCodeBit(std::int32_t type, std::uint32_t mask) {
    switch (type) {
        case 1:
            return (mask & 2u) != 0;
        case 2:
            return (mask & 1u) != 0;
        case 3:
            return true;
        default:
            return false;
    }
}

// dst[0], dst[dstStride], ... := src[0], src[srcStride], ... for n values.
void Interleave(const float* src, std::int32_t srcStride, float* dst, std::int32_t dstStride, std::int32_t n);

// Index of the value with the largest square in x[0..n) (the first on ties);
// 0 for n <= 0.
std::int32_t MaxSquareIndex(const float* x, std::int32_t n);
// The same result through the kernel slots: squares x into `squares` (n
// floats of scratch), adds the sum of the squares to *energy, and returns the
// index of the largest square (the first on ties). Throws std::runtime_error
// when a kernel reports an error.
std::int32_t MaxSquareIndexKernels(const float* x, float* squares, std::int32_t n, float* energy);

}  // namespace AudioWM
