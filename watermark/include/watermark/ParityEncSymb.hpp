#pragma once

// Appends P interleaved parity bits: parity bit j covers the input bits j,
// j + P, j + 2P, ... With odd parity a group together with its parity bit
// holds an odd number of ones, with even parity an even number.

#include <cstdint>

#include "watermark/StackedECEnc.hpp"

namespace AudioWM {

class ParityEncSymb : public StackedECEnc {
public:
    // Throws std::invalid_argument for a negative parity count.
    ParityEncSymb(std::int32_t parityCount, bool odd);

    std::int32_t CodedLength(std::int32_t n) const override;

    std::int32_t ParityCount() const { return parityCount_; }
    bool Odd() const { return odd_ != 0; }

protected:
    // Writes only the values of output; the shifts keep what they held.
    void BuildSymbols(std::span<const SymbolRecord> input, std::int32_t n,
                      std::span<SymbolRecord> output) const override;

private:
    std::int32_t parityCount_;
    std::uint8_t odd_;  // 1 odd parity, 0 even parity
};

}  // namespace AudioWM
