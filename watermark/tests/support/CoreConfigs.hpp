#pragma once

// Test support: the layer configurations 10, 13 and 18 as the engine builds
// them, and core handles made from them with the engine's calling order.
// Test-only; never part of a shipped library.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/LayerConfig.hpp"
#include "watermark/CoreBoundary.hpp"
#include "watermark/PayloadBuilders.hpp"

namespace lumo_test {

struct CoreConfig {
    std::int32_t configuration = 10;
    AudioWM::ConfigParams config;
    // Payload bits of the two parts (second 0 when the payload is not split).
    std::int32_t firstSize = 0;
    std::int32_t secondSize = 0;
    bool unsplit = true;
    // Bits per symbol: data bits of the value plus the cyclic shift bits.
    std::int32_t symbolBits = 0;
};

// The engine's layer builder and consistency step for a layerConfiguration
// (10, 13 with its identifier type, 18) with its default band. Quality and
// masking preset override the builder's values when given (>= 0).
CoreConfig MakeCoreConfig(std::int32_t configuration, std::int32_t identifierType = 6, float quality = -1.0f,
                          std::int32_t maskingPreset = -1);

// The payload descriptor as the engine builds it; null when a builder step
// fails.
std::unique_ptr<AudioWM::PayloadDescriptor> BuildPayload(const CoreConfig& core);

// Builds the payload and creates a core handle as the engine does, marking
// started, peak detection as configured. Null when a builder step fails.
aspm_emb_handle* CreateCore(const CoreConfig& core, std::uint64_t key, std::int32_t channels);

// Payload bits (one byte per bit, least significant first) of a value.
std::vector<std::uint8_t> ValueBits(std::uint64_t value, std::int32_t bits);

}  // namespace lumo_test
