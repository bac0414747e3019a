/*
 * Checks a payload that turns the bits of one of two parts into value and shift symbols and hands
 * them out by index, with an optional prefix in front. Build assembles the payload through the
 * builder functions in their required order: descriptor, cyclic symbols, parity. Expected codes
 * the same bits with a separate chain, and the tests compare this with what Load stores and
 * SymbolAt returns. The payload remembers the last accepted load and its active part, so the order
 * of loads matters. A last group of tests decodes the symbols back to bits and counts allocations.
 */
#include <gtest/gtest.h>
#include <test_helpers/CountingAllocator.hpp>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "PayloadInverse.hpp"
#include "watermark/CyclicEncoder.hpp"
#include "watermark/ParityEncSymb.hpp"
#include "watermark/PayloadBuilders.hpp"
#include "watermark/StackedPld.hpp"

namespace {

using namespace AudioWM;
using Bytes = std::vector<std::uint8_t>;

// The extreme values show that indices and counts are checked without arithmetic that overflows,
// such as subtracting the prefix length from the smallest integer.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// A payload built the way the engine builds it: stacked, cyclic symbols, then
// parity on the parts that are present.
struct Built {
    std::unique_ptr<PayloadDescriptor> descriptor;
    // Points into the object owned by descriptor, so it is valid for as long as that descriptor
    // lives. Moving a Built leaves it valid, because the payload itself does not move.
    StackedPld* payload = nullptr;
};

Built Build(const std::vector<SymbolRecord>* prefix, std::int32_t firstSize, std::int32_t secondSize, bool unsplit,
            std::int32_t bitsPerValue, std::int32_t step, std::int32_t range, std::int32_t parity) {
    Built b;
    // The bits needed to number the shifts: a range of 2048 in steps of 256 has 8 positions, hence
    // 3 bits.
    const std::int32_t shiftBits = CyclicEncoder::ShiftBitsFor(static_cast<std::uint32_t>(step), range);
    b.descriptor = aspm_emb_pld_stacked(prefix, firstSize, secondSize, 17, unsplit, bitsPerValue, shiftBits);
    // EXPECT rather than ASSERT, since gtest's fatal assertions can be used only in functions that
    // return void.
    EXPECT_EQ(aspm_emb_pld_add_bit2CyclicSymbol(b.descriptor.get(), bitsPerValue, unsplit, step, range), 0);
    if (parity > 0) {
        // The two sizes serve as presence flags here: a part whose size is 0 gets no parity in a
        // split payload.
        EXPECT_EQ(aspm_emb_pld_add_parity(b.descriptor.get(), parity, unsplit, 0, firstSize, secondSize), 0);
    }
    b.payload = dynamic_cast<StackedPld*>(b.descriptor->payload.get());
    return b;
}

// One byte per bit, holding 0 or 1, as Load refuses other values. The generator is passed by
// reference, so successive calls give different bits, and a fixed seed repeats them.
Bytes RandomBits(std::mt19937& random, std::int32_t n) {
    Bytes bits(static_cast<std::size_t>(n));
    for (auto& bit : bits) bit = static_cast<std::uint8_t>(random() % 2);
    return bits;
}

// The symbols a standard chain makes of these bits, computed apart from the payload.
std::vector<SymbolRecord> Expected(std::int32_t a, std::uint32_t step, std::uint32_t range, std::int32_t parity,
                                   bool odd, const Bytes& bits) {
    CyclicEncoder chain(a, step, range);
    // The parity bits are added before the bits are grouped into symbols, so they count towards
    // the coded length: 8 + 5 = 13 bits fill three 5-bit symbols.
    chain.Append(std::make_unique<ParityEncSymb>(parity, odd));
    const auto n = static_cast<std::int32_t>(bits.size());
    std::vector<SymbolRecord> in;
    for (auto bit : bits) in.push_back({bit, 0});
    std::vector<SymbolRecord> out(static_cast<std::size_t>(chain.ChainCodedLength(n)));
    chain.Encode(in, n, out);
    return out;
}

// Split payload with a two-symbol prefix, 2 value + 3 shift bits per symbol
// (step 256 of 2048), 5 parity bits: first part 8 bits -> 3 symbols, second
// part 12 bits -> 4 symbols.
class SplitPayloadTest : public ::testing::Test {
protected:
    // Members are initialised in the order of declaration, which matters here: built_ uses
    // prefix_, pld_ refers into built_, and the bits must be drawn before their expected symbols
    // are computed.
    const std::vector<SymbolRecord> prefix_{{16, 0}, {17, 4096}};
    Built built_ = Build(&prefix_, 8, 12, false, 2, 256, 2048, 5);
    StackedPld& pld_ = *built_.payload;
    std::mt19937 random_{7};
    const Bytes first_ = RandomBits(random_, 8);
    const Bytes second_ = RandomBits(random_, 12);
    // The part decides the parity: odd for the first, even for the second. Swapping the flags
    // would change the expected parity bits.
    const std::vector<SymbolRecord> firstCoded_ = Expected(2, 256, 2048, 5, true, first_);
    const std::vector<SymbolRecord> secondCoded_ = Expected(2, 256, 2048, 5, false, second_);
};

TEST_F(SplitPayloadTest, SymbolTableOverStatesIndicesAndOverrides) {
    // Fatal checks, because the table below indexes both lists without bounds checks.
    ASSERT_EQ(firstCoded_.size(), 3u);
    ASSERT_EQ(secondCoded_.size(), 4u);
    EXPECT_EQ(pld_.FirstPartSize(), 8);
    EXPECT_EQ(pld_.SecondPartSize(), 12);
    EXPECT_EQ(pld_.FirstCodedLength(8), 3);
    // 12 + 5 = 17 bits at 5 bits per symbol round up to 4.
    EXPECT_EQ(pld_.SecondCodedLength(12), 4);

    // The numeric values index packetLengths further down, so both must keep the same order.
    enum class State { Nothing, First, Second, SecondThenSwitchToFirst };
    struct Row {
        State state;
        std::int32_t index;
        std::int32_t override;
        SymbolRecord want;
        bool wantFirst;
    };
    const auto f = [&](std::size_t i) {
        return firstCoded_[i];
    };
    const auto s = [&](std::size_t i) {
        return secondCoded_[i];
    };
    const Row rows[] = {
        // Nothing loaded: the first prefix symbol for every index; the override replaces its shift.
        {State::Nothing, 0, 0, {16, 0}, true},
        {State::Nothing, 4, 0, {16, 0}, true},
        {State::Nothing, kMax, 0, {16, 0}, true},
        {State::Nothing, 3, 12288, {16, 12288}, true},
        // First-part packet: prefix, then the coded first part.
        {State::First, 0, 0, {16, 0}, true},
        {State::First, 1, 0, {17, 4096}, true},
        {State::First, 1, -5, {17, 4096}, true},  // an override of 0 or less keeps the stored shift
        {State::First, 1, 8192, {17, 8192}, true},
        {State::First, 2, 0, f(0), true},
        {State::First, 4, 0, f(2), true},
        {State::First, 4, 8192, f(2), true},  // coded symbols never take the override
        // Second-part packet: coded symbols only, no prefix.
        {State::Second, 0, 0, s(0), false},
        {State::Second, 0, 8192, s(0), false},
        {State::Second, 3, 0, s(3), false},
        // An empty load only switches the part: the second part's symbols follow the prefix.
        {State::SecondThenSwitchToFirst, 1, 0, {17, 4096}, true},
        {State::SecondThenSwitchToFirst, 2, 0, s(0), true},
        // Indices outside the packet are clamped, never read past the lists.
        {State::First, -1, 0, {16, 0}, true},
        {State::First, kMin, 0, {16, 0}, true},
        {State::First, 5, 0, f(2), true},
        {State::First, kMax, 0, f(2), true},
        {State::Second, -3, 0, s(0), false},
        {State::Second, 4, 0, s(3), false},
        {State::Second, kMax, 0, s(3), false},
        {State::SecondThenSwitchToFirst, kMax, 0, s(3), true},
    };
    // Two prefix symbols plus three coded ones make 5, also before any load; a second part has 4
    // and no prefix. After the empty load the length is again that of the first part, 2 + 3 = 5,
    // although the four stored second-part symbols are still readable behind the prefix.
    const std::int32_t packetLengths[] = {5, 5, 4, 5};
    for (const Row& row : rows) {
        // A new payload for each row, since loads leave state behind and the Nothing rows need one
        // that has not been loaded.
        Built fresh = Build(&prefix_, 8, 12, false, 2, 256, 2048, 5);
        StackedPld& pld = *fresh.payload;
        switch (row.state) {
            case State::Nothing:
                break;
            case State::First:
                ASSERT_EQ(pld.Load(first_.data(), 8, true), 0);
                break;
            case State::Second:
                ASSERT_EQ(pld.Load(second_.data(), 12, false), 0);
                break;
            case State::SecondThenSwitchToFirst:
                ASSERT_EQ(pld.Load(second_.data(), 12, false), 0);
                // No bits and a count of 0 is an accepted load: it changes the active part and
                // keeps the coded symbols.
                ASSERT_EQ(pld.Load(nullptr, 0, true), 0);
                break;
        }
        SCOPED_TRACE("state " + std::to_string(static_cast<int>(row.state)) + ", index " + std::to_string(row.index) +
                     ", override " + std::to_string(row.override));
        // Starts as the opposite of the expected value, so the check below fails if SymbolAt does
        // not write the flag.
        bool firstPart = !row.wantFirst;
        EXPECT_EQ(pld.SymbolAt(row.index, firstPart, row.override), row.want);
        EXPECT_EQ(firstPart, row.wantFirst);
        EXPECT_EQ(pld.PacketLength(), packetLengths[static_cast<int>(row.state)]);
    }
}

TEST_F(SplitPayloadTest, RefusedLoadsChangeNothing) {
    ASSERT_EQ(pld_.Load(first_.data(), 8, true), 0);
    // A copy, not a reference, so that changes to the payload's list would show in the comparison
    // at the end.
    const std::vector<SymbolRecord> coded = pld_.Coded();

    Bytes notBits = first_;
    for (std::uint8_t bad : {std::uint8_t{2}, std::uint8_t{255}}) {
        notBits[5] = bad;
        // The count is right for the first part, so the one bad byte is the reason for refusal.
        EXPECT_EQ(pld_.Load(notBits.data(), 8, true), -1) << int(bad);
        EXPECT_EQ(pld_.Load(notBits.data(), 8, false), -1) << int(bad);
    }
    // Every byte is a valid bit, so the entries below that use this buffer can be refused for
    // their count alone.
    const Bytes longer(64, 1);
    struct Refused {
        const std::uint8_t* bits;
        std::int32_t count;
        bool first;
    };
    // A count must equal the size of the part it is loaded for: 12 is refused for the first part
    // and 8 for the second, though each fits the other. A null pointer is refused when the count
    // is not 0.
    const Refused refused[] = {
        {longer.data(), 7, true},     {longer.data(), 9, true},   {longer.data(), 12, true},
        {longer.data(), 8, false},    {longer.data(), 13, false}, {longer.data(), -8, true},
        {longer.data(), kMin, false}, {nullptr, 8, true},         {longer.data(), kMax, true},
    };
    for (const Refused& r : refused) EXPECT_EQ(pld_.Load(r.bits, r.count, r.first), -1) << r.count;

    EXPECT_EQ(pld_.Coded(), coded);
    // Some of the refused loads named the second part; the active part must not have switched.
    EXPECT_TRUE(pld_.FirstActive());
    EXPECT_EQ(pld_.PacketLength(), 5);
    bool firstPart = false;
    // Index 2 is the first position after the two prefix symbols.
    EXPECT_EQ(pld_.SymbolAt(2, firstPart, 0), firstCoded_[0]);

    // The same payload loads again, and a second-part load replaces the list.
    EXPECT_EQ(pld_.Load(second_.data(), 12, false), 0);
    EXPECT_EQ(pld_.Coded(), secondCoded_);
}

TEST(StackedPayloadTest, UnsplitPayloadUsesTheFirstPartForEveryLoad) {
    const std::vector<SymbolRecord> prefix{{16, 0}};
    Built built = Build(&prefix, 16, 20, true, 4, 32768, 32768, 4);
    StackedPld& pld = *built.payload;
    ASSERT_NE(pld.FirstChain(), nullptr);
    EXPECT_EQ(pld.SecondChain(), nullptr);
    // The 20 passed to Build is dropped: an unsplit payload has one part.
    EXPECT_EQ(pld.SecondPartSize(), 0);
    // Step and range are equal, so there is one shift position and no shift bit; a symbol holds
    // just the 4 value bits.
    EXPECT_EQ(pld.PacketLength(), 6);  // 1 prefix + (16 + 4) / 4

    std::mt19937 random(3);
    const Bytes bits = RandomBits(random, 16);
    EXPECT_EQ(pld.Load(bits.data(), 20, false), -1);  // the second size means nothing here
    // The flag says second part, but the load goes through the first chain and needs the first
    // size.
    ASSERT_EQ(pld.Load(bits.data(), 16, false), 0);
    EXPECT_EQ(pld.PacketLength(), 6);
    EXPECT_EQ(pld.Coded(), Expected(4, 32768, 32768, 4, true, bits));  // first chain, odd parity
    bool firstPart = true;
    EXPECT_EQ(pld.SymbolAt(0, firstPart, 0), (SymbolRecord{16, 0}));
    // SymbolAt reports the flag given to Load, yet index 0 is still the prefix symbol. In a split
    // payload a second part has no prefix.
    EXPECT_FALSE(firstPart);
    EXPECT_EQ(pld.SymbolAt(1, firstPart, 0), pld.Coded()[0]);
}

TEST(StackedPayloadTest, WithoutPrefixOrChain) {
    Built built;
    // The cyclic step is left out on purpose of this case, so no chain exists and Load stores the
    // bits as they are.
    built.descriptor = aspm_emb_pld_stacked(nullptr, 3, 0, 17, true, 1, 0);
    StackedPld& pld = dynamic_cast<StackedPld&>(*built.descriptor->payload);
    // The builder was passed 17, yet the count is 2, which is 2^1 for one bit per value.
    EXPECT_EQ(built.descriptor->valueCount, 2);
    EXPECT_EQ(built.descriptor->dataValueCount, 0);
    EXPECT_TRUE(pld.Prefix().empty());
    bool firstPart = false;
    // Nothing loaded and no prefix: a neutral symbol, whatever the index.
    for (std::int32_t index : {0, 1, -1, kMax}) EXPECT_EQ(pld.SymbolAt(index, firstPart, 512), (SymbolRecord{}));
    // Without a chain the bits are the symbols.
    const Bytes bits{1, 0, 1};
    ASSERT_EQ(pld.Load(bits.data(), 3, true), 0);
    EXPECT_EQ(pld.PacketLength(), 3);
    EXPECT_EQ(pld.FirstCodedLength(3), 3);
    EXPECT_EQ(pld.SymbolAt(2, firstPart, 512), (SymbolRecord{1, 0}));
    // Index 9 is clamped to the last of the three symbols.
    EXPECT_EQ(pld.SymbolAt(9, firstPart, 0), (SymbolRecord{1, 0}));
}

TEST(StackedPayloadTest, BuilderStepsFillTheDescriptorAndTheChains) {
    const std::vector<SymbolRecord> prefix{{17, 0}};
    auto d = aspm_emb_pld_stacked(&prefix, 32, 16, -1, false, 4, 4);
    EXPECT_EQ(d->valueCount, -1);
    EXPECT_EQ(d->dataValueCount, 16);
    EXPECT_EQ(aspm_emb_pld_add_bit2CyclicSymbol(d.get(), 4, false, 1024, 16384), 0);
    EXPECT_EQ(d->valueCount, 16);  // a negative value count becomes 2^bits per value

    // Both steps report a missing descriptor, or one without a payload, by returning -1.
    EXPECT_EQ(aspm_emb_pld_add_bit2CyclicSymbol(nullptr, 4, false, 1024, 16384), -1);
    EXPECT_EQ(aspm_emb_pld_add_parity(nullptr, 8, false, 0, 32, 16), -1);
    PayloadDescriptor empty;
    EXPECT_EQ(aspm_emb_pld_add_bit2CyclicSymbol(&empty, 4, false, 1024, 16384), -1);
    EXPECT_EQ(aspm_emb_pld_add_parity(&empty, 8, false, 0, 32, 16), -1);

    // Refused steps leave the chains as they were.
    auto& pld = dynamic_cast<StackedPld&>(*d->payload);
    EXPECT_EQ(aspm_emb_pld_add_bit2CyclicSymbol(d.get(), 0, false, 0, 16384), -1);  // a symbol without a bit
    EXPECT_EQ(aspm_emb_pld_add_parity(d.get(), -1, false, 0, 32, 16), -1);
    // A null successor means that no parity was appended to the chain.
    EXPECT_EQ(pld.FirstChain()->Next(), nullptr);
    EXPECT_EQ(pld.SecondChain()->Next(), nullptr);

    // Which chain receives which parity, by unsplit and the two part flags.
    struct Row {
        bool unsplit;
        std::int32_t firstFlag, secondFlag;
        bool wantFirstOdd, wantSecondEven;
    };
    // In a split payload each flag controls its own chain. An unsplit one ignores both: its single
    // chain gets odd parity even when the first flag is 0.
    const Row rows[] = {
        {false, 32, 16, true, true}, {false, 32, 0, true, false}, {false, 0, 16, false, true},
        {false, 0, 0, false, false}, {true, 0, 16, true, false},  {true, 32, 16, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.unsplit) + " " + std::to_string(row.firstFlag) + " " +
                     std::to_string(row.secondFlag));
        // Built anew for each row, because parity appended for one row would stay in the chain for
        // the next.
        auto desc = aspm_emb_pld_stacked(&prefix, 32, 16, 18, row.unsplit, 4, 4);
        ASSERT_EQ(aspm_emb_pld_add_bit2CyclicSymbol(desc.get(), 4, row.unsplit, 1024, 16384), 0);
        ASSERT_EQ(aspm_emb_pld_add_parity(desc.get(), 8, row.unsplit, 12345, row.firstFlag, row.secondFlag), 0);
        const auto& p = dynamic_cast<const StackedPld&>(*desc->payload);
        // The cast gives null both for a chain without a successor and for a successor of another
        // type.
        const auto* firstParity = dynamic_cast<const ParityEncSymb*>(p.FirstChain()->Next());
        EXPECT_EQ(firstParity != nullptr, row.wantFirstOdd);
        if (firstParity) {
            EXPECT_TRUE(firstParity->Odd());
            EXPECT_EQ(firstParity->ParityCount(), 8);
        }
        // The second chain exists only in split payloads, so the pointer has to be tested before
        // its successor is read.
        EXPECT_EQ(p.SecondChain() != nullptr, !row.unsplit);
        const auto* secondParity =
            p.SecondChain() ? dynamic_cast<const ParityEncSymb*>(p.SecondChain()->Next()) : nullptr;
        EXPECT_EQ(secondParity != nullptr, row.wantSecondEven);
        if (secondParity) {
            EXPECT_FALSE(secondParity->Odd());
        }
    }
}

// The three layer configurations end to end: builder steps, loads of both
// parts, the symbols the core reads, and the test-side inverse back to the
// payload bits.
TEST(StackedPayloadTest, LayerConfigurationsRoundTripThroughTheInverse) {
    struct Config {
        const char* name;
        std::int32_t prefixValue;
        std::int32_t firstSize, secondSize;
        std::int32_t step, range;
        std::int32_t parity;
        std::int32_t firstPacket, secondPacket;
    };
    // Packet lengths follow from the sizes. For "13", 16 shift positions give 4 + 4 bits per
    // symbol, so the first part needs 1 + (32 + 8) / 8 = 6 symbols and the second (16 + 8) / 8 =
    // 3. For "18", 32 positions give 9 bits: 1 + 45 / 9 = 6 and 36 / 9 = 4.
    const Config configs[] = {
        {"10", 16, 16, 20, 32768, 32768, 4, 6, 6},
        {"13", 17, 32, 16, 1024, 16384, 8, 6, 3},
        {"18", 17, 36, 27, 1024, 32768, 9, 6, 4},
    };
    std::mt19937 random(18);
    for (const Config& c : configs) {
        SCOPED_TRACE(std::string("configuration ") + c.name);
        const std::vector<SymbolRecord> prefix{{c.prefixValue, 0}};
        Built built = Build(&prefix, c.firstSize, c.secondSize, false, 4, c.step, c.range, c.parity);
        StackedPld& pld = *built.payload;
        const PayloadInverse::SymbolLayout layout{4, static_cast<std::uint32_t>(c.step),
                                                  static_cast<std::uint32_t>(c.range)};
        for (int round = 0; round < 10; ++round) {
            // The parts alternate on one payload, so each load has to replace the symbols of the
            // other part completely.
            for (const bool first : {true, false}) {
                const std::int32_t size = first ? c.firstSize : c.secondSize;
                const Bytes bits = RandomBits(random, size);
                ASSERT_EQ(pld.Load(bits.data(), size, first), 0);
                const std::int32_t length = pld.PacketLength();
                ASSERT_EQ(length, first ? c.firstPacket : c.secondPacket);
                std::vector<SymbolRecord> symbols;
                // The first part starts at index 1 to skip the prefix, which carries no payload
                // bits.
                for (std::int32_t i = first ? 1 : 0; i < length; ++i) {
                    bool firstPart = !first;
                    // The override of 4096 must leave coded symbols alone; if it reached their
                    // shifts, the bits decoded below would differ.
                    symbols.push_back(pld.SymbolAt(i, firstPart, first ? 4096 : 0));
                    ASSERT_EQ(firstPart, first);
                    // Coded values take 4 bits and stay below 16, while the prefix values 16 and
                    // 17 lie outside that range.
                    ASSERT_LT(symbols.back().value, 16);
                    ASSERT_LT(symbols.back().shift, c.range);
                }
                const auto decoded = PayloadInverse::DecodePart(symbols, layout, size, c.parity, first);
                ASSERT_TRUE(decoded.has_value());
                EXPECT_EQ(*decoded, bits);
            }
        }
    }
}

TEST(StackedPayloadTest, UnitAtFoldsAndEncodeCyclicSymbolPacks) {
    const std::vector<SymbolRecord> prefix{{17, 3072}};
    Built built = Build(&prefix, 6, 6, false, 2, 256, 2048, 2);
    StackedPld& pld = *built.payload;
    const Bytes bits{1, 0, 1, 1, 0, 0};
    ASSERT_EQ(pld.Load(bits.data(), 6, true), 0);
    // A unit is the value times the 8 shift positions plus the shift index, here 148. The index 12
    // lies beyond those 8 positions and is added without being reduced.
    EXPECT_EQ(pld.UnitAt(0), 17 * 8 + 12);  // prefix: shift 3072 is index 12
    // The first five bits 1 0 1 1 0 split into value 10 = 2 and shift index 110 = 6, so the shift
    // is 6 * 256 = 1536 and the unit 2 * 8 + 6 = 22.
    EXPECT_EQ(pld.UnitAt(1), 22);           // {2, 1536}
    EXPECT_EQ(pld.UnitAt(2), 8);            // {1, 0}

    EXPECT_EQ(pld.EncodeCyclicSymbol(Bytes{1, 0, 1, 1, 0}, 2048), (SymbolRecord{2, 1536}));
    // No bits at all give a default symbol.
    EXPECT_EQ(pld.EncodeCyclicSymbol(Bytes{}, 2048), (SymbolRecord{}));
}

TEST(StackedPayloadTest, LoadsAndLookupsDoNotAllocateOnceBuilt) {
    const std::vector<SymbolRecord> prefix{{17, 0}};
    Built built = Build(&prefix, 36, 27, false, 4, 1024, 32768, 9);
    StackedPld& pld = *built.payload;
    std::mt19937 random(5);
    const Bytes first = RandomBits(random, 36);
    const Bytes second = RandomBits(random, 27);

    // Created after the payload and both bit vectors, whose own allocations would otherwise be
    // counted.
    test_helpers::AllocationCounter counter;
    std::int64_t sum = 0;
    for (int round = 0; round < 3; ++round) {
        for (const bool isFirst : {true, false}) {
            // Load returns 0 on success and -1 on refusal. Adding the results up keeps gtest
            // assertions, which may allocate, out of the counted loops.
            sum += pld.Load(isFirst ? first.data() : second.data(), isFirst ? 36 : 27, isFirst);
            for (std::int32_t i = 0; i < pld.PacketLength(); ++i) {
                bool firstPart = false;
                sum += pld.SymbolAt(i, firstPart, 8192).value;
            }
        }
    }
    EXPECT_EQ(counter.Count(), 0);
    // Uses the result of the loops; the prefix value 17, read once per first-part load, already
    // makes the sum positive.
    EXPECT_GT(sum, 0);
}

}  // namespace
