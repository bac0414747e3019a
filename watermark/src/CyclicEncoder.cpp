#include "watermark/CyclicEncoder.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace AudioWM {

namespace {

// Reads values[first..last) as bits, most significant first. Unsigned, so
// values other than 0 and 1 wrap instead of overflowing.
std::uint32_t ReadBits(std::span<const SymbolRecord> values, std::int64_t first, std::int64_t last) {
    std::uint32_t word = 0;
    for (std::int64_t i = first; i < last; ++i) word = 2u * word + static_cast<std::uint32_t>(values[i].value);
    return word;
}

}  // namespace

std::int32_t CyclicEncoder::ShiftBitsFor(std::uint32_t step, std::uint32_t range) {
    // A step larger than the range leaves no room for a second shift
    // position: the shift then carries no bit.
    if (step == 0 || step > range) return 0;
    std::uint32_t q = range / step;
    std::int32_t bits = 0;
    while (q > 1) {
        q >>= 1;
        ++bits;
    }
    return bits;
}

bool CyclicEncoder::Accepts(std::int32_t bitsPerValue, std::uint32_t step, std::uint32_t range) {
    return bitsPerValue >= 0 && bitsPerValue <= 31 && bitsPerValue + ShiftBitsFor(step, range) >= 1;
}

CyclicEncoder::CyclicEncoder(std::int32_t bitsPerValue, std::uint32_t step, std::uint32_t range)
    : step_(step), range_(range), bitsPerSymbol_(0), shiftBits_(ShiftBitsFor(step, range)) {
    if (!Accepts(bitsPerValue, step, range)) {
        throw std::invalid_argument("cyclic encoder: a symbol must carry 1 bit at least and 31 value bits at most");
    }
    bitsPerSymbol_ = bitsPerValue + shiftBits_;
}

void CyclicEncoder::EncodeInPlace(SymbolRecord& record) const {
    if (shiftBits_ != 0) {
        // The shift index, as the detector reports it: shift / step in single
        // precision, rounded half up in double.
        const float index = static_cast<float>(record.shift) / static_cast<float>(step_);
        const auto rounded = static_cast<std::int64_t>(std::trunc(static_cast<double>(index) + 0.5));
        record.value = static_cast<std::int32_t>((static_cast<std::uint32_t>(record.value) << shiftBits_) +
                                                 static_cast<std::uint32_t>(rounded));
    }
    record.shift = 0;
}

std::int32_t CyclicEncoder::CodedLength(std::int32_t n) const {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(n) + bitsPerSymbol_ - 1) / bitsPerSymbol_);
}

void CyclicEncoder::BuildSymbols(std::span<const SymbolRecord> input, std::int32_t n,
                                 std::span<SymbolRecord> output) const {
    const std::int32_t width = bitsPerSymbol_;
    if (width == 1) {
        for (std::int32_t i = 0; i < n; ++i) output[i] = {input[i].value, 0};
        return;
    }
    const std::int32_t valueBits = width - shiftBits_;
    std::size_t out = 0;
    for (std::int64_t s = 0; s < n; s += width) {
        const std::int64_t e = s + valueBits;
        std::uint32_t value = ReadBits(input, s, std::min<std::int64_t>(e, n));
        // A partial last symbol keeps its bits at the top of the value.
        if (e > n) value <<= static_cast<std::uint32_t>(e - n);
        std::uint32_t shift = 0;
        if (range_ != 0) {
            // A short last group of shift bits is not padded.
            const std::uint32_t k = ReadBits(input, e, std::min<std::int64_t>(s + width, n));
            shift = (k * step_) % range_;
        }
        output[out++] = {static_cast<std::int32_t>(value), static_cast<std::int32_t>(shift)};
    }
}

}  // namespace AudioWM
