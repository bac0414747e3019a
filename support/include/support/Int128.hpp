#pragma once

// Signed 128-bit integer of the system: content identifiers, channel
// identifiers, payload values and time codes.
//
// The value lives in one libtommath integer. Every operation computes the
// exact result and then reduces it modulo 2^128 into the range
// [-2^127, 2^127 - 1], so the type wraps around like a 128-bit machine
// integer while reading and writing text of any length.
//
// Errors:
//   - text that is not a number: std::runtime_error "Invalid string number";
//   - division by zero: std::domain_error "Division by zero";
//   - a negative shift count or exponent: std::invalid_argument;
//   - libtommath running out of memory: std::bad_alloc.

#include <cstdint>
#include <iosfwd>
#include <string>

#include <tommath.h>

namespace AL::Type {

class Int128 {
public:
    Int128();
    Int128(int value);
    Int128(long long value);
    // int64_t is `long` here; without this overload Int128(int64_t) would be
    // ambiguous between the int and long long forms.
    Int128(long value);
    // Decimal text, or "0x" followed by hexadecimal digits (either case), each
    // with one optional leading '-'. Longer values wrap modulo 2^128. A text
    // without digits ("", "-", "0x", "-0x") gives 0.
    explicit Int128(const std::string& text);
    Int128(const Int128& other);
    ~Int128();

    Int128& operator=(const Int128& other);

    // The underlying libtommath integer, for callers that hand it to libtommath.
    mp_int* GetPointerValue();
    const mp_int* GetPointerValue() const;

    // The value modulo 2^64 as a signed 64-bit integer; exact in that range.
    int64_t convert_to_int64() const;

    // Replace the value; same text rules and errors as the text constructor.
    // On error the value is 0.
    void init_from_string(const std::string& text);
    void init_from_int64(int64_t value);

    Int128& operator+=(const Int128& other);

    // Shifts of the 128-bit two's complement pattern. The right shift is
    // logical: vacated high bits are zeros, also for negative values.
    // Counts of 128 and more give 0.
    Int128 operator<<(int count) const;
    Int128 operator>>(int count) const;

    // The value raised to a non-negative power, modulo 2^128; x^0 is 1.
    Int128 pow(int exponent) const;

    // Reduce the value into [-2^127, 2^127 - 1], congruent modulo 2^128.
    void wrap_to_128_bits();

    // The 128-bit two's complement pattern as a non-negative value: the value
    // itself when it is 0 or more, 2^128 - |value| when it is negative.
    Int128 to_twos_complement() const;

    // True when |value| > 2^127.
    bool magnitude_above_sign_bit() const;

    friend Int128 operator+(const Int128& a, const Int128& b);
    friend Int128 operator-(const Int128& a, const Int128& b);
    friend Int128 operator*(const Int128& a, const Int128& b);
    // Quotient truncated toward zero.
    friend Int128 operator/(const Int128& a, const Int128& b);
    friend Int128 operator&(const Int128& a, const Int128& b);
    friend Int128 operator|(const Int128& a, const Int128& b);

    friend bool operator==(const Int128& a, const Int128& b);
    friend bool operator!=(const Int128& a, const Int128& b);
    friend bool operator<(const Int128& a, const Int128& b);
    friend bool operator>(const Int128& a, const Int128& b);
    friend bool operator<=(const Int128& a, const Int128& b);
    friend bool operator>=(const Int128& a, const Int128& b);

private:
    mp_int value_;
};

// Text form by the stream's base field: hex gives the two's complement pattern
// in upper-case digits without prefix, oct the pattern in octal, anything else
// the signed decimal value. Width and fill apply to the text as a whole.
std::ostream& operator<<(std::ostream& os, const Int128& value);

// Reads one whitespace-delimited word and parses it like the text constructor
// (throwing std::runtime_error on a bad word). When no word can be read the
// value becomes 0 and the stream keeps its failure state.
std::istream& operator>>(std::istream& is, Int128& value);

}  // namespace AL::Type
