#include "dsp/Random.hpp"

#include <algorithm>

namespace AudioMathTools {
namespace {

// Constants of the published generator (two multiplicative congruential
// components, each stepped with Schrage's method so that a x s never leaves
// 32 bits).
constexpr std::int32_t kM1 = 2147483563;
constexpr std::int32_t kA1 = 40014;
constexpr std::int32_t kQ1 = 53668;  // m1 div a1
constexpr std::int32_t kR1 = 12211;  // m1 mod a1
constexpr std::int32_t kM2 = 2147483399;
constexpr std::int32_t kA2 = 40692;
constexpr std::int32_t kQ2 = 52774;  // m2 div a2
constexpr std::int32_t kR2 = 3791;   // m2 mod a2
// Maps a value in [1, m1 - 1] to a table index 0..31: 1 + (m1 - 1) / 32.
constexpr std::int32_t kDivisor = 67108862;
constexpr double kScale = 4.656613057391769e-10;  // 1 / m1
constexpr double kLargest = 0.99999999999999;

// Seed-base derivation of the watermark scheme. Embedder and detector must use
// the same three values, or their patterns will not match. Every mark ever
// made depends on them: never change them.
constexpr std::int64_t kKeyThreshold = 65535;
constexpr std::uint64_t kKeyMultiplier = 2654435761u;  // odd, spreads adjacent keys
constexpr std::uint32_t kKeyConstant = 0x6A09E667u;

// A component whose state is a multiple of its modulus stays 0 for ever (a
// step multiplies it modulo m), which would make a key's pattern row
// constant. Such a start is replaced by this fixed value; no other seed is
// affected.
constexpr std::int32_t kDegenerateStart = 0x2545F491;

// One component step, s' = a s mod m. For every 32-bit s (not only those in
// [1, m)), |a (s mod q)| <= a (q - 1) < 2^31 and |r (s div q)| < 2^29, so no
// intermediate overflows.
inline std::int32_t Step(std::int32_t s, std::int32_t a, std::int32_t q, std::int32_t r, std::int32_t m) {
    const std::int32_t k = s / q;
    std::int32_t next = a * (s - k * q) - r * k;
    if (next < 0) next += m;
    return next;
}

}  // namespace

void EcuyerRandom::Seed(std::int32_t x) {
    // x + 1 wraps for x = INT32_MAX instead of overflowing.
    const auto start = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + 1u);
    s1_ = start % kM1 == 0 ? kDegenerateStart : start;
    s2_ = start % kM2 == 0 ? kDegenerateStart : start;
    // Eight warm-up steps, then the table is filled from its last entry down.
    for (std::int32_t k = kTableSize + 7; k >= 0; --k) {
        s1_ = Step(s1_, kA1, kQ1, kR1, kM1);
        if (k < kTableSize) table_[static_cast<std::size_t>(k)] = s1_;
    }
    y_ = table_[0];
}

double EcuyerRandom::Next() {
    s1_ = Step(s1_, kA1, kQ1, kR1, kM1);
    s2_ = Step(s2_, kA2, kQ2, kR2, kM2);
    // After a step both states lie in [0, m), and y in [0, m1 - 1], so the
    // index is 0..31 and the difference below fits in 32 bits.
    const auto j = static_cast<std::size_t>(y_ / kDivisor);
    y_ = table_[j] - s2_;
    table_[j] = s1_;
    if (y_ < 1) y_ += kM1 - 1;
    return std::min(static_cast<double>(y_) * kScale, kLargest);
}

void EcuyerRandom::SeedFromKey(std::int64_t keyNumber, std::int64_t factor, bool flag) {
    // Products are taken modulo 2^64 (two's complement), which equals the
    // signed result whenever that fits and never overflows otherwise.
    const auto key = static_cast<std::uint64_t>(keyNumber);
    std::uint64_t base;
    if (keyNumber > kKeyThreshold) {
        base = key * kKeyMultiplier;
    } else if (flag) {
        base = key * static_cast<std::uint64_t>(factor);
    } else {
        base = (static_cast<std::uint64_t>(kKeyConstant) - key) * kKeyMultiplier;
    }
    seedBase_ = static_cast<std::int64_t>(base);
}

}  // namespace AudioMathTools
