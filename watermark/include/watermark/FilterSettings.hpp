#pragma once

#include <cstdint>
#include <string>

namespace AudioWM {

// Settings of the signal-processing helpers, handed by reference to the
// spectral shaping filter, the band activity analyser and the reference
// pattern build. Field order and defaults are fixed; the readers give the
// unnamed values their meaning.
struct FilterSettings {
    std::int64_t leadingValue = 0;
    std::int32_t enableCount = 1;  // read by the band activity analyser
    float lowRatio = 0.99f;
    float highRatio = 1.01f;
    std::int32_t intValue1 = 3;
    std::int32_t intValue2 = 2;
    std::int32_t lengthValue = 16;
    bool splitRegularisation = false;
    bool rampEnabled = false;
    bool regularisedMode = false;
    std::int32_t intValue3 = 0;
    bool extendedConstants = false;
    std::int32_t intValue4 = 0;
    bool flagA = false;
    std::int32_t countA = 0;
    double sampleRate = 48000.0;
    bool flag1 = false;
    float floatValue1 = 1.0f;
    std::int32_t intValue5 = 2;
    float floatValue2 = 0.1f;
    float floatValue3 = 0.7f;
    std::int32_t intValue6 = 1;
    std::uint8_t pairFlags[2] = {0, 1};
    std::int32_t pairValues1[2] = {1, 1};
    std::int32_t pairValues2[2] = {0, 0};  // third byte of the second one: the plain-loops flag
    bool flag2 = false;
    std::int32_t pairValues3[2] = {0, 1};
    bool flag3 = false;
    std::int32_t intValue7 = 0;
    float floatValue4 = 0.5f;
    bool flag4 = false;
    std::string name;
    std::int16_t trailingShort = 0;
    std::int64_t trailingLong1 = 0;
    std::int64_t trailingLong2 = 0;

    FilterSettings() = default;
    // With `extended` set: flag A on, count A 15, enable count 1 and length
    // value 4096; the split, ramp, regularised, extended and plain-loops flags
    // stay off.
    explicit FilterSettings(bool extended) {
        if (extended) {
            flagA = true;
            countA = 15;
            enableCount = 1;
            lengthValue = 4096;
        }
    }

    std::int32_t GetEnableCount() const { return enableCount; }
    // Use plain loops instead of the kernel slots.
    bool PlainLoops() const { return ((static_cast<std::uint32_t>(pairValues2[1]) >> 16) & 0xFFu) != 0; }
    void SetPlainLoops(bool on) {
        auto v = static_cast<std::uint32_t>(pairValues2[1]);
        v = (v & ~0x00FF0000u) | (on ? 0x00010000u : 0u);
        pairValues2[1] = static_cast<std::int32_t>(v);
    }
};

}  // namespace AudioWM
