/*
 * Holds a payload of two parts, encodes the one being loaded and serves its symbols by index. Load
 * checks the bits, runs them through the chain of that part and stores the result in coded_, which
 * the next load replaces. SymbolAt puts the fixed prefix in front of the first part, while the
 * second part of a split payload has none. Chains are appended before loading, and each append
 * enlarges the buffers to match.
 */
#include "watermark/StackedPld.hpp"

#include <algorithm>

#include "watermark/CyclicEncoder.hpp"

namespace AudioWM {

// Each byte stands for one bit and gets a shift of 0.
std::vector<SymbolRecord> BitsToRecords(std::span<const std::uint8_t> bytes) {
    std::vector<SymbolRecord> records;
    records.reserve(bytes.size());
    for (const std::uint8_t byte : bytes) records.push_back({static_cast<std::int8_t>(byte), 0});
    return records;
}

std::vector<std::int32_t> RecordsToValues(std::span<const SymbolRecord> records) {
    std::vector<std::int32_t> values;
    values.reserve(records.size());
    for (const SymbolRecord& record : records) values.push_back(record.value);
    return values;
}

StackedPld::StackedPld(std::vector<SymbolRecord> prefix, std::int32_t firstSize, std::int32_t secondSize, bool unsplit,
                       std::int32_t bitsPerValue, std::int32_t shiftBits)
    : prefix_(std::move(prefix)),
      firstSize_(firstSize),
      secondSize_(secondSize),
      unsplit_(unsplit),
      bitsPerValue_(bitsPerValue),
      shiftBits_(shiftBits) {
    ReserveBuffers();
}

StackedPld::~StackedPld() {
    secondChain_.reset();
    firstChain_.reset();
}

void StackedPld::AppendFirst(std::unique_ptr<StackedECEnc> encoder) {
    if (firstChain_) {
        firstChain_->Append(std::move(encoder));
    } else {
        firstChain_ = std::move(encoder);
    }
    ReserveBuffers();
}

void StackedPld::AppendSecond(std::unique_ptr<StackedECEnc> encoder) {
    if (secondChain_) {
        secondChain_->Append(std::move(encoder));
    } else {
        secondChain_ = std::move(encoder);
    }
    ReserveBuffers();
}

// Loads run on the embedding thread: everything they fill is sized here, when
// the payload is built.
void StackedPld::ReserveBuffers() {
    const std::int32_t first = std::max(firstSize_, 0);
    const std::int32_t second = unsplit_ ? 0 : std::max(secondSize_, 0);
    // Appending an encoder can change the coded length, so this is worked out again after each
    // append. An unsplit payload never loads its second part and reserves nothing for it.
    const std::int32_t coded = std::max({first, second, FirstCodedLength(first), SecondCodedLength(second)});
    records_.reserve(static_cast<std::size_t>(std::max(first, second)));
    coded_.reserve(static_cast<std::size_t>(coded));
    if (firstChain_) firstChain_->Reserve(first);
    if (secondChain_) secondChain_->Reserve(second);
}

std::int32_t StackedPld::FirstCodedLength(std::int32_t n) const {
    return firstChain_ ? firstChain_->ChainCodedLength(n) : n;
}

std::int32_t StackedPld::SecondCodedLength(std::int32_t n) const {
    return secondChain_ ? secondChain_->ChainCodedLength(n) : n;
}

// Length of the active part, taken from the configured sizes and not from what is loaded. A prefix
// of 4 and a first part of 20 bits coded to 60 records give 64.
std::int32_t StackedPld::PacketLength() const {
    if (firstActive_ || unsplit_) {
        return static_cast<std::int32_t>(prefix_.size()) + FirstCodedLength(firstSize_);
    }
    return SecondCodedLength(secondSize_);
}

// Returns 0 on success and -1 for bits it refuses: a null pointer, a count other than the size of
// the part, or a byte above 1. These tests precede any change, so a refused load leaves the
// previous one in place.
std::int32_t StackedPld::Load(const std::uint8_t* bits, std::int32_t count, bool first) {
    // A zero count only switches the active part; coded_ keeps its records.
    if (count == 0) {
        firstActive_ = first;
        return 0;
    }
    // An unsplit payload encodes every load as its first part.
    const bool asFirst = first || unsplit_;
    const std::int32_t size = asFirst ? firstSize_ : secondSize_;
    if (bits == nullptr || count < 0 || count != size) return -1;
    const std::span<const std::uint8_t> bytes(bits, static_cast<std::size_t>(count));
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b > 1; })) return -1;

    StackedECEnc* chain = asFirst ? firstChain_.get() : secondChain_.get();
    const std::int32_t codedLength = chain ? chain->ChainCodedLength(count) : count;
    if (codedLength < 0) return -1;

    records_.resize(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) records_[i] = {static_cast<std::int8_t>(bytes[i]), 0};
    if (chain) {
        // Resizing keeps the records already there; the chain overwrites the
        // fields it writes.
        coded_.resize(static_cast<std::size_t>(codedLength));
        chain->Encode(records_, count, coded_);
    } else {
        coded_.assign(records_.begin(), records_.end());
    }
    // Stores the part the caller asked for, not asFirst, so SymbolAt reports the request even when
    // an unsplit payload encoded it as first.
    firstActive_ = first;
    return 0;
}

// An override above 0 replaces the stored shift but not the value. Only the lower end of the index
// is limited here; SymbolAt keeps it below the prefix size.
SymbolRecord StackedPld::PrefixAt(std::int32_t index, std::int32_t shiftOverride) const {
    if (prefix_.empty()) return {};
    const SymbolRecord& stored = prefix_[static_cast<std::size_t>(std::max(index, 0))];
    return {stored.value, shiftOverride > 0 ? shiftOverride : stored.shift};
}

SymbolRecord StackedPld::CodedAt(std::int32_t index) const {
    if (coded_.empty()) return {};
    const auto last = static_cast<std::int32_t>(coded_.size()) - 1;
    // An index past the end repeats the last symbol: with 60 records, index 75 reads record 59.
    return coded_[static_cast<std::size_t>(std::clamp(index, 0, last))];
}

SymbolRecord StackedPld::SymbolAt(std::int32_t index, bool& firstPart, std::int32_t shiftOverride) const {
    firstPart = firstActive_;
    if (!firstActive_ && !unsplit_) return CodedAt(index);
    // Until something has been loaded, each index gives the first prefix symbol.
    if (coded_.empty()) return PrefixAt(0, shiftOverride);
    const auto prefixCount = static_cast<std::int32_t>(prefix_.size());
    // With a prefix of 4, index 3 is the last prefix symbol and index 4 reads coded record 0. The
    // shift override affects prefix symbols only.
    if (index < prefixCount) return PrefixAt(index, shiftOverride);
    return CodedAt(index - prefixCount);
}

std::int32_t StackedPld::UnitAt(std::int32_t index) const {
    bool ignored = false;
    SymbolRecord symbol = SymbolAt(index, ignored, 0);
    // Works on a local copy, so the stored records stay unchanged.
    if (shiftBits_ != 0 && firstChain_) firstChain_->EncodeInPlace(symbol);
    return symbol.value;
}

// Encodes the given bits with a temporary encoder and returns the first symbol, without touching
// the loaded payload. Empty bits or refused parameters give a default record.
SymbolRecord StackedPld::EncodeCyclicSymbol(std::span<const std::uint8_t> bits, std::uint32_t range) const {
    if (bits.empty()) return {};
    // A range of 4096 with 3 shift bits gives a step of 512. Counts outside 1 to 31 use the whole
    // range, because shifting a 32-bit value by 32 or more is undefined.
    const std::uint32_t step = shiftBits_ > 0 && shiftBits_ < 32 ? range >> shiftBits_ : range;
    if (!CyclicEncoder::Accepts(bitsPerValue_, step, range)) return {};
    CyclicEncoder encoder(bitsPerValue_, step, range);
    const std::vector<SymbolRecord> records = BitsToRecords(bits);
    const auto n = static_cast<std::int32_t>(records.size());
    std::vector<SymbolRecord> symbols(static_cast<std::size_t>(encoder.CodedLength(n)));
    encoder.Encode(records, n, symbols);
    return symbols.front();
}

}  // namespace AudioWM
