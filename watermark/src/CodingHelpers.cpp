/*
 * Small helpers for turning symbols into bits, peaks and packets. ValuesToBits and BitsToValues
 * are inverses for values inside the alphabet and share one check of its size. FindPeakPair keeps
 * the two strongest samples, ChooseCandidate picks between two decoded symbols, and AssemblePacket
 * gathers symbols that lie close together into the packets of a list. None of them keeps state of
 * its own between calls; what carries over lives in the caller's objects.
 */
#include "watermark/CodingHelpers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace AudioWM {

namespace {

// Samples of position tolerance per unit of the tolerance factor.
constexpr float kToleranceUnit = 1024.0f;

// log2 of a symbol alphabet, after the checks of the value conversions.
std::int32_t BitsPerSymbolOf(std::int32_t valuesPerSymbol) {
    if (valuesPerSymbol <= 1) throw std::logic_error("valuesPerSymbol must be > 1");
    if (!std::has_single_bit(static_cast<std::uint32_t>(valuesPerSymbol))) {
        throw std::logic_error("\"valuesPerSymbol != 2^n\" not yet implemented");
    }
    // For a power of two the count of trailing zeros is the exponent: 16 gives 4.
    return std::countr_zero(static_cast<std::uint32_t>(valuesPerSymbol));
}

}  // namespace

std::vector<std::uint8_t> ValuesToBits(std::span<const std::int32_t> values, std::int32_t valuesPerSymbol) {
    const std::int32_t bits = BitsPerSymbolOf(valuesPerSymbol);
    std::vector<std::uint8_t> out;
    out.reserve(values.size() * static_cast<std::size_t>(bits));
    for (const std::int32_t v : values) {
        const auto u = static_cast<std::uint32_t>(v);
        // The highest bit comes first, so 5 in an alphabet of 8 becomes 1, 0, 1. Bits above the
        // symbol width are dropped, so 13 gives the same three bits.
        for (std::int32_t k = bits - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>((u >> k) & 1u));
    }
    return out;
}

std::vector<std::int32_t> BitsToValues(std::span<const std::uint8_t> bits, std::int32_t valuesPerSymbol) {
    const auto group = static_cast<std::size_t>(BitsPerSymbolOf(valuesPerSymbol));
    // An incomplete last symbol is an error rather than being padded. The group is at least 1,
    // because alphabets of one value have been refused.
    if (bits.size() % group != 0) throw std::logic_error("size of bit vector must be multiple of bitsPerSymbol");
    std::vector<std::int32_t> out;
    out.reserve(bits.size() / group);
    for (std::size_t s = 0; s < bits.size(); s += group) {
        std::uint32_t v = 0;
        // Any nonzero byte counts as a 1; the bits 1, 0, 1 give back 5.
        for (std::size_t k = 0; k < group; ++k) v = (v << 1) | (bits[s + k] != 0 ? 1u : 0u);
        out.push_back(static_cast<std::int32_t>(v));
    }
    return out;
}

std::int32_t BitsForValues(std::int32_t valuesPerSymbol, std::int32_t count) {
    // An alphabet of one value carries no information and needs 0 bits, whereas the conversions
    // above reject it.
    if (valuesPerSymbol == 1) return 0;
    if (valuesPerSymbol <= 0 || !std::has_single_bit(static_cast<std::uint32_t>(valuesPerSymbol))) {
        throw std::logic_error("Only implemented for power of 2");
    }
    const std::int64_t bits =
        static_cast<std::int64_t>(count) * std::countr_zero(static_cast<std::uint32_t>(valuesPerSymbol));
    if (bits > std::numeric_limits<std::int32_t>::max() || bits < std::numeric_limits<std::int32_t>::min()) {
        throw std::overflow_error("bit count beyond the int32 range");
    }
    return static_cast<std::int32_t>(bits);
}

float Energy(std::span<const float> x) {
    float sum = 0.0f;
    for (const float v : x) sum += v * v;
    return sum;
}

// No result (32, 38, 34, 39) is itself a code that gets replaced, so running this twice changes
// nothing more.
void MapCodes(std::span<std::int32_t> codes) {
    for (std::int32_t& c : codes) {
        switch (c) {
            case 28:
                c = 32;
                break;
            case 29:
                c = 38;
                break;
            case 30:
                c = 34;
                break;
            case 33:
                c = 39;
                break;
            default:
                break;
        }
    }
}

std::vector<std::int32_t> IndexList(std::int32_t n, std::int32_t first) {
    if (n <= 0) return {};
    // Values only rise from first, so checking the last one is enough. The sum is widened to 64
    // bits, or it could overflow before the comparison.
    if (static_cast<std::int64_t>(first) + (n - 1) > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range("index list beyond the int32 range");
    }
    std::vector<std::int32_t> out(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = first + i;
    return out;
}

// The threshold is compared with squares, so it is in squared units. For 1, -3, 2 and a threshold
// of 0.5, the -3 pushes the 1 into second place and the 2 then replaces it, leaving indices 1 and
// 2 with squares 9 and 4. Equal squares keep the earlier index, and -1 means no peak.
void FindPeakPair(std::span<const float> x, PeakPair& pair) {
    pair.firstIndex = -1;
    pair.firstSquare = 0.0f;
    pair.secondIndex = -1;
    pair.secondSquare = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float s = x[i] * x[i];
        if (!(s > pair.threshold)) continue;  // NaN never passes
        const auto index = static_cast<std::int32_t>(i);
        if (pair.firstIndex < 0 || s > pair.firstSquare) {
            pair.secondIndex = pair.firstIndex;
            pair.secondSquare = pair.firstSquare;
            pair.firstIndex = index;
            pair.firstSquare = s;
        } else if (pair.secondIndex < 0 || s > pair.secondSquare) {
            pair.secondIndex = index;
            pair.secondSquare = s;
        }
    }
}

// Returns 0 for a, 1 for b and -1 when neither is strong enough. The rules run in order: for
// nearly the same position the stronger wins, then a clear ratio decides, then a clear lead, and
// otherwise the earlier position.
std::int32_t ChooseCandidate(const DecodedSymbol& a, const DecodedSymbol& b) {
    const bool aCounts = a.strength >= kCandidateMinStrength;
    const bool bCounts = b.strength >= kCandidateMinStrength;
    if (!aCounts && !bCounts) return -1;
    if (aCounts != bCounts) return aCounts ? 0 : 1;
    const std::int64_t apart = std::abs(static_cast<std::int64_t>(a.position) - b.position);
    if (apart <= kCandidateSamePosition) return a.strength >= b.strength ? 0 : 1;
    if (a.strength < kCandidateRatio * b.strength) return 1;
    if (b.strength < kCandidateRatio * a.strength) return 0;
    if (a.strength - b.strength > kCandidateLead) return 0;
    if (b.strength - a.strength > kCandidateLead) return 1;
    return a.position <= b.position ? 0 : 1;
}

bool DecodedPacketList::Erase(std::int32_t index) {
    if (index < 0 || index >= Count()) return false;
    // The order is kept and later packets move down one place, so indices above the erased one
    // change.
    packets_.erase(packets_.begin() + index);
    return true;
}

bool AssemblePacket(DecodedPacketList& packets, const DecodedSymbol& symbol, const PacketAssembly& settings) {
    const std::int32_t bits = settings.bitsPerSymbol;
    if (bits < 1 || bits > 32) throw std::invalid_argument("bits per symbol outside 1 to 32");
    // Written as a negated comparison so that a NaN strength is rejected as well.
    if (!(symbol.strength >= settings.minStrength)) return false;
    // The factor is held between 1 and 8, giving a tolerance of 1024 to 8192 samples; NaN counts
    // as 1.
    const float factor = settings.toleranceFactor >= 1.0f ? std::min(settings.toleranceFactor, 8.0f) : 1.0f;
    const double tolerance = static_cast<double>(kToleranceUnit * factor);
    // The shift is done in 64 bits because a width of 32 would be undefined on a 32-bit value.
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    const std::uint64_t low = static_cast<std::uint64_t>(static_cast<std::uint32_t>(symbol.value)) & mask;
    for (std::int32_t i = 0; i < packets.Count(); ++i) {
        DecodedPacket& p = packets.At(i);
        // A full packet takes no more symbols, so a further symbol nearby joins another open
        // packet or starts a new one.
        if (p.symbols < 0 || p.symbols >= settings.symbolsPerPacket) continue;
        const double apart = std::fabs(static_cast<double>(symbol.position) - static_cast<double>(p.position));
        if (apart > tolerance) continue;
        // Earlier symbols move up: with 4 bits, 3 followed by 10 gives 3 * 16 + 10 = 58. The
        // packet keeps the position of its first symbol, so distances do not drift, and its
        // strength is that of its weakest symbol.
        p.value = static_cast<std::int64_t>((static_cast<std::uint64_t>(p.value) << bits) | low);
        p.strength = std::min(p.strength, symbol.strength);
        ++p.symbols;
        return true;
    }
    packets.Append({symbol.position, static_cast<std::int64_t>(low), 1, symbol.strength});
    return true;
}

// Copies the settings unchecked. Most arguments are plain integers of one type, so a swapped pair
// would compile unnoticed.
PayloadLayout MakePayloadLayout(std::int32_t bitsPerSymbol, std::int32_t cyclicStep, std::int32_t sizeFactor,
                                std::int32_t totalBits, std::int32_t paritySymbols, std::int32_t packetExtraSymbols,
                                std::int32_t identifierBits, bool splitPayload, std::vector<LayerRecord> layers) {
    PayloadLayout layout;
    layout.bitsPerSymbol = bitsPerSymbol;
    layout.cyclicStep = cyclicStep;
    layout.sizeFactor = sizeFactor;
    layout.totalBits = totalBits;
    layout.paritySymbols = paritySymbols;
    layout.packetExtraSymbols = packetExtraSymbols;
    layout.identifierBits = identifierBits;
    layout.splitPayload = splitPayload;
    layout.layers = std::move(layers);
    return layout;
}

}  // namespace AudioWM
