// The FFT transforms of one processor level (compiled once per level, like
// VectorKernels.cpp, into the level's namespace).
//
// Every level runs the same operations in the same order on the same
// twiddles (made by the shared plan code), element by element, so every
// level gives the same bits: the vectors below are GCC's generic vectors of
// 8 floats, which each level's compile maps onto its own registers (two SSE
// registers or one AVX register), each lane an ordinary IEEE operation. The
// unit is built without floating-point contraction, so no level fuses a
// product into a sum.
//
// A real transform of N points is one complex transform of N/2 points on the
// even and odd samples as real and imaginary parts, and a split of its
// spectrum into the real one (the inverse merges first). Complex transforms
// run on split arrays; see FftPlan.hpp for their form.

#include <cstddef>
#include <cstdint>

#include "FftPlan.hpp"
#include "KernelLevels.hpp"

#ifndef LUMO_KERNEL_NS
#error "LUMO_KERNEL_NS must name the processor level's namespace"
#endif

namespace LUMO_KERNEL_NS {

KernelStatus FftForwardR(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* buffer);
KernelStatus FftInverseR(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* buffer);
KernelStatus FftForwardC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer);
KernelStatus FftInverseC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer);

namespace {

typedef float V __attribute__((vector_size(32), may_alias));
// The same vector at any address (the callers' arrays need not be aligned).
typedef float VU __attribute__((vector_size(32), aligned(4), may_alias));

V Load(const float* p) { return *reinterpret_cast<const VU*>(p); }
void Store(float* p, V v) { *reinterpret_cast<VU*>(p) = v; }

template <class T>
T Broadcast(float s);
template <>
float Broadcast<float>(float s) {
    return s;
}
template <>
V Broadcast<V>(float s) {
    return V{s, s, s, s, s, s, s, s};
}

V Reverse(V v) { return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0); }

// ---- the R-point transform: radix-4 Stockham passes ------------------------
// Elements are scalars, or vectors of 8 independent columns. A pass over n
// elements at stride s reads x[q + s (p + k n/4)] and writes the four outputs
// of its butterfly to y[q + s (4p + k)], so the result ends in natural order.

template <class T>
void Radix4Pass(int n, int s, const T* xr, const T* xi, T* yr, T* yi, const float* tw) {
    const int m = n / 4;
    const int step = s * m;
    for (int p = 0; p < m; ++p) {
        const float* w = tw + 6 * p;
        const T w1r = Broadcast<T>(w[0]), w1i = Broadcast<T>(w[1]);
        const T w2r = Broadcast<T>(w[2]), w2i = Broadcast<T>(w[3]);
        const T w3r = Broadcast<T>(w[4]), w3i = Broadcast<T>(w[5]);
        for (int q = 0; q < s; ++q) {
            const int a = q + s * p;
            const T ar = xr[a], ai = xi[a];
            const T br = xr[a + step], bi = xi[a + step];
            const T cr = xr[a + 2 * step], ci = xi[a + 2 * step];
            const T dr = xr[a + 3 * step], di = xi[a + 3 * step];
            const T apcr = ar + cr, apci = ai + ci, amcr = ar - cr, amci = ai - ci;
            const T bpdr = br + dr, bpdi = bi + di, bmdr = br - dr, bmdi = bi - di;
            // The four outputs before their twiddles: a + (-i)^k b + (-1)^k c + i^k d.
            const T u1r = amcr + bmdi, u1i = amci - bmdr;
            const T u2r = apcr - bpdr, u2i = apci - bpdi;
            const T u3r = amcr - bmdi, u3i = amci + bmdr;
            const int o = q + 4 * s * p;
            yr[o] = apcr + bpdr;
            yi[o] = apci + bpdi;
            if (p == 0) {
                // The twiddles of p = 0 are 1.
                yr[o + s] = u1r;
                yi[o + s] = u1i;
                yr[o + 2 * s] = u2r;
                yi[o + 2 * s] = u2i;
                yr[o + 3 * s] = u3r;
                yi[o + 3 * s] = u3i;
            } else {
                yr[o + s] = u1r * w1r - u1i * w1i;
                yi[o + s] = u1r * w1i + u1i * w1r;
                yr[o + 2 * s] = u2r * w2r - u2i * w2i;
                yi[o + 2 * s] = u2r * w2i + u2i * w2r;
                yr[o + 3 * s] = u3r * w3r - u3i * w3i;
                yi[o + 3 * s] = u3r * w3i + u3i * w3r;
            }
        }
    }
}

template <class T>
void Radix2Pass(int s, const T* xr, const T* xi, T* yr, T* yi) {
    for (int q = 0; q < s; ++q) {
        const T ar = xr[q], ai = xi[q], br = xr[q + s], bi = xi[q + s];
        yr[q] = ar + br;
        yi[q] = ai + bi;
        yr[q + s] = ar - br;
        yi[q + s] = ai - bi;
    }
}

// Transforms the n elements in x, using y as the other side; returns whether
// the result ended in y.
template <class T>
bool Stockham(int n, T* xr, T* xi, T* yr, T* yi, const float* tw) {
    bool inY = false;
    int s = 1;
    for (; n >= 4; n /= 4, s *= 4) {
        if (inY) {
            Radix4Pass(n, s, yr, yi, xr, xi, tw);
        } else {
            Radix4Pass(n, s, xr, xi, yr, yi, tw);
        }
        inY = !inY;
        tw += 6 * (n / 4);
    }
    if (n == 2) {
        if (inY) {
            Radix2Pass(s, yr, yi, xr, xi);
        } else {
            Radix2Pass(s, xr, xi, yr, yi);
        }
        inY = !inY;
    }
    return inY;
}

// ---- the four-step column pass ----------------------------------------------

// Transposes 8 vectors of 8 as an 8 x 8 matrix.
__attribute__((always_inline)) inline void Transpose8(V* r) {
    const V t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const V t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const V t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const V t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
    const V t4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
    const V t5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
    const V t6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
    const V t7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
    const V s0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    const V s1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    const V s2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    const V s3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    const V s4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
    const V s5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
    const V s6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
    const V s7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
    r[0] = __builtin_shufflevector(s0, s4, 0, 1, 2, 3, 8, 9, 10, 11);
    r[1] = __builtin_shufflevector(s1, s5, 0, 1, 2, 3, 8, 9, 10, 11);
    r[2] = __builtin_shufflevector(s2, s6, 0, 1, 2, 3, 8, 9, 10, 11);
    r[3] = __builtin_shufflevector(s3, s7, 0, 1, 2, 3, 8, 9, 10, 11);
    r[4] = __builtin_shufflevector(s0, s4, 4, 5, 6, 7, 12, 13, 14, 15);
    r[5] = __builtin_shufflevector(s1, s5, 4, 5, 6, 7, 12, 13, 14, 15);
    r[6] = __builtin_shufflevector(s2, s6, 4, 5, 6, 7, 12, 13, 14, 15);
    r[7] = __builtin_shufflevector(s3, s7, 4, 5, 6, 7, 12, 13, 14, 15);
}

// 4-point transform of (a0, a1, a2, a3) into y[0], y[2], y[4], y[6] of the
// output pairs (the even or odd half of an 8-point transform).
void Dft4(V a0r, V a0i, V a1r, V a1i, V a2r, V a2i, V a3r, V a3i, V* yr, V* yi) {
    const V t0r = a0r + a2r, t0i = a0i + a2i, t1r = a0r - a2r, t1i = a0i - a2i;
    const V t2r = a1r + a3r, t2i = a1i + a3i, t3r = a1r - a3r, t3i = a1i - a3i;
    yr[0] = t0r + t2r;
    yi[0] = t0i + t2i;
    yr[2] = t1r + t3i;
    yi[2] = t1i - t3r;
    yr[4] = t0r - t2r;
    yi[4] = t0i - t2i;
    yr[6] = t1r - t3i;
    yi[6] = t1i + t3r;
}

// 8-point transforms, lane by lane, of x[0 .. 7] into y[0 .. 7].
void Dft8(const V* xr, const V* xi, V* yr, V* yi) {
    const V h = Broadcast<V>(0.70710677f);  // sqrt(1/2)
    V sr[4], si[4], dr[4], di[4];
    for (int j = 0; j < 4; ++j) {
        sr[j] = xr[j] + xr[j + 4];
        si[j] = xi[j] + xi[j + 4];
        dr[j] = xr[j] - xr[j + 4];
        di[j] = xi[j] - xi[j + 4];
    }
    // d_j times W_8^j: 1, (1 - i) h, -i, -(1 + i) h.
    const V d1r = (dr[1] + di[1]) * h, d1i = (di[1] - dr[1]) * h;
    const V d2r = di[2], d2i = -dr[2];
    const V d3r = (di[3] - dr[3]) * h, d3i = -((dr[3] + di[3]) * h);
    Dft4(sr[0], si[0], sr[1], si[1], sr[2], si[2], sr[3], si[3], yr, yi);
    Dft4(dr[0], di[0], d1r, d1i, d2r, d2i, d3r, d3i, yr + 1, yi + 1);
}

// The complex transform of M points in (xr, xi), with (yr, yi) as the other
// side; the result is left in one of the two, given back in (outRe, outIm).
// Swapping the real and imaginary arrays, in and out, gives the inverse
// transform (unscaled): the transform of i conj(z) is i conj of the inverse.
void ComplexTransform(const FftComplexPlan& plan, float* xr, float* xi, float* yr, float* yi, float** outRe,
                      float** outIm) {
    const int m = plan.points;
    if (!plan.fourStep) {
        const bool inY = Stockham<float>(m, xr, xi, yr, yi, plan.passTwiddles);
        *outRe = inY ? yr : xr;
        *outIm = inY ? yi : xi;
        return;
    }
    const int rows = plan.rows;
    V* vxr = reinterpret_cast<V*>(xr);
    V* vxi = reinterpret_cast<V*>(xi);
    V* vyr = reinterpret_cast<V*>(yr);
    V* vyi = reinterpret_cast<V*>(yi);
    // Element r of the R-point transforms holds the points 8r .. 8r + 7.
    const bool inY = Stockham<V>(rows, vxr, vxi, vyr, vyi, plan.passTwiddles);
    const V* ur = inY ? vyr : vxr;
    const V* ui = inY ? vyi : vxi;
    V* zr = inY ? vxr : vyr;
    V* zi = inY ? vxi : vyi;
    const int rowVectors = rows / 8;
    for (int g = 0; g < rows; g += 8) {
        V ar[8], ai[8];
        for (int j = 0; j < 8; ++j) {
            const V wr = Load(plan.columnTwiddlesRe + 8 * (g + j));
            const V wi = Load(plan.columnTwiddlesIm + 8 * (g + j));
            const V vr = ur[g + j], vi = ui[g + j];
            ar[j] = vr * wr - vi * wi;
            ai[j] = vr * wi + vi * wr;
        }
        Transpose8(ar);
        Transpose8(ai);
        V br[8], bi[8];
        Dft8(ar, ai, br, bi);
        for (int k2 = 0; k2 < 8; ++k2) {
            zr[rowVectors * k2 + g / 8] = br[k2];
            zi[rowVectors * k2 + g / 8] = bi[k2];
        }
    }
    *outRe = reinterpret_cast<float*>(zr);
    *outIm = reinterpret_cast<float*>(zi);
}

// ---- interleaved and split arrays -------------------------------------------

void Deinterleave(const float* src, float* re, float* im, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const V lo = Load(src + 2 * i), hi = Load(src + 2 * i + 8);
        Store(re + i, __builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14));
        Store(im + i, __builtin_shufflevector(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15));
    }
    for (; i < n; ++i) {
        re[i] = src[2 * i];
        im[i] = src[2 * i + 1];
    }
}

void StoreInterleaved(float* dst, V re, V im) {
    Store(dst, __builtin_shufflevector(re, im, 0, 8, 1, 9, 2, 10, 3, 11));
    Store(dst + 8, __builtin_shufflevector(re, im, 4, 12, 5, 13, 6, 14, 7, 15));
}

// dst[2i] = re[i] x scale, dst[2i + 1] = im[i] x scale; a scale of 1 is left out.
void Interleave(const float* re, const float* im, float* dst, int n, double scale) {
    const bool scaled = scale != 1.0;
    const float factor = static_cast<float>(scale);
    const V vfactor = Broadcast<V>(factor);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        V r = Load(re + i), m = Load(im + i);
        if (scaled) {
            r *= vfactor;
            m *= vfactor;
        }
        StoreInterleaved(dst + 2 * i, r, m);
    }
    for (; i < n; ++i) {
        dst[2 * i] = scaled ? re[i] * factor : re[i];
        dst[2 * i + 1] = scaled ? im[i] * factor : im[i];
    }
}

void ScaleFloats(float* data, int n, double scale) {
    if (scale == 1.0) return;
    const float factor = static_cast<float>(scale);
    for (int i = 0; i < n; ++i) data[i] *= factor;
}

// ---- the split and merge of the real transform -------------------------------
// With z[n] = x[2n] + i x[2n + 1] and Z its M-point transform, the even and
// odd samples' spectra are E = (Z[k] + conj Z[M-k]) / 2 and
// O = (Z[k] - conj Z[M-k]) / 2i, and X[k] = E + W_N^k O,
// X[M-k] = conj(E - W_N^k O). Each step below serves k and M - k together.

template <class T>
void SplitPair(T ar, T ai, T br, T bi, T wr, T wi, T half, T* xr, T* xi, T* mr, T* mi) {
    // a = Z[k], b = Z[M-k].
    const T er = (ar + br) * half, ei = (ai - bi) * half;
    const T orr = (ai + bi) * half, oi = (br - ar) * half;
    const T tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;
    *xr = er + tr;
    *xi = ei + ti;
    *mr = er - tr;
    *mi = ti - ei;
}

// Z (M points, split) into the CCS spectrum of N = 2M points.
void SplitSpectrum(const float* zr, const float* zi, int m, const float* wr, const float* wi, float* dst) {
    dst[0] = zr[0] + zi[0];
    dst[1] = 0.0f;
    dst[2 * m] = zr[0] - zi[0];
    dst[2 * m + 1] = 0.0f;
    const int half = m / 2;
    const V vhalf = Broadcast<V>(0.5f);
    int k = 1;
    for (; k + 7 <= half; k += 8) {
        const V ar = Load(zr + k), ai = Load(zi + k);
        const V br = Reverse(Load(zr + m - k - 7)), bi = Reverse(Load(zi + m - k - 7));
        V xr, xi, mr, mi;
        SplitPair<V>(ar, ai, br, bi, Load(wr + k), Load(wi + k), vhalf, &xr, &xi, &mr, &mi);
        StoreInterleaved(dst + 2 * k, xr, xi);
        StoreInterleaved(dst + 2 * (m - k - 7), Reverse(mr), Reverse(mi));
    }
    for (; k <= half; ++k) {
        float xr, xi, mr, mi;
        SplitPair<float>(zr[k], zi[k], zr[m - k], zi[m - k], wr[k], wi[k], 0.5f, &xr, &xi, &mr, &mi);
        dst[2 * (m - k)] = mr;
        dst[2 * (m - k) + 1] = mi;
        dst[2 * k] = xr;
        dst[2 * k + 1] = xi;
    }
}

// The inverse of SplitPair, times 2: a = X[k], b = X[M-k] give
// 2 Z[k] = E2 + i O2 and 2 Z[M-k] = conj E2 + i conj O2 with E2 = a + conj b
// and O2 = (a - conj b) conj W_N^k.
template <class T>
void MergePair(T ar, T ai, T br, T bi, T wr, T wi, T* zr, T* zi, T* nr, T* ni) {
    const T er = ar + br, ei = ai - bi;
    const T dr = ar - br, di = ai + bi;
    const T orr = dr * wr + di * wi, oi = di * wr - dr * wi;
    *zr = er - oi;
    *zi = ei + orr;
    *nr = er + oi;
    *ni = orr - ei;
}

// The CCS spectrum of N = 2M points into 2 Z (M points, split).
void MergeSpectrum(const float* src, int m, const float* wr, const float* wi, float* zr, float* zi) {
    zr[0] = src[0] + src[2 * m];
    zi[0] = src[0] - src[2 * m];
    const int half = m / 2;
    int k = 1;
    for (; k + 7 <= half; k += 8) {
        const V lo = Load(src + 2 * k), hi = Load(src + 2 * k + 8);
        const V ar = __builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14);
        const V ai = __builtin_shufflevector(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15);
        const V mlo = Load(src + 2 * (m - k - 7)), mhi = Load(src + 2 * (m - k - 7) + 8);
        const V br = Reverse(__builtin_shufflevector(mlo, mhi, 0, 2, 4, 6, 8, 10, 12, 14));
        const V bi = Reverse(__builtin_shufflevector(mlo, mhi, 1, 3, 5, 7, 9, 11, 13, 15));
        V xr, xi, nr, ni;
        MergePair<V>(ar, ai, br, bi, Load(wr + k), Load(wi + k), &xr, &xi, &nr, &ni);
        Store(zr + k, xr);
        Store(zi + k, xi);
        Store(zr + m - k - 7, Reverse(nr));
        Store(zi + m - k - 7, Reverse(ni));
    }
    for (; k <= half; ++k) {
        float xr, xi, nr, ni;
        MergePair<float>(src[2 * k], src[2 * k + 1], src[2 * (m - k)], src[2 * (m - k) + 1], wr[k], wi[k], &xr, &xi,
                         &nr, &ni);
        zr[m - k] = nr;
        zi[m - k] = ni;
        zr[k] = xr;
        zi[k] = xi;
    }
}

template <class Plan>
KernelStatus CheckCall(const void* src, const void* dst, const Plan* plan) {
    if (src == nullptr || dst == nullptr || plan == nullptr) {
        return kKernelNullPtrErr;
    }
    return plan->settings.tag == Plan::kTag ? kKernelNoErr : kKernelContextMatchErr;
}

// The work area of a complex transform: the caller's buffer, aligned, when
// one is given, else the plan's own.
float* ComplexWork(const FftPlanC32fc* plan, uint8_t* buffer) {
    if (buffer == nullptr || plan->bufferBytes == 0) {
        return plan->work;
    }
    const auto address = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t aligned = (address + (kFftWorkAlignBytes - 1)) & ~static_cast<uintptr_t>(kFftWorkAlignBytes - 1);
    return reinterpret_cast<float*>(aligned);
}

KernelStatus TransformC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer,
                        bool forward) {
    if (KernelStatus status = CheckCall(src, dst, plan); status != kKernelNoErr) {
        return status;
    }
    const int n = plan->settings.points;
    float* work = ComplexWork(plan, buffer);
    float* xr = work;
    float* xi = work + n;
    float* yr = work + 2 * n;
    float* yi = work + 3 * n;
    // The source is read whole before the destination is written, so src
    // may be dst.
    Deinterleave(reinterpret_cast<const float*>(src), xr, xi, n);
    float* outRe = nullptr;
    float* outIm = nullptr;
    if (forward) {
        ComplexTransform(plan->full, xr, xi, yr, yi, &outRe, &outIm);
    } else {
        ComplexTransform(plan->full, xi, xr, yi, yr, &outIm, &outRe);
    }
    Interleave(outRe, outIm, reinterpret_cast<float*>(dst), n,
               forward ? plan->settings.forwardScale : plan->settings.inverseScale);
    return kKernelNoErr;
}

}  // namespace

KernelStatus FftForwardR(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* /*buffer*/) {
    if (KernelStatus status = CheckCall(src, dst, plan); status != kKernelNoErr) {
        return status;
    }
    const FftSettings& settings = plan->settings;
    if (settings.points == 1) {
        dst[0] = src[0];
        dst[1] = 0.0f;
        ScaleFloats(dst, 1, settings.forwardScale);
        return kKernelNoErr;
    }
    const int m = settings.points / 2;
    float* work = plan->work;
    const int gap = m + kFftWorkGapFloats;
    float* xr = work;
    float* xi = work + gap;
    // The source is read whole before the destination is written, so src
    // may be dst.
    Deinterleave(src, xr, xi, m);
    float* zr = nullptr;
    float* zi = nullptr;
    ComplexTransform(plan->half, xr, xi, work + 2 * gap, work + 3 * gap, &zr, &zi);
    SplitSpectrum(zr, zi, m, plan->splitRe, plan->splitIm, dst);
    ScaleFloats(dst, settings.points + 2, settings.forwardScale);
    return kKernelNoErr;
}

KernelStatus FftInverseR(const float* src, float* dst, const FftPlanR32f* plan, uint8_t* /*buffer*/) {
    if (KernelStatus status = CheckCall(src, dst, plan); status != kKernelNoErr) {
        return status;
    }
    const FftSettings& settings = plan->settings;
    if (settings.points == 1) {
        dst[0] = src[0];
        ScaleFloats(dst, 1, settings.inverseScale);
        return kKernelNoErr;
    }
    const int m = settings.points / 2;
    float* work = plan->work;
    const int gap = m + kFftWorkGapFloats;
    float* xr = work;
    float* xi = work + gap;
    MergeSpectrum(src, m, plan->splitRe, plan->splitIm, xr, xi);
    float* zr = nullptr;
    float* zi = nullptr;
    // The merged spectrum is twice Z, and the unscaled inverse multiplies by
    // M: together N, which the inverse scale divides out.
    ComplexTransform(plan->half, xi, xr, work + 3 * gap, work + 2 * gap, &zi, &zr);
    Interleave(zr, zi, dst, m, settings.inverseScale);
    return kKernelNoErr;
}

KernelStatus FftForwardC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer) {
    return TransformC(src, dst, plan, buffer, true);
}

KernelStatus FftInverseC(const Complex32f* src, Complex32f* dst, const FftPlanC32fc* plan, uint8_t* buffer) {
    return TransformC(src, dst, plan, buffer, false);
}

}  // namespace LUMO_KERNEL_NS
