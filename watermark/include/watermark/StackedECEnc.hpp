#pragma once

// Base of the payload's error-correction encoders and their chaining. A chain
// is a list of encoders in which each owns the next; it is applied from its
// last encoder to its head, so the head produces the final symbols.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "watermark/SymbolRecord.hpp"

namespace AudioWM {

class StackedECEnc {
public:
    StackedECEnc() = default;
    // An encoder that starts out owning `next` (may be null).
    explicit StackedECEnc(std::unique_ptr<StackedECEnc> next) : next_(std::move(next)) {}
    StackedECEnc(const StackedECEnc&) = delete;
    StackedECEnc& operator=(const StackedECEnc&) = delete;
    virtual ~StackedECEnc();

    // Folds a symbol back into one number; the base leaves it alone.
    virtual void EncodeInPlace(SymbolRecord& record) const;
    // Output records this encoder alone makes of n input records.
    virtual std::int32_t CodedLength(std::int32_t n) const = 0;

    // Attaches `encoder` behind the last encoder of the chain that starts
    // here. A null encoder is ignored.
    void Append(std::unique_ptr<StackedECEnc> encoder);
    // The coded length of n input records through the whole chain.
    std::int32_t ChainCodedLength(std::int32_t n) const;
    // Encodes input[0..n) through the whole chain into output[0..ChainCodedLength(n)).
    // Output fields an encoder does not write keep what they held. Throws
    // std::length_error for a negative n (or a negative intermediate length)
    // and std::out_of_range when input holds fewer than n records or output
    // fewer than ChainCodedLength(n).
    void Encode(std::span<const SymbolRecord> input, std::int32_t n, std::span<SymbolRecord> output);
    // Sizes the intermediate buffers of the chain for n input records, so
    // that later Encode calls of up to n records do not allocate.
    void Reserve(std::int32_t n);

    const StackedECEnc* Next() const { return next_.get(); }

protected:
    // Writes CodedLength(n) records of output from input[0..n). Encode has
    // checked both sizes.
    virtual void BuildSymbols(std::span<const SymbolRecord> input, std::int32_t n,
                              std::span<SymbolRecord> output) const = 0;

private:
    std::unique_ptr<StackedECEnc> next_;
    // What the next encoder made: reused between calls, set to {0, 0} before
    // each use.
    std::vector<SymbolRecord> scratch_;
};

}  // namespace AudioWM
