#pragma once

// Coding helpers of the core that work on symbol values, payload bits and
// decoded packets: conversions between values and bits, the energy and the
// two-peak search of a correlation, the choice between two candidate symbols,
// the assembly of decoded symbols into packets, and a few small predicates
// and sizes.

#include <cstdint>
#include <span>
#include <vector>

#include "watermark/LayerRecord.hpp"

namespace AudioWM {

// --- values and bits ------------------------------------------------------

// Each value becomes log2(valuesPerSymbol) bytes of 0 or 1 (its low bits),
// most significant first. valuesPerSymbol must be above 1 and a power of
// two, else std::logic_error.
std::vector<std::uint8_t> ValuesToBits(std::span<const std::int32_t> values, std::int32_t valuesPerSymbol);
// Each group of log2(valuesPerSymbol) bits (a non-zero byte is a 1), most
// significant first, becomes one value. The checks of ValuesToBits, and
// std::logic_error when the bit count is not a multiple of the group size.
std::vector<std::int32_t> BitsToValues(std::span<const std::uint8_t> bits, std::int32_t valuesPerSymbol);
// Bits that `count` values of valuesPerSymbol each need: 0 for
// valuesPerSymbol = 1, count x log2(valuesPerSymbol) for a power of two,
// else std::logic_error.
std::int32_t BitsForValues(std::int32_t valuesPerSymbol, std::int32_t count);

// Sum of the squares, in single precision.
float Energy(std::span<const float> x);

// Replaces the codes 28, 29, 30 and 33 by 32, 38, 34 and 39; other codes stay.
void MapCodes(std::span<std::int32_t> codes);

// n consecutive values from `first`; empty for n <= 0. Throws
// std::out_of_range when the last value would not fit an int32.
std::vector<std::int32_t> IndexList(std::int32_t n, std::int32_t first);

// x one step towards b from a: x when a = b, x - 1 when a < b, x + 1 when a > b.
inline float StepTowards(std::int32_t a, std::int32_t b, float x) {
    if (a == b) return x;
    return a < b ? x - 1.0f : x + 1.0f;
}

// (b = 1 and d = c) ? (a = 1 and e) : false.
inline bool SchemeMatch(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, bool e) {
    return (b == 1 && d == c) ? (a == 1 && e) : false;
}
// y >= x, and with `both` also w >= z.
inline bool ReachesBoth(float x, float y, float z, float w, bool both) { return y >= x && (!both || w >= z); }

// Interleaved samples of one block of all channels (half a frame each), and
// the samples of `count` frames.
inline std::int32_t ChannelBlockSamples(std::int32_t channels) { return channels * 1024 / 2; }
inline std::int32_t FrameSamples(std::int32_t count) { return count * 1024; }

// --- peaks and candidates -------------------------------------------------

// The largest and second largest squares of a range that lie strictly above
// the record's own threshold (itself a square), with their indices; -1 and 0
// where none. The earlier index wins a tie for the first place; NaN values
// are skipped.
struct PeakPair {
    float threshold = 0.0f;
    std::int32_t firstIndex = -1;
    float firstSquare = 0.0f;
    std::int32_t secondIndex = -1;
    float secondSquare = 0.0f;
};
void FindPeakPair(std::span<const float> x, PeakPair& pair);

// A decoded symbol: where it was found (samples), its detection strength
// and its value.
struct DecodedSymbol {
    std::int32_t position = -1;
    float strength = -1.0f;
    std::int32_t value = -1;
};

// Strength a candidate needs to count at all, and the margins of the choice.
inline constexpr float kCandidateMinStrength = 2.75f;
inline constexpr float kCandidateLead = 0.3f;
inline constexpr float kCandidateRatio = 0.8f;
inline constexpr std::int32_t kCandidateSamePosition = 1;

// Chooses between two candidates: 0 for a, 1 for b, -1 when neither reaches
// kCandidateMinStrength. When only one does, it wins. Candidates at most one
// sample apart are the same peak: the stronger wins (a on a tie). Otherwise a
// candidate weaker than 0.8 x the other loses; else the stronger wins when it
// leads by more than 0.3, and the earlier position (a on a tie) when not.
std::int32_t ChooseCandidate(const DecodedSymbol& a, const DecodedSymbol& b);

// --- decoded packets ------------------------------------------------------

// A packet assembled from decoded symbols; a blank record has every field -1.
struct DecodedPacket {
    std::int32_t position = -1;  // of the first symbol
    std::int64_t value = -1;
    std::int32_t symbols = -1;
    float strength = -1.0f;  // of the weakest symbol

    friend bool operator==(const DecodedPacket&, const DecodedPacket&) = default;
};

class DecodedPacketList {
public:
    void Clear() { packets_.clear(); }
    // Appends a blank record and returns it.
    DecodedPacket& AppendBlank() { return packets_.emplace_back(); }
    void Append(const DecodedPacket& packet) { packets_.push_back(packet); }
    void CopyFrom(const DecodedPacketList& other) { packets_ = other.packets_; }
    // Removes record `index`; false (nothing removed) when there is none.
    bool Erase(std::int32_t index);
    std::int32_t Count() const { return static_cast<std::int32_t>(packets_.size()); }
    bool Empty() const { return packets_.empty(); }
    // Throws std::out_of_range.
    const DecodedPacket& At(std::int32_t index) const { return packets_.at(static_cast<std::size_t>(index)); }
    DecodedPacket& At(std::int32_t index) { return packets_.at(static_cast<std::size_t>(index)); }

    friend bool operator==(const DecodedPacketList&, const DecodedPacketList&) = default;

private:
    std::vector<DecodedPacket> packets_;
};

struct PacketAssembly {
    float minStrength = kCandidateMinStrength;  // a weaker symbol is refused
    float toleranceFactor = 1.0f;               // clamped to [1, 8]; 1024 samples per unit
    std::int32_t bitsPerSymbol = 1;             // 1 to 32
    std::int32_t symbolsPerPacket = 1;          // a packet with fewer is open
};

// Merges a decoded symbol into the list. A symbol below the minimum strength
// (or of NaN strength) is refused: returns false. Otherwise it joins the
// first open packet whose position lies within 1024 x the clamped tolerance
// factor: value := (value << bits) | the symbol's low bits, strength := the
// weaker, one symbol more. When no packet takes it, it starts a new packet.
// Throws std::invalid_argument for bitsPerSymbol outside 1 to 32.
bool AssemblePacket(DecodedPacketList& packets, const DecodedSymbol& symbol, const PacketAssembly& settings);

// --- payload layout -------------------------------------------------------

// The payload layout of a layer configuration.
struct PayloadLayout {
    std::int32_t bitsPerSymbol = 2;
    std::int32_t cyclicStep = 0;
    std::int32_t sizeFactor = 1;
    std::int32_t totalBits = 14;
    std::int32_t paritySymbols = 1;
    std::int32_t packetExtraSymbols = 3;
    std::int32_t identifierBits = 14;
    bool splitPayload = false;
    std::vector<LayerRecord> layers;
};
PayloadLayout MakePayloadLayout(std::int32_t bitsPerSymbol, std::int32_t cyclicStep, std::int32_t sizeFactor,
                                std::int32_t totalBits, std::int32_t paritySymbols, std::int32_t packetExtraSymbols,
                                std::int32_t identifierBits, bool splitPayload, std::vector<LayerRecord> layers);

}  // namespace AudioWM
