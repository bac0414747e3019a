#include "engine/LayerConfig.hpp"

#include <algorithm>
#include <cmath>

#include "embedder_api/LayerProfiles.hpp"

namespace AudioWM {
namespace {

// Highest band edge each layout can mark, in Hz.
constexpr float kCyclicMaxHighEdge = 12000.0f;
constexpr float kPlainMaxHighEdge = 6000.0f;

// Valid range of the marking quality and of a second quality value.
constexpr float kMinQuality = 5.0f;
constexpr float kMaxQuality = 12.0f;

// The masking preset 2 marks 1.2 quality steps stronger.
constexpr float kPreset2QualityBoost = 1.2f;

bool InQualityRange(float value) { return value >= kMinQuality && value <= kMaxQuality; }

// A second quality position is either absent (0 or below) or a valid quality.
bool AbsentOrValid(float value) { return value <= 0.0f || InQualityRange(value); }

// Prefix symbol of a cyclic layer type: symbol value and cyclic shift.
LayerCodePair CyclicCodePair(std::int32_t layerType) {
    if (layerType == 6 || (layerType >= 23 && layerType <= 26)) return {17, 0};
    if (layerType == 7) return {18, 0};
    if (layerType == 5) return {16, 0};
    // Further identifier types alternate between the two prefix values and
    // spread their shifts over the symbol.
    const std::int32_t value = (layerType & 1) + 17;
    const std::int64_t t = std::int64_t{layerType} - 6;  // no overflow for any type
    std::int32_t shift = 0;
    if (layerType == 8 || layerType == 9) {
        shift = 8192;
    } else if (t >= 4 && t <= 7) {
        shift = static_cast<std::int32_t>((t / 2) * 8192 - 12288);
    } else if (t >= 8 && t <= 15) {
        shift = static_cast<std::int32_t>((t / 2) * 4096 - 14336);
    }
    return {value, shift};
}

// The one layer record of a layer type: payload sizes from the layer-type
// table (all zero for a type it does not know) and its prefix symbol.
LayerRecord MakeLayerRecord(std::int32_t layerType, LayerCodePair prefix) {
    LayerRecord record;
    record.layerType = layerType;
    int idBits = 0;
    int tcBits = 0;
    int xBits = 0;
    if (QuorvelMedia::GetLayerPayloadSizes(layerType, idBits, tcBits, xBits)) {
        record.identifierBits = idBits;
        record.timecodeBits = tcBits;
        record.extraBits = xBits;
    }
    record.codePairs.push_back(prefix);
    return record;
}

}  // namespace

void ConfigParams::ResetLayout() {
    bitsPerSymbol = 2;
    cyclicStep = 0;
    sizeFactor = 1;
    totalBits = 14;
    paritySymbols = 1;
    packetExtraSymbols = 3;
    identifierBits = 14;
    splitPayload = false;
    layers.clear();
}

bool ConfigParams::QualityValid() const {
    return InQualityRange(quality) && signal.pilotStrength >= 0.0f && signal.pilotStrength <= 1.0f &&
           AbsentOrValid(qualityOffset);
}

bool ConfigParams::DeriveTiming(std::int64_t symbols) {
    // A packet or period beyond the 64-bit sample count can be no valid
    // layout; such a layout is refused rather than left with wrapped values.
    std::int64_t packet = 0;
    std::int64_t period = 0;
    if (__builtin_mul_overflow(symbols, std::int64_t{signal.symbolLength}, &packet) ||
        __builtin_mul_overflow(std::int64_t{signal.layerCount}, packet, &period)) {
        packetSamples = 0;
        samplesPerPeriod = 0;
        periodSeconds = 0.0;
        return false;
    }
    packetSamples = packet;
    samplesPerPeriod = period;
    periodSeconds = static_cast<double>(samplesPerPeriod) / sampleRate;
    return true;
}

void ConfigParams::ApplyMarkingMode() {
    if (markingMode == 0) {
        signal.correlationLength = 0;
        signal.overlap = 0;
    } else if (markingMode == 2 || markingMode == 5) {
        signal.correlationLength = 4096;
        signal.overlap = 2048;
    }
}

std::int32_t ConfigParams::BuildLayer10(float sampleRateHz, float lowEdge, float highEdge) {
    identifierBits = 16;
    totalBits = 36;
    signal.keyFlag = false;
    signal.quietBinFill = false;
    bitsPerSymbol = 4;
    cyclicStep = 32768;
    signal.symbolLength = 32768;
    valueBits = 16;
    prefixAlphabet = 17;
    sizeFactor = 1;
    splitPayload = true;
    packetExtraSymbols = 1;
    signal.maskingPreset = 1;
    signal.classifierEnabled = true;
    signal.pilotType = 2;
    signal.pilotStrength = 0.25f;
    signal.layerOption = 1;
    signal.layerCount = 1;
    quality = 7.0f;
    qualityOffset = -1.0f;
    qualitySpan = -1.0f;
    syncFlag = false;
    markingMode = 2;
    peakDetection = 1.0f;
    qualityPresetIndex = 0;
    signal.lowBandEdge = lowEdge;
    signal.highBandEdge = highEdge;
    sampleRate = sampleRateHz;
    // The plain layout step puts in the one layer record (type 5: 16
    // identifier bits, 20 time-code bits, prefix 16).
    return ApplyPlainLayout();
}

std::int32_t ConfigParams::BuildCyclicLayer(std::int32_t layerType, std::int32_t maskingPreset, std::int32_t marking,
                                            std::int32_t layerCount, std::int32_t symbolLength, std::int32_t shift,
                                            float layerQuality, float sampleRateHz, float lowEdge, float highEdge) {
    const LayerRecord record = MakeLayerRecord(layerType, CyclicCodePair(layerType));
    layers.assign(1, record);

    const bool identifierLayer = layerType >= 6 && layerType <= 21;
    signal.keyFlag = false;
    bitsPerSymbol = 4;
    // A shift outside 0..30 would make the step meaningless; the layout step
    // then rejects the zero step.
    cyclicStep = (shift >= 0 && shift <= 30) ? symbolLength / (std::int32_t{1} << shift) : 0;
    sizeFactor = 1;
    totalBits = record.identifierBits + record.timecodeBits + record.extraBits;
    packetExtraSymbols = identifierLayer ? 2 : 1;
    identifierBits = record.identifierBits;
    splitPayload = true;
    extraBits = record.extraBits;
    valueBits = 16;
    prefixAlphabet = identifierLayer ? 18 : 17;
    signal.lowBandEdge = lowEdge;
    signal.highBandEdge = highEdge;
    signal.quietBinFill = false;
    signal.symbolLength = symbolLength;
    signal.maskingPreset = maskingPreset;
    signal.classifierEnabled = false;
    signal.pilotType = 2;
    signal.layerOption = 1;
    signal.layerCount = layerCount;
    sampleRate = sampleRateHz;
    quality = layerQuality;
    qualityOffset = -1.0f;
    qualitySpan = -1.0f;
    syncFlag = false;
    markingMode = marking;
    peakDetection = 1.0f;
    return ApplyCyclicLayout();
}

std::int32_t ConfigParams::BuildLayer13(std::int32_t identifierType, float sampleRateHz, float lowEdge,
                                        float highEdge) {
    return BuildCyclicLayer(identifierType, 2, 2, 1, 16384, 4, 6.0f, sampleRateHz, lowEdge, highEdge);
}

std::int32_t ConfigParams::BuildLayer18(float sampleRateHz, float lowEdge, float highEdge) {
    signal.syncLayer = true;
    return BuildCyclicLayer(23, 1, 5, 4, 32768, 5, 7.5f, sampleRateHz, lowEdge, highEdge);
}

std::int32_t ConfigParams::ApplyCyclicLayout() {
    const std::int32_t symbolLength = signal.symbolLength;
    // The symbol must hold at least one cyclic step, else there is no shift
    // to count (and the logarithm below would be undefined).
    if (cyclicStep <= 0 || symbolLength <= 0 || symbolLength / cyclicStep < 1) {
        cyclicShiftBits = 0;
        signal.payloadScheme = 1;
        return -1;
    }
    // Single precision on purpose: 16 gives 4, 32 gives 5.
    cyclicShiftBits = static_cast<std::int32_t>(std::log(static_cast<float>(symbolLength / cyclicStep)) / 0.6931472f);
    signal.payloadScheme = cyclicShiftBits >= 1 ? 2 : 1;
    const std::int32_t b = cyclicShiftBits + bitsPerSymbol;

    if (b <= 0 || layers.empty()) return -1;
    const std::int32_t lastType = layers.back().layerType;
    if (lastType >= 9 && lastType <= 21) return -1;

    const std::int64_t rest = std::int64_t{totalBits} - identifierBits - extraBits;
    paritySymbols = totalBits > 0 ? b : 0;
    std::int64_t n = paritySymbols;
    if (splitPayload && rest > 0 && identifierBits != 0) n *= 2;

    // Unsigned on purpose, as the packet length is a count of symbols.
    const std::uint64_t symbols = static_cast<std::uint32_t>(totalBits + n) / static_cast<std::uint64_t>(b) + 1;
    if (!DeriveTiming(static_cast<std::int64_t>(symbols))) return -1;

    const bool valid = QualityValid() && AbsentOrValid(qualityOffset + qualitySpan) && paritySymbols == b &&
                       (identifierBits == 0 || identifierBits >= b) && (rest == 0 || rest >= b) &&
                       identifierBits >= 0 && rest >= 0 && signal.lowBandEdge >= 0.0f &&
                       signal.lowBandEdge < signal.highBandEdge && signal.highBandEdge <= kCyclicMaxHighEdge;
    ApplyMarkingMode();
    return valid ? 0 : -1;
}

std::int32_t ConfigParams::ApplyPlainLayout() {
    cyclicShiftBits = 0;
    signal.payloadScheme = 1;
    paritySymbols = totalBits > 0 ? bitsPerSymbol : 0;

    layers.assign(1, MakeLayerRecord(5, {16, 0}));

    const std::int64_t timecodePart = std::int64_t{totalBits} - identifierBits;
    std::int64_t n = paritySymbols;
    if (splitPayload && timecodePart > 0 && identifierBits != 0) n *= 2;

    if (qualityPresetIndex != 0) {
        float r = 0.0f;
        switch (qualityPresetIndex) {
            case 2:
                r = 0.25f;
                break;
            case 3:
                r = 0.5f;
                break;
            case 4:
                r = 0.75f;
                break;
            case 5:
                r = 1.0f;
                break;
            default:
                r = 0.0f;
                break;
        }
        qualityOffset = 7.0f - r;
        qualitySpan = r + 3.45f;
    }
    const float e = qualityOffset + qualitySpan;

    if (bitsPerSymbol <= 0) return -1;  // no symbol could carry a bit
    const std::int64_t symbols = (n + totalBits) / bitsPerSymbol + packetExtraSymbols;
    if (!DeriveTiming(symbols)) return -1;

    const bool valid = QualityValid() && e <= kMaxQuality && (e >= kMinQuality || e <= 0.0f) &&
                       paritySymbols == bitsPerSymbol && totalBits % bitsPerSymbol == 0 &&
                       (identifierBits == 0 || identifierBits >= bitsPerSymbol) &&
                       (timecodePart == 0 || timecodePart >= bitsPerSymbol) && identifierBits >= 0 &&
                       timecodePart >= 0 && signal.lowBandEdge >= 0.0f && signal.lowBandEdge < signal.highBandEdge &&
                       signal.highBandEdge <= kPlainMaxHighEdge;
    ApplyMarkingMode();
    return valid ? 0 : -1;
}

std::int32_t ConfigParams::UpdateAndCheckSettingsConsistency() {
    const bool cyclic = IsCyclicLayout();
    const double w = static_cast<double>(signal.highBandEdge) - signal.lowBandEdge;

    // Narrow bands mark weaker; an empty or inverted band is rejected by the
    // layout step, so it needs no adjustment here.
    double adj = 0.0;
    if (w > 0.0) {
        if (cyclic) {
            adj = std::min(0.0, 1.0 - 5856.0 / w);
        } else {
            const double r = 5000.0 / w;
            if (r > 1.0) adj = std::min(0.0, -2.0262 * r * r + 4.839499 * r - 3.133436);
        }
    }
    if (quality + adj <= 0.0) adj = -quality;

    const double a = qualityOffset + adj;
    qualityOffset = static_cast<float>(a);
    const double b = qualitySpan + a;
    const double boost = signal.maskingPreset == 2 ? kPreset2QualityBoost : 0.0;

    double e = 0.0;
    double second = -1.0;
    if (a >= 0.0 && b >= 0.0) {
        adj += boost;
        e = quality + adj;
        second = std::fabs(e - b) < std::fabs(e - a) ? a : b;
    } else {
        e = quality + adj + boost;
        second = -1.0;
    }
    if (b > e && e > a) second = -1.0;

    signal.effectiveQuality = static_cast<float>(e);
    signal.secondQuality = static_cast<float>(second);
    signal.passMode = markingMode == 5;

    return cyclic ? ApplyCyclicLayout() : ApplyPlainLayout();
}

}  // namespace AudioWM
