#include "dsp/PcmConvert.hpp"

#include "dsp/KernelSlots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <emmintrin.h>

namespace {

constexpr std::int32_t kFailure = 1;

// Reads sample i of a little-endian buffer of 16- or 32-bit words. memcpy
// keeps the read well-defined whatever the compiler assumes about aliasing.
inline std::int16_t Read16(const void* base, std::int64_t i) {
    std::int16_t v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(base) + i * 2, sizeof v);
    return v;
}
inline std::int32_t Read32(const void* base, std::int64_t i) {
    std::int32_t v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(base) + i * 4, sizeof v);
    return v;
}

inline bool AlignedTo(const void* p, std::int32_t bytes) {
    return reinterpret_cast<std::uintptr_t>(p) % static_cast<std::uintptr_t>(bytes) == 0;
}

// Stores sample i of a little-endian buffer of 16- or 32-bit words; memcpy
// makes the store well-defined whatever the buffer's alignment.
inline void Write16(void* base, std::int64_t i, std::int16_t v) {
    std::memcpy(static_cast<std::uint8_t*>(base) + i * 2, &v, sizeof v);
}
inline void Write32(void* base, std::int64_t i, std::int32_t v) {
    std::memcpy(static_cast<std::uint8_t*>(base) + i * 4, &v, sizeof v);
}

// Step of the platform path, in samples, where it needs scratch: PCM handed
// over as bytes may start anywhere while the kernels read and write typed
// samples, and group size 2 separates the pairs before adding them. The
// scratch is a fixed stack array worked through in steps, so that no
// conversion allocates (they run per buffer on the engine's threads). Even,
// so that a step never splits a pair.
constexpr std::int32_t kStageSamples = 512;

// Float to 32-bit integer with saturation. The range test is made on the float
// itself, since converting an out-of-range or NaN float is undefined. A NaN
// gives 0: silence, rather than a full-scale click.
inline std::int32_t SaturateFloor(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

int PcmToFloatScalar(const void* input, std::int64_t outputs, float* output, std::int32_t bytesPerSample,
                     std::int32_t groupSize, double fullScale) {
    const float scale = static_cast<float>(fullScale);
    if (groupSize == 1) {
        if (bytesPerSample == 2) {
            const float r = 1.0f / scale;
            for (std::int64_t i = 0; i < outputs; ++i) output[i] = static_cast<float>(Read16(input, i)) * r;
        } else {
            for (std::int64_t i = 0; i < outputs; ++i) output[i] = static_cast<float>(Read32(input, i)) / scale;
        }
        return 0;
    }
    // Mean of each group: the sum is exact in 64 bits for any group size.
    const float divisor = static_cast<float>(static_cast<double>(groupSize) * fullScale);
    std::int64_t in = 0;
    for (std::int64_t o = 0; o < outputs; ++o) {
        std::int64_t sum = 0;
        if (bytesPerSample == 2) {
            for (std::int32_t k = 0; k < groupSize; ++k) sum += Read16(input, in++);
        } else {
            for (std::int32_t k = 0; k < groupSize; ++k) sum += Read32(input, in++);
        }
        output[o] = static_cast<float>(sum) / divisor;
    }
    return 0;
}

// Integer samples to floats on the platform's fixed scale (2^-15 or 2^-31).
int ConvertSamples(const void* input, float* output, std::int32_t count, std::int32_t bytesPerSample) {
    const KernelStatus status =
        bytesPerSample == 2 ? zirb_ippsConvert_16s32f_Sfs(static_cast<const std::int16_t*>(input), output, count, 15)
                            : zirb_ippsConvert_32s32f_Sfs(static_cast<const std::int32_t*>(input), output, count, 31);
    return status == kKernelNoErr ? 0 : kFailure;
}

// Pairs of adjacent samples averaged on the platform's fixed scales: each
// sample is converted at half the full scale (2^-16 or 2^-32), the even and
// odd samples are separated and the two halves added. At most
// kStageSamples / 2 outputs.
int ConvertPairs(const void* input, std::int32_t outputs, float* output, std::int32_t bytesPerSample) {
    float odd[kStageSamples / 2];
    int produced = 0;
    int phase = 0;
    if (bytesPerSample == 2) {
        const auto* src = static_cast<const std::int16_t*>(input);
        std::int16_t half[kStageSamples / 2];
        if (zirb_ippsSampleDown_16s(src, outputs * 2, half, &produced, 2, &phase) != kKernelNoErr) return kFailure;
        if (zirb_ippsConvert_16s32f_Sfs(half, output, outputs, 16) != kKernelNoErr) return kFailure;
        phase = 1;
        if (zirb_ippsSampleDown_16s(src, outputs * 2, half, &produced, 2, &phase) != kKernelNoErr) return kFailure;
        if (zirb_ippsConvert_16s32f_Sfs(half, odd, outputs, 16) != kKernelNoErr) return kFailure;
    } else {
        const auto* src = static_cast<const std::int32_t*>(input);
        float all[kStageSamples];
        if (zirb_ippsConvert_32s32f_Sfs(src, all, outputs * 2, 32) != kKernelNoErr) return kFailure;
        if (zirb_ippsSampleDown_32f(all, outputs * 2, output, &produced, 2, &phase) != kKernelNoErr) return kFailure;
        phase = 1;
        if (zirb_ippsSampleDown_32f(all, outputs * 2, odd, &produced, 2, &phase) != kKernelNoErr) return kFailure;
    }
    return zirb_ippsAdd_32f_I(odd, output, outputs) == kKernelNoErr ? 0 : kFailure;
}

// The platform path of PcmToFloat for group sizes 1 and 2.
int PcmToFloatPlatform(const void* input, std::int32_t samples, float* output, std::int32_t bytesPerSample,
                       std::int32_t groupSize) {
    const bool aligned = AlignedTo(input, bytesPerSample);
    if (aligned && groupSize == 1) return ConvertSamples(input, output, samples, bytesPerSample);
    alignas(std::int32_t) std::uint8_t staged[kStageSamples * sizeof(std::int32_t)];
    const auto* bytes = static_cast<const std::uint8_t*>(input);
    for (std::int32_t done = 0; done < samples;) {
        const std::int32_t step = std::min(kStageSamples, samples - done);
        const void* from = bytes + static_cast<std::size_t>(done) * static_cast<std::size_t>(bytesPerSample);
        if (!aligned) {
            std::memcpy(staged, from, static_cast<std::size_t>(step) * static_cast<std::size_t>(bytesPerSample));
            from = staged;
        }
        const int status = groupSize == 1 ? ConvertSamples(from, output + done, step, bytesPerSample)
                                          : ConvertPairs(from, step / 2, output + done / 2, bytesPerSample);
        if (status != 0) return kFailure;
        done += step;
    }
    return 0;
}

// Floats to integer samples on the platform's fixed scale: rounded halves away
// from zero, saturated, 0 for NaN.
int ConvertToPcm(const float* input, void* output, std::int32_t count, std::int32_t bytesPerSample) {
    const KernelStatus status =
        bytesPerSample == 2
            ? zirb_ippsConvert_32f16s_Sfs(input, static_cast<std::int16_t*>(output), count, kRoundFinancial, -15)
            : zirb_ippsConvert_32f32s_Sfs(input, static_cast<std::int32_t*>(output), count, kRoundFinancial, -31);
    return status == kKernelNoErr ? 0 : kFailure;
}

// The platform path of FloatToPcm.
int FloatToPcmPlatform(const float* input, std::int32_t count, void* output, std::int32_t bytesPerSample) {
    if (AlignedTo(output, bytesPerSample)) return ConvertToPcm(input, output, count, bytesPerSample);
    alignas(std::int32_t) std::uint8_t staged[kStageSamples * sizeof(std::int32_t)];
    auto* bytes = static_cast<std::uint8_t*>(output);
    for (std::int32_t done = 0; done < count;) {
        const std::int32_t step = std::min(kStageSamples, count - done);
        if (ConvertToPcm(input + done, staged, step, bytesPerSample) != 0) return kFailure;
        std::memcpy(bytes + static_cast<std::size_t>(done) * static_cast<std::size_t>(bytesPerSample), staged,
                    static_cast<std::size_t>(step) * static_cast<std::size_t>(bytesPerSample));
        done += step;
    }
    return 0;
}

}  // namespace

void TriangularDither::Init(TriangularDither& state) {
    state.words[0] = 0;
    for (int i = 1; i < kStateWords; ++i) {
        const std::uint32_t prev = state.words[static_cast<std::size_t>(i - 1)];
        state.words[static_cast<std::size_t>(i)] = 1812433253u * (prev ^ (prev >> 30)) + static_cast<std::uint32_t>(i);
    }
    state.position = kStateWords;
    state.low = 0.0;
    state.high = 1.0;
}

namespace {

constexpr std::uint32_t Temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

// Regenerates all the words of an MT19937 state at once. Word i depends on
// words i + 1 and i + 397 (mod 624) as they were before this regeneration,
// or, past 227, on word i - 227 as already regenerated: four neighbouring
// words never depend on each other, so they are made four at a time.
void Twist(TriangularDither& s) {
    constexpr int kN = TriangularDither::kStateWords;
    constexpr int kM = 397;
    constexpr std::uint32_t kMatrix = 0x9908B0DFu;
    constexpr std::uint32_t kUpper = 0x80000000u;
    constexpr std::uint32_t kLower = 0x7FFFFFFFu;
    std::uint32_t* w = s.words.data();
    auto twist = [&](int i, int next, int ahead) {
        const std::uint32_t y = (w[i] & kUpper) | (w[next] & kLower);
        // A mask rather than a branch: the low bit is random.
        w[i] = w[ahead] ^ (y >> 1) ^ ((0u - (y & 1u)) & kMatrix);
    };
    const __m128i upper = _mm_set1_epi32(static_cast<int>(kUpper));
    const __m128i lower = _mm_set1_epi32(static_cast<int>(kLower));
    const __m128i matrix = _mm_set1_epi32(static_cast<int>(kMatrix));
    const __m128i one = _mm_set1_epi32(1);
    auto twist4 = [&](int i, int ahead) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + ahead));
        const __m128i y = _mm_or_si128(_mm_and_si128(a, upper), _mm_and_si128(b, lower));
        const __m128i odd = _mm_cmpeq_epi32(_mm_and_si128(y, one), one);
        const __m128i r = _mm_xor_si128(_mm_xor_si128(c, _mm_srli_epi32(y, 1)), _mm_and_si128(odd, matrix));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), r);
    };
    int i = 0;
    for (; i + 4 <= kN - kM; i += 4) twist4(i, i + kM);
    for (; i < kN - kM; ++i) twist(i, i + 1, i + kM);
    for (; i + 4 <= kN - 1; i += 4) twist4(i, i + kM - kN);
    for (; i < kN - 1; ++i) twist(i, i + 1, i + kM - kN);
    twist(kN - 1, 0, kM - 1);
    s.position = 0;
}

// One tempered MT19937 output.
std::uint32_t DrawWord(TriangularDither& s) {
    if (s.position >= TriangularDither::kStateWords || s.position < 0) Twist(s);
    return Temper(s.words[static_cast<std::size_t>(s.position++)]);
}

// The next count outputs, as count calls of DrawWord would give them, but a
// run of words at a time, tempered four at once.
void DrawWords(TriangularDither& s, std::uint32_t* out, int count) {
    while (count > 0) {
        if (s.position >= TriangularDither::kStateWords || s.position < 0) Twist(s);
        const int run = std::min(count, TriangularDither::kStateWords - s.position);
        const std::uint32_t* from = s.words.data() + s.position;
        int i = 0;
        for (; i + 4 <= run; i += 4) {
            __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            y = _mm_xor_si128(y, _mm_srli_epi32(y, 11));
            y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 7), _mm_set1_epi32(static_cast<int>(0x9D2C5680u))));
            y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 15), _mm_set1_epi32(static_cast<int>(0xEFC60000u))));
            y = _mm_xor_si128(y, _mm_srli_epi32(y, 18));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), y);
        }
        for (; i < run; ++i) out[i] = Temper(from[i]);
        s.position += run;
        out += run;
        count -= run;
    }
}

// The triangular shape of a uniform draw u in [0, 1).
inline double Shape(double u) {
    if (u < 0.5) return std::sqrt(u * 0.5);
    return 1.0 - std::sqrt((1.0 - u) * 0.5);
}

// A uniform double in [0, 1) from two words, scaled into the state's range.
inline double Uniform(const TriangularDither& s, std::uint32_t w1, std::uint32_t w2) {
    double u = (static_cast<double>(w2) * 4294967296.0 + static_cast<double>(w1)) * 0x1p-64;
    if (u >= 1.0) u = 0.9999999999999999;  // the sum rounds up to 2^64 for the largest draws
    return u * (s.high - s.low) + s.low;
}

// Uniform then Shape for two samples, from their four words (w1, w2, w1, w2).
// The two halves of the triangle are folded onto one square root and chosen
// after it with masks: the halves come at random, so a branch would be
// mispredicted every other sample. Every operation is the scalar one, in the
// same order, so the values are the same.
inline __m128d ShapedPair(const TriangularDither& s, const std::uint32_t* words) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
    // Unsigned words to double: flip the sign bit, convert, add 2^31 back.
    const __m128i flipped =
        _mm_xor_si128(_mm_shuffle_epi32(w, _MM_SHUFFLE(3, 1, 2, 0)), _mm_set1_epi32(static_cast<int>(0x80000000u)));
    const __m128d bias = _mm_set1_pd(2147483648.0);
    const __m128d w1 = _mm_add_pd(_mm_cvtepi32_pd(flipped), bias);
    const __m128d w2 = _mm_add_pd(_mm_cvtepi32_pd(_mm_srli_si128(flipped, 8)), bias);
    __m128d u = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(w2, _mm_set1_pd(4294967296.0)), w1), _mm_set1_pd(0x1p-64));
    const __m128d top = _mm_cmpge_pd(u, _mm_set1_pd(1.0));
    u = _mm_or_pd(_mm_and_pd(top, _mm_set1_pd(0.9999999999999999)), _mm_andnot_pd(top, u));
    u = _mm_add_pd(_mm_mul_pd(u, _mm_set1_pd(s.high - s.low)), _mm_set1_pd(s.low));

    const __m128d half = _mm_set1_pd(0.5);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d low = _mm_cmplt_pd(u, half);
    const __m128d folded = _mm_or_pd(_mm_and_pd(low, u), _mm_andnot_pd(low, _mm_sub_pd(one, u)));
    const __m128d root = _mm_sqrt_pd(_mm_mul_pd(folded, half));
    return _mm_or_pd(_mm_and_pd(low, root), _mm_andnot_pd(low, _mm_sub_pd(one, root)));
}

// The dithered value of two samples, before rounding down: the sum is made in
// double and rounded to float, as in the scalar path.
inline __m128 DitheredPair(const float* in, __m128d shaped, __m128d unit) {
    const __m128 scaled =
        _mm_mul_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in))), _mm_set1_ps(2147483648.0f));
    return _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(shaped, unit), _mm_cvtps_pd(scaled)));
}

// SaturateFloor(floor(v)) for four floats without branches: truncation, one
// step down for negative fractions, then the saturated and NaN lanes.
inline __m128i FloorSaturate(__m128 v) {
    const __m128 bottom = _mm_set1_ps(-2147483648.0f);
    __m128i t = _mm_cvttps_epi32(v);  // INT32_MIN where out of range or NaN
    const __m128 down = _mm_and_ps(_mm_cmplt_ps(v, _mm_cvtepi32_ps(t)), _mm_cmpgt_ps(v, bottom));
    t = _mm_add_epi32(t, _mm_castps_si128(down));                                         // adds -1 where set
    t = _mm_xor_si128(t, _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(2147483648.0f))));  // to INT32_MAX
    return _mm_andnot_si128(_mm_castps_si128(_mm_cmpunord_ps(v, v)), t);
}

}  // namespace

double TriangularDither::Next(TriangularDither& state) {
    const std::uint32_t w1 = DrawWord(state);
    const std::uint32_t w2 = DrawWord(state);
    return Shape(Uniform(state, w1, w2));
}

int PcmToFloat(const void* input, std::int32_t frames, float* output, std::int32_t bytesPerSample,
               std::int32_t channels, std::int32_t groupSize, double fullScale, bool scalarPath) {
    if (bytesPerSample != 2 && bytesPerSample != 4) return kFailure;
    if (frames < 0 || channels < 0 || groupSize < 1) return kFailure;
    const std::int64_t outputs = static_cast<std::int64_t>(frames) * channels;
    const std::int64_t samples = outputs * groupSize;
    if (samples > std::numeric_limits<std::int32_t>::max()) return kFailure;
    if (outputs == 0) return 0;
    if (input == nullptr || output == nullptr) return kFailure;

    const bool platform = !scalarPath && (groupSize == 1 || groupSize == 2);
    const auto singleScale = static_cast<float>(fullScale);
    if (!platform && !(singleScale > 0.0f && std::isfinite(singleScale))) return kFailure;
    if (!platform) return PcmToFloatScalar(input, outputs, output, bytesPerSample, groupSize, fullScale);
    return PcmToFloatPlatform(input, static_cast<std::int32_t>(samples), output, bytesPerSample, groupSize);
}

int FloatToPcm(const float* input, std::int32_t count, void* output, std::int32_t bytesPerSample,
               TriangularDither* dither, bool platformPath) {
    if (bytesPerSample != 2 && bytesPerSample != 4) return kFailure;
    if (count < 0) return kFailure;
    if (count == 0) return 0;
    if (input == nullptr || output == nullptr) return kFailure;

    if (platformPath) return FloatToPcmPlatform(input, count, output, bytesPerSample);
    if (dither == nullptr) return kFailure;
    // One unit of the output's last bit on the 32-bit scale.
    const double unit = bytesPerSample == 2 ? 65536.0 : 1.0;
    // The dither is drawn a block of samples at a time and four samples are
    // converted at once: the same values, in the same order, as one Next and
    // one scalar conversion per sample.
    constexpr std::int32_t kBlock = 256;
    std::uint32_t words[2 * kBlock];
    const __m128d unitPair = _mm_set1_pd(unit);
    for (std::int32_t done = 0; done < count; done += kBlock) {
        const std::int32_t n = std::min(kBlock, count - done);
        DrawWords(*dither, words, 2 * n);
        const float* in = input + done;
        std::int32_t k = 0;
        for (; k + 4 <= n; k += 4) {
            const __m128 low = DitheredPair(in + k, ShapedPair(*dither, words + 2 * k), unitPair);
            const __m128 high = DitheredPair(in + k + 2, ShapedPair(*dither, words + 2 * k + 4), unitPair);
            const __m128i q = FloorSaturate(_mm_movelh_ps(low, high));
            auto* at = static_cast<std::uint8_t*>(output) + static_cast<std::size_t>(done + k) * bytesPerSample;
            if (bytesPerSample == 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at), q);
            } else {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_packs_epi32(_mm_srai_epi32(q, 16), q));
            }
        }
        for (; k < n; ++k) {
            const double d = Shape(Uniform(*dither, words[2 * k], words[2 * k + 1]));
            const double a = static_cast<double>(in[k] * 2147483648.0f);
            const std::int32_t q = SaturateFloor(std::floor(static_cast<float>(d * unit + a)));
            if (bytesPerSample == 4) {
                Write32(output, done + k, q);
            } else {
                Write16(output, done + k, static_cast<std::int16_t>(q >> 16));
            }
        }
    }
    return 0;
}

void ConvertDoubleToFloat(const double* input, float* output, std::int32_t count) {
    if (input == nullptr || output == nullptr) return;
    for (std::int32_t i = 0; i < count; ++i) output[i] = static_cast<float>(input[i]);
}
