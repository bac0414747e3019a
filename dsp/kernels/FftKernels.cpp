// The FFT kernels shared by every processor level.
//
// Built once, with baseline flags and without floating-point contraction, so a
// transform gives the same bits whichever level's slot called it. The complex
// transforms run on KissFFT. A real transform of N = 2M points runs as one
// complex transform of M points over the even/odd sample pairs, followed
// (forward) or preceded (inverse) by the split step, done in double precision
// with double twiddles.
//
// KissFFT is only ever called out of place (in place it allocates), with the
// caller's work buffer or the specification's own scratch as the other side.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <kissfft/kiss_fft.h>

#include "KernelLevels.hpp"

namespace {

// Tags that tell a live specification from a freed one or one of the other kind.
constexpr uint32_t kRealSpecTag = 0x52464654u;     // "TFFR"
constexpr uint32_t kComplexSpecTag = 0x43464654u;  // "TFFC"

constexpr double kPi = 3.14159265358979323846;

struct TwiddleFactor {
    double re;
    double im;
};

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

struct FftSpecR32f {
    FftCommon common;
    TwiddleFactor* twiddles = nullptr;  // exp(-2 pi i k / N), k in [0, M)
};

struct FftSpecC32fc {
    FftCommon common;
};

namespace lumo_kernels_fft {

KernelStatus InitAllocR(FftSpecR32f** spec, int order, int flag) {
    if (spec == nullptr) {
        return kKernelNullPtrErr;
    }
    if (order < 0 || order > kFftMaxOrder) {
        return kKernelFftOrderErr;
    }
    int points = 1 << order;
    double forwardScale = 1.0;
    double inverseScale = 1.0;
    if (!ScalesForFlag(flag, points, &forwardScale, &inverseScale)) {
        return kKernelFftFlagErr;
    }
    auto* created = new (std::nothrow) FftSpecR32f;
    if (created == nullptr) {
        return kKernelMemAllocErr;
    }
    FftCommon& common = created->common;
    common.order = order;
    common.points = points;
    common.forwardScale = forwardScale;
    common.inverseScale = inverseScale;
    int half = points / 2;
    bool ok = AllocateCommon(common, half);
    if (ok && half > 0) {
        created->twiddles = static_cast<TwiddleFactor*>(malloc(sizeof(TwiddleFactor) * static_cast<size_t>(half)));
        ok = created->twiddles != nullptr;
        if (ok) {
            const double step = -2.0 * kPi / static_cast<double>(points);
            for (int k = 0; k < half; ++k) {
                created->twiddles[k].re = std::cos(step * k);
                created->twiddles[k].im = std::sin(step * k);
            }
        }
    }
    if (!ok) {
        ReleaseCommon(common);
        free(created->twiddles);
        delete created;
        return kKernelMemAllocErr;
    }
    common.tag = kRealSpecTag;
    *spec = created;
    return kKernelNoErr;
}

KernelStatus InitAllocC(FftSpecC32fc** spec, int order, int flag) {
    if (spec == nullptr) {
        return kKernelNullPtrErr;
    }
    if (order < 0 || order > kFftMaxOrder) {
        return kKernelFftOrderErr;
    }
    int points = 1 << order;
    double forwardScale = 1.0;
    double inverseScale = 1.0;
    if (!ScalesForFlag(flag, points, &forwardScale, &inverseScale)) {
        return kKernelFftFlagErr;
    }
    auto* created = new (std::nothrow) FftSpecC32fc;
    if (created == nullptr) {
        return kKernelMemAllocErr;
    }
    FftCommon& common = created->common;
    common.order = order;
    common.points = points;
    common.forwardScale = forwardScale;
    common.inverseScale = inverseScale;
    if (!AllocateCommon(common, points)) {
        ReleaseCommon(common);
        delete created;
        return kKernelMemAllocErr;
    }
    common.tag = kComplexSpecTag;
    *spec = created;
    return kKernelNoErr;
}

KernelStatus GetBufSizeR(const FftSpecR32f* spec, int* bufferBytes) {
    if (spec == nullptr || bufferBytes == nullptr) {
        return kKernelNullPtrErr;
    }
    if (spec->common.tag != kRealSpecTag) {
        return kKernelContextMatchErr;
    }
    *bufferBytes = static_cast<int>(sizeof(kiss_fft_cpx)) * spec->common.subPoints;
    return kKernelNoErr;
}

KernelStatus GetBufSizeC(const FftSpecC32fc* spec, int* bufferBytes) {
    if (spec == nullptr || bufferBytes == nullptr) {
        return kKernelNullPtrErr;
    }
    if (spec->common.tag != kComplexSpecTag) {
        return kKernelContextMatchErr;
    }
    *bufferBytes = static_cast<int>(sizeof(kiss_fft_cpx)) * spec->common.subPoints;
    return kKernelNoErr;
}

KernelStatus FreeR(FftSpecR32f* spec) {
    if (spec == nullptr) {
        return kKernelNullPtrErr;
    }
    if (spec->common.tag != kRealSpecTag) {
        return kKernelContextMatchErr;
    }
    ReleaseCommon(spec->common);
    free(spec->twiddles);
    delete spec;
    return kKernelNoErr;
}

KernelStatus FreeC(FftSpecC32fc* spec) {
    if (spec == nullptr) {
        return kKernelNullPtrErr;
    }
    if (spec->common.tag != kComplexSpecTag) {
        return kKernelContextMatchErr;
    }
    ReleaseCommon(spec->common);
    delete spec;
    return kKernelNoErr;
}

KernelStatus ForwardR(const float* src, float* dst, const FftSpecR32f* spec, uint8_t* buffer) {
    if (src == nullptr || dst == nullptr || spec == nullptr) {
        return kKernelNullPtrErr;
    }
    const FftCommon& common = spec->common;
    if (common.tag != kRealSpecTag) {
        return kKernelContextMatchErr;
    }
    const double scale = common.forwardScale;
    if (common.points == 1) {
        dst[0] = static_cast<float>(src[0] * scale);
        dst[1] = 0.0f;
        return kKernelNoErr;
    }
    const int half = common.subPoints;
    kiss_fft_cpx* z = buffer != nullptr ? reinterpret_cast<kiss_fft_cpx*>(buffer) : common.scratch;
    // The even/odd pairs of the real input are the complex input; the whole
    // source is consumed before the destination is written, so src may be dst.
    Transform(common.forward, half, reinterpret_cast<const kiss_fft_cpx*>(src), z);

    const double z0re = z[0].r;
    const double z0im = z[0].i;
    // Bins k and M - k are formed together from Z[k] and Z[M - k].
    for (int k = 1; k <= half / 2; ++k) {
        const int m = half - k;
        const double akr = z[k].r, aki = z[k].i;
        const double amr = z[m].r, ami = z[m].i;
        // Bin k: E = (Z[k] + conj Z[M-k]) / 2, O = (Z[k] - conj Z[M-k]) / 2i.
        const double ekr = 0.5 * (akr + amr), eki = 0.5 * (aki - ami);
        const double okr = 0.5 * (aki + ami), oki = -0.5 * (akr - amr);
        const TwiddleFactor wk = spec->twiddles[k];
        const double xkr = ekr + (wk.re * okr - wk.im * oki);
        const double xki = eki + (wk.re * oki + wk.im * okr);
        // Bin M - k: E and O of M - k are the conjugates of those of k.
        const TwiddleFactor wm = spec->twiddles[m];
        const double xmr = ekr + (wm.re * okr + wm.im * oki);
        const double xmi = -eki + (wm.im * okr - wm.re * oki);
        dst[2 * k] = static_cast<float>(xkr * scale);
        dst[2 * k + 1] = static_cast<float>(xki * scale);
        dst[2 * m] = static_cast<float>(xmr * scale);
        dst[2 * m + 1] = static_cast<float>(xmi * scale);
    }
    dst[0] = static_cast<float>((z0re + z0im) * scale);
    dst[1] = 0.0f;
    dst[2 * half] = static_cast<float>((z0re - z0im) * scale);
    dst[2 * half + 1] = 0.0f;
    return kKernelNoErr;
}

KernelStatus InverseR(const float* src, float* dst, const FftSpecR32f* spec, uint8_t* buffer) {
    if (src == nullptr || dst == nullptr || spec == nullptr) {
        return kKernelNullPtrErr;
    }
    const FftCommon& common = spec->common;
    if (common.tag != kRealSpecTag) {
        return kKernelContextMatchErr;
    }
    const double scale = common.inverseScale;
    if (common.points == 1) {
        dst[0] = static_cast<float>(src[0] * scale);
        return kKernelNoErr;
    }
    const int half = common.subPoints;
    kiss_fft_cpx* z = buffer != nullptr ? reinterpret_cast<kiss_fft_cpx*>(buffer) : common.scratch;
    // Z[k] = (X[k] + conj X[M-k]) + i (X[k] - conj X[M-k]) W^-k, scaled here so
    // that the unscaled complex inverse yields the requested scaling. The
    // spectrum is read in full before the destination is written.
    for (int k = 0; k <= half / 2; ++k) {
        const int m = half - k;
        const double xkr = src[2 * k], xki = src[2 * k + 1];
        const double xmr = src[2 * m], xmi = src[2 * m + 1];
        const double fer = xkr + xmr, fei = xki - xmi;
        const double dr = xkr - xmr, di = xki + xmi;
        // W^-k = conj(W^k).
        const TwiddleFactor wk = spec->twiddles[k];
        const double fokr = dr * wk.re + di * wk.im, foki = di * wk.re - dr * wk.im;
        z[k].r = static_cast<float>((fer - foki) * scale);
        z[k].i = static_cast<float>((fei + fokr) * scale);
        if (m != k && m < half) {
            // Bin M - k pairs with bin k: same sums, conjugated.
            const double fmr = fer, fmi = -fei;
            const double dmr = xmr - xkr, dmi = xmi + xki;
            const TwiddleFactor wm = spec->twiddles[m];
            const double fomr = dmr * wm.re + dmi * wm.im, fomi = dmi * wm.re - dmr * wm.im;
            z[m].r = static_cast<float>((fmr - fomi) * scale);
            z[m].i = static_cast<float>((fmi + fomr) * scale);
        }
    }
    Transform(common.inverse, half, z, reinterpret_cast<kiss_fft_cpx*>(dst));
    return kKernelNoErr;
}

namespace {

KernelStatus TransformC(const Complex32f* src, Complex32f* dst, const FftSpecC32fc* spec, uint8_t* buffer,
                        bool forward) {
    if (src == nullptr || dst == nullptr || spec == nullptr) {
        return kKernelNullPtrErr;
    }
    const FftCommon& common = spec->common;
    if (common.tag != kComplexSpecTag) {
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

KernelStatus ForwardC(const Complex32f* src, Complex32f* dst, const FftSpecC32fc* spec, uint8_t* buffer) {
    return TransformC(src, dst, spec, buffer, true);
}

KernelStatus InverseC(const Complex32f* src, Complex32f* dst, const FftSpecC32fc* spec, uint8_t* buffer) {
    return TransformC(src, dst, spec, buffer, false);
}

}  // namespace lumo_kernels_fft
