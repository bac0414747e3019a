#pragma once

// The payload builder steps of the core boundary. The engine calls
// aspm_emb_pld_stacked, then aspm_emb_pld_add_bit2CyclicSymbol (when a symbol
// carries more than one bit), then aspm_emb_pld_add_parity (when parity is
// configured), and hands the descriptor to aspm_emb_create, which takes it
// over.

#include <cstdint>
#include <memory>
#include <vector>

#include "watermark/Payload.hpp"
#include "watermark/SymbolRecord.hpp"

namespace AudioWM {

struct PayloadDescriptor {
    // Distinct symbol values including the synchronisation values.
    std::int32_t valueCount = 0;
    // 2^(bits per value) when the configuration has a layer record, else 0.
    std::int32_t dataValueCount = 0;
    std::unique_ptr<Payload> payload;
};

}  // namespace AudioWM

// Makes a descriptor with a new payload (AudioWM::StackedPld) without
// encoders. firstLayerPrefix is the code-pair list of the configuration's
// first layer record as symbol records (value, shift), or null when the
// configuration has no layer record; then the value count becomes 2, the data
// value count 0 and the prefix is empty. Only allocation failures are
// reported, as exceptions.
std::unique_ptr<AudioWM::PayloadDescriptor> aspm_emb_pld_stacked(
    const std::vector<AudioWM::SymbolRecord>* firstLayerPrefix, std::int32_t firstSize, std::int32_t secondSize,
    std::int32_t valueCount, bool unsplit, std::int32_t bitsPerValue, std::int32_t shiftBits);

// Appends a cyclic encoder (bitsPerValue, cyclicStep, cyclicRange) to the first
// part's chain and, unless unsplit, another to the second part's chain; a
// negative value count becomes 2^bitsPerValue. Returns 0, or -1 and changes
// nothing for a null descriptor, a descriptor without a stacked payload, or an
// encoder whose symbols would carry no bit or more than 31 value bits
// (CyclicEncoder::Accepts). An exception (allocation) leaves the descriptor
// valid and owned by the caller.
std::int32_t aspm_emb_pld_add_bit2CyclicSymbol(AudioWM::PayloadDescriptor* descriptor, std::int32_t bitsPerValue,
                                               bool unsplit, std::int32_t cyclicStep, std::int32_t cyclicRange);

// Appends an odd-parity encoder of parityCount bits to the first part's chain
// when firstFlag is non-zero or unsplit, and an even-parity one to the second
// part's chain when secondFlag is non-zero and not unsplit. `reserved` is not
// read. Returns 0, or -1 and changes nothing for a null descriptor, a
// descriptor without a stacked payload, or a negative parity count.
std::int32_t aspm_emb_pld_add_parity(AudioWM::PayloadDescriptor* descriptor, std::int32_t parityCount, bool unsplit,
                                     std::int32_t reserved, std::int32_t firstFlag, std::int32_t secondFlag);
