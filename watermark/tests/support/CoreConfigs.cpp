/*
 * Turns a configuration number into a CoreConfig, a CoreConfig into a payload descriptor, and a
 * plain value into payload bits. MakeCoreConfig fills the config, applies the overrides, runs the
 * consistency step and only then derives the sizes of the two payload parts. BuildPayload uses
 * those sizes as they stand, so they must have been derived before it is called.
 */
#include "CoreConfigs.hpp"

#include <cmath>
#include <stdexcept>

#include "watermark/MathHelpers.hpp"

namespace lumo_test {

CoreConfig MakeCoreConfig(std::int32_t configuration, std::int32_t identifierType, float quality,
                          std::int32_t maskingPreset) {
    CoreConfig core;
    core.configuration = configuration;
    AudioWM::ConfigParams& c = core.config;
    std::int32_t built = -1;
    switch (configuration) {
        case 10:
            built = c.BuildLayer10(48000.0f, 1969.0f, 5015.0f);
            break;
        case 13:
            built = c.BuildLayer13(identifierType, 48000.0f, 4078.0f, 8014.0f);
            break;
        case 18:
            built = c.BuildLayer18(48000.0f, 1969.0f, 4078.0f);
            break;
        default:
            break;
    }
    // An unknown configuration leaves built at -1, so it ends here just like a builder that
    // returns nonzero.
    if (built != 0) throw std::invalid_argument("layer configuration not built");
    if (quality >= 0.0f) c.SetQuality(quality);
    if (maskingPreset >= 0) c.SetMaskingPreset(maskingPreset);
    if (c.UpdateAndCheckSettingsConsistency() < 0) throw std::invalid_argument("layer configuration not consistent");
    core.symbolBits = c.bitsPerSymbol + c.cyclicShiftBits;
    const std::int32_t timecodeBits = c.totalBits - c.identifierBits - c.extraBits;
    // timecodeBits + extraBits comes to totalBits less identifierBits, so a split needs an
    // identifier and at least one bit besides it.
    core.unsplit = !(c.splitPayload && c.identifierBits != 0 && timecodeBits + c.extraBits > 0);
    if (core.unsplit) {
        core.firstSize = c.totalBits;
        core.secondSize = 0;
    } else {
        core.firstSize = AudioWM::PadToMultiple(c.identifierBits, c.extraBits, core.symbolBits);
        // The second part takes the rest, so the two sizes add up to totalBits.
        core.secondSize = c.totalBits - core.firstSize;
    }
    return core;
}

std::unique_ptr<AudioWM::PayloadDescriptor> BuildPayload(const CoreConfig& core) {
    const AudioWM::ConfigParams& c = core.config;
    std::vector<AudioWM::SymbolRecord> prefix;
    const std::vector<AudioWM::SymbolRecord>* prefixPointer = nullptr;
    if (!c.layers.empty()) {
        for (const AudioWM::LayerCodePair& p : c.layers.front().codePairs) prefix.push_back({p.value, p.shift});
        prefixPointer = &prefix;
    }
    auto descriptor = aspm_emb_pld_stacked(prefixPointer, core.firstSize, core.secondSize, c.prefixAlphabet,
                                           core.unsplit, c.bitsPerSymbol, c.cyclicShiftBits);
    if (!descriptor) return nullptr;
    // A failed step returns null, and the unique_ptr then frees the half-built descriptor.
    if (core.symbolBits > 1 && aspm_emb_pld_add_bit2CyclicSymbol(descriptor.get(), c.bitsPerSymbol, core.unsplit,
                                                                 c.cyclicStep, c.signal.symbolLength) != 0)
        return nullptr;
    if (c.paritySymbols > 0 && aspm_emb_pld_add_parity(descriptor.get(), c.paritySymbols, core.unsplit, 0,
                                                       core.firstSize, core.secondSize) != 0)
        return nullptr;
    return descriptor;
}

// Keep bits within 0 to 64, since a shift by 64 or more is undefined. Value 6 in 4 bits gives 0,
// 1, 1, 0.
std::vector<std::uint8_t> ValueBits(std::uint64_t value, std::int32_t bits) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bits));
    for (std::int32_t i = 0; i < bits; ++i) out[static_cast<std::size_t>(i)] = (value >> i) & 1u;
    return out;
}

}  // namespace lumo_test
