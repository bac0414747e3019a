#pragma once

// What an FFT plan holds. The shared code (dsp/kernels/FftKernels.cpp) makes
// plans, with every twiddle factor, once and for every processor level; each
// level's transforms (dsp/kernels/FftTransforms.cpp) only read them. So the
// twiddles, and with them the bits of every transform, are the same at every
// level. Data only: the level code calls no function of a shared header.
//
// A complex transform of M = 2^order points runs on split arrays (real and
// imaginary parts apart). From 64 points on it is the four-step form
// M = R x 8: R-point transforms whose elements are vectors of 8 independent
// columns, a twiddle per element, then 8-point transforms across the
// columns. Below 64 points it is one plain R = M point transform of scalars.
// The R-point transforms are radix-4 Stockham passes, ending with one radix-2
// pass when R is not a power of four.

#include <cstdint>

struct FftComplexPlan {
    int points = 0;  // M
    int rows = 0;    // R: M / 8 from 64 points on, else M
    bool fourStep = false;
    // Radix-4 passes one after the other; a pass over n elements has n / 4
    // entries of six floats: W_n^p, W_n^2p, W_n^3p (re, im) for p = 0 .. n/4-1.
    float* passTwiddles = nullptr;
    // Four-step only: W_M^(c k1) at [k1 x 8 + c], c = 0 .. 7, k1 = 0 .. R-1.
    float* columnTwiddlesRe = nullptr;
    float* columnTwiddlesIm = nullptr;
};

// What both kinds of plan hold first: the tag, the size and the scales.
struct FftSettings {
    uint32_t tag = 0;  // the plan kind's kTag
    int points = 0;    // N
    double forwardScale = 1.0;
    double inverseScale = 1.0;
};

// A plan's tag tells it from a plan of the other kind (a freed plan cannot be
// told: reading it would read freed memory).
struct FftPlanR32f {
    static constexpr uint32_t kTag = 0x52464654u;  // "TFFR"
    FftSettings settings;
    FftComplexPlan half;  // the complex transform of N / 2 points
    // W_N^k for k = 0 .. N/4 (re, im), the split of the half-length
    // transform's spectrum into the real transform's.
    float* splitRe = nullptr;
    float* splitIm = nullptr;
    float* work = nullptr;  // 4 x N/2 floats (at least 32), 64-byte aligned
};

struct FftPlanC32fc {
    static constexpr uint32_t kTag = 0x43464654u;  // "TFFC"
    FftSettings settings;
    FftComplexPlan full;
    float* work = nullptr;  // used when the caller gives no work buffer
    // Bytes a caller's work buffer needs; 0 when that passes the int range,
    // and the plan's own work area is then always used.
    int bufferBytes = 0;
};

// Work floats a complex transform of M points needs: two split buffers.
// A caller's work buffer is aligned inside, so it holds 64 bytes more.
constexpr int kFftWorkAlignBytes = 64;
// A real plan's four work arrays lie this many floats (nine cache lines)
// apart beyond their length, so that equal indices of the arrays fall in
// cache sets well apart (the lengths are powers of two); a gap of one line
// leaves the 16384-point transform about 20% slower.
constexpr int kFftWorkGapFloats = 144;
