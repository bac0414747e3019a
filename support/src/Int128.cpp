#include "support/Int128.hpp"

#include <istream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace AL::Type {

namespace {

constexpr int kBits = 128;

// libtommath reports allocation failure and invalid arguments through its
// result codes; turn them into exceptions so that no failure goes unnoticed.
void Check(mp_err err) {
    if (err == MP_OKAY) {
        return;
    }
    if (err == MP_MEM) {
        throw std::bad_alloc();
    }
    throw std::runtime_error("Big integer operation failed");
}

// A scratch libtommath integer that frees its digits on every path.
class Scratch {
public:
    Scratch() { Check(mp_init(&value_)); }
    ~Scratch() { mp_clear(&value_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    mp_int* get() { return &value_; }

private:
    mp_int value_;
};

bool IsDigitOfBase(char c, int base) {
    if (c >= '0' && c <= '9') {
        return c - '0' < base;
    }
    if (base == 16) {
        return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    return false;
}

bool AllDigits(const std::string& text, size_t from, int base) {
    if (from >= text.size()) {
        return false;  // no digit at all
    }
    for (size_t i = from; i < text.size(); ++i) {
        if (!IsDigitOfBase(text[i], base)) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void ThrowInvalidText() { throw std::runtime_error("Invalid string number"); }

// Text of a non-negative libtommath value in the given radix (upper case).
std::string ToRadix(const mp_int* value, int radix) {
    int size = 0;
    Check(mp_radix_size(value, radix, &size));
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    size_t written = 0;
    Check(mp_to_radix(value, buffer.data(), buffer.size(), &written, radix));
    return std::string(buffer.data());
}

// The exact result of a two-operand libtommath operation, reduced to 128 bits.
Int128 Wrapped(mp_err (*operation)(const mp_int*, const mp_int*, mp_int*), const Int128& a, const Int128& b) {
    Int128 result;
    Check(operation(a.GetPointerValue(), b.GetPointerValue(), result.GetPointerValue()));
    result.wrap_to_128_bits();
    return result;
}

}  // namespace

Int128::Int128() { Check(mp_init(&value_)); }

Int128::Int128(int value) : Int128(static_cast<long long>(value)) {}

Int128::Int128(long value) : Int128(static_cast<long long>(value)) {}

Int128::Int128(long long value) {
    Check(mp_init(&value_));
    init_from_int64(value);
}

Int128::Int128(const std::string& text) {
    Check(mp_init(&value_));
    try {
        init_from_string(text);
    } catch (...) {
        mp_clear(&value_);
        throw;
    }
}

Int128::Int128(const Int128& other) { Check(mp_init_copy(&value_, &other.value_)); }

Int128::~Int128() { mp_clear(&value_); }

Int128& Int128::operator=(const Int128& other) {
    if (this != &other) {
        Check(mp_copy(&other.value_, &value_));
    }
    return *this;
}

mp_int* Int128::GetPointerValue() { return &value_; }

const mp_int* Int128::GetPointerValue() const { return &value_; }

int64_t Int128::convert_to_int64() const {
    // mp_get_i64 takes the low 64 bits of the magnitude and negates them for
    // a negative value: the value modulo 2^64.
    return mp_get_i64(&value_);
}

void Int128::init_from_int64(int64_t value) { mp_set_i64(&value_, value); }

void Int128::init_from_string(const std::string& text) {
    mp_zero(&value_);

    // libtommath's reader tolerates some trailing characters (CR, LF), so the
    // whole text is checked here first: one optional '-', then either decimal
    // digits or "0x" and hexadecimal digits. Nothing else, not even blanks.
    // A number without digits ("", "-", "0x", "-0x") reads as 0, as
    // libtommath reads it; the stream extraction relies on "" giving 0.
    const bool negative = !text.empty() && text[0] == '-';
    const size_t start = negative ? 1 : 0;
    const bool hex = text.size() >= start + 2 && text[start] == '0' && text[start + 1] == 'x';
    if (text.size() == start + (hex ? 2 : 0)) {
        return;
    }

    if (!hex) {
        if (!AllDigits(text, start, 10)) {
            ThrowInvalidText();
        }
        if (mp_read_radix(&value_, text.c_str(), 10) != MP_OKAY) {
            mp_zero(&value_);
            ThrowInvalidText();
        }
        wrap_to_128_bits();
        return;
    }

    if (!AllDigits(text, start + 2, 16)) {
        ThrowInvalidText();
    }
    if (mp_read_radix(&value_, text.c_str() + start + 2, 16) != MP_OKAY) {
        mp_zero(&value_);
        ThrowInvalidText();
    }
    wrap_to_128_bits();
    if (negative) {
        Check(mp_neg(&value_, &value_));
        wrap_to_128_bits();
    }
}

void Int128::wrap_to_128_bits() {
    // Fast path: fewer than 128 bits means |value| < 2^127, already in range.
    if (mp_count_bits(&value_) < kBits) {
        return;
    }

    // The two's complement pattern of the low 128 bits, then reinterpret the
    // pattern as signed: patterns of 2^127 and more stand for pattern - 2^128.
    Scratch pattern;
    Check(mp_mod_2d(&value_, kBits, pattern.get()));  // low bits of |value|
    const bool negative = value_.sign == MP_NEG;
    pattern.get()->sign = MP_ZPOS;
    if (negative && !mp_iszero(pattern.get())) {
        Scratch modulus;
        Check(mp_2expt(modulus.get(), kBits));
        Check(mp_sub(modulus.get(), pattern.get(), pattern.get()));
    }
    if (mp_count_bits(pattern.get()) == kBits) {
        Scratch modulus;
        Check(mp_2expt(modulus.get(), kBits));
        Check(mp_sub(pattern.get(), modulus.get(), pattern.get()));
    }
    mp_exch(pattern.get(), &value_);
}

Int128 Int128::to_twos_complement() const {
    Int128 result(*this);
    if (value_.sign == MP_NEG && !mp_iszero(&value_)) {
        Scratch modulus;
        Check(mp_2expt(modulus.get(), kBits));
        Check(mp_add(modulus.get(), &value_, &result.value_));  // 2^128 - |v|
    }
    return result;
}

bool Int128::magnitude_above_sign_bit() const {
    Scratch limit;
    Check(mp_2expt(limit.get(), kBits - 1));
    return mp_cmp_mag(&value_, limit.get()) == MP_GT;
}

Int128& Int128::operator+=(const Int128& other) {
    Check(mp_add(&value_, &other.value_, &value_));
    wrap_to_128_bits();
    return *this;
}

Int128 Int128::operator<<(int count) const {
    if (count < 0) {
        throw std::invalid_argument("Negative shift count");
    }
    Int128 result;
    if (count >= kBits) {
        return result;  // every bit leaves the 128-bit window
    }
    Int128 pattern = to_twos_complement();
    Check(mp_mul_2d(&pattern.value_, count, &result.value_));
    result.wrap_to_128_bits();
    return result;
}

Int128 Int128::operator>>(int count) const {
    if (count < 0) {
        throw std::invalid_argument("Negative shift count");
    }
    Int128 result;
    if (count >= kBits) {
        return result;
    }
    Int128 pattern = to_twos_complement();
    Check(mp_div_2d(&pattern.value_, count, &result.value_, nullptr));
    result.wrap_to_128_bits();
    return result;
}

Int128 Int128::pow(int exponent) const {
    if (exponent < 0) {
        throw std::invalid_argument("Negative exponent");
    }
    // Square and multiply, reducing after every step: reduction modulo 2^128
    // commutes with multiplication, and it keeps a huge exponent from
    // building a huge exact power.
    Int128 result(1);
    Int128 base(*this);
    unsigned int e = static_cast<unsigned int>(exponent);
    while (e != 0) {
        if (e & 1u) {
            result = result * base;
        }
        e >>= 1;
        if (e != 0) {
            base = base * base;
        }
    }
    return result;
}

Int128 operator+(const Int128& a, const Int128& b) { return Wrapped(mp_add, a, b); }

Int128 operator-(const Int128& a, const Int128& b) { return Wrapped(mp_sub, a, b); }

Int128 operator*(const Int128& a, const Int128& b) { return Wrapped(mp_mul, a, b); }

Int128 operator/(const Int128& a, const Int128& b) {
    if (mp_iszero(&b.value_)) {
        throw std::domain_error("Division by zero");
    }
    Int128 result;
    Check(mp_div(&a.value_, &b.value_, &result.value_, nullptr));
    result.wrap_to_128_bits();  // -2^127 / -1 wraps to -2^127
    return result;
}

Int128 operator&(const Int128& a, const Int128& b) {
    return Wrapped(mp_and, a.to_twos_complement(), b.to_twos_complement());
}

Int128 operator|(const Int128& a, const Int128& b) {
    return Wrapped(mp_or, a.to_twos_complement(), b.to_twos_complement());
}

bool operator==(const Int128& a, const Int128& b) { return mp_cmp(&a.value_, &b.value_) == MP_EQ; }

bool operator!=(const Int128& a, const Int128& b) { return mp_cmp(&a.value_, &b.value_) != MP_EQ; }

bool operator<(const Int128& a, const Int128& b) { return mp_cmp(&a.value_, &b.value_) == MP_LT; }

bool operator>(const Int128& a, const Int128& b) { return mp_cmp(&a.value_, &b.value_) == MP_GT; }

bool operator<=(const Int128& a, const Int128& b) { return mp_cmp(&a.value_, &b.value_) != MP_GT; }

bool operator>=(const Int128& a, const Int128& b) { return mp_cmp(&a.value_, &b.value_) != MP_LT; }

std::ostream& operator<<(std::ostream& os, const Int128& value) {
    const std::ios_base::fmtflags base = os.flags() & std::ios_base::basefield;
    std::string text;
    if (base == std::ios_base::hex || base == std::ios_base::oct) {
        const Int128 pattern = value.to_twos_complement();
        text = ToRadix(pattern.GetPointerValue(), base == std::ios_base::hex ? 16 : 8);
    } else {
        text = ToRadix(value.GetPointerValue(), 10);
    }
    // One string insertion so that width and fill apply to the whole text.
    return os << text;
}

std::istream& operator>>(std::istream& is, Int128& value) {
    std::string word;
    if (!(is >> word)) {
        value = Int128();
        return is;
    }
    value = Int128(word);
    return is;
}

}  // namespace AL::Type
