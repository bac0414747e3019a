// The transcendental kernels of one processor level (compiled once per level,
// like VectorKernels.cpp, into the level's namespace): natural logarithm,
// arcsine, two-argument arctangent, sine and cosine of float vectors.
//
// Each is a fixed polynomial after an exact (or double-precision) range
// reduction, written on GCC's generic vectors, so every level runs the same
// IEEE operations in the same order without contraction and gives the same
// bits. ln works in float; the others in double precision, rounded once.
// Error bounds against the exact value (checked against the C library in
// double precision over the whole input range by the tests):
//   ln      1 ulp
//   asin    1 ulp
//   atan2   1 ulp
//   sincos  1 ulp, for |x| <= 2^20 (beyond it the lanes take the C
//           library's double-precision sin and cos, rounded)
// NaN inputs give NaN, as do inputs outside a function's domain (ln of a
// negative value, asin beyond [-1, 1]); ln(0) is -infinity, ln(+inf) +inf.

#include <cstdint>
#include <cstring>

#include "KernelLevels.hpp"

#ifndef LUMO_KERNEL_NS
#error "LUMO_KERNEL_NS must name the processor level's namespace"
#endif

namespace LUMO_KERNEL_NS {
namespace {

typedef float V __attribute__((vector_size(32)));
typedef int32_t VI __attribute__((vector_size(32)));
typedef float VU __attribute__((vector_size(32), aligned(4), may_alias));
typedef float V4 __attribute__((vector_size(16)));
typedef double VD __attribute__((vector_size(32)));
typedef int64_t VL __attribute__((vector_size(32)));

constexpr int kLanes = 8;

V Splat(float s) { return V{s, s, s, s, s, s, s, s}; }
VI SplatI(int32_t s) { return VI{s, s, s, s, s, s, s, s}; }
VD SplatD(double s) { return VD{s, s, s, s}; }

V Bits(VI v) { return __builtin_bit_cast(V, v); }
VI Bits(V v) { return __builtin_bit_cast(VI, v); }

V Select(VI mask, V a, V b) { return mask ? a : b; }

V Abs(V v) { return Bits(Bits(v) & SplatI(0x7fffffff)); }
// |magnitude| with the sign bit of `sign`.
V CopySign(V magnitude, V sign) {
    return Bits((Bits(magnitude) & SplatI(0x7fffffff)) | (Bits(sign) & SplatI(static_cast<int32_t>(0x80000000u))));
}

// Runs `op` over n values in blocks of 8; the tail is padded with `pad` and
// goes through the same operation, so a value gives the same bits wherever
// it stands in the array.
template <int In, int Out, class Op>
void ForBlocks(const float* const (&src)[In], float* const (&dst)[Out], int n, float pad, Op op) {
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        V in[In], out[Out];
        for (int k = 0; k < In; ++k) in[k] = *reinterpret_cast<const VU*>(src[k] + i);
        op(in, out);
        for (int k = 0; k < Out; ++k) *reinterpret_cast<VU*>(dst[k] + i) = out[k];
    }
    if (i < n) {
        V in[In], out[Out];
        for (int k = 0; k < In; ++k) {
            in[k] = Splat(pad);
            for (int j = 0; i + j < n; ++j) in[k][j] = src[k][i + j];
        }
        op(in, out);
        for (int k = 0; k < Out; ++k) {
            for (int j = 0; i + j < n; ++j) dst[k][i + j] = out[k][j];
        }
    }
}

// ---- ln --------------------------------------------------------------------
// x = 2^e m with m in [sqrt(1/2), sqrt(2)); ln x = e ln 2 + ln(1 + f), f = m - 1
// (exact), with ln(1 + f) = f - f^2/2 + f^3 P(f) and ln 2 in two parts.

V Ln(V x) {
    const VI tiny = x < Splat(1.17549435e-38f);               // below the normal range
    const V scaled = Select(tiny, x * Splat(8388608.0f), x);  // x 2^23, exact
    const VI bits = Bits(scaled);
    VI e = ((bits >> 23) & SplatI(0xff)) - SplatI(127) - (tiny & SplatI(23));
    V m = Bits((bits & SplatI(0x007fffff)) | SplatI(0x3f800000));  // [1, 2)
    const VI high = m > Splat(1.41421356f);
    m = Select(high, m * Splat(0.5f), m);
    e -= high;  // the mask is -1: e + 1
    const V f = m - Splat(1.0f);
    const V ef = __builtin_convertvector(e, V);
    const V z = f * f;
    V y = Splat(7.0376836292e-2f);
    y = y * f - Splat(1.1514610310e-1f);
    y = y * f + Splat(1.1676998740e-1f);
    y = y * f - Splat(1.2420140846e-1f);
    y = y * f + Splat(1.4249322787e-1f);
    y = y * f - Splat(1.6668057665e-1f);
    y = y * f + Splat(2.0000714765e-1f);
    y = y * f - Splat(2.4999993993e-1f);
    y = y * f + Splat(3.3333331174e-1f);
    y = y * f * z;
    y = y + ef * Splat(-2.12194440e-4f);
    y = y - Splat(0.5f) * z;
    V r = f + y;
    r = r + ef * Splat(0.693359375f);
    // Zero, negative values, infinity and NaN.
    r = Select(x == Splat(0.0f), Splat(-__builtin_inff()), r);
    r = Select(x == Splat(__builtin_inff()), x, r);
    r = Select(x < Splat(0.0f), Splat(__builtin_nanf("")), r);
    r = Select(x != x, x, r);
    return r;
}

// The functions below are evaluated in double precision on halves of 4
// lanes and rounded to float once at the end.

VD Widen(V v, int half) {
    const V4 h = half == 0 ? __builtin_shufflevector(v, v, 0, 1, 2, 3) : __builtin_shufflevector(v, v, 4, 5, 6, 7);
    return __builtin_convertvector(h, VD);
}

V Narrow(VD low, VD high) {
    const V4 a = __builtin_convertvector(low, V4), b = __builtin_convertvector(high, V4);
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}

VD SqrtD(VD v) {
    VD out;
    for (int i = 0; i < 4; ++i) out[i] = __builtin_sqrt(v[i]);
    return out;
}

// ---- asin ------------------------------------------------------------------
// asin a = a + a z P(z), z = a^2, for a <= 1/2; above, with z = (1 - a) / 2,
// asin a = pi/2 - 2 asin(sqrt z). a = |x| <= 1 here.

VD AsinMagnitude(VD a) {
    const auto upper = a > SplatD(0.5);
    const VD z = upper ? SplatD(0.5) * (SplatD(1.0) - a) : a * a;
    const VD s = upper ? SqrtD(z) : a;
    VD p = SplatD(4.2163199048e-2);
    p = p * z + SplatD(2.4181311049e-2);
    p = p * z + SplatD(4.5470025998e-2);
    p = p * z + SplatD(7.4953002686e-2);
    p = p * z + SplatD(1.6666752422e-1);
    p = p * z * s + s;
    return upper ? SplatD(1.5707963267948966) - (p + p) : p;
}

V Asin(V x) {
    const V a = Abs(x);
    const V inRange = Select(a > Splat(1.0f), Splat(0.0f), a);
    V r = CopySign(Narrow(AsinMagnitude(Widen(inRange, 0)), AsinMagnitude(Widen(inRange, 1))), x);
    r = Select(a > Splat(1.0f), Splat(__builtin_nanf("")), r);
    return Select(x != x, x, r);
}

// ---- atan2 -----------------------------------------------------------------
// q = min(|x|, |y|) / max(|x|, |y|) in [0, 1]; atan q by t + t z P(z), z = t^2,
// with t = q or, above tan(pi/8), t = (q - 1) / (q + 1) and pi/4 added; then
// the octant and the quadrant.

VD AtanOfRatio(VD q) {
    const auto reduce = q > SplatD(0.41421356237309503);
    const VD t = reduce ? (q - SplatD(1.0)) / (q + SplatD(1.0)) : q;
    const VD z = t * t;
    VD p = SplatD(8.05374449538e-2);
    p = p * z - SplatD(1.38776856032e-1);
    p = p * z + SplatD(1.99777106478e-1);
    p = p * z - SplatD(3.33329491539e-1);
    p = p * z * t + t;
    return reduce ? SplatD(0.78539816339744831) + p : p;
}

// atan2 of (|y|, x) for finite |y| and x, not both zero: the angle in [0, pi].
// The ratio of two float magnitudes never underflows in double precision.
VD Angle(VD ay, VD x) {
    const VD ax = x < SplatD(0.0) ? -x : x;
    const auto swap = ay > ax;
    VD a = AtanOfRatio((swap ? ax : ay) / (swap ? ay : ax));
    a = swap ? SplatD(1.5707963267948966) - a : a;
    return x < SplatD(0.0) ? SplatD(3.1415926535897931) - a : a;
}

V Atan2(V y, V x) {
    // An infinity counts as 1 against another infinity or a finite value,
    // which then counts as 0; two zeros count as (0, 1): the same angles.
    // The sign of x = -0 counts as negative.
    const V ax = Abs(x), ay = Abs(y);
    const V inf = Splat(__builtin_inff());
    const V zero = Splat(0.0f), one = Splat(1.0f);
    const VI xInf = ax == inf, yInf = ay == inf;
    V fx = Select(xInf, one, Select(yInf, zero, ax));
    V fy = Select(yInf, one, Select(xInf, zero, ay));
    const VI bothZero = (ax == zero) & (ay == zero);
    fx = CopySign(Select(bothZero, one, fx), x);
    fy = Select(bothZero, zero, fy);
    const V a = Narrow(Angle(Widen(fy, 0), Widen(fx, 0)), Angle(Widen(fy, 1), Widen(fx, 1)));
    const V r = CopySign(a, y);
    return Select((x != x) | (y != y), x + y, r);
}

// ---- sin and cos -------------------------------------------------------------
// x = k pi/2 + r, |r| <= pi/4, reduced with pi/2 in two parts (k pi/2 exact
// for |k| < 2^20); sin r and cos r by minimax polynomials (errors below
// 2^-37); k mod 4 picks the quadrant.

constexpr float kSinCosLimit = 1048576.0f;  // 2^20: beyond, the C library's

void SinCosHalf(VD xd, VD* sd, VD* cd) {
    const VD magic = SplatD(6755399441055744.0);  // 1.5 x 2^52: rounds to an integer
    const VD k = (xd * SplatD(0.63661977236758134) + magic) - magic;
    const VD r = (xd - k * SplatD(1.57079632673412561417)) - k * SplatD(6.07710050650619224932e-11);
    const VL quadrant = __builtin_convertvector(k, VL) & VL{3, 3, 3, 3};
    const VD z = r * r;
    const VD w = z * z;
    // sin r = r + r z (S1 + z S2) + r z w (S3 + z S4).
    const VD t = z * r;
    const VD s = (r + t * (SplatD(-0x15555554cbac77.0p-55) + z * SplatD(0x111110896efbb2.0p-59))) +
                 t * w * (SplatD(-0x1a00f9e2cae774.0p-65) + z * SplatD(0x16cd878c3b46a7.0p-71));
    // cos r = 1 + z C0 + w C1 + w z (C2 + z C3).
    const VD c = ((SplatD(1.0) + z * SplatD(-0x1ffffffd0c5e81.0p-54)) + w * SplatD(0x155553e1053a42.0p-57)) +
                 (w * z) * (SplatD(-0x16c087e80f1e27.0p-62) + z * SplatD(0x199342e0ee5069.0p-68));
    // Quadrants 0 .. 3: (s, c), (c, -s), (-s, -c), (-c, s).
    const auto odd = (quadrant & 1) != 0;
    const VD sv = odd ? c : s;
    const VD cv = odd ? s : c;
    *sd = ((quadrant & 2) != 0) ? -sv : sv;
    *cd = (((quadrant + 1) & 2) != 0) ? -cv : cv;
}

void SinCos(V x, V* s, V* c) {
    const VI far = (Abs(x) <= Splat(kSinCosLimit)) == 0;  // NaN too
    const V near = Select(far, Splat(0.0f), x);
    VD s0, c0, s1, c1;
    SinCosHalf(Widen(near, 0), &s0, &c0);
    SinCosHalf(Widen(near, 1), &s1, &c1);
    // sin(-0) is -0.
    *s = Select(x == Splat(0.0f), x, Narrow(s0, s1));
    *c = Narrow(c0, c1);
    for (int i = 0; i < kLanes; ++i) {
        if (far[i]) {
            (*s)[i] = static_cast<float>(__builtin_sin(static_cast<double>(x[i])));
            (*c)[i] = static_cast<float>(__builtin_cos(static_cast<double>(x[i])));
        }
    }
}

template <typename... Pointers>
KernelStatus CheckArgs(int len, const Pointers*... pointers) {
    if (((pointers == nullptr) || ...)) {
        return kKernelNullPtrErr;
    }
    return len < 1 ? kKernelSizeErr : kKernelNoErr;
}

}  // namespace

KernelStatus ippsLn_32f_A21(const float* src, float* dst, int len) {
    if (KernelStatus status = CheckArgs(len, src, dst); status != kKernelNoErr) return status;
    ForBlocks<1, 1>({src}, {dst}, len, 1.0f, [](const V* in, V* out) { out[0] = Ln(in[0]); });
    return kKernelNoErr;
}

KernelStatus ippsAsin_32f_A21(const float* src, float* dst, int len) {
    if (KernelStatus status = CheckArgs(len, src, dst); status != kKernelNoErr) return status;
    ForBlocks<1, 1>({src}, {dst}, len, 0.0f, [](const V* in, V* out) { out[0] = Asin(in[0]); });
    return kKernelNoErr;
}

KernelStatus ippsAtan2_32f_A21(const float* srcY, const float* srcX, float* dst, int len) {
    if (KernelStatus status = CheckArgs(len, srcY, srcX, dst); status != kKernelNoErr) return status;
    ForBlocks<2, 1>({srcY, srcX}, {dst}, len, 1.0f, [](const V* in, V* out) { out[0] = Atan2(in[0], in[1]); });
    return kKernelNoErr;
}

KernelStatus ippsSinCos_32f_A21(const float* src, float* dstSin, float* dstCos, int len) {
    if (KernelStatus status = CheckArgs(len, src, dstSin, dstCos); status != kKernelNoErr) return status;
    ForBlocks<1, 2>({src}, {dstSin, dstCos}, len, 0.0f, [](const V* in, V* out) { SinCos(in[0], &out[0], &out[1]); });
    return kKernelNoErr;
}

}  // namespace LUMO_KERNEL_NS
