// The vector kernels of one processor level.
//
// This file is compiled once per level, each time with that level's
// instruction-set flags and with LUMO_KERNEL_NS naming the level's namespace.
// Everything it defines lives in that namespace, and it calls no inline C++
// function of a shared header (only compiler built-ins and C library
// functions), so no code built for one level can be picked by the linker for
// another.
//
// The loops are plain counted loops that the compiler vectorises. Every kernel
// gives the same bits at every level: element-wise operations are single IEEE
// operations, products that feed a sum are formed in double precision where
// they are exact (so fused multiply-add cannot change them), and reductions
// run over a fixed set of lanes in a fixed order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KernelLevels.hpp"

#ifndef LUMO_KERNEL_NS
#error "LUMO_KERNEL_NS must name the processor level's namespace"
#endif

namespace LUMO_KERNEL_NS {
namespace {

// Every block of the Malloc kernels is aligned to a cache line, enough for
// any vector width of the levels.
constexpr size_t kAlignment = 64;

// Lanes of the reductions; fixed so that the summation order, and therefore
// the result, is the same at every level.
constexpr int kLanes = 8;

// The lanes as one generic vector, for the searches the compiler does not
// vectorise by itself (each level maps it onto its own registers).
typedef float LaneVector __attribute__((vector_size(4 * kLanes)));
typedef int32_t LaneIndices __attribute__((vector_size(4 * kLanes)));
typedef float LaneVectorAt __attribute__((vector_size(4 * kLanes), aligned(4), may_alias));

LaneVector LoadLanes(const float* p) { return *reinterpret_cast<const LaneVectorAt*>(p); }

LaneVector SplatLanes(float v) { return LaneVector{} + v; }

// The checks every kernel makes before it writes anything: a null pointer
// argument is kKernelNullPtrErr, then a length below 1 kKernelSizeErr.
template <typename... Pointers>
KernelStatus CheckArgs(int len, const Pointers*... pointers) {
    if (((pointers == nullptr) || ...)) {
        return kKernelNullPtrErr;
    }
    return len < 1 ? kKernelSizeErr : kKernelNoErr;
}

void* AllocateAligned(int count, size_t elementBytes) {
    if (count < 1) {
        return nullptr;
    }
    void* block = nullptr;
    if (posix_memalign(&block, kAlignment, static_cast<size_t>(count) * elementBytes) != 0) {
        return nullptr;
    }
    return block;
}

// 2^exponent as a double; the exponent is clamped to where the products with
// any float or 32-bit integer are already infinite or vanish below float's
// range, so the clamping does not change any result.
double PowerOfTwo(int64_t exponent) {
    if (exponent > 1000) {
        exponent = 1000;
    } else if (exponent < -1000) {
        exponent = -1000;
    }
    uint64_t bits = static_cast<uint64_t>(exponent + 1023) << 52;
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

bool ValidRoundMode(KernelRoundMode mode) {
    return mode == kRoundZero || mode == kRoundNearest || mode == kRoundFinancial;
}

// Rounds v, already clamped to [lo, hi] (integers of the target range) and
// free of NaN, by the mode. v is a float scaled by a power of two and below
// 2^32 in magnitude, so the double additions below are exact wherever they
// matter, and the conversion truncates a value that is already in range.
template <int Mode>
int32_t RoundClamped(double v) {
    if constexpr (Mode == kRoundZero) {
        return static_cast<int32_t>(v);
    } else if constexpr (Mode == kRoundFinancial) {
        // Halves away from zero: add one half towards the sign, then truncate.
        return static_cast<int32_t>(v + __builtin_copysign(0.5, v));
    } else {
        // Adding and removing 2^52 leaves the integer nearest to v, halves to
        // even, in the default rounding mode.
        const double magic = __builtin_copysign(4503599627370496.0, v);
        return static_cast<int32_t>((v + magic) - magic);
    }
}

// Not inlined: with the bounds known as constants the compiler turns the
// clamped rounding into branches and no longer vectorises the loop.
template <int Mode, typename Int>
__attribute__((noipa)) void ConvertFloatToInt(const float* src, Int* dst, int len, double scale, double lo, double hi) {
    for (int i = 0; i < len; ++i) {
        double v = static_cast<double>(src[i]) * scale;
        v = (v == v) ? v : 0.0;  // NaN never becomes a full-scale value
        v = v < lo ? lo : v;
        v = v > hi ? hi : v;
        dst[i] = static_cast<Int>(RoundClamped<Mode>(v));
    }
}

template <typename Int>
KernelStatus ConvertToInt(const float* src, Int* dst, int len, KernelRoundMode mode, int scaleFactor, double lo,
                          double hi) {
    if (KernelStatus status = CheckArgs(len, src, dst); status != kKernelNoErr) {
        return status;
    }
    if (!ValidRoundMode(mode)) {
        return kKernelRoundModeErr;
    }
    // Float times 2^-scaleFactor is exact in double precision.
    double scale = PowerOfTwo(-static_cast<int64_t>(scaleFactor));
    switch (mode) {
        case kRoundZero:
            ConvertFloatToInt<kRoundZero>(src, dst, len, scale, lo, hi);
            break;
        case kRoundNearest:
            ConvertFloatToInt<kRoundNearest>(src, dst, len, scale, lo, hi);
            break;
        default:
            ConvertFloatToInt<kRoundFinancial>(src, dst, len, scale, lo, hi);
            break;
    }
    return kKernelNoErr;
}

template <typename Int>
KernelStatus ConvertToFloat(const Int* src, float* dst, int len, int scaleFactor) {
    if (KernelStatus status = CheckArgs(len, src, dst); status != kKernelNoErr) {
        return status;
    }
    // The product is exact in double precision; one rounding to float.
    double scale = PowerOfTwo(-static_cast<int64_t>(scaleFactor));
    for (int i = 0; i < len; ++i) {
        dst[i] = static_cast<float>(static_cast<double>(src[i]) * scale);
    }
    return kKernelNoErr;
}

template <typename T>
KernelStatus SampleDown(const T* src, int srcLen, T* dst, int* dstLen, int factor, int* phase) {
    if (KernelStatus status = CheckArgs(srcLen, src, dst, dstLen, phase); status != kKernelNoErr) {
        return status;
    }
    if (factor < 1) {
        return kKernelSampleFactorErr;
    }
    int start = *phase;
    if (start < 0 || start >= factor) {
        return kKernelSamplePhaseErr;
    }
    // In 64 bits: srcLen - start + factor - 1 may exceed int for huge factors.
    const int count =
        start < srcLen ? static_cast<int>((static_cast<int64_t>(srcLen) - start + factor - 1) / factor) : 0;
    const T* from = src + start;
    if (factor == 1) {
        for (int k = 0; k < count; ++k) {
            dst[k] = from[k];
        }
    } else if (factor == 2) {
        // Stereo de-interleaving, the common case: a constant stride.
        for (int k = 0; k < count; ++k) {
            dst[k] = from[2 * k];
        }
    } else {
        for (int k = 0; k < count; ++k) {
            dst[k] = from[static_cast<ptrdiff_t>(k) * factor];
        }
    }
    *dstLen = count;
    *phase = static_cast<int>(static_cast<int64_t>(start) + static_cast<int64_t>(count) * factor - srcLen);
    return kKernelNoErr;
}

double CombineLanes(const double* acc) {
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

float CombineLanes(const float* acc) {
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

// ---- memory ----------------------------------------------------------------

void ippsFree(void* ptr) { free(ptr); }

uint8_t* ippsMalloc_8u(int len) { return static_cast<uint8_t*>(AllocateAligned(len, sizeof(uint8_t))); }

float* ippsMalloc_32f(int len) { return static_cast<float*>(AllocateAligned(len, sizeof(float))); }

double* ippsMalloc_64f(int len) { return static_cast<double*>(AllocateAligned(len, sizeof(double))); }

KernelStatus ippsZero_32f(float* dst, int len) {
    if (KernelStatus status = CheckArgs(len, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        dst[i] = 0.0f;
    }
    return kKernelNoErr;
}

KernelStatus ippsZero_32fc(Complex32f* dst, int len) {
    if (KernelStatus status = CheckArgs(len, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        dst[i].re = 0.0f;
        dst[i].im = 0.0f;
    }
    return kKernelNoErr;
}

// ---- FFT: shared plans, this level's transforms (FftTransforms.cpp) -------

KernelStatus FftForwardR(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* buffer);
KernelStatus FftInverseR(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* buffer);
KernelStatus FftForwardC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer);
KernelStatus FftInverseC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer);

KernelStatus ippsFFTInitAlloc_R_32f(FftPlanR32f** plan, int order, int flag, KernelHint) {
    return lumo_kernels_fft::InitAllocR(plan, order, flag);
}

KernelStatus ippsFFTInitAlloc_C_32fc(FftPlanC32fc** plan, int order, int flag, KernelHint) {
    return lumo_kernels_fft::InitAllocC(plan, order, flag);
}

KernelStatus ippsFFTGetBufSize_R_32f(const FftPlanR32f* plan, int* bufferBytes) {
    return lumo_kernels_fft::GetBufSizeR(plan, bufferBytes);
}

KernelStatus ippsFFTGetBufSize_C_32fc(const FftPlanC32fc* plan, int* bufferBytes) {
    return lumo_kernels_fft::GetBufSizeC(plan, bufferBytes);
}

KernelStatus ippsFFTFree_R_32f(FftPlanR32f* plan) { return lumo_kernels_fft::FreeR(plan); }

KernelStatus ippsFFTFree_C_32fc(FftPlanC32fc* plan) { return lumo_kernels_fft::FreeC(plan); }

KernelStatus ippsFFTFwd_RToCCS_32f(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* buffer) {
    return FftForwardR(src, dst, plan, buffer);
}

KernelStatus ippsFFTFwd_CToC_32fc(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer) {
    return FftForwardC(src, dst, plan, buffer);
}

KernelStatus ippsFFTInv_CCSToR_32f(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* buffer) {
    return FftInverseR(src, dst, plan, buffer);
}

KernelStatus ippsFFTInv_CToC_32fc(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer) {
    return FftInverseC(src, dst, plan, buffer);
}

// ---- element-wise arithmetic ----------------------------------------------
// Destinations may coincide with sources: each element is read before it is
// written, and the vectorised loops check for overlap at run time.

KernelStatus ippsMul_32fc(const Complex32f* src1, const Complex32f* src2, Complex32f* dst, int len) {
    if (KernelStatus status = CheckArgs(len, src1, src2, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        double ar = src1[i].re, ai = src1[i].im;
        double br = src2[i].re, bi = src2[i].im;
        float re = static_cast<float>(ar * br - ai * bi);
        float im = static_cast<float>(ar * bi + ai * br);
        dst[i].re = re;
        dst[i].im = im;
    }
    return kKernelNoErr;
}

KernelStatus ippsMulC_32f(const float* src, float val, float* dst, int len) {
    if (KernelStatus status = CheckArgs(len, src, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        dst[i] = src[i] * val;
    }
    return kKernelNoErr;
}

KernelStatus ippsMulC_32f_I(float val, float* srcDst, int len) {
    if (KernelStatus status = CheckArgs(len, srcDst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        srcDst[i] *= val;
    }
    return kKernelNoErr;
}

KernelStatus ippsMul_32f(const float* src1, const float* src2, float* dst, int len) {
    if (KernelStatus status = CheckArgs(len, src1, src2, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        dst[i] = src1[i] * src2[i];
    }
    return kKernelNoErr;
}

KernelStatus ippsMul_32f_I(const float* src, float* srcDst, int len) {
    if (KernelStatus status = CheckArgs(len, src, srcDst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        srcDst[i] *= src[i];
    }
    return kKernelNoErr;
}

KernelStatus ippsSqrt_32f_I(float* srcDst, int len) {
    if (KernelStatus status = CheckArgs(len, srcDst); status != kKernelNoErr) {
        return status;
    }
    int negatives = 0;
    for (int i = 0; i < len; ++i) {
        float v = srcDst[i];
        negatives += v < 0.0f ? 1 : 0;
        srcDst[i] = __builtin_sqrtf(v);  // negative gives NaN
    }
    return negatives != 0 ? kKernelSqrtNegArgWarn : kKernelNoErr;
}

KernelStatus ippsDiv_32fc_I(const Complex32f* src, Complex32f* srcDst, int len) {
    if (KernelStatus status = CheckArgs(len, src, srcDst); status != kKernelNoErr) {
        return status;
    }
    // In double precision the squared modulus of a float divisor neither
    // overflows nor underflows, so only a true zero divisor gives infinities
    // or NaN.
    int zeros = 0;
    for (int i = 0; i < len; ++i) {
        double sr = src[i].re, si = src[i].im;
        double xr = srcDst[i].re, xi = srcDst[i].im;
        double den = sr * sr + si * si;
        zeros += den == 0.0 ? 1 : 0;
        float re = static_cast<float>((xr * sr + xi * si) / den);
        float im = static_cast<float>((xi * sr - xr * si) / den);
        srcDst[i].re = re;
        srcDst[i].im = im;
    }
    return zeros != 0 ? kKernelDivByZeroWarn : kKernelNoErr;
}

KernelStatus ippsSet_32fc(Complex32f val, Complex32f* dst, int len) {
    if (KernelStatus status = CheckArgs(len, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        dst[i].re = val.re;
        dst[i].im = val.im;
    }
    return kKernelNoErr;
}

KernelStatus ippsAddC_32f_I(float val, float* srcDst, int len) {
    if (KernelStatus status = CheckArgs(len, srcDst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        srcDst[i] += val;
    }
    return kKernelNoErr;
}

KernelStatus ippsRealToCplx_32f(const float* re, const float* im, Complex32f* dst, int len) {
    if ((re == nullptr && im == nullptr) || dst == nullptr) {
        return kKernelNullPtrErr;
    }
    if (len < 1) {
        return kKernelSizeErr;
    }
    if (re != nullptr && im != nullptr) {
        for (int i = 0; i < len; ++i) {
            float r = re[i], m = im[i];
            dst[i].re = r;
            dst[i].im = m;
        }
    } else if (re != nullptr) {
        for (int i = 0; i < len; ++i) {
            float r = re[i];
            dst[i].re = r;
            dst[i].im = 0.0f;
        }
    } else {
        for (int i = 0; i < len; ++i) {
            float m = im[i];
            dst[i].re = 0.0f;
            dst[i].im = m;
        }
    }
    return kKernelNoErr;
}

KernelStatus ippsMul_32f32fc(const float* src1, const Complex32f* src2, Complex32f* dst, int len) {
    if (KernelStatus status = CheckArgs(len, src1, src2, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        float a = src1[i];
        float re = a * src2[i].re;
        float im = a * src2[i].im;
        dst[i].re = re;
        dst[i].im = im;
    }
    return kKernelNoErr;
}

KernelStatus ippsPowerSpectr_32fc(const Complex32f* src, float* dst, int len) {
    if (KernelStatus status = CheckArgs(len, src, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        double re = src[i].re, im = src[i].im;
        dst[i] = static_cast<float>(re * re + im * im);
    }
    return kKernelNoErr;
}

KernelStatus ippsAdd_32f(const float* src1, const float* src2, float* dst, int len) {
    if (KernelStatus status = CheckArgs(len, src1, src2, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        dst[i] = src1[i] + src2[i];
    }
    return kKernelNoErr;
}

KernelStatus ippsAdd_32f_I(const float* src, float* srcDst, int len) {
    if (KernelStatus status = CheckArgs(len, src, srcDst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        srcDst[i] += src[i];
    }
    return kKernelNoErr;
}

KernelStatus ippsSqr_32f_I(float* srcDst, int len) {
    if (KernelStatus status = CheckArgs(len, srcDst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        srcDst[i] *= srcDst[i];
    }
    return kKernelNoErr;
}

KernelStatus ippsSqr_32f(const float* src, float* dst, int len) {
    if (KernelStatus status = CheckArgs(len, src, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        dst[i] = src[i] * src[i];
    }
    return kKernelNoErr;
}

KernelStatus ippsMagnitude_32fc(const Complex32f* src, float* dst, int len) {
    if (KernelStatus status = CheckArgs(len, src, dst); status != kKernelNoErr) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        double re = src[i].re, im = src[i].im;
        dst[i] = static_cast<float>(__builtin_sqrt(re * re + im * im));
    }
    return kKernelNoErr;
}

// ---- reductions -------------------------------------------------------------

KernelStatus ippsNorm_L2_32f(const float* src, int len, float* norm) {
    if (KernelStatus status = CheckArgs(len, src, norm); status != kKernelNoErr) {
        return status;
    }
    double acc[kLanes] = {};
    int i = 0;
    for (; i + kLanes <= len; i += kLanes) {
        for (int j = 0; j < kLanes; ++j) {
            double v = src[i + j];
            acc[j] += v * v;
        }
    }
    for (int j = 0; i < len; ++i, ++j) {
        double v = src[i];
        acc[j] += v * v;
    }
    *norm = static_cast<float>(__builtin_sqrt(CombineLanes(acc)));
    return kKernelNoErr;
}

KernelStatus ippsNorm_L1_32f(const float* src, int len, float* norm) {
    if (KernelStatus status = CheckArgs(len, src, norm); status != kKernelNoErr) {
        return status;
    }
    double acc[kLanes] = {};
    int i = 0;
    for (; i + kLanes <= len; i += kLanes) {
        for (int j = 0; j < kLanes; ++j) {
            acc[j] += __builtin_fabs(static_cast<double>(src[i + j]));
        }
    }
    for (int j = 0; i < len; ++i, ++j) {
        acc[j] += __builtin_fabs(static_cast<double>(src[i]));
    }
    *norm = static_cast<float>(CombineLanes(acc));
    return kKernelNoErr;
}

KernelStatus ippsSum_32f(const float* src, int len, float* sum, KernelHint hint) {
    if (KernelStatus status = CheckArgs(len, src, sum); status != kKernelNoErr) {
        return status;
    }
    int i = 0;
    if (hint == kHintAccurate) {
        double acc[kLanes] = {};
        for (; i + kLanes <= len; i += kLanes) {
            for (int j = 0; j < kLanes; ++j) {
                acc[j] += static_cast<double>(src[i + j]);
            }
        }
        for (int j = 0; i < len; ++i, ++j) {
            acc[j] += static_cast<double>(src[i]);
        }
        *sum = static_cast<float>(CombineLanes(acc));
    } else {
        float acc[kLanes] = {};
        for (; i + kLanes <= len; i += kLanes) {
            for (int j = 0; j < kLanes; ++j) {
                acc[j] += src[i + j];
            }
        }
        for (int j = 0; i < len; ++i, ++j) {
            acc[j] += src[i];
        }
        *sum = CombineLanes(acc);
    }
    return kKernelNoErr;
}

// The lane holding the largest value that was ever taken (index not -1), the
// lowest index among equal values; -1 when no lane took one.
static int FirstLargestLane(const LaneVector& laneMax, const LaneIndices& laneIndex) {
    int best = -1;
    for (int j = 0; j < kLanes; ++j) {
        if (laneIndex[j] < 0) {
            continue;
        }
        if (best < 0 || laneMax[j] > laneMax[best] || (laneMax[j] == laneMax[best] && laneIndex[j] < laneIndex[best])) {
            best = j;
        }
    }
    return best;
}
KernelStatus ippsMaxIndx_32f(const float* src, int len, float* max, int* index) {
    if (KernelStatus status = CheckArgs(len, src, max, index); status != kKernelNoErr) {
        return status;
    }
    // Each lane keeps its first strict maximum; NaN never compares greater.
    LaneVector laneMax = SplatLanes(-__builtin_inff());
    LaneIndices laneIndex = LaneIndices{} - 1;
    LaneIndices at = {0, 1, 2, 3, 4, 5, 6, 7};
    int i = 0;
    for (; i + kLanes <= len; i += kLanes) {
        const LaneVector v = LoadLanes(src + i);
        const LaneIndices take = v > laneMax;
        laneMax = take ? v : laneMax;
        laneIndex = take ? at : laneIndex;
        at += kLanes;
    }
    for (int j = 0; i < len; ++i, ++j) {
        if (src[i] > laneMax[j]) {
            laneMax[j] = src[i];
            laneIndex[j] = i;
        }
    }
    const int best = FirstLargestLane(laneMax, laneIndex);
    if (best >= 0) {
        *max = laneMax[best];
        *index = laneIndex[best];
        return kKernelNoErr;
    }
    // Nothing above -infinity: the first element that is not NaN (-infinity),
    // else the first element (NaN).
    for (i = 0; i < len; ++i) {
        if (src[i] == src[i]) {
            break;
        }
    }
    if (i == len) {
        i = 0;
    }
    *max = src[i];
    *index = i;
    return kKernelNoErr;
}

KernelStatus ippsSqrSumMaxIndx_32f(const float* src, int len, float* sum, float* max, int* index) {
    if (KernelStatus status = CheckArgs(len, src, sum, max, index); status != kKernelNoErr) {
        return status;
    }
    // ippsSqr_32f, the accurate ippsSum_32f and ippsMaxIndx_32f over the
    // squares, in one pass and in their orders: lane j of the sum adds the
    // squares j, j + 8, ... in double precision, lane j of the search keeps
    // its first strict maximum.
    typedef double LaneDoubles __attribute__((vector_size(4 * sizeof(double))));
    LaneDoubles accLow = {}, accHigh = {};
    LaneVector laneMax = SplatLanes(-__builtin_inff());
    LaneIndices laneIndex = LaneIndices{} - 1;
    LaneIndices at = {0, 1, 2, 3, 4, 5, 6, 7};
    int i = 0;
    for (; i + kLanes <= len; i += kLanes) {
        const LaneVector v = LoadLanes(src + i);
        const LaneVector square = v * v;
        accLow += __builtin_convertvector(__builtin_shufflevector(square, square, 0, 1, 2, 3), LaneDoubles);
        accHigh += __builtin_convertvector(__builtin_shufflevector(square, square, 4, 5, 6, 7), LaneDoubles);
        const LaneIndices take = square > laneMax;
        laneMax = take ? square : laneMax;
        laneIndex = take ? at : laneIndex;
        at += kLanes;
    }
    double acc[kLanes] = {accLow[0], accLow[1], accLow[2], accLow[3], accHigh[0], accHigh[1], accHigh[2], accHigh[3]};
    for (int j = 0; i < len; ++i, ++j) {
        const float square = src[i] * src[i];
        acc[j] += static_cast<double>(square);
        if (square > laneMax[j]) {
            laneMax[j] = square;
            laneIndex[j] = i;
        }
    }
    *sum = static_cast<float>(CombineLanes(acc));
    const int best = FirstLargestLane(laneMax, laneIndex);
    if (best >= 0) {
        *max = laneMax[best];
        *index = laneIndex[best];
        return kKernelNoErr;
    }
    // Nothing above -infinity (squares are never -infinity): the first square
    // that is not NaN, else the first one (NaN).
    for (i = 0; i < len; ++i) {
        if (src[i] * src[i] == src[i] * src[i]) {
            break;
        }
    }
    if (i == len) {
        i = 0;
    }
    *max = src[i] * src[i];
    *index = i;
    return kKernelNoErr;
}

KernelStatus ippsMin_32f(const float* src, int len, float* min) {
    if (KernelStatus status = CheckArgs(len, src, min); status != kKernelNoErr) {
        return status;
    }
    LaneVector laneMin = SplatLanes(__builtin_inff());
    int i = 0;
    for (; i + kLanes <= len; i += kLanes) {
        const LaneVector v = LoadLanes(src + i);
        laneMin = v < laneMin ? v : laneMin;
    }
    for (int j = 0; i < len; ++i, ++j) {
        laneMin[j] = src[i] < laneMin[j] ? src[i] : laneMin[j];
    }
    float result = laneMin[0];
    for (int j = 1; j < kLanes; ++j) {
        result = laneMin[j] < result ? laneMin[j] : result;
    }
    if (result == __builtin_inff()) {
        // +infinity, or nothing but NaN.
        bool anyNumber = false;
        for (i = 0; i < len; ++i) {
            anyNumber = anyNumber || src[i] == src[i];
        }
        result = anyNumber ? result : src[0];
    }
    *min = result;
    return kKernelNoErr;
}

// ---- conversions ------------------------------------------------------------

KernelStatus ippsConvert_16s32f_Sfs(const int16_t* src, float* dst, int len, int scaleFactor) {
    return ConvertToFloat(src, dst, len, scaleFactor);
}

KernelStatus ippsConvert_32s32f_Sfs(const int32_t* src, float* dst, int len, int scaleFactor) {
    return ConvertToFloat(src, dst, len, scaleFactor);
}

KernelStatus ippsConvert_32f16s_Sfs(const float* src, int16_t* dst, int len, KernelRoundMode mode, int scaleFactor) {
    return ConvertToInt(src, dst, len, mode, scaleFactor, -32768.0, 32767.0);
}

KernelStatus ippsConvert_32f32s_Sfs(const float* src, int32_t* dst, int len, KernelRoundMode mode, int scaleFactor) {
    return ConvertToInt(src, dst, len, mode, scaleFactor, -2147483648.0, 2147483647.0);
}

KernelStatus ippsSampleDown_16s(const int16_t* src, int srcLen, int16_t* dst, int* dstLen, int factor, int* phase) {
    return SampleDown(src, srcLen, dst, dstLen, factor, phase);
}

KernelStatus ippsSampleDown_32f(const float* src, int srcLen, float* dst, int* dstLen, int factor, int* phase) {
    return SampleDown(src, srcLen, dst, dstLen, factor, phase);
}

// The transcendental kernels (MathKernels.cpp).
KernelStatus ippsLn_32f_A21(const float* src, float* dst, int len);
KernelStatus ippsAsin_32f_A21(const float* src, float* dst, int len);
KernelStatus ippsAtan2_32f_A21(const float* srcY, const float* srcX, float* dst, int len);
KernelStatus ippsSinCos_32f_A21(const float* src, float* dstSin, float* dstCos, int len);

extern const KernelLevelTable kTable = {
#define LUMO_KERNEL_TABLE_ENTRY(op) &op,
    LUMO_KERNEL_OP_LIST(LUMO_KERNEL_TABLE_ENTRY)
#undef LUMO_KERNEL_TABLE_ENTRY
        & ippsZero_32fc,
    &ippsLn_32f_A21,
    &ippsAsin_32f_A21,
    &ippsAtan2_32f_A21,
    &ippsSinCos_32f_A21,
    &ippsSqrSumMaxIndx_32f,
};

}  // namespace LUMO_KERNEL_NS
