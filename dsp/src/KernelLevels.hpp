#pragma once

// The kernels of each processor level, as tables of function pointers.
//
// One kernel source (dsp/kernels/VectorKernels.cpp) is compiled once per
// level with that level's instruction-set flags, into its own namespace, so
// that no code built for one level can run on another level's path. Each
// compile defines one KernelLevelTable. The FFT transforms are compiled per
// level too (dsp/kernels/FftTransforms.cpp); their plans, with every twiddle
// factor, come from one shared implementation (dsp/kernels/FftKernels.cpp),
// so a transform gives the same bits at every level.

#include "dsp/KernelSlots.hpp"

// The 43 slot operations, in registration order.
#define LUMO_KERNEL_OP_LIST(X)  \
    X(ippsFree)                 \
    X(ippsMalloc_8u)            \
    X(ippsMalloc_32f)           \
    X(ippsMalloc_64f)           \
    X(ippsZero_32f)             \
    X(ippsFFTInitAlloc_R_32f)   \
    X(ippsFFTInitAlloc_C_32fc)  \
    X(ippsFFTGetBufSize_R_32f)  \
    X(ippsFFTGetBufSize_C_32fc) \
    X(ippsFFTFree_R_32f)        \
    X(ippsFFTFree_C_32fc)       \
    X(ippsFFTFwd_RToCCS_32f)    \
    X(ippsFFTFwd_CToC_32fc)     \
    X(ippsFFTInv_CCSToR_32f)    \
    X(ippsFFTInv_CToC_32fc)     \
    X(ippsMul_32fc)             \
    X(ippsMulC_32f)             \
    X(ippsMulC_32f_I)           \
    X(ippsMul_32f)              \
    X(ippsMul_32f_I)            \
    X(ippsSqrt_32f_I)           \
    X(ippsDiv_32fc_I)           \
    X(ippsSet_32fc)             \
    X(ippsAddC_32f_I)           \
    X(ippsRealToCplx_32f)       \
    X(ippsMul_32f32fc)          \
    X(ippsPowerSpectr_32fc)     \
    X(ippsAdd_32f)              \
    X(ippsAdd_32f_I)            \
    X(ippsSqr_32f_I)            \
    X(ippsNorm_L2_32f)          \
    X(ippsNorm_L1_32f)          \
    X(ippsMaxIndx_32f)          \
    X(ippsMin_32f)              \
    X(ippsSqr_32f)              \
    X(ippsSum_32f)              \
    X(ippsConvert_16s32f_Sfs)   \
    X(ippsConvert_32s32f_Sfs)   \
    X(ippsConvert_32f16s_Sfs)   \
    X(ippsConvert_32f32s_Sfs)   \
    X(ippsSampleDown_16s)       \
    X(ippsSampleDown_32f)       \
    X(ippsMagnitude_32fc)

struct KernelLevelTable {
#define LUMO_KERNEL_TABLE_FIELD(op) decltype(::zirb_##op) op;
    LUMO_KERNEL_OP_LIST(LUMO_KERNEL_TABLE_FIELD)
#undef LUMO_KERNEL_TABLE_FIELD
    // Not slots: reached only through the self-dispatching entry points of
    // the same names.
    KernelStatus (*ippsZero_32fc)(Complex32f* dst, int len);
    KernelStatus (*ippsLn_32f_A21)(const float* src, float* dst, int len);
    KernelStatus (*ippsAsin_32f_A21)(const float* src, float* dst, int len);
    KernelStatus (*ippsAtan2_32f_A21)(const float* srcY, const float* srcX, float* dst, int len);
    KernelStatus (*ippsSinCos_32f_A21)(const float* src, float* dstSin, float* dstCos, int len);
    KernelStatus (*ippsSqrSumMaxIndx_32f)(const float* src, int len, float* sum, float* max, int* index);
};

// One table per compile. m7 is the SSE3 compile; baseline is the x86-64
// (SSE2) compile, offered under the baseline mask with the m7 variant names.
namespace lumo_kernels_l9 {
extern const KernelLevelTable kTable;
}  // namespace lumo_kernels_l9
namespace lumo_kernels_e9 {
extern const KernelLevelTable kTable;
}  // namespace lumo_kernels_e9
namespace lumo_kernels_y8 {
extern const KernelLevelTable kTable;
}  // namespace lumo_kernels_y8
namespace lumo_kernels_m7 {
extern const KernelLevelTable kTable;
}  // namespace lumo_kernels_m7
namespace lumo_kernels_baseline {
extern const KernelLevelTable kTable;
}  // namespace lumo_kernels_baseline

// The table of the best level in `levelFlags` (registry level flags).
const KernelLevelTable& KernelTableForLevels(uint32_t levelFlags);

// Like RegisterKernelVariants(registry), but writes the chosen variants into
// the fields of `slots` instead of the global slots (the records are keyed by
// the addresses of those fields).
void RegisterKernelVariantsInto(CpuDispatchRegistry& registry, KernelLevelTable& slots);

// The FFT plans shared by every level.
namespace lumo_kernels_fft {
KernelStatus InitAllocR(FftPlanR32f** plan, int order, int flag);
KernelStatus InitAllocC(FftPlanC32fc** plan, int order, int flag);
KernelStatus GetBufSizeR(const FftPlanR32f* plan, int* bufferBytes);
KernelStatus GetBufSizeC(const FftPlanC32fc* plan, int* bufferBytes);
KernelStatus FreeR(FftPlanR32f* plan);
KernelStatus FreeC(FftPlanC32fc* plan);
}  // namespace lumo_kernels_fft
