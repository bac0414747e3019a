#pragma once

// Payload layers of a layer configuration, as the core's payload builders
// read them; the engine's layer configuration fills them.

#include <cstdint>
#include <vector>

namespace AudioWM {

// Synchronisation symbol of a packet prefix: symbol value and cyclic shift in
// samples.
struct LayerCodePair {
    std::int32_t value = 0;
    std::int32_t shift = 0;
};

// One payload layer.
struct LayerRecord {
    std::vector<LayerCodePair> codePairs;
    std::vector<LayerCodePair> secondCodePairs;  // empty in every builder
    std::int32_t identifierBits = 0;
    std::int32_t timecodeBits = 0;
    std::int32_t extraBits = 0;
    std::int32_t layerType = 0;
};

}  // namespace AudioWM
