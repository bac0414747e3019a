#pragma once

// Test-side inverse of the payload encoders: turns marked symbols back into
// payload bits. Written apart from the encoders (plain bit arithmetic, no
// encoder code) so that a round trip checks them. A symbol is read as its
// value (the pattern row) and its shift index (shift / step, the rotation).
//
// Layer configurations as a detector would see them:
//   10: value bits 4, no shift bits (step = range = 32768), parity 4;
//   13: value bits 4, shift bits 4 (step 1024, range 16384), parity 8;
//   18: value bits 4, shift bits 5 (step 1024, range 32768), parity 9.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "watermark/SymbolRecord.hpp"

namespace AudioWM {

// Readable failure messages in tests.
inline void PrintTo(const SymbolRecord& s, std::ostream* os) { *os << "{" << s.value << ", " << s.shift << "}"; }

namespace PayloadInverse {

// Layout of the symbols of one payload part.
struct SymbolLayout {
    std::int32_t valueBits = 4;
    std::uint32_t step = 0;   // samples per shift position; 0: the shift carries nothing
    std::uint32_t range = 0;  // samples

    // floor(log2(range / step)); 0 without a shift or with step > range.
    std::int32_t ShiftBits() const {
        if (step == 0 || step > range) return 0;
        return std::bit_width(range / step) - 1;
    }
    std::int32_t BitsPerSymbol() const { return valueBits + ShiftBits(); }
};

// Appends `count` bits of `word`, most significant first.
inline void PushBits(std::vector<std::uint8_t>& bits, std::uint32_t word, std::int32_t count) {
    for (std::int32_t b = count - 1; b >= 0; --b) bits.push_back(static_cast<std::uint8_t>((word >> b) & 1u));
}

// The `bitCount` bits that were packed into `symbols` (bitCount counts parity
// bits too). A last symbol may be partial: its value holds its bits at the
// top, its shift holds the remaining bits unpadded. The shift index is the
// shift divided by the step (the detector's rotation index).
inline std::vector<std::uint8_t> SymbolsToBits(std::span<const SymbolRecord> symbols, const SymbolLayout& layout,
                                               std::int32_t bitCount) {
    std::vector<std::uint8_t> bits;
    const std::int32_t width = layout.BitsPerSymbol();
    if (width == 1) {
        for (std::int32_t i = 0; i < bitCount; ++i) bits.push_back(static_cast<std::uint8_t>(symbols[i].value & 1));
        return bits;
    }
    for (std::int32_t s = 0, o = 0; s < bitCount; s += width, ++o) {
        const std::int32_t left = bitCount - s;
        const std::int32_t valueBits = std::min(layout.valueBits, left);
        const auto value = static_cast<std::uint32_t>(symbols[o].value) >> (layout.valueBits - valueBits);
        PushBits(bits, value, valueBits);
        const std::int32_t shiftBits = std::min(layout.ShiftBits(), left - valueBits);
        if (shiftBits > 0) {
            const std::uint32_t index =
                layout.range == 0 ? 0u : static_cast<std::uint32_t>(symbols[o].shift) / layout.step;
            PushBits(bits, index, shiftBits);
        }
    }
    return bits;
}

// Checks the interleaved parity of data bits followed by `parityCount` parity
// bits (bit j covers data bits j, j + P, ...) and returns the data bits, or
// nothing when a group does not hold its parity.
inline std::optional<std::vector<std::uint8_t>> StripParity(std::span<const std::uint8_t> bits,
                                                            std::int32_t parityCount, bool odd) {
    const auto dataCount = static_cast<std::int32_t>(bits.size()) - parityCount;
    if (dataCount < 0) return std::nullopt;
    for (std::int32_t j = 0; j < parityCount; ++j) {
        int ones = bits[static_cast<std::size_t>(dataCount + j)];
        for (std::int32_t i = j; i < dataCount; i += parityCount) ones += bits[static_cast<std::size_t>(i)];
        if ((ones % 2 == 1) != odd) return std::nullopt;
    }
    return std::vector<std::uint8_t>(bits.begin(), bits.begin() + dataCount);
}

// The payload bits of one part from its coded symbols (the standard chain:
// parity added first, then packed into symbols).
inline std::optional<std::vector<std::uint8_t>> DecodePart(std::span<const SymbolRecord> coded,
                                                           const SymbolLayout& layout, std::int32_t payloadBits,
                                                           std::int32_t parityCount, bool odd) {
    const std::int32_t bitCount = payloadBits + parityCount;
    if (static_cast<std::int64_t>(coded.size()) * layout.BitsPerSymbol() < bitCount) return std::nullopt;
    return StripParity(SymbolsToBits(coded, layout, bitCount), parityCount, odd);
}

}  // namespace PayloadInverse
}  // namespace AudioWM
