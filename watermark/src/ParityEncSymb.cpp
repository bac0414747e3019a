/*
 * Copies a run of symbols and appends parity bits, each covering the symbols that lie parityCount_
 * apart from its own starting index.
 */
#include "watermark/ParityEncSymb.hpp"

#include <limits>
#include <stdexcept>

namespace AudioWM {

ParityEncSymb::ParityEncSymb(std::int32_t parityCount, bool odd) : parityCount_(parityCount), odd_(odd ? 1 : 0) {
    if (parityCount < 0) throw std::invalid_argument("parity encoder: negative parity count");
}

// The sum is formed in 64 bits and capped at the int32 maximum instead of wrapping negative.
std::int32_t ParityEncSymb::CodedLength(std::int32_t n) const {
    const std::int64_t length = static_cast<std::int64_t>(n) + parityCount_;
    return length > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                             : static_cast<std::int32_t>(length);
}

// The output needs n + parityCount_ records, of which only the value field is written. With two
// odd parity bits, 1 0 1 1 becomes 1 0 1 1 1 0: the sums are 1+1+1 = 3 and 1+0+1 = 2.
void ParityEncSymb::BuildSymbols(std::span<const SymbolRecord> input, std::int32_t n,
                                 std::span<SymbolRecord> output) const {
    // Without parity bits the data still has to come through.
    if (parityCount_ == 0) {
        for (std::int32_t i = 0; i < n; ++i) output[i].value = input[i].value;
        return;
    }
    for (std::int32_t j = 0; j < parityCount_; ++j) {
        std::uint32_t sum = odd_;
        for (std::int64_t i = j; i < n; i += parityCount_) {
            output[i].value = input[i].value;
            // Unsigned wraparound keeps the low bit, the only one used.
            sum += static_cast<std::uint32_t>(input[i].value);
        }
        output[static_cast<std::size_t>(n) + j].value = static_cast<std::int32_t>(sum & 1u);
    }
}

}  // namespace AudioWM
