#pragma once

// Packs groups of bits into symbols: the first bits of a group select the
// pattern row (the symbol value), the rest select a cyclic shift of the
// pattern, in steps of `step` samples within `range` samples.

#include <cstdint>

#include "watermark/StackedECEnc.hpp"

namespace AudioWM {

class CyclicEncoder : public StackedECEnc {
public:
    // bitsPerValue bits go into the value; the shift carries floor(log2(range
    // / step)) bits, none when step is 0 or larger than range. Throws
    // std::invalid_argument unless Accepts(bitsPerValue, step, range).
    CyclicEncoder(std::int32_t bitsPerValue, std::uint32_t step, std::uint32_t range);

    // True when such an encoder carries at least one bit per symbol and its
    // values fit an int32 (0 to 31 value bits).
    static bool Accepts(std::int32_t bitsPerValue, std::uint32_t step, std::uint32_t range);
    // Bits the shift of such an encoder carries.
    static std::int32_t ShiftBitsFor(std::uint32_t step, std::uint32_t range);

    // value := (value << shift bits) + shift / step rounded; shift := 0.
    void EncodeInPlace(SymbolRecord& record) const override;
    // Symbols for n bits, the last one possibly partial.
    std::int32_t CodedLength(std::int32_t n) const override;

    std::uint32_t Step() const { return step_; }
    std::uint32_t Range() const { return range_; }
    std::int32_t BitsPerSymbol() const { return bitsPerSymbol_; }
    std::int32_t ShiftBits() const { return shiftBits_; }

protected:
    void BuildSymbols(std::span<const SymbolRecord> input, std::int32_t n,
                      std::span<SymbolRecord> output) const override;

private:
    std::uint32_t step_;          // samples
    std::uint32_t range_;         // samples
    std::int32_t bitsPerSymbol_;  // value bits + shift bits
    std::int32_t shiftBits_;
};

}  // namespace AudioWM
