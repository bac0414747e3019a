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

// What both kinds of plan hold first: the tag, the size and the scales.
struct FftSettings {
    uint32_t tag = 0;  // the plan kind's kTag
    int points = 0;    // N
    double forwardScale = 1.0;
    double inverseScale = 1.0;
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

}  // namespace

// A plan's tag tells it from a plan of the other kind (a freed plan cannot be
// told: reading it would read freed memory).
// KissFFT's states are malloc'ed; a plan frees what it holds when deleted.
struct FftPlanR32f {
    static constexpr uint32_t kTag = 0x52464654u;  // "TFFR"
    FftSettings settings;
    // Null for one point, where the transform is a copy.
    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;

    FftPlanR32f() = default;
    FftPlanR32f(const FftPlanR32f&) = delete;
    FftPlanR32f& operator=(const FftPlanR32f&) = delete;
    ~FftPlanR32f() {
        free(forward);
        free(inverse);
    }
    bool Allocate() {
        if (settings.points > 1) {
            forward = kiss_fftr_alloc(settings.points, 0, nullptr, nullptr);
            inverse = kiss_fftr_alloc(settings.points, 1, nullptr, nullptr);
            return forward != nullptr && inverse != nullptr;
        }
        return true;
    }
};

struct FftPlanC32fc {
    static constexpr uint32_t kTag = 0x43464654u;  // "TFFC"
    FftSettings settings;
    // Null for one point, where the transform is a copy.
    kiss_fft_cfg forward = nullptr;
    kiss_fft_cfg inverse = nullptr;
    kiss_fft_cpx* scratch = nullptr;  // N values, used when no work buffer is given

    FftPlanC32fc() = default;
    FftPlanC32fc(const FftPlanC32fc&) = delete;
    FftPlanC32fc& operator=(const FftPlanC32fc&) = delete;
    ~FftPlanC32fc() {
        free(forward);
        free(inverse);
        free(scratch);
    }
    bool Allocate() {
        const int points = settings.points;
        if (points > 1) {
            forward = kiss_fft_alloc(points, 0, nullptr, nullptr);
            inverse = kiss_fft_alloc(points, 1, nullptr, nullptr);
            if (forward == nullptr || inverse == nullptr) {
                return false;
            }
        }
        scratch = static_cast<kiss_fft_cpx*>(malloc(sizeof(kiss_fft_cpx) * static_cast<size_t>(points)));
        return scratch != nullptr;
    }
};

namespace {

// Checks the arguments of a plan's creation, then makes the plan.
template <class Plan>
KernelStatus CreatePlan(Plan** plan, int order, int flag) {
    if (plan == nullptr) {
        return kKernelNullPtrErr;
    }
    if (order < 0 || order > kFftMaxOrder) {
        return kKernelFftOrderErr;
    }
    FftSettings settings;
    settings.points = 1 << order;
    if (!ScalesForFlag(flag, settings.points, &settings.forwardScale, &settings.inverseScale)) {
        return kKernelFftFlagErr;
    }
    auto* created = new (std::nothrow) Plan;
    if (created == nullptr) {
        return kKernelMemAllocErr;
    }
    created->settings = settings;
    if (!created->Allocate()) {
        delete created;
        return kKernelMemAllocErr;
    }
    created->settings.tag = Plan::kTag;
    *plan = created;
    return kKernelNoErr;
}

// A plan argument: null, or a plan of the other kind, is refused.
template <class Plan>
KernelStatus CheckPlan(const Plan* plan) {
    if (plan == nullptr) {
        return kKernelNullPtrErr;
    }
    return plan->settings.tag == Plan::kTag ? kKernelNoErr : kKernelContextMatchErr;
}

template <class Plan>
KernelStatus FreePlan(Plan* plan) {
    if (KernelStatus status = CheckPlan(plan); status != kKernelNoErr) {
        return status;
    }
    delete plan;
    return kKernelNoErr;
}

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

namespace lumo_kernels_fft {

KernelStatus InitAllocR(FftPlanR32f** plan, int order, int flag) { return CreatePlan(plan, order, flag); }

KernelStatus InitAllocC(FftPlanC32fc** plan, int order, int flag) { return CreatePlan(plan, order, flag); }

KernelStatus GetBufSizeR(const FftPlanR32f* plan, int* bufferBytes) {
    if (bufferBytes == nullptr) {
        return kKernelNullPtrErr;
    }
    if (KernelStatus status = CheckPlan(plan); status != kKernelNoErr) {
        return status;
    }
    // The real transform works in its own state.
    *bufferBytes = 0;
    return kKernelNoErr;
}

KernelStatus GetBufSizeC(const FftPlanC32fc* plan, int* bufferBytes) {
    if (bufferBytes == nullptr) {
        return kKernelNullPtrErr;
    }
    if (KernelStatus status = CheckPlan(plan); status != kKernelNoErr) {
        return status;
    }
    *bufferBytes = static_cast<int>(sizeof(kiss_fft_cpx)) * plan->settings.points;
    return kKernelNoErr;
}

KernelStatus FreeR(FftPlanR32f* plan) { return FreePlan(plan); }

KernelStatus FreeC(FftPlanC32fc* plan) { return FreePlan(plan); }

KernelStatus ForwardR(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* /*buffer*/) {
    if (src == nullptr || dst == nullptr) {
        return kKernelNullPtrErr;
    }
    if (KernelStatus status = CheckPlan(plan); status != kKernelNoErr) {
        return status;
    }
    const FftSettings& settings = plan->settings;
    if (settings.points == 1) {
        dst[0] = src[0];
        dst[1] = 0.0f;
        ScaleFloats(dst, 1, settings.forwardScale);
        return kKernelNoErr;
    }
    // KissFFT consumes the whole source into its state before it writes the
    // destination, so src may be dst. The output is N/2 + 1 complex values
    // with zero imaginary parts at DC and Nyquist: the packed layout.
    kiss_fftr(plan->forward, src, reinterpret_cast<kiss_fft_cpx*>(dst));
    dst[1] = 0.0f;
    dst[settings.points + 1] = 0.0f;
    ScaleFloats(dst, settings.points + 2, settings.forwardScale);
    return kKernelNoErr;
}

KernelStatus InverseR(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* /*buffer*/) {
    if (src == nullptr || dst == nullptr) {
        return kKernelNullPtrErr;
    }
    if (KernelStatus status = CheckPlan(plan); status != kKernelNoErr) {
        return status;
    }
    const FftSettings& settings = plan->settings;
    if (settings.points == 1) {
        dst[0] = src[0];
        ScaleFloats(dst, 1, settings.inverseScale);
        return kKernelNoErr;
    }
    // The spectrum is read in full into KissFFT's state before the
    // destination is written, so src may be dst.
    kiss_fftri(plan->inverse, reinterpret_cast<const kiss_fft_cpx*>(src), dst);
    ScaleFloats(dst, settings.points, settings.inverseScale);
    return kKernelNoErr;
}

namespace {

KernelStatus TransformC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer,
                        bool forward) {
    if (src == nullptr || dst == nullptr) {
        return kKernelNullPtrErr;
    }
    if (KernelStatus status = CheckPlan(plan); status != kKernelNoErr) {
        return status;
    }
    const int points = plan->settings.points;
    const auto* in = reinterpret_cast<const kiss_fft_cpx*>(src);
    auto* out = reinterpret_cast<kiss_fft_cpx*>(dst);
    if (static_cast<const void*>(src) == static_cast<const void*>(dst)) {
        kiss_fft_cpx* copy = buffer != nullptr ? reinterpret_cast<kiss_fft_cpx*>(buffer) : plan->scratch;
        memcpy(copy, in, sizeof(kiss_fft_cpx) * static_cast<size_t>(points));
        in = copy;
    }
    if (points == 1) {
        out[0] = in[0];
    } else {
        kiss_fft(forward ? plan->forward : plan->inverse, in, out);
    }
    const double scale = forward ? plan->settings.forwardScale : plan->settings.inverseScale;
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
