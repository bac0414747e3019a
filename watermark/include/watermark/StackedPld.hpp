#pragma once

// The payload with a prefix and one encoder chain per part. The builder steps
// (watermark/PayloadBuilders.hpp) make it and attach the chains.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "watermark/Payload.hpp"
#include "watermark/StackedECEnc.hpp"

namespace AudioWM {

// One record per byte: value = the byte read as a signed 8-bit integer,
// shift 0.
std::vector<SymbolRecord> BitsToRecords(std::span<const std::uint8_t> bytes);
// The values of the records, in order.
std::vector<std::int32_t> RecordsToValues(std::span<const SymbolRecord> records);

class StackedPld : public Payload {
public:
    StackedPld(std::vector<SymbolRecord> prefix, std::int32_t firstSize, std::int32_t secondSize, bool unsplit,
               std::int32_t bitsPerValue, std::int32_t shiftBits);
    ~StackedPld() override;

    // Attach an encoder behind the last one of a part's chain (it becomes the
    // head when the part has none) and size the buffers for the part.
    void AppendFirst(std::unique_ptr<StackedECEnc> encoder);
    void AppendSecond(std::unique_ptr<StackedECEnc> encoder);

    std::int32_t UnitAt(std::int32_t index) const override;
    SymbolRecord SymbolAt(std::int32_t index, bool& firstPart, std::int32_t shiftOverride) const override;
    std::int32_t PacketLength() const override;
    std::int32_t FirstPartSize() const override { return firstSize_; }
    std::int32_t SecondPartSize() const override { return unsplit_ ? 0 : secondSize_; }
    std::int32_t Load(const std::uint8_t* bits, std::int32_t count, bool first) override;
    SymbolRecord EncodeCyclicSymbol(std::span<const std::uint8_t> bits, std::uint32_t range) const override;
    std::int32_t FirstCodedLength(std::int32_t n) const override;
    std::int32_t SecondCodedLength(std::int32_t n) const override;

    const std::vector<SymbolRecord>& Prefix() const { return prefix_; }
    const StackedECEnc* FirstChain() const { return firstChain_.get(); }
    const StackedECEnc* SecondChain() const { return secondChain_.get(); }
    // The coded symbols of the part loaded last.
    const std::vector<SymbolRecord>& Coded() const { return coded_; }
    bool FirstActive() const { return firstActive_; }
    bool Unsplit() const { return unsplit_; }
    std::int32_t BitsPerValue() const { return bitsPerValue_; }
    std::int32_t ShiftBits() const { return shiftBits_; }

private:
    void ReserveBuffers();
    SymbolRecord PrefixAt(std::int32_t index, std::int32_t shiftOverride) const;
    SymbolRecord CodedAt(std::int32_t index) const;

    std::vector<SymbolRecord> prefix_;
    std::unique_ptr<StackedECEnc> firstChain_;
    std::unique_ptr<StackedECEnc> secondChain_;
    std::int32_t firstSize_;   // payload bits
    std::int32_t secondSize_;  // payload bits
    std::vector<SymbolRecord> coded_;
    bool firstActive_ = true;
    bool unsplit_;
    std::int32_t bitsPerValue_;
    std::int32_t shiftBits_;
    std::vector<SymbolRecord> records_;  // the loaded bits as records; reused between loads
};

}  // namespace AudioWM
