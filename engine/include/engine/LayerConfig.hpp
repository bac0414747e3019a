#pragma once

// Complete description of one watermark layer: payload layout, packet timing,
// the signal parameters that the watermark core analyses and marks with, the
// audio format, key, identifier, time-code range and switches. The engine
// fills it through one of the layer builders and the setters; the consistency
// step derives the dependent values and validates the whole.

#include <cstdint>
#include <vector>

#include "support/Int128.hpp"
#include "watermark/LayerRecord.hpp"
#include "watermark/SignalParams.hpp"

class PayloadEventManager;

namespace AudioWM {

class AWM_AlarmManager;

class ConfigParams {
public:
    // Payload layout (ResetLayout puts these back).
    std::int32_t bitsPerSymbol = 2;  // payload bits per symbol before the cyclic shift bits
    std::int32_t cyclicStep = 0;     // samples; set by the builders
    std::int32_t sizeFactor = 1;
    std::int32_t totalBits = 14;     // identifier + time-code + extra bits
    std::int32_t paritySymbols = 1;  // derived
    std::int32_t packetExtraSymbols = 3;
    std::int32_t identifierBits = 14;
    bool splitPayload = false;  // identifier and time code in alternating packets
    std::vector<LayerRecord> layers;

    std::int32_t extraBits = 0;       // sub-period position bits
    std::int32_t valueBits = 0;       // set by the builders (16)
    std::int32_t prefixAlphabet = 0;  // set by the builders (17 or 18)
    SignalParams signal;
    AWM_AlarmManager* alarmSink = nullptr;
    PayloadEventManager* eventSink = nullptr;
    std::int32_t channels = 1;
    std::int16_t bitsPerSample = 16;
    float sampleRate = 48000.0f;
    std::int64_t key = 0;
    AL::Type::Int128 identifier{-1};
    std::int64_t firstTimecode = 0;
    std::int64_t timecodeLoopLimit = 0;
    std::int32_t fileMode = 0;     // 1 in file mode
    std::int32_t blockFactor = 2;  // ring sizing factor
    bool verbose = true;           // report every packet
    bool plainConversion = true;   // float -> PCM without dither
    float quality = 9.0f;          // 0 to 12
    float qualityOffset = -1.0f;   // second quality position; -1: none
    float qualitySpan = -1.0f;
    bool bypass = false;
    bool syncFlag = false;         // the sync position is valid
    std::int32_t markingMode = 2;  // 0 off, 2 marking, 5 pass-through
    bool debugOutput = false;
    bool detectorDebug = false;  // the core's detector traces its work
    float peakDetection = 1.0f;
    double periodSeconds = 0.0;           // derived: one time-code period
    std::int64_t samplesPerPeriod = 0;    // derived
    std::int64_t packetSamples = 0;       // derived
    std::int64_t syncPosition = 0;        // samples
    std::int32_t cyclicShiftBits = 0;     // derived: log2(symbol length / cyclic step)
    std::int32_t qualityPresetIndex = 0;  // layer-10 quality offsets; 0 keeps the builder's

    // Layer builders; 0 when the resulting layout is valid, -1 otherwise.
    std::int32_t BuildLayer10(float sampleRateHz, float lowEdge, float highEdge);
    std::int32_t BuildLayer13(std::int32_t identifierType, float sampleRateHz, float lowEdge, float highEdge);
    std::int32_t BuildLayer18(float sampleRateHz, float lowEdge, float highEdge);
    std::int32_t BuildCyclicLayer(std::int32_t layerType, std::int32_t maskingPreset, std::int32_t marking,
                                  std::int32_t layerCount, std::int32_t symbolLength, std::int32_t shift,
                                  float layerQuality, float sampleRateHz, float lowEdge, float highEdge);

    // Derives the effective quality, second quality and pass mode, then runs
    // the layout step; 0 valid, negative invalid.
    std::int32_t UpdateAndCheckSettingsConsistency();

    // Layout steps: derive packet timing and check the layout; 0 or -1.
    std::int32_t ApplyCyclicLayout();
    std::int32_t ApplyPlainLayout();
    // A layout whose cyclic step differs from its symbol length is cyclic.
    bool IsCyclicLayout() const { return cyclicStep != signal.symbolLength; }

    void ResetLayout();
    void ReleaseEntries() { layers.clear(); }

    // Setters used by the engine.
    void SetAudioFormat(std::int16_t bits, std::int32_t channelCount, float rate) {
        bitsPerSample = bits;
        channels = channelCount;
        sampleRate = rate;
    }
    void SetVerbose(bool on) { verbose = on; }
    void SetBypass(bool on) {
        bypass = on;
        plainConversion = on;
    }
    void SetFileMode(std::int32_t on) { fileMode = on; }
    void SetSyncFlag(bool on) { syncFlag = on; }
    void SetMarkingMode(std::int32_t mode) { markingMode = mode; }
    void SetKey(std::int64_t value) { key = value; }
    void SetIdentifier(const AL::Type::Int128& value) { identifier = value; }
    void SetQuality(float value) { quality = value; }
    void SetPilotStrength(float value) { signal.pilotStrength = value; }
    void SetClassifierEnabled(bool on) { signal.classifierEnabled = on; }
    void SetMaskingPreset(std::int32_t preset) { signal.maskingPreset = preset; }
    void SetFirstTimecode(std::int64_t value) { firstTimecode = value; }
    void SetTimecodeLoopLimit(std::int64_t value) { timecodeLoopLimit = value; }
    void SetSyncPosition(std::int64_t value) { syncPosition = value; }
    void SetDetectorDebug(bool on) { detectorDebug = on; }
    void SetAlarmSink(AWM_AlarmManager* sink) { alarmSink = sink; }
    void SetEventSink(PayloadEventManager* sink) { eventSink = sink; }

    double GetPeriodSeconds() const { return periodSeconds; }
    std::int32_t GetMaskingPreset() const { return signal.maskingPreset; }

private:
    // Checks shared by both layout steps.
    bool QualityValid() const;
    void ApplyMarkingMode();
    // Packet samples, samples per period and period seconds of a packet of
    // `symbols` symbols; false (all zero) when they overflow 64 bits.
    bool DeriveTiming(std::int64_t symbols);
};

}  // namespace AudioWM
