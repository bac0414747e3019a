/*
 * Reduces a signed fraction to lowest terms with a positive denominator, using a greatest common
 * divisor built from shifts and subtraction.
 */
#include "plugin/stage/StageConstants.hpp"

#include <cstdlib>

namespace quorvel {

namespace {

// Binary greatest common divisor of two values above 0.
uint32_t BinaryGcd(uint32_t a, uint32_t b) {
    // Counts the factors of two common to both values. For 6 and 4 the shift is 1, the loop below
    // brings 3 and 2 down to 1, and 1 << 1 gives 2. A zero pair would never leave this loop.
    int shift = 0;
    while (((a | b) & 1) == 0) {
        a >>= 1;
        b >>= 1;
        ++shift;
    }
    while ((a & 1) == 0) a >>= 1;
    while (a != b) {
        while ((b & 1) == 0) b >>= 1;
        if (a > b) {
            const uint32_t t = a;
            a = b;
            b = t;
        }
        if (a != b) b -= a;
    }
    return a << shift;
}

}  // namespace

// A zero on either side gives 0/1. For 6/-4 the divisor is 2, giving 3/-2, and the sign moves up
// to give -3/2.
DelayFraction ReduceFraction(int32_t numerator, int32_t denominator) {
    if (denominator == 1) return {numerator, 1};
    if (denominator == 0 || numerator == 0) return {0, 1};
    const auto magnitude = [](int32_t v) {
        // Negating as unsigned is defined even for the lowest int32_t.
        return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    };
    const uint32_t gcd = BinaryGcd(magnitude(numerator), magnitude(denominator));
    // The divisor is widened to a signed type because dividing by a uint32_t would turn a negative
    // numerator into a large positive one.
    int64_t n = numerator / static_cast<int64_t>(gcd);
    int64_t d = denominator / static_cast<int64_t>(gcd);
    if (d < 0) {
        n = -n;
        d = -d;
    }
    return {static_cast<int32_t>(n), static_cast<int32_t>(d)};
}

}  // namespace quorvel
