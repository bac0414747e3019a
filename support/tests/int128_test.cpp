/*
 * Checks a 128-bit signed integer class by computing each result a second time with the compiler's
 * built-in 128-bit type, or by comparing it with a hand-worked constant. Reference values enter
 * the class as decimal text through Make and come back through Value, which uses a shift and a
 * 64-bit conversion instead of text, so a fault in one direction is not hidden by the same fault
 * in the other. The property tests run this round trip over the edge and random values of
 * SampleValues; the remaining tests fix single cases of wrap-around, text and stream forms,
 * copying and exceptions. The rule behind the arithmetic is reduction modulo 2^128 into the range
 * kMin to kMax.
 */
#include "support/Int128.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using AL::Type::Int128;

namespace {

// The reference: GCC's 128-bit integers. Wrapping arithmetic is done on the
// unsigned type so that overflow in the reference is defined.
using i128 = __int128;
using u128 = unsigned __int128;

// The bit is set in the unsigned type and then reinterpreted: as a signed value, bit 127 alone is
// -2^127. kMax is the pattern just below it, 2^127 - 1.
const i128 kMin = static_cast<i128>(static_cast<u128>(1) << 127);
const i128 kMax = static_cast<i128>((static_cast<u128>(1) << 127) - 1);

// Takes the remainders from the lowest digit up and reverses them at the end: 26 in base 16 gives
// A, then 1, and so returns "1A". Zero needs its own return because the loop would leave the text
// empty. The digit table limits base to 2 through 16.
std::string UnsignedText(u128 v, unsigned base) {
    if (v == 0) {
        return "0";
    }
    std::string s;
    while (v != 0) {
        s.push_back("0123456789ABCDEF"[static_cast<int>(v % base)]);
        v /= base;
    }
    std::reverse(s.begin(), s.end());
    return s;
}

// The minus sign is written by hand and the magnitude is negated in the unsigned type. Negating
// kMin as a signed value would overflow, while the unsigned negation gives 2^127, its true
// magnitude.
std::string DecimalText(i128 v) {
    if (v < 0) {
        return "-" + UnsignedText(-static_cast<u128>(v), 10);
    }
    return UnsignedText(static_cast<u128>(v), 10);
}

// Text carries all 128 bits, which a 64-bit constructor argument could not. Every value built here
// therefore also depends on the decimal parser.
Int128 Make(i128 v) { return Int128(DecimalText(v)); }

// Independent of the decimal text path: the low 64 bits and the top 64 bits.
i128 Value(const Int128& x) {
    // Both halves go through uint64_t so that widening fills with zeros. If lo stayed signed, 2^63
    // would widen to a pattern with all upper bits set, and the OR would overwrite the high half.
    // The shift by 64 is expected to be logical, so for -1 it leaves 2^64 - 1 and both halves come
    // out as all ones.
    const uint64_t lo = static_cast<uint64_t>(x.convert_to_int64());
    const uint64_t hi = static_cast<uint64_t>((x >> 64).convert_to_int64());
    return static_cast<i128>((static_cast<u128>(hi) << 64) | lo);
}

std::string StreamText(const Int128& x, std::ios_base& (*base)(std::ios_base&)) {
    std::ostringstream os;
    os << base << x;
    return os.str();
}

// Values that stress the wrap-around and the 64-bit seams, then random ones
// of several magnitudes (fixed seed).
std::vector<i128> SampleValues(uint64_t seed, size_t randomCount) {
    const i128 two64 = static_cast<i128>(static_cast<u128>(1) << 64);
    std::vector<i128> v = {0,
                           1,
                           -1,
                           2,
                           -2,
                           kMax,
                           kMin,
                           kMax - 1,
                           kMin + 1,
                           two64,
                           -two64,
                           two64 - 1,
                           two64 + 1,
                           -two64 + 1,
                           -two64 - 1,
                           INT64_MAX,
                           INT64_MIN,
                           static_cast<i128>(INT64_MAX) + 1,
                           static_cast<i128>(INT64_MIN) - 1,
                           static_cast<i128>(UINT64_MAX),
                           1000000007,
                           -999999999999};
    // The generator's sequence is fixed by the C++ standard, so the same seed produces the same
    // draws on each run and a failing value can be reproduced.
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < randomCount; ++i) {
        const u128 raw = (static_cast<u128>(rng()) << 64) | rng();
        switch (i % 4) {
            case 0:
                v.push_back(static_cast<i128>(raw));
                break;  // full width
            case 1:
                // An arithmetic shift by 0 to 62 keeps the sign and varies the size; at 62 the
                // result lies between -2 and 1.
                v.push_back(static_cast<int64_t>(rng()) >> (rng() % 63));
                break;  // small
            case 2:
                // The shift is done on the unsigned pattern, so a shift of 1 to 126 gives a
                // non-negative value; a shift of 0 can leave bit 127 set and give a negative one.
                v.push_back(static_cast<i128>(raw >> (rng() % 127)));
                break;  // any size
            default:
                // Stays within 128 of 2^64, where carries and borrows cross between the halves.
                // Bit 3 of i flips the sign of the offset: i = 3 and 7 add the drawn byte, i = 11
                // and 15 subtract it.
                v.push_back(two64 + static_cast<int8_t>(rng()) * (1 - 2 * (i & 8 ? 1 : 0)));
                break;
        }
    }
    return v;
}

}  // namespace

TEST(Int128Property, ArithmeticMatchesGccInt128) {
    // The 22 fixed values and 120 random ones make 142, and each is paired with each, itself
    // included: 20164 pairs, in both orders.
    const std::vector<i128> values = SampleValues(20260101, 120);
    for (const i128 a : values) {
        const Int128 A = Make(a);
        // Fatal on purpose: if a value does not survive Make and Value, the comparisons below say
        // nothing about the operators.
        ASSERT_EQ(Value(A), a) << DecimalText(a);
        for (const i128 b : values) {
            const Int128 B = Make(b);
            const u128 ua = static_cast<u128>(a);
            const u128 ub = static_cast<u128>(b);
            SCOPED_TRACE(DecimalText(a) + " , " + DecimalText(b));
            EXPECT_EQ(Value(A + B), static_cast<i128>(ua + ub));
            EXPECT_EQ(Value(A - B), static_cast<i128>(ua - ub));
            EXPECT_EQ(Value(A * B), static_cast<i128>(ua * ub));
            if (b != 0) {
                // kMin / -1 is 2^127, which does not fit and is undefined for the built-in type,
                // so the wrapped answer is given directly. For other pairs the built-in division
                // truncates toward zero, and the class has to agree.
                const i128 q = (a == kMin && b == -1) ? kMin : a / b;
                EXPECT_EQ(Value(A / B), q);
            }
            Int128 sum(A);
            sum += B;
            EXPECT_EQ(Value(sum), static_cast<i128>(ua + ub));
            EXPECT_EQ(Value(A & B), static_cast<i128>(ua & ub));
            EXPECT_EQ(Value(A | B), static_cast<i128>(ua | ub));
            EXPECT_EQ(A == B, a == b);
            EXPECT_EQ(A != B, a != b);
            EXPECT_EQ(A < B, a < b);
            EXPECT_EQ(A > B, a > b);
            EXPECT_EQ(A <= B, a <= b);
            EXPECT_EQ(A >= B, a >= b);
        }
    }
}

TEST(Int128Property, ShiftsPowerAndLow64BitsMatchGccInt128) {
    std::mt19937 rng(7);
    for (const i128 a : SampleValues(42, 200)) {
        const Int128 A = Make(a);
        const u128 ua = static_cast<u128>(a);
        SCOPED_TRACE(DecimalText(a));
        for (const int n : {0, 1, 7, 63, 64, 65, 100, 126, 127, 128, 129, 1000}) {
            // Shifting the built-in type by 128 or more is undefined, so the expected 0 is spelled
            // out. The right shift uses the unsigned pattern, so a negative value also ends at 0
            // instead of -1; for -1, a shift by 127 gives 1.
            const i128 left = n >= 128 ? 0 : static_cast<i128>(ua << n);
            const i128 right = n >= 128 ? 0 : static_cast<i128>(ua >> n);  // logical
            EXPECT_EQ(Value(A << n), left) << "<< " << n;
            EXPECT_EQ(Value(A >> n), right) << ">> " << n;
        }
        // Exponents run from 0 to 139. From 128 on, an even base has lost all its bits and must
        // give 0, while an odd base stays odd. Exponent 0 leaves power at 1, for base 0 too.
        const int e = static_cast<int>(rng() % 140);
        u128 power = 1;
        for (int i = 0; i < e; ++i) {
            power *= ua;
        }
        EXPECT_EQ(Value(A.pow(e)), static_cast<i128>(power)) << "^" << e;
        EXPECT_EQ(A.convert_to_int64(), static_cast<int64_t>(static_cast<uint64_t>(ua)));
        EXPECT_EQ(StreamText(A.to_twos_complement(), std::dec), UnsignedText(ua, 10));
    }
}

TEST(Int128Property, TextRoundTripsInEveryForm) {
    for (const i128 a : SampleValues(99, 300)) {
        const Int128 A = Make(a);
        const u128 pattern = static_cast<u128>(a);
        // For kMin the negated pattern is 2^127 again, so its pattern and magnitude are the same
        // text apart from the minus sign.
        const u128 magnitude = a < 0 ? -pattern : pattern;
        SCOPED_TRACE(DecimalText(a));
        // Decimal output is signed, but hexadecimal and octal show the two's complement pattern:
        // -1 prints as "-1" in decimal and as 32 F digits in hexadecimal.
        EXPECT_EQ(StreamText(A, std::dec), DecimalText(a));
        EXPECT_EQ(StreamText(A, std::hex), UnsignedText(pattern, 16));
        EXPECT_EQ(StreamText(A, std::oct), UnsignedText(pattern, 8));

        // Hexadecimal input: the pattern, the signed magnitude, lower case.
        const std::string hex = UnsignedText(pattern, 16);
        std::string lower = hex;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // A pattern with bit 127 set must wrap to a negative value, so 32 F digits read as -1,
        // just as "-0x1" does.
        EXPECT_EQ(Value(Int128("0x" + hex)), a);
        EXPECT_EQ(Value(Int128("0x" + lower)), a);
        EXPECT_EQ(Value(Int128((a < 0 ? "-0x" : "0x") + UnsignedText(magnitude, 16))), a);
        // Digits above the 128-bit window do not matter.
        EXPECT_EQ(Value(Int128("0x7A3" + std::string(32 - hex.size(), '0') + hex)), a);

        // Stream extraction reads what stream insertion wrote.
        std::istringstream in(StreamText(A, std::dec) + " " + "0x" + hex);
        Int128 first, second;
        in >> first >> second;
        EXPECT_EQ(Value(first), a);
        EXPECT_EQ(Value(second), a);
    }
}

TEST(Int128, ConstructionFromMachineIntegers) {
    EXPECT_EQ(Value(Int128()), 0);
    EXPECT_EQ(Value(Int128(-5)), -5);
    EXPECT_EQ(Value(Int128(INT32_MIN)), INT32_MIN);
    EXPECT_EQ(Value(Int128(static_cast<long long>(INT64_MIN))), static_cast<i128>(INT64_MIN));
    EXPECT_EQ(Value(Int128(static_cast<long long>(INT64_MAX))), static_cast<i128>(INT64_MAX));
    EXPECT_EQ(Value(Int128(int64_t{-123456789012345})), -123456789012345);

    Int128 x(17);
    // The magnitude of INT64_MIN is 2^63, one more than int64_t can hold, so an implementation
    // that negates in the signed type would go wrong here. The earlier 17 must be replaced
    // entirely.
    x.init_from_int64(INT64_MIN);
    EXPECT_EQ(StreamText(x, std::dec), "-9223372036854775808");
}

TEST(Int128, WrapAroundAtTheEdges) {
    const Int128 max = Make(kMax);
    const Int128 min = Make(kMin);
    const Int128 two100 = Int128(1) << 100;
    struct Case {
        const char* what;
        Int128 got;
        i128 want;
    };
    // Products and shifts are reduced modulo 2^128, then read as signed. 2^100 * (2^36 + 2^27) is
    // 2^136 + 2^127: the first term vanishes and 2^127 reads as kMin. Likewise 33 << 127 is 2^132
    // + 2^127, which leaves kMin.
    const Case cases[] = {
        {"max + 1", max + 1, kMin},
        {"min - 1", min - 1, kMax},
        {"min * -1", min * -1, kMin},
        {"min / -1", min / -1, kMin},
        {"2^100 * (2^36 + 2^27)", two100 * ((Int128(1) << 36) + (Int128(1) << 27)), kMin},
        {"-2^100 * (2^36 + 1)", (Int128(0) - two100) * ((Int128(1) << 36) + 1), -(static_cast<i128>(1) << 100)},
        {"33 << 127", Int128(33) << 127, kMin},
        {"-1 >> 1", Int128(-1) >> 1, kMax},
        {"-1 << 1", Int128(-1) << 1, -2},
        {"1 << 127", Int128(1) << 127, kMin},
        {"1 << 128", Int128(1) << 128, 0},
        {"-1 & 255", Int128(-1) & 255, 255},
        {"-1 | 0", Int128(-1) | 0, -1},
        {"2^127", Int128(2).pow(127), kMin},
        {"2^128", Int128(2).pow(128), 0},
        {"0^0", Int128(0).pow(0), 1},
        {"min^0", min.pow(0), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Value(c.got), c.want) << c.what;
    }
    // A huge exponent is reduced step by step instead of building the exact power.
    u128 base = 3, power = 1;
    // The reference squares and multiplies over the 31 bits of the exponent, and u128 drops the
    // overflow at each step. That is valid because reducing early does not change the result
    // modulo 2^128.
    for (unsigned e = 2000000000u; e != 0; e >>= 1) {
        if (e & 1u) {
            power *= base;
        }
        base *= base;
    }
    EXPECT_EQ(Value(Int128(3).pow(2000000000)), static_cast<i128>(power));

    // The limit is a magnitude of exactly 2^127, which still counts as not above. Writing through
    // the raw pointer skips the wrap of the class's operators, so raw can hold 2^127 + 1 until
    // wrap_to_128_bits brings it to 2^127 + 1 - 2^128, which is kMin + 1.
    EXPECT_FALSE(min.magnitude_above_sign_bit());
    Int128 raw;
    ASSERT_EQ(mp_2expt(raw.GetPointerValue(), 127), MP_OKAY);
    EXPECT_FALSE(raw.magnitude_above_sign_bit());
    ASSERT_EQ(mp_add_d(raw.GetPointerValue(), 1, raw.GetPointerValue()), MP_OKAY);
    EXPECT_TRUE(raw.magnitude_above_sign_bit());
    raw.wrap_to_128_bits();
    EXPECT_EQ(Value(raw), kMin + 1);
}

TEST(Int128, LowSixtyFourBits) {
    const Int128 two64 = Int128(1) << 64;
    EXPECT_EQ(Int128(-1).convert_to_int64(), -1);
    EXPECT_EQ((two64 + 5).convert_to_int64(), 5);
    // The low bits come from the two's complement form: -(2^64 + 5) has 2^64 - 5 in its low half,
    // which reads as -5.
    EXPECT_EQ((Int128(0) - (two64 + 5)).convert_to_int64(), -5);
}

TEST(Int128, TextInput) {
    struct Case {
        std::string text;
        i128 want;
    };
    const u128 one = 1;
    // Out-of-range text wraps instead of failing. -(2^127 + 1) plus 2^128 is 2^127 - 1, hence
    // kMax, and -(2^128 - 1) becomes 1.
    const Case cases[] = {
        {"", 0},  // texts without digits read as 0
        {"-", 0},
        {"0x", 0},
        {"-0x", 0},
        {"0", 0},
        {"-0", 0},
        {"7", 7},
        {"-7", -7},
        {"000123", 123},
        {"170141183460469231731687303715884105727", kMax},
        {"170141183460469231731687303715884105728", kMin},  // 2^127 wraps
        {"-170141183460469231731687303715884105728", kMin},
        {"-170141183460469231731687303715884105729", kMax},
        {"340282366920938463463374607431768211455", -1},                       // 2^128 - 1
        {"340282366920938463463374607431768211456", 0},                        // 2^128
        {"1606938044258990275541962092341162602522202993782792835301381", 5},  // 2^200 + 5
        {"-1606938044258990275541962092341162602522202993782792835301381", -5},
        {"0x80000000000000000000000000000000", kMin},
        {"-0x80000000000000000000000000000000", kMin},
        {"0x100000000000000000000000000000000", 0},
        {"-0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 1},
        {"-0x1", -1},
        {"0xff", 255},
        {"0xFF", 255},
        {"0xDeadBeef", 0xDEADBEEF},
        {"0x0000000000000000000000000000000000000000000000000000000000000001", 1},
        {"0x10000000000000000", static_cast<i128>(one << 64)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Value(Int128(c.text)), c.want) << c.text;
        // Starting from 99 shows that init_from_string replaces the old value, even for texts that
        // read as 0.
        Int128 x(99);
        x.init_from_string(c.text);
        EXPECT_EQ(Value(x), c.want) << c.text;
    }
}

TEST(Int128, TextThatIsNotANumberThrows) {
    // The explicit lengths keep the NUL characters inside the strings. Without them "12" would be
    // a valid number and the last NUL case would be the empty text, which reads as 0.
    const std::string bad[] = {
        "+",
        "+1",
        "+-1",
        "-+1",
        "--1",
        " 12",
        "12 ",
        "12\n",
        "12\r",
        "12\r\n",
        "\t12",
        "1.5",
        "1e5",
        "1,000",
        "1_000",
        "12a",
        "abc",
        "0X10",
        "0x-1",
        "0x+1",
        "-0X1",
        "0xg",
        "0x1g",
        "0x 1",
        "0x1\n",
        "x10",
        "- 1",
        std::string("12\0", 3),
        std::string("\0", 1),
        "\xd9\xa3",  // a non-ASCII digit
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE("text: \"" + text + "\"");
        // A plain try block is used so that the message can be compared as well, and so that a
        // wrongly accepted text reports the value it produced.
        try {
            Int128 x(text);
            ADD_FAILURE() << "accepted, value " << x;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid string number");
        }
        Int128 y(42);
        EXPECT_THROW(y.init_from_string(text), std::runtime_error);
        EXPECT_EQ(Value(y), 0);  // a failed read leaves 0, never half a value
    }
}

TEST(Int128, StreamOutput) {
    struct Case {
        i128 value;
        std::ios_base& (*base)(std::ios_base&);
        std::string want;
    };
    // In octal, 128 bits split into 42 groups of three with two bits left over, so -1 prints as a
    // 3 followed by 42 sevens.
    const Case cases[] = {
        {-1, std::hex, std::string(32, 'F')},
        {-1, std::dec, "-1"},
        {-1, std::oct, "3" + std::string(42, '7')},
        {255, std::hex, "FF"},
        {0, std::hex, "0"},
        {0, std::oct, "0"},
        {0, std::dec, "0"},
        {kMin, std::hex, "8" + std::string(31, '0')},
        {kMin, std::dec, "-170141183460469231731687303715884105728"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamText(Make(c.value), c.base), c.want) << DecimalText(c.value);
    }

    // Width and fill apply to the text as a whole; showbase adds nothing.
    std::ostringstream os;
    // The width applies to one insertion and then resets, so "-42" is padded to six characters and
    // the later items are not. The hexadecimal letters stay upper case even under nouppercase.
    os << std::setw(6) << std::setfill('*') << Int128(-42) << '|' << std::showbase << std::hex << std::nouppercase
       << Int128(255);
    EXPECT_EQ(os.str(), "***-42|FF");
}

TEST(Int128, StreamInput) {
    std::istringstream in("  42\n-0x10\tjunk");
    Int128 a, b, c(5);
    in >> a >> b;
    EXPECT_EQ(Value(a), 42);
    EXPECT_EQ(Value(b), -16);
    // A malformed token throws, whereas a stream with nothing but spaces sets the fail state and
    // stores 0 over the old 9.
    EXPECT_THROW(in >> c, std::runtime_error);

    std::istringstream empty("   ");
    Int128 d(9);
    empty >> d;
    EXPECT_TRUE(empty.fail());
    EXPECT_EQ(Value(d), 0);
}

TEST(Int128, CopiesAreDeepAndTheHandleIsUsable) {
    Int128 a(10);
    Int128 b(a);
    Int128 c;
    c = a;
    a += 1;
    EXPECT_EQ(Value(a), 11);
    EXPECT_EQ(Value(b), 10);
    EXPECT_EQ(Value(c), 10);
    // Assigning through a reference to itself must keep the value; an assignment that released its
    // digits before copying them would lose it.
    const Int128& self = c;
    c = self;
    EXPECT_EQ(Value(c), 10);

    // The pointer is the integer itself: libtommath may work on it directly.
    ASSERT_EQ(mp_mul_d(c.GetPointerValue(), 3, c.GetPointerValue()), MP_OKAY);
    EXPECT_EQ(Value(c), 30);
    // Equal addresses and sizes mean that the class adds no field and no virtual function to the
    // mp_int. Adding either would break this check.
    EXPECT_EQ(static_cast<const void*>(c.GetPointerValue()), static_cast<const void*>(&c));
    EXPECT_EQ(sizeof(Int128), sizeof(mp_int));
}

TEST(Int128, BadOperandsThrowInsteadOfCrashing) {
    // Both exception types here derive from std::logic_error, so a handler for the
    // std::runtime_error of bad text does not catch them.
    EXPECT_THROW(Int128(5) / Int128(0), std::domain_error);
    EXPECT_THROW(Make(kMin) / 0, std::domain_error);
    EXPECT_THROW(Int128(1) << -1, std::invalid_argument);
    EXPECT_THROW(Int128(1) >> -1, std::invalid_argument);
    EXPECT_THROW(Int128(2).pow(-1), std::invalid_argument);
}
