#pragma once

// Watermark profiles (layer configuration values) and layer types (identifier
// types): their names, how many payload bits carry the identifier and the time
// code, and the range check of an identifier and a time code against them.

#include <string>

#include "support/Int128.hpp"

namespace QuorvelMedia {

// Fills the identifier, time-code and extra bit counts of a layer type. The
// outputs are written in every case; unknown types get 96 identifier bits when
// odd, 32 when even, and no time-code or extra bits. Returns true only for the
// known types 5 to 21 and 23 to 26.
bool GetLayerPayloadSizes(int layerType, int& idBits, int& timecodeBits, int& extraBits);

// Identifier and time-code bit counts of a profile: 10 and 18 have fixed sizes,
// 13 takes those of its layer type. Other profiles write 0 and 0 and fail.
bool GetProfilePayloadSizes(int profile, int layerType, int& idBits, int& timecodeBits);

// Writes the name of profiles 10, 13, 18, 19 and 20; leaves `name` untouched
// and returns false for any other value.
bool GetLayerProfileName(int profile, std::string& name);

// Constant name of a known layer type ("AWM_LUMO", ...), nullptr otherwise.
const char* GetLayerTypeName(int layerType);

// 0 when both values fit their bit counts; -2 for invalid counts, -3 for an
// identifier and -4 for a time code out of range.
int CheckPayloadRange(int idBits, int timecodeBits, const AL::Type::Int128& identifier,
                      const AL::Type::Int128& timecode);

// -1 when the profile has no payload sizes, else the CheckPayloadRange result.
int CheckProfilePayload(int profile, int layerType, const AL::Type::Int128& identifier,
                        const AL::Type::Int128& timecode);

// Message text of a CheckPayloadRange / CheckProfilePayload result.
std::string PayloadCheckErrorIdToMessage(int result);

}  // namespace QuorvelMedia
