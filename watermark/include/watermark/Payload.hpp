#pragma once

// The payload as the core sees it: the bits the engine transmits, encoded
// into the symbols of a packet. A first-part packet is the configuration's
// prefix (synchronisation) symbols followed by the coded first part; when the
// payload is split, a second-part packet holds the coded second part alone.

#include <cstdint>
#include <span>

#include "watermark/SymbolRecord.hpp"

namespace AudioWM {

class Payload {
public:
    virtual ~Payload() = default;

    // The value of SymbolAt(index, -, 0), folded into one number (value bits
    // followed by the shift index) when symbols carry shift bits.
    virtual std::int32_t UnitAt(std::int32_t index) const = 0;
    // Symbol `index` of the current packet; firstPart receives whether the
    // packet is a first-part packet. A shiftOverride above 0 replaces the
    // shift of the prefix symbols. Indices outside the packet are clamped to
    // its first or last symbol; before anything is loaded every index gives
    // the first prefix symbol ({0, 0} without a prefix).
    virtual SymbolRecord SymbolAt(std::int32_t index, bool& firstPart, std::int32_t shiftOverride) const = 0;
    // Symbols in the current packet.
    virtual std::int32_t PacketLength() const = 0;
    // Payload bits of the first part, and of the second part (0 when the
    // payload is not split).
    virtual std::int32_t FirstPartSize() const = 0;
    virtual std::int32_t SecondPartSize() const = 0;
    // Encodes `count` bits (one byte each, 0 or 1) as the first or the second
    // part and makes that part the active one. count 0 only switches the
    // active part. Returns 0, or -1 and changes nothing when count is neither
    // 0 nor the part's size, when bits is null, or when a byte is not 0 or 1.
    virtual std::int32_t Load(const std::uint8_t* bits, std::int32_t count, bool first) = 0;
    // The first symbol that a cyclic encoder over `range` samples makes of
    // these bits; {0, 0} for no bits.
    virtual SymbolRecord EncodeCyclicSymbol(std::span<const std::uint8_t> bits, std::uint32_t range) const = 0;
    // Symbols the first (second) part's encoder chain makes of n bits.
    virtual std::int32_t FirstCodedLength(std::int32_t n) const = 0;
    virtual std::int32_t SecondCodedLength(std::int32_t n) const = 0;
};

}  // namespace AudioWM
