/*
 * Answers how many identifier, time-code and extra bits a watermark layer carries, and checks
 * whether given values fit in them. Two constant tables hold the layer types and the profile
 * names; nothing here changes at run time, so calls need no order. CheckProfilePayload gets its
 * sizes from GetProfilePayloadSizes, which consults the layer table for profile 13 alone, and
 * hands them to CheckPayloadRange. The resulting code, 0 or negative, can be turned into text by
 * PayloadCheckErrorIdToMessage.
 */
#include "embedder_api/LayerProfiles.hpp"

namespace QuorvelMedia {
namespace {

struct LayerTypeEntry {
    int layerType;
    const char* name;
    int idBits;
    int timecodeBits;
    int extraBits;
};

// Types 6 to 21 are the identifier layers, 23 to 26 the time-line slots.
constexpr LayerTypeEntry kLayerTypes[] = {
    {5, "AWM_LUMO", 16, 20, 0},           {6, "AWM_ZEB_ID_ADID", 32, 0, 0},     {7, "AWM_ZEB_ID_EIDR", 96, 0, 0},
    {8, "AWM_ZEB_ID_VESK", 32, 16, 0},    {9, "AWM_ZEB_ID_ID8", 96, 0, 0},      {10, "AWM_ZEB_ID_ID2", 32, 0, 0},
    {11, "AWM_ZEB_ID_ID9", 96, 0, 0},     {12, "AWM_ZEB_ID_ID3", 32, 0, 0},     {13, "AWM_ZEB_ID_ID10", 96, 0, 0},
    {14, "AWM_ZEB_ID_ID4", 32, 0, 0},     {15, "AWM_ZEB_ID_ID11", 96, 0, 0},    {16, "AWM_ZEB_ID_ID5", 32, 0, 0},
    {17, "AWM_ZEB_ID_ID12", 96, 0, 0},    {18, "AWM_ZEB_ID_ID6", 32, 0, 0},     {19, "AWM_ZEB_ID_ID13", 96, 0, 0},
    {20, "AWM_ZEB_ID_ID7", 32, 0, 0},     {21, "AWM_ZEB_ID_ID14", 96, 0, 0},    {23, "AWM_ZEB_TL_SLOT1", 32, 21, 10},
    {24, "AWM_ZEB_TL_SLOT2", 32, 21, 10}, {25, "AWM_ZEB_TL_SLOT3", 32, 21, 10}, {26, "AWM_ZEB_TL_SLOT4", 32, 21, 10},
};

struct ProfileEntry {
    int profile;
    const char* name;
};

constexpr ProfileEntry kProfiles[] = {
    {10, "LUMO"}, {13, "ZEB ID"}, {18, "ZEB TL"}, {19, "Hybrid ZEB ID Vesk LUMO"}, {20, "I33"},
};

// Returns a pointer into the constant table, so it never dangles. Null means the type has no row,
// as for 22, which lies between the two ranges.
const LayerTypeEntry* FindLayerType(int layerType) {
    for (const auto& entry : kLayerTypes) {
        if (entry.layerType == layerType) return &entry;
    }
    return nullptr;
}

// Largest value a signed 128-bit integer holds: every non-negative value fits
// in 127 or more bits. Computing 2^bits - 1 for those counts would wrap.
constexpr int kInt128ValueBits = 127;

// True when `value` lies within what `bits` bits can carry: with no bits only
// values up to 0 pass, otherwise 0 to 2^bits - 1.
bool FitsBits(const AL::Type::Int128& value, int bits) {
    const AL::Type::Int128 zero(0);
    if (bits == 0) return !(value > zero);
    if (value < zero) return false;
    if (bits >= kInt128ValueBits) return true;
    // Only 1 to 126 bits get here, so the shift stays below the sign bit. For 16 bits this is
    // 65536 - 1 = 65535. CheckPayloadRange has already turned away negative counts.
    const AL::Type::Int128 largest = (AL::Type::Int128(1) << bits) - AL::Type::Int128(1);
    return !(value > largest);
}

}  // namespace

// Writes all three outputs even when it returns false: an unknown type gets sizes by parity, so 22
// gives 32 bits and 27 gives 96. Callers must use the result, not the sizes, to tell whether the
// type is known.
bool GetLayerPayloadSizes(int layerType, int& idBits, int& timecodeBits, int& extraBits) {
    extraBits = 0;
    if (const LayerTypeEntry* entry = FindLayerType(layerType)) {
        idBits = entry->idBits;
        timecodeBits = entry->timecodeBits;
        extraBits = entry->extraBits;
        return true;
    }
    // The sign of the type does not matter for odd/even.
    idBits = (layerType % 2 != 0) ? 96 : 32;
    timecodeBits = 0;
    return false;
}

bool GetProfilePayloadSizes(int profile, int layerType, int& idBits, int& timecodeBits) {
    switch (profile) {
        case 10:
            idBits = 16;
            timecodeBits = 20;
            return true;
        case 18:
            idBits = 32;
            timecodeBits = 21;
            return true;
        // The only profile whose sizes depend on the layer type. An unknown type returns false but
        // still leaves the parity sizes, e.g. 32 and 0 for type 4.
        case 13: {
            int extraBits = 0;
            return GetLayerPayloadSizes(layerType, idBits, timecodeBits, extraBits);
        }
        // Profiles 19 and 20 have a name in kProfiles but no sizes, so they end here like unknown
        // numbers.
        default:
            idBits = 0;
            timecodeBits = 0;
            return false;
    }
}

// Leaves `name` untouched when the profile is unknown.
bool GetLayerProfileName(int profile, std::string& name) {
    for (const auto& entry : kProfiles) {
        if (entry.profile == profile) {
            name = entry.name;
            return true;
        }
    }
    return false;
}

const char* GetLayerTypeName(int layerType) {
    const LayerTypeEntry* entry = FindLayerType(layerType);
    return entry ? entry->name : nullptr;
}

// The order of the checks decides which code is returned: with 16 and 20 bits, 65536 and 1048576
// both overflow, yet the answer is -3. One of the two sizes may be 0, but not both.
int CheckPayloadRange(int idBits, int timecodeBits, const AL::Type::Int128& identifier,
                      const AL::Type::Int128& timecode) {
    if (idBits < 0 || timecodeBits < 0) return -2;
    if (idBits == 0 && timecodeBits == 0) return -2;
    if (!FitsBits(identifier, idBits)) return -3;
    if (!FitsBits(timecode, timecodeBits)) return -4;
    return 0;
}

int CheckProfilePayload(int profile, int layerType, const AL::Type::Int128& identifier,
                        const AL::Type::Int128& timecode) {
    int idBits = 0;
    int timecodeBits = 0;
    if (!GetProfilePayloadSizes(profile, layerType, idBits, timecodeBits)) return -1;
    return CheckPayloadRange(idBits, timecodeBits, identifier, timecode);
}

// The checks above return 0 to -4; -5 and -40 have texts here too, and other values, positive ones
// included, get the general text.
std::string PayloadCheckErrorIdToMessage(int result) {
    switch (result) {
        case 0:
            return "No error.";
        case -1:
            return "Unable to get payload size.";
        case -2:
            return "Invalid payload size.";
        case -3:
            return "Watermark ID value is not compatible with the number of bits allowed.";
        case -4:
            return "Timecode value is not compatible with the number of bits allowed.";
        case -5:
            return "Unknown Watermark strength value.";
        case -40:
            return "Invalid identifier type.";
        default:
            return "Check payload general error.";
    }
}

}  // namespace QuorvelMedia
