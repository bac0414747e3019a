/*
 * Assembles a payload descriptor step by step: one function creates it around a StackedPld, and
 * the other two append encoders to that payload's first and second parts. The unsplit flag directs
 * encoders to the first part only. The adding functions return 0 on success and -1, with nothing
 * changed, when the descriptor or parameters do not fit. Encoders take effect through the payload,
 * which owns them once appended.
 */
#include "watermark/PayloadBuilders.hpp"

#include "watermark/CyclicEncoder.hpp"
#include "watermark/ParityEncSymb.hpp"
#include "watermark/StackedPld.hpp"

namespace {

using AudioWM::PayloadDescriptor;
using AudioWM::StackedPld;

// 2^bits, or 0 when that does not fit an int32.
std::int32_t PowerOfTwo(std::int32_t bits) { return bits >= 0 && bits <= 30 ? std::int32_t{1} << bits : 0; }

// Null covers three cases: no descriptor, no payload in it, or a payload of another type. Callers
// need only the one check.
StackedPld* StackedPayloadOf(PayloadDescriptor* descriptor) {
    return descriptor ? dynamic_cast<StackedPld*>(descriptor->payload.get()) : nullptr;
}

}  // namespace

std::unique_ptr<PayloadDescriptor> aspm_emb_pld_stacked(const std::vector<AudioWM::SymbolRecord>* firstLayerPrefix,
                                                        std::int32_t firstSize, std::int32_t secondSize,
                                                        std::int32_t valueCount, bool unsplit,
                                                        std::int32_t bitsPerValue, std::int32_t shiftBits) {
    auto descriptor = std::make_unique<PayloadDescriptor>();
    std::vector<AudioWM::SymbolRecord> prefix;
    // Without a prefix the valueCount argument is ignored and 2 is stored. A prefix is copied, so
    // the caller keeps its own vector; three bits per value then give a dataValueCount of 8.
    if (firstLayerPrefix == nullptr) {
        descriptor->valueCount = 2;
        descriptor->dataValueCount = 0;
    } else {
        descriptor->valueCount = valueCount;
        descriptor->dataValueCount = PowerOfTwo(bitsPerValue);
        prefix = *firstLayerPrefix;
    }
    descriptor->payload =
        std::make_unique<StackedPld>(std::move(prefix), firstSize, secondSize, unsplit, bitsPerValue, shiftBits);
    return descriptor;
}

std::int32_t aspm_emb_pld_add_bit2CyclicSymbol(PayloadDescriptor* descriptor, std::int32_t bitsPerValue, bool unsplit,
                                               std::int32_t cyclicStep, std::int32_t cyclicRange) {
    StackedPld* payload = StackedPayloadOf(descriptor);
    const auto step = static_cast<std::uint32_t>(cyclicStep);
    const auto range = static_cast<std::uint32_t>(cyclicRange);
    // The checks come before any construction, so a refused call has no effect. Negative step or
    // range values arrive as large unsigned ones, and Accepts judges them in that form.
    if (payload == nullptr || !AudioWM::CyclicEncoder::Accepts(bitsPerValue, step, range)) return -1;
    // Both encoders exist before either is attached, so that a failed
    // allocation leaves the descriptor as it was.
    auto first = std::make_unique<AudioWM::CyclicEncoder>(bitsPerValue, step, range);
    auto second = unsplit ? nullptr : std::make_unique<AudioWM::CyclicEncoder>(bitsPerValue, step, range);
    payload->AppendFirst(std::move(first));
    if (second) payload->AppendSecond(std::move(second));
    // A negative count means not yet decided, and the first cyclic encoder settles it; a count
    // that is already zero or more stays.
    if (descriptor->valueCount < 0) descriptor->valueCount = PowerOfTwo(bitsPerValue);
    return 0;
}

std::int32_t aspm_emb_pld_add_parity(PayloadDescriptor* descriptor, std::int32_t parityCount, bool unsplit,
                                     std::int32_t /*reserved*/, std::int32_t firstFlag, std::int32_t secondFlag) {
    StackedPld* payload = StackedPayloadOf(descriptor);
    if (payload == nullptr || parityCount < 0) return -1;
    // When unsplit, the first part gets the encoder whatever firstFlag says, and the second never
    // does. When split with both flags zero, nothing is added and the call still returns 0.
    const bool toFirst = firstFlag != 0 || unsplit;
    const bool toSecond = secondFlag != 0 && !unsplit;
    // The two parts use opposite parity: an all-zero input gives parity bits of 1 in the first and
    // 0 in the second. As above, both encoders are built before either is attached.
    auto first = toFirst ? std::make_unique<AudioWM::ParityEncSymb>(parityCount, true) : nullptr;
    auto second = toSecond ? std::make_unique<AudioWM::ParityEncSymb>(parityCount, false) : nullptr;
    if (first) payload->AppendFirst(std::move(first));
    if (second) payload->AppendSecond(std::move(second));
    return 0;
}
