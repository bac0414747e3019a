#pragma once

// The kit's vector kernels and the registry that picks, once per process, the
// variant of each kernel that suits the processor.
//
// Every kernel is reached through a `KernelSlot`: a process-wide function
// pointer named "zirb_" + the operation name (for example
// `zirb_ippsMul_32f`). The slots are filled during the library's static
// initialisation, by the kit's own registration, and are only read
// afterwards, without locking, by any thread. A slot used before that (from
// another library's static initialiser) first runs the registration itself,
// so a slot is never called empty. Nothing outside the kit can register: a
// write after load would race with those reads.
//
// Conventions shared by all kernels:
//  - lengths are element counts (int); a length below 1 is kKernelSizeErr,
//    a null pointer argument kKernelNullPtrErr, checked before any write;
//  - "_I" forms work in place on their last vector argument;
//  - a status of 0 (kKernelNoErr) is success, negative values are errors
//    (nothing written), positive values are warnings (the result is written).

#include <cstdint>
#include <map>
#include <memory>

// ---------------------------------------------------------------------------
// Scalar types, status values and constants
// ---------------------------------------------------------------------------

// One single-precision complex value; arrays of it are interleaved re, im.
struct Complex32f {
    float re;
    float im;
};

enum KernelStatus : int {
    kKernelNoErr = 0,
    // Warnings: the operation was carried out.
    kKernelSqrtNegArgWarn = 3,  // a negative input of a square root gave NaN
    kKernelDivByZeroWarn = 6,   // a divisor was zero; the result follows IEEE 754
    // Errors: nothing was written.
    kKernelBadArgErr = -5,
    kKernelSizeErr = -6,
    kKernelNullPtrErr = -8,
    kKernelMemAllocErr = -9,
    kKernelFftOrderErr = -15,
    kKernelFftFlagErr = -16,
    kKernelContextMatchErr = -17,  // an FFT plan of the other kind
    kKernelSamplePhaseErr = -118,
    kKernelSampleFactorErr = -119,
    kKernelRoundModeErr = -213,
};

// Rounding of the float-to-integer conversions.
enum KernelRoundMode : int {
    kRoundZero = 0,       // toward zero
    kRoundNearest = 1,    // to nearest, halves to even
    kRoundFinancial = 2,  // to nearest, halves away from zero
};

// Algorithm hint of the reductions and FFT set-up. kHintAccurate makes
// ippsSum_32f accumulate in double precision.
enum KernelHint : int {
    kHintNone = 0,
    kHintFast = 1,
    kHintAccurate = 2,
};

// FFT normalisation flags (exactly one is given at set-up).
enum : int {
    kFftDivFwdByN = 1,   // forward result divided by N
    kFftDivInvByN = 2,   // inverse result divided by N
    kFftDivBySqrtN = 4,  // both directions divided by sqrt(N)
    kFftNoDivByAny = 8,  // no scaling
};

// Largest FFT order accepted (2^27 points).
inline constexpr int kFftMaxOrder = 27;

// FFT plans: opaque, created by the InitAlloc kernels and freed by
// the matching Free kernel. A real plan keeps its transform's work
// area inside (its work-buffer size is 0), so it serves one thread at a time.
// A complex plan is not changed by transforms that are given a work
// buffer, so it may then be shared between threads.
// A plan of the other kind is refused with kKernelContextMatchErr. A freed
// plan must not be passed again: it is not detected (its memory is gone).
struct FftPlanR32f;
struct FftPlanC32fc;

// ---------------------------------------------------------------------------
// Kernel slots
// ---------------------------------------------------------------------------

template <typename Fn>
using KernelSlot = Fn*;

// Memory: blocks are 64-byte aligned; a count below 1 gives null. Blocks of
// any Malloc kernel are freed with ippsFree (null is allowed).
extern KernelSlot<void(void* ptr)> zirb_ippsFree;
extern KernelSlot<uint8_t*(int len)> zirb_ippsMalloc_8u;
extern KernelSlot<float*(int len)> zirb_ippsMalloc_32f;
extern KernelSlot<double*(int len)> zirb_ippsMalloc_64f;
extern KernelSlot<KernelStatus(float* dst, int len)> zirb_ippsZero_32f;

// FFT of N = 2^order points, order 0 .. kFftMaxOrder. `flag` is one of the
// kFft* flags; the hint is accepted and ignored. Real forward output and
// inverse input use the CCS packing: N/2 + 1 complex values (N + 2 floats),
// the imaginary parts of bins 0 and N/2 present and zero (for N = 1: one
// value). Transforms may run in place. The work buffer (GetBufSize bytes)
// may be null, in which case scratch memory inside the plan is
// used and the plan must not be shared between threads (real
// transforms always work inside their plan).
// Transforms allocate nothing.
extern KernelSlot<KernelStatus(FftPlanR32f** plan, int order, int flag, KernelHint hint)> zirb_ippsFFTInitAlloc_R_32f;
extern KernelSlot<KernelStatus(FftPlanC32fc** plan, int order, int flag, KernelHint hint)> zirb_ippsFFTInitAlloc_C_32fc;
extern KernelSlot<KernelStatus(const FftPlanR32f* plan, int* bufferBytes)> zirb_ippsFFTGetBufSize_R_32f;
extern KernelSlot<KernelStatus(const FftPlanC32fc* plan, int* bufferBytes)> zirb_ippsFFTGetBufSize_C_32fc;
extern KernelSlot<KernelStatus(FftPlanR32f* plan)> zirb_ippsFFTFree_R_32f;
extern KernelSlot<KernelStatus(FftPlanC32fc* plan)> zirb_ippsFFTFree_C_32fc;
extern KernelSlot<KernelStatus(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* buffer)>
    zirb_ippsFFTFwd_RToCCS_32f;
extern KernelSlot<KernelStatus(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer)>
    zirb_ippsFFTFwd_CToC_32fc;
extern KernelSlot<KernelStatus(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* buffer)>
    zirb_ippsFFTInv_CCSToR_32f;
extern KernelSlot<KernelStatus(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer)>
    zirb_ippsFFTInv_CToC_32fc;

// Element-wise arithmetic.
extern KernelSlot<KernelStatus(const Complex32f* src1, const Complex32f* src2, Complex32f* dst, int len)>
    zirb_ippsMul_32fc;
extern KernelSlot<KernelStatus(const float* src, float val, float* dst, int len)> zirb_ippsMulC_32f;
extern KernelSlot<KernelStatus(float val, float* srcDst, int len)> zirb_ippsMulC_32f_I;
extern KernelSlot<KernelStatus(const float* src1, const float* src2, float* dst, int len)> zirb_ippsMul_32f;
extern KernelSlot<KernelStatus(const float* src, float* srcDst, int len)> zirb_ippsMul_32f_I;
// Negative inputs give NaN and the warning kKernelSqrtNegArgWarn.
extern KernelSlot<KernelStatus(float* srcDst, int len)> zirb_ippsSqrt_32f_I;
// srcDst[i] = srcDst[i] / src[i], computed in double precision so that no
// finite divisor overflows or underflows. A zero divisor gives the IEEE 754
// result of the textbook formula (NaN for finite dividends) and the warning
// kKernelDivByZeroWarn; the other elements are still computed.
extern KernelSlot<KernelStatus(const Complex32f* src, Complex32f* srcDst, int len)> zirb_ippsDiv_32fc_I;
extern KernelSlot<KernelStatus(Complex32f val, Complex32f* dst, int len)> zirb_ippsSet_32fc;
extern KernelSlot<KernelStatus(float val, float* srcDst, int len)> zirb_ippsAddC_32f_I;
// One of re and im may be null: that part is then zero.
extern KernelSlot<KernelStatus(const float* re, const float* im, Complex32f* dst, int len)> zirb_ippsRealToCplx_32f;
extern KernelSlot<KernelStatus(const float* src1, const Complex32f* src2, Complex32f* dst, int len)>
    zirb_ippsMul_32f32fc;
extern KernelSlot<KernelStatus(const Complex32f* src, float* dst, int len)> zirb_ippsPowerSpectr_32fc;
extern KernelSlot<KernelStatus(const float* src1, const float* src2, float* dst, int len)> zirb_ippsAdd_32f;
extern KernelSlot<KernelStatus(const float* src, float* srcDst, int len)> zirb_ippsAdd_32f_I;
extern KernelSlot<KernelStatus(float* srcDst, int len)> zirb_ippsSqr_32f_I;

// Reductions. The result does not depend on the processor level: the
// accumulation order is fixed (norms and accurate sums in double precision).
extern KernelSlot<KernelStatus(const float* src, int len, float* norm)> zirb_ippsNorm_L2_32f;
extern KernelSlot<KernelStatus(const float* src, int len, float* norm)> zirb_ippsNorm_L1_32f;
// The first index of the maximum; NaN elements are passed over (an all-NaN
// vector gives NaN at index 0).
extern KernelSlot<KernelStatus(const float* src, int len, float* max, int* index)> zirb_ippsMaxIndx_32f;
// NaN elements are passed over (an all-NaN vector gives NaN).
extern KernelSlot<KernelStatus(const float* src, int len, float* min)> zirb_ippsMin_32f;
extern KernelSlot<KernelStatus(const float* src, float* dst, int len)> zirb_ippsSqr_32f;
extern KernelSlot<KernelStatus(const float* src, int len, float* sum, KernelHint hint)> zirb_ippsSum_32f;

// Conversions. Integer to float: value x 2^-scaleFactor. Float to integer:
// value x 2^-scaleFactor, rounded by `mode`, saturated to the integer range;
// NaN gives 0. A mode other than the three KernelRoundMode values is
// kKernelRoundModeErr.
extern KernelSlot<KernelStatus(const int16_t* src, float* dst, int len, int scaleFactor)> zirb_ippsConvert_16s32f_Sfs;
extern KernelSlot<KernelStatus(const int32_t* src, float* dst, int len, int scaleFactor)> zirb_ippsConvert_32s32f_Sfs;
extern KernelSlot<KernelStatus(const float* src, int16_t* dst, int len, KernelRoundMode mode, int scaleFactor)>
    zirb_ippsConvert_32f16s_Sfs;
extern KernelSlot<KernelStatus(const float* src, int32_t* dst, int len, KernelRoundMode mode, int scaleFactor)>
    zirb_ippsConvert_32f32s_Sfs;

// dst[k] = src[*phase + k * factor] for every such index below srcLen;
// *dstLen receives the count and *phase the phase that continues the
// decimation on the next block: (*phase + *dstLen * factor) - srcLen.
// factor < 1 is kKernelSampleFactorErr; a phase outside [0, factor) is
// kKernelSamplePhaseErr.
extern KernelSlot<KernelStatus(const int16_t* src, int srcLen, int16_t* dst, int* dstLen, int factor, int* phase)>
    zirb_ippsSampleDown_16s;
extern KernelSlot<KernelStatus(const float* src, int srcLen, float* dst, int* dstLen, int factor, int* phase)>
    zirb_ippsSampleDown_32f;

extern KernelSlot<KernelStatus(const Complex32f* src, float* dst, int len)> zirb_ippsMagnitude_32fc;

// ---------------------------------------------------------------------------
// Self-dispatching entry points: each call runs the variant of the best
// processor level available (the same choice the registry makes), without
// going through a slot.
// ---------------------------------------------------------------------------

KernelStatus ippsMagnitude_32fc(const Complex32f* src, float* dst, int len);
KernelStatus ippsMul_32f_I(const float* src, float* srcDst, int len);
KernelStatus ippsZero_32f(float* dst, int len);
KernelStatus ippsZero_32fc(Complex32f* dst, int len);
// ippsSqr_32f, the accurate ippsSum_32f of the squares and ippsMaxIndx_32f of
// the squares in one pass, with their results: the sum of the squares, the
// largest square and its first index.
KernelStatus ippsSqrSumMaxIndx_32f(const float* src, int len, float* sum, float* max, int* index);

// Transcendental functions of float vectors: fixed polynomials, the same bits
// at every processor level, within a stated bound of the exact value:
// ln, asin, atan2, sin and cos 1 ulp (sin and cos for |x| <= 2^20;
// beyond, the C library's double-precision result, rounded). NaN in gives
// NaN out, as does an input outside the domain (ln of a negative value,
// asin outside [-1, 1]); ln(0) is -infinity. Destinations may be sources.
KernelStatus ippsLn_32f_A21(const float* src, float* dst, int len);
KernelStatus ippsAsin_32f_A21(const float* src, float* dst, int len);
// dst[i] = atan2(srcY[i], srcX[i]), in [-pi, pi], with the C library's
// results for zeros and infinities.
KernelStatus ippsAtan2_32f_A21(const float* srcY, const float* srcX, float* dst, int len);
KernelStatus ippsSinCos_32f_A21(const float* src, float* dstSin, float* dstCos, int len);

// ---------------------------------------------------------------------------
// Processor features and the registry
// ---------------------------------------------------------------------------

// Feature bits of the processor-feature query.
enum : uint64_t {
    kCpuMmx = 0x1,
    kCpuSse = 0x2,
    kCpuSse2 = 0x4,
    kCpuSse3 = 0x8,
    kCpuSsse3 = 0x10,
    kCpuMovbe = 0x20,
    kCpuSse41 = 0x40,
    kCpuSse42 = 0x80,
    kCpuAvx = 0x100,
    kCpuAvxOsEnabled = 0x200,  // the OS saves the SSE and AVX register state
    kCpuAvx2 = 0x8000,         // reported only together with FMA
};

// Reads CPUID (and XGETBV) into a feature mask of the bits above. Returns
// kKernelNoErr, or kKernelNullPtrErr for a null output; the mask is 0 when the
// processor cannot be queried. AVX2 is reported only when FMA is present too,
// because the AVX2 kernels are built with FMA.
KernelStatus QueryCpuFeatures(uint64_t* featureMask);

// Level masks of the registry (one bit per instruction-set level).
enum : uint32_t {
    kLevelBaseline = 1,
    kLevelMmx = 2,
    kLevelSse = 4,
    kLevelSse2 = 8,
    kLevelSse3 = 16,
    kLevelSsse3 = 32,
    kLevelSse41 = 64,
    kLevelSse42 = 128,
    kLevelAvx = 256,
    kLevelAvx2 = 512,
};

// Level flags for a feature mask and the status of the query that gave it
// (a non-zero status gives the baseline alone).
uint32_t LevelFlagsFromFeatures(uint64_t featureMask, int queryStatus);

// The registry's record of one slot; defined with the writing side of the
// registry, which is private to the kit.
struct KernelSlotRecord;

class CpuDispatchRegistry {
public:
    // The process's registry, created on first use from the processor's features.
    static CpuDispatchRegistry& Instance();

    // A registry for the given feature mask and query status (tests, tools).
    CpuDispatchRegistry(uint64_t featureMask, int queryStatus);
    ~CpuDispatchRegistry();
    CpuDispatchRegistry(const CpuDispatchRegistry&) = delete;
    CpuDispatchRegistry& operator=(const CpuDispatchRegistry&) = delete;

    uint32_t GetLevelFlags() const { return levelFlags_; }

    // Writes the highest level mask above the baseline and returns 0; -1 for
    // a null output or when only the baseline is supported.
    int32_t GetHighestLevel(uint32_t* level) const;

private:
    // Registration (dsp/src/KernelRegistration.hpp) writes the slots and the
    // records; it runs inside the kit, once, while the library loads.
    friend class KernelRegistration;

    uint32_t levelFlags_;
    std::map<const void*, std::unique_ptr<KernelSlotRecord>> records_;
};

// Name of the highest processor level ("AVX2", "SSE-4.2", ...; "Not detected"
// for an unknown level). With a null buffer stores the capacity needed (name
// length + 2) and returns 0; returns -1 for a null capacity, a capacity that
// is too small (buffer untouched) or when only the baseline is supported.
int32_t SimdLevelName(char* buffer, uint32_t* capacity);

// The same for a given registry.
int32_t SimdLevelName(const CpuDispatchRegistry& registry, char* buffer, uint32_t* capacity);
