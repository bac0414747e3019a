// The FFT kernels shared by every processor level.
//
// Built once, with baseline flags and without floating-point contraction, so a
// transform gives the same bits whichever level's slot called it. Real
// transforms run on KissFFT's real transform (which keeps its work area in its
// own state, so a plan serves one thread at a time), complex ones on
// its complex transform. KissFFT's transforms are unscaled; the requested
// scaling is a separate single-precision multiply.
//
// The complex transform is only ever called out of place (in place it
// allocates), with the caller's work buffer or the plan's own scratch
// as the other side.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include "KernelLevels.hpp"

namespace {

// Tags that tell a live plan from a freed one or one of the other kind.
constexpr uint32_t kRealPlanTag = 0x52464654u;     // "TFFR"
constexpr uint32_t kComplexPlanTag = 0x43464654u;  // "TFFC"

struct FftCommon {
    uint32_t tag = 0;
    int order = 0;
    int points = 0;  // N
    double forwardScale = 1.0;
    double inverseScale = 1.0;
    int subPoints = 0;  // points of the complex transform
    kiss_fft_cfg forward = nullptr;
    kiss_fft_cfg inverse = nullptr;
    kiss_fft_cpx* scratch = nullptr;  // subPoints values, used when no work buffer is given
};

bool ScalesForFlag(int flag, int points, double* forwardScale, double* inverseScale) {
    double n = static_cast<double>(points);
    switch (flag) {
    case kFftDivFwdByN:
        *forwardScale = 1.0 / n;
        *inverseScale = 1.0;
        return true;
    case kFftDivInvByN:
        *forwardScale = 1.0;
        *inverseScale = 1.0 / n;
        return true;
    case kFftDivBySqrtN:
        *forwardScale = 1.0 / std::sqrt(n);
        *inverseScale = *forwardScale;
        return true;
    case kFftNoDivByAny:
        *forwardScale = 1.0;
        *inverseScale = 1.0;
        return true;
    default:
        return false;
    }
}

void ReleaseCommon(FftCommon& common) {
    common.tag = 0;
    free(common.forward);
    free(common.inverse);
    free(common.scratch);
    common.forward = nullptr;
    common.inverse = nullptr;
    common.scratch = nullptr;
}

// Allocates the complex transforms of `subPoints` points (none for one point,
// which is the identity) and the scratch.
bool AllocateCommon(FftCommon& common, int subPoints) {
    common.subPoints = subPoints;
    if (subPoints > 1) {
        common.forward = kiss_fft_alloc(subPoints, 0, nullptr, nullptr);
        common.inverse = kiss_fft_alloc(subPoints, 1, nullptr, nullptr);
        if (common.forward == nullptr || common.inverse == nullptr) {
            return false;
        }
    }
    if (subPoints > 0) {
        common.scratch = static_cast<kiss_fft_cpx*>(malloc(sizeof(kiss_fft_cpx) * static_cast<size_t>(subPoints)));
        if (common.scratch == nullptr) {
            return false;
        }
    }
    return true;
}

// Out-of-place complex transform of `count` points (count 1 is a copy).
void Transform(kiss_fft_cfg cfg, int count, const kiss_fft_cpx* in, kiss_fft_cpx* out) {
    if (count == 1) {
        out[0] = in[0];
    } else {
        kiss_fft(cfg, in, out);
    }
}

}  // namespace

struct FftPlanR32f {
    FftCommon common;
    // Null for one point, where the transform is a copy.
    kiss_fftr_cfg forwardReal = nullptr;
    kiss_fftr_cfg inverseReal = nullptr;
};

struct FftPlanC32fc {
    FftCommon common;
};

namespace {

// Checks the arguments of a plan's creation and fills the order,
// length and scales of the new plan.
template <class Plan>
KernelStatus CheckSetUp(Plan** plan, int order, int flag, FftCommon& settings) {
    if (plan == nullptr) {
        return kKernelNullPtrErr;
    }
    if (order < 0 || order > kFftMaxOrder) {
        return kKernelFftOrderErr;
    }
    settings.order = order;
    settings.points = 1 << order;
    if (!ScalesForFlag(flag, settings.points, &settings.forwardScale, &settings.inverseScale)) {
        return kKernelFftFlagErr;
    }
    return kKernelNoErr;
}

}  // namespace

namespace lumo_kernels_fft {

KernelStatus InitAllocR(FftPlanR32f** plan, int order, int flag) {
    FftCommon settings;
    if (KernelStatus status = CheckSetUp(plan, order, flag, settings); status != kKernelNoErr) {
        return status;
    }
    auto* created = new (std::nothrow) FftPlanR32f;
    if (created == nullptr) {
        return kKernelMemAllocErr;
    }
    FftCommon& common = created->common;
    common = settings;
    bool ok = true;
    if (common.points > 1) {
        created->forwardReal = kiss_fftr_alloc(common.points, 0, nullptr, nullptr);
        created->inverseReal = kiss_fftr_alloc(common.points, 1, nullptr, nullptr);
        ok = created->forwardReal != nullptr && created->inverseReal != nullptr;
    }
    if (!ok) {
        free(created->forwardReal);
        free(created->inverseReal);
        delete created;
        return kKernelMemAllocErr;
    }
    common.tag = kRealPlanTag;
    *plan = created;
    return kKernelNoErr;
}

KernelStatus InitAllocC(FftPlanC32fc** plan, int order, int flag) {
    FftCommon settings;
    if (KernelStatus status = CheckSetUp(plan, order, flag, settings); status != kKernelNoErr) {
        return status;
    }
    auto* created = new (std::nothrow) FftPlanC32fc;
    if (created == nullptr) {
        return kKernelMemAllocErr;
    }
    FftCommon& common = created->common;
    common = settings;
    if (!AllocateCommon(common, common.points)) {
        ReleaseCommon(common);
        delete created;
        return kKernelMemAllocErr;
    }
    common.tag = kComplexPlanTag;
    *plan = created;
    return kKernelNoErr;
}

KernelStatus GetBufSizeR(const FftPlanR32f* plan, int* bufferBytes) {
    if (plan == nullptr || bufferBytes == nullptr) {
        return kKernelNullPtrErr;
    }
    if (plan->common.tag != kRealPlanTag) {
        return kKernelContextMatchErr;
    }
    // The real transform works in its own state.
    *bufferBytes = 0;
    return kKernelNoErr;
}

KernelStatus GetBufSizeC(const FftPlanC32fc* plan, int* bufferBytes) {
    if (plan == nullptr || bufferBytes == nullptr) {
        return kKernelNullPtrErr;
    }
    if (plan->common.tag != kComplexPlanTag) {
        return kKernelContextMatchErr;
    }
    *bufferBytes = static_cast<int>(sizeof(kiss_fft_cpx)) * plan->common.subPoints;
    return kKernelNoErr;
}

KernelStatus FreeR(FftPlanR32f* plan) {
    if (plan == nullptr) {
        return kKernelNullPtrErr;
    }
    if (plan->common.tag != kRealPlanTag) {
        return kKernelContextMatchErr;
    }
    plan->common.tag = 0;
    free(plan->forwardReal);
    free(plan->inverseReal);
    delete plan;
    return kKernelNoErr;
}

KernelStatus FreeC(FftPlanC32fc* plan) {
    if (plan == nullptr) {
        return kKernelNullPtrErr;
    }
    if (plan->common.tag != kComplexPlanTag) {
        return kKernelContextMatchErr;
    }
    ReleaseCommon(plan->common);
    delete plan;
    return kKernelNoErr;
}

namespace {

// Multiplies n floats by a scale factor in single precision. A scale of 1 is
// left out so that unscaled transforms are KissFFT's own bits.
void ScaleFloats(float* data, int n, double scale) {
    if (scale == 1.0) {
        return;
    }
    const float factor = static_cast<float>(scale);
    for (int i = 0; i < n; ++i) {
        data[i] *= factor;
    }
}

}  // namespace

KernelStatus ForwardR(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* /*buffer*/) {
    if (src == nullptr || dst == nullptr || plan == nullptr) {
        return kKernelNullPtrErr;
    }
    const FftCommon& common = plan->common;
    if (common.tag != kRealPlanTag) {
        return kKernelContextMatchErr;
    }
    if (common.points == 1) {
        dst[0] = src[0];
        dst[1] = 0.0f;
        ScaleFloats(dst, 1, common.forwardScale);
        return kKernelNoErr;
    }
    // KissFFT consumes the whole source into its state before it writes the
    // destination, so src may be dst. The output is N/2 + 1 complex values
    // with zero imaginary parts at DC and Nyquist: the packed layout.
    kiss_fftr(plan->forwardReal, src, reinterpret_cast<kiss_fft_cpx*>(dst));
    dst[1] = 0.0f;
    dst[common.points + 1] = 0.0f;
    ScaleFloats(dst, common.points + 2, common.forwardScale);
    return kKernelNoErr;
}

KernelStatus InverseR(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* /*buffer*/) {
    if (src == nullptr || dst == nullptr || plan == nullptr) {
        return kKernelNullPtrErr;
    }
    const FftCommon& common = plan->common;
    if (common.tag != kRealPlanTag) {
        return kKernelContextMatchErr;
    }
    if (common.points == 1) {
        dst[0] = src[0];
        ScaleFloats(dst, 1, common.inverseScale);
        return kKernelNoErr;
    }
    // The spectrum is read in full into KissFFT's state before the
    // destination is written, so src may be dst.
    kiss_fftri(plan->inverseReal, reinterpret_cast<const kiss_fft_cpx*>(src), dst);
    ScaleFloats(dst, common.points, common.inverseScale);
    return kKernelNoErr;
}

namespace {

KernelStatus TransformC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer,
                        bool forward) {
    if (src == nullptr || dst == nullptr || plan == nullptr) {
        return kKernelNullPtrErr;
    }
    const FftCommon& common = plan->common;
    if (common.tag != kComplexPlanTag) {
        return kKernelContextMatchErr;
    }
    const int points = common.points;
    const auto* in = reinterpret_cast<const kiss_fft_cpx*>(src);
    auto* out = reinterpret_cast<kiss_fft_cpx*>(dst);
    if (static_cast<const void*>(src) == static_cast<const void*>(dst)) {
        kiss_fft_cpx* copy = buffer != nullptr ? reinterpret_cast<kiss_fft_cpx*>(buffer) : common.scratch;
        memcpy(copy, in, sizeof(kiss_fft_cpx) * static_cast<size_t>(points));
        in = copy;
    }
    Transform(forward ? common.forward : common.inverse, points, in, out);
    const double scale = forward ? common.forwardScale : common.inverseScale;
    if (scale != 1.0) {
        for (int i = 0; i < points; ++i) {
            out[i].r = static_cast<float>(out[i].r * scale);
            out[i].i = static_cast<float>(out[i].i * scale);
        }
    }
    return kKernelNoErr;
}

}  // namespace

KernelStatus ForwardC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer) {
    return TransformC(src, dst, plan, buffer, true);
}

KernelStatus InverseC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer) {
    return TransformC(src, dst, plan, buffer, false);
}

}  // namespace lumo_kernels_fft
