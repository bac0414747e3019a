/*
 * Checks the layer and profile tables, the payload range checks and the message texts against
 * expected values written out by hand, and against a second range check built on the compiler's
 * __int128. Test values are kept as __int128 and reach the code under test through Big, which
 * passes them as decimal text. ToDecimal also supplies the text for failure messages. The tests
 * share no state and can run in any order.
 */
#include "embedder_api/LayerProfiles.hpp"

#include <map>
#include <random>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace {

using AL::Type::Int128;
using namespace QuorvelMedia;

std::string ToDecimal(__int128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    // Converts to unsigned before negating: the magnitude of the smallest value, 2^127, has no
    // signed counterpart, and negating it as signed would overflow.
    unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string digits;
    while (m != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    }
    return negative ? "-" + digits : digits;
}

// Goes through decimal text, so the full 128-bit range reaches Int128 without being cut to a
// narrower integer.
Int128 Big(__int128 v) { return Int128(ToDecimal(v)); }

TEST(LayerPayloadSizes, KnownTypesAndUnknownFallback) {
    struct Sizes {
        int id, tc, extra;
    };
    std::map<int, Sizes> known = {{5, {16, 20, 0}}, {6, {32, 0, 0}}, {7, {96, 0, 0}}, {8, {32, 16, 0}}};
    // From 9 to 21 the identifier sizes alternate, odd types 96 bits and even types 32. Type 22 is
    // left out on purpose of both loops, so it is expected to be unknown.
    for (int t = 9; t <= 21; ++t) known[t] = {t % 2 ? 96 : 32, 0, 0};
    for (int t = 23; t <= 26; ++t) known[t] = {32, 21, 10};

    // The range runs past both ends of the table and takes in negative types, to exercise the
    // fallback as well.
    for (int type = -3; type <= 30; ++type) {
        SCOPED_TRACE(type);
        // Outputs are overwritten in every case, also for unknown types.
        int id = -7, tc = -7, extra = -7;
        const bool ok = GetLayerPayloadSizes(type, id, tc, extra);
        auto it = known.find(type);
        if (it != known.end()) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(id, it->second.id);
            EXPECT_EQ(tc, it->second.tc);
            EXPECT_EQ(extra, it->second.extra);
        } else {
            EXPECT_FALSE(ok);
            // In C++ -3 % 2 is -1, so the test must be for non-zero rather than for 1; -3 then
            // expects 96 like any odd type.
            EXPECT_EQ(id, (type % 2 != 0) ? 96 : 32);
            EXPECT_EQ(tc, 0);
            EXPECT_EQ(extra, 0);
        }
    }
}

TEST(LayerPayloadSizes, LayerTypeNames) {
    const std::pair<int, const char*> cases[] = {
        {5, "AWM_LUMO"},
        {6, "AWM_ZEB_ID_ADID"},
        {7, "AWM_ZEB_ID_EIDR"},
        {8, "AWM_ZEB_ID_VESK"},
        {9, "AWM_ZEB_ID_ID8"},
        {10, "AWM_ZEB_ID_ID2"},
        {20, "AWM_ZEB_ID_ID7"},
        {21, "AWM_ZEB_ID_ID14"},
        {23, "AWM_ZEB_TL_SLOT1"},
        {26, "AWM_ZEB_TL_SLOT4"},
        {4, nullptr},
        {22, nullptr},
        {27, nullptr},
    };
    for (const auto& [type, name] : cases) {
        SCOPED_TRACE(type);
        if (name == nullptr) {
            EXPECT_EQ(GetLayerTypeName(type), nullptr);
        } else {
            EXPECT_STREQ(GetLayerTypeName(type), name);
        }
    }
}

// The rows {10, -1} and {18, 99} use layer types without a table row to show that these profiles
// ignore the type. {13, 4} returns false yet expects 32 bits, the parity fallback, while profiles
// without sizes expect zeros.
TEST(LayerProfiles, PayloadSizesAndNames) {
    const std::tuple<int, int, bool, int, int> sizes[] = {
        // profile, layer type, result, id bits, time-code bits
        {10, -1, true, 16, 20}, {18, 99, true, 32, 21}, {13, 7, true, 96, 0}, {13, 8, true, 32, 16},
        {13, 4, false, 32, 0},  {19, 7, false, 0, 0},   {20, 7, false, 0, 0}, {11, 7, false, 0, 0},
    };
    for (const auto& [profile, type, ok, idBits, tcBits] : sizes) {
        SCOPED_TRACE(profile * 100 + type);
        int id = -7, tc = -7;
        EXPECT_EQ(GetProfilePayloadSizes(profile, type, id, tc), ok);
        EXPECT_EQ(id, idBits);
        EXPECT_EQ(tc, tcBits);
    }

    const std::pair<int, const char*> names[] = {
        {10, "LUMO"}, {13, "ZEB ID"}, {18, "ZEB TL"}, {19, "Hybrid ZEB ID Vesk LUMO"}, {20, "I33"},
    };
    for (const auto& [profile, expected] : names) {
        std::string name = "unchanged";
        EXPECT_TRUE(GetLayerProfileName(profile, name));
        EXPECT_EQ(name, expected);
    }
    // Unknown profiles, including the neighbours of known ones, must leave the caller's string as
    // it was.
    for (int profile : {0, 11, 12, 14, 21, -10}) {
        std::string name = "unchanged";
        EXPECT_FALSE(GetLayerProfileName(profile, name));
        EXPECT_EQ(name, "unchanged");
    }
}

// Pairs the largest value that fits with the first that does not, e.g. 65535 and 65536 for 16
// bits, for each field separately so that the code tells which one failed.
TEST(CheckProfilePayload, ProfileBoundaries) {
    const __int128 two96 = static_cast<__int128>(1) << 96;
    const std::tuple<int, int, __int128, __int128, int> cases[] = {
        // profile 10: 16 identifier bits, 20 time-code bits
        {10, 0, 65535, 1048575, 0},
        {10, 0, 65536, 0, -3},
        {10, 0, 0, 1048576, -4},
        {10, 0, -1, 0, -3},
        {10, 0, 0, -1, -4},
        {10, 0, 65536, 1048576, -3},  // identifier checked first
        // profile 18: 32 and 21
        {18, 0, 4294967295LL, 2097151, 0},
        {18, 0, 4294967296LL, 0, -3},
        {18, 0, 0, 2097152, -4},
        // profile 13 takes the sizes of its layer type
        {13, 7, two96 - 1, 0, 0},
        {13, 7, two96, 0, -3},
        {13, 7, 0, 1, -4},
        {13, 7, 0, -5, 0},  // no time-code bits: zero and negative pass
        {13, 8, 4294967295LL, 65535, 0},
        {13, 8, 0, 65536, -4},
        {13, 6, 1, 1, -4},
        // no sizes
        {13, 4, 0, 0, -1},
        {13, 22, 0, 0, -1},
        {19, 7, 0, 0, -1},
        {20, 7, 0, 0, -1},
        {11, 7, 0, 0, -1},
    };
    for (const auto& [profile, type, id, tc, expected] : cases) {
        SCOPED_TRACE(std::to_string(profile) + "/" + std::to_string(type) + " id=" + ToDecimal(id) +
                     " tc=" + ToDecimal(tc));
        EXPECT_EQ(CheckProfilePayload(profile, type, Big(id), Big(tc)), expected);
    }
}

// One negative size is enough for -2, even beside a 0. The second call adds an identifier of -1,
// which would give -3 for 16 bits, and so shows that sizes are judged before values.
TEST(CheckPayloadRange, InvalidSizes) {
    const std::pair<int, int> sizes[] = {{0, 0}, {-1, 20}, {16, -1}, {-5, -5}, {0, -1}};
    for (const auto& [idBits, tcBits] : sizes) {
        EXPECT_EQ(CheckPayloadRange(idBits, tcBits, Int128(0), Int128(0)), -2);
        EXPECT_EQ(CheckPayloadRange(idBits, tcBits, Int128(-1), Int128(1 << 30)), -2);
    }
}

// Reference computed with the compiler's 128-bit integer: a value fits n bits
// when it lies in 0..2^n - 1 (every non-negative value for n >= 127); with no
// bits only values up to 0 pass.
bool ReferenceFits(__int128 v, int bits) {
    // Has the same cut-offs as the code under test; the shift below is reached only for 1 to 126
    // bits and cannot overflow.
    if (bits == 0) return v <= 0;
    if (v < 0) return false;
    if (bits >= 127) return true;
    return v <= (static_cast<__int128>(1) << bits) - 1;
}

TEST(CheckPayloadRange, MatchesReferenceForRandomSizesAndValues) {
    // The fixed seed gives the same sequence on every run, so a failing case can be repeated.
    std::mt19937_64 rng(20240322);
    // All 128 bits set, shifted right by one: 2^127 - 1, the largest signed value.
    const __int128 maxValue = static_cast<__int128>((~static_cast<unsigned __int128>(0)) >> 1);
    auto pick = [&](int bits) -> __int128 {
        // Mostly values at the edges of the range of `bits`, sometimes random.
        const int b = std::min(bits, 126);
        // For fewer than 127 bits the edge is 2^bits, the first value that does not fit, and edge
        // - 1 is the last that does. From 127 bits on, the edge is the largest value and itself
        // fits.
        const __int128 edge = bits >= 127 ? maxValue : (static_cast<__int128>(1) << b);
        switch (rng() % 7) {
            case 0:
                return edge;
            case 1:
                return edge - 1;
            case 2:
                return -1;
            case 3:
                return 0;
            case 4:
                return -edge;
            case 5:
                // At most (2^64 - 1) * 2^63, which is below 2^127, so this value is never
                // negative.
                return static_cast<__int128>(rng()) << (rng() % 64);
            default:
                // The smallest signed value, written this way because +2^127 cannot be
                // represented.
                return -maxValue - 1;
        }
    };
    for (int i = 0; i < 4000; ++i) {
        // Sizes run from 0 to 130, which covers the special case of no bits and both sides of the
        // 127-bit limit.
        const int idBits = static_cast<int>(rng() % 131);
        const int tcBits = static_cast<int>(rng() % 131);
        const __int128 id = pick(idBits);
        const __int128 tc = pick(tcBits);
        int expected = 0;
        // Mirrors the order of CheckPayloadRange: sizes, then identifier, then time code. Negative
        // sizes are not generated here, so two zeros are the only invalid pair.
        if (idBits == 0 && tcBits == 0) {
            expected = -2;
        } else if (!ReferenceFits(id, idBits)) {
            expected = -3;
        } else if (!ReferenceFits(tc, tcBits)) {
            expected = -4;
        }
        ASSERT_EQ(CheckPayloadRange(idBits, tcBits, Big(id), Big(tc)), expected)
            << idBits << " " << tcBits << " " << ToDecimal(id) << " " << ToDecimal(tc);
    }
}

TEST(CheckPayloadRange, WideBitCountsAcceptEveryNonNegativeValue) {
    // 2^127 - 1 given as hexadecimal text.
    const Int128 largest(std::string("0x7fffffffffffffffffffffffffffffff"));
    for (int bits : {127, 128, 200, 100000}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(CheckPayloadRange(bits, bits, largest, Int128(0)), 0);
        // A width of 128 bits or more does not make room for negative values; they are refused for
        // each non-zero size.
        EXPECT_EQ(CheckPayloadRange(bits, bits, Int128(-1), Int128(0)), -3);
    }
}

TEST(PayloadCheckErrorIdToMessage, Texts) {
    // The last three rows are neighbours of known codes and a positive value, which must fall
    // through to the general text.
    const std::pair<int, const char*> cases[] = {
        {0, "No error."},
        {-1, "Unable to get payload size."},
        {-2, "Invalid payload size."},
        {-3, "Watermark ID value is not compatible with the number of bits allowed."},
        {-4, "Timecode value is not compatible with the number of bits allowed."},
        {-5, "Unknown Watermark strength value."},
        {-40, "Invalid identifier type."},
        {-6, "Check payload general error."},
        {1, "Check payload general error."},
        {-41, "Check payload general error."},
    };
    for (const auto& [result, text] : cases) EXPECT_EQ(PayloadCheckErrorIdToMessage(result), text);
}

}  // namespace
