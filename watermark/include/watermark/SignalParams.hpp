#pragma once

#include <cstdint>

namespace AudioWM {

// Values the core reads for analysis and synthesis. The engine's layer
// configuration fills them; the core only reads them.
struct SignalParams {
    float effectiveQuality = 0.0f;  // 0 to 12; set by the consistency step, not by Reset
    float secondQuality;            // -1: none
    float lowBandEdge;              // Hz
    float highBandEdge;             // Hz
    bool quietBinFill;
    std::int32_t symbolLength;   // samples per symbol window
    std::int32_t maskingPreset;  // psycho-acoustic model type
    bool classifierEnabled;      // speech classifier
    std::int32_t pilotType;
    float pilotStrength;
    bool keyFlag;
    std::int32_t payloadScheme;  // 1 plain (common carrier), 2 cyclic
    std::int32_t correlationLength;
    std::int32_t overlap;
    std::int32_t layerOption;
    bool passMode;            // marking mode is 5
    std::int32_t layerCount;  // payload layers in rotation
    bool syncLayer;

    SignalParams() { Reset(); }

    void Reset() {
        secondQuality = -1.0f;
        lowBandEdge = 300.0f;
        highBandEdge = 10000.0f;
        quietBinFill = false;
        symbolLength = 16384;
        maskingPreset = 0;
        classifierEnabled = false;
        pilotType = 0;
        pilotStrength = 0.0f;
        keyFlag = false;
        payloadScheme = 0;
        correlationLength = 0;
        overlap = 0;
        layerOption = 1;
        passMode = false;
        layerCount = 1;
        syncLayer = true;
    }

    // Sets every field but the sync-layer switch.
    void Reset(float effective, float second, float low, float high, bool fill, std::int32_t symbolLen,
               std::int32_t preset, bool classifier, std::int32_t pilot, float pilotStr, bool key, std::int32_t scheme,
               std::int32_t corrLength, std::int32_t overlapLen, std::int32_t option, bool pass, std::int32_t layers) {
        effectiveQuality = effective;
        secondQuality = second;
        lowBandEdge = low;
        highBandEdge = high;
        quietBinFill = fill;
        symbolLength = symbolLen;
        maskingPreset = preset;
        classifierEnabled = classifier;
        pilotType = pilot;
        pilotStrength = pilotStr;
        keyFlag = key;
        payloadScheme = scheme;
        correlationLength = corrLength;
        overlap = overlapLen;
        layerOption = option;
        passMode = pass;
        layerCount = layers;
    }
};

}  // namespace AudioWM
