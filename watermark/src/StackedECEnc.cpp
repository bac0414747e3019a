/*
 * Runs a chain of encoders over symbol records, each owning the next through next_. The encoder
 * appended last sees the input first, and the head of the chain writes the final output.
 */
#include "watermark/StackedECEnc.hpp"

#include <algorithm>
#include <stdexcept>

namespace AudioWM {

namespace {

// The text std::vector gives when asked for a negative size.
constexpr const char* kNegativeLength = "cannot create std::vector larger than max_size()";

}  // namespace

StackedECEnc::~StackedECEnc() = default;

void StackedECEnc::EncodeInPlace(SymbolRecord&) const {}

void StackedECEnc::Append(std::unique_ptr<StackedECEnc> encoder) {
    if (!encoder) return;
    StackedECEnc* last = this;
    while (last->next_) last = last->next_.get();
    last->next_ = std::move(encoder);
}

// Lengths grow from the tail towards the head: if the next encoder triples and this one doubles,
// 10 records become 30 and then 60.
std::int32_t StackedECEnc::ChainCodedLength(std::int32_t n) const {
    if (next_) n = next_->ChainCodedLength(n);
    return CodedLength(n);
}

void StackedECEnc::Encode(std::span<const SymbolRecord> input, std::int32_t n, std::span<SymbolRecord> output) {
    if (n < 0) throw std::length_error(kNegativeLength);
    const std::int32_t total = ChainCodedLength(n);
    // Negative lengths are ruled out before each cast, since they would turn into huge unsigned
    // sizes.
    if (input.size() < static_cast<std::size_t>(n) || total < 0 || output.size() < static_cast<std::size_t>(total)) {
        throw std::out_of_range("encoder buffers shorter than the records to encode");
    }
    if (!next_) {
        BuildSymbols(input, n, output);
        return;
    }
    const std::int32_t m = next_->ChainCodedLength(n);
    if (m < 0) throw std::length_error(kNegativeLength);
    scratch_.assign(static_cast<std::size_t>(m), SymbolRecord{});
    next_->Encode(input, n, scratch_);
    BuildSymbols(scratch_, m, output);
}

// Sizes the scratch buffers down the chain, so that a later Encode of n records need not allocate
// them.
void StackedECEnc::Reserve(std::int32_t n) {
    if (!next_ || n < 0) return;
    const std::int32_t m = next_->ChainCodedLength(n);
    if (m > 0) scratch_.reserve(static_cast<std::size_t>(m));
    next_->Reserve(n);
}

}  // namespace AudioWM
