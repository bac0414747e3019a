#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "PayloadInverse.hpp"
#include "watermark/CyclicEncoder.hpp"
#include "watermark/ParityEncSymb.hpp"

namespace {

using namespace AudioWM;

std::vector<SymbolRecord> Bits(std::initializer_list<int> bits) {
    std::vector<SymbolRecord> records;
    for (int b : bits) records.push_back({b, 0});
    return records;
}

// Runs a chain over all of `input` into a fresh output of its coded length.
std::vector<SymbolRecord> EncodeAll(StackedECEnc& chain, const std::vector<SymbolRecord>& input) {
    const auto n = static_cast<std::int32_t>(input.size());
    std::vector<SymbolRecord> output(static_cast<std::size_t>(chain.ChainCodedLength(n)));
    chain.Encode(input, n, output);
    return output;
}

// Cyclic encoder (2, 256, 2048) behind which odd parity over 2 groups adds
// its bits first.
std::unique_ptr<StackedECEnc> StandardChain(std::int32_t bitsPerValue, std::uint32_t step, std::uint32_t range,
                                            std::int32_t parity, bool odd) {
    auto head = std::make_unique<CyclicEncoder>(bitsPerValue, step, range);
    head->Append(std::make_unique<ParityEncSymb>(parity, odd));
    return head;
}

TEST(ErrorCorrectionTest, WorkedExampleThroughTheStandardChain) {
    auto chain = StandardChain(2, 256, 2048, 2, true);
    const auto& cyclic = static_cast<const CyclicEncoder&>(*chain);
    EXPECT_EQ(cyclic.ShiftBits(), 3);
    EXPECT_EQ(cyclic.BitsPerSymbol(), 5);
    EXPECT_EQ(chain->ChainCodedLength(6), 2);
    EXPECT_EQ(chain->ChainCodedLength(0), 1);  // the parity bits alone fill one symbol

    const auto symbols = EncodeAll(*chain, Bits({1, 0, 1, 1, 0, 0}));
    ASSERT_EQ(symbols.size(), 2u);
    EXPECT_EQ(symbols[0], (SymbolRecord{2, 1536}));
    EXPECT_EQ(symbols[1], (SymbolRecord{1, 0}));

    SymbolRecord folded = symbols[0];
    chain->EncodeInPlace(folded);
    EXPECT_EQ(folded, (SymbolRecord{22, 0}));
    // The parity encoder behind it folds nothing.
    SymbolRecord untouched{3, 512};
    chain->Next()->EncodeInPlace(untouched);
    EXPECT_EQ(untouched, (SymbolRecord{3, 512}));
}

TEST(ErrorCorrectionTest, CyclicEncoderSplitsBitsBetweenValueAndShift) {
    struct Case {
        std::int32_t a;
        std::uint32_t step, range;
        std::int32_t bitsPerSymbol, shiftBits;
    };
    const Case cases[] = {
        {2, 256, 2048, 5, 3},
        {4, 0, 2048, 4, 0},
        {4, 32768, 32768, 4, 0},
        {4, 1024, 16384, 8, 4},
        {4, 1024, 32768, 9, 5},
        {2, 256, 3000, 5, 3},
        {0, 256, 512, 1, 1},
        {4, 1, 0xFFFFFFFFu, 35, 31},
        // A step beyond the range leaves no second shift position: no shift bits.
        {4, 4096, 2048, 4, 0},
        {1, 4096, 2048, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.step) + ", " + std::to_string(c.range));
        const CyclicEncoder encoder(c.a, c.step, c.range);
        EXPECT_EQ(encoder.BitsPerSymbol(), c.bitsPerSymbol);
        EXPECT_EQ(encoder.ShiftBits(), c.shiftBits);
    }
    // Symbols without a bit would divide by zero; values beyond 31 bits do not fit.
    EXPECT_FALSE(CyclicEncoder::Accepts(0, 0, 2048));
    EXPECT_FALSE(CyclicEncoder::Accepts(0, 4096, 2048));
    EXPECT_FALSE(CyclicEncoder::Accepts(-1, 256, 2048));
    EXPECT_FALSE(CyclicEncoder::Accepts(32, 0, 0));
    EXPECT_TRUE(CyclicEncoder::Accepts(31, 0, 0));
    EXPECT_THROW(CyclicEncoder(0, 0, 2048), std::invalid_argument);
}

TEST(ErrorCorrectionTest, CyclicEncoderEdgeSymbols) {
    // Without a step every shift is 0 and each symbol holds 4 bits.
    CyclicEncoder noShift(4, 0, 2048);
    EXPECT_EQ(EncodeAll(noShift, Bits({1, 0, 1, 1, 0, 1, 1, 1, 1})),
              (std::vector<SymbolRecord>{{11, 0}, {7, 0}, {8, 0}}));

    // Partial last symbol, 2 value bits of 5: bit 5 lands shifted left by 1.
    CyclicEncoder cyclic(2, 256, 2048);
    EXPECT_EQ(EncodeAll(cyclic, Bits({1, 0, 1, 1, 0, 1})), (std::vector<SymbolRecord>{{2, 1536}, {2, 0}}));
    // A short last group of shift bits is not padded: one bit 1 gives index 1.
    EXPECT_EQ(EncodeAll(cyclic, Bits({0, 0, 0, 0, 0, 1, 1, 1})), (std::vector<SymbolRecord>{{0, 0}, {3, 256}}));

    // A range that is not a power of two of steps: 1000 / 256 = 3 positions carry 1 bit.
    CyclicEncoder uneven(1, 256, 1000);
    EXPECT_EQ(EncodeAll(uneven, Bits({1, 1, 0, 1})), (std::vector<SymbolRecord>{{1, 256}, {0, 256}}));

    // One bit per symbol: the bit is the value.
    CyclicEncoder single(1, 0, 0);
    EXPECT_EQ(EncodeAll(single, Bits({1, 0, 1})), (std::vector<SymbolRecord>{{1, 0}, {0, 0}, {1, 0}}));
}

TEST(ErrorCorrectionTest, ParityBitsAndPassThrough) {
    struct Case {
        std::int32_t parity;
        bool odd;
        std::vector<int> in;
        std::vector<int> out;
    };
    const Case cases[] = {
        {1, true, {0, 0, 0}, {0, 0, 0, 1}},
        {1, true, {1, 1, 0}, {1, 1, 0, 1}},
        {1, false, {1, 1, 0}, {1, 1, 0, 0}},
        {2, true, {1, 0, 1, 1, 0, 0}, {1, 0, 1, 1, 0, 0, 1, 0}},
        {3, false, {1, 1}, {1, 1, 1, 1, 0}},  // more groups than bits: an empty group has even parity 0
        {2, true, {}, {1, 1}},
        // Without parity bits the data still comes through.
        {0, true, {1, 0, 1}, {1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("P=" + std::to_string(c.parity) + (c.odd ? " odd" : " even"));
        ParityEncSymb parity(c.parity, c.odd);
        std::vector<SymbolRecord> in;
        for (int b : c.in) in.push_back({b, 0});
        // Only values are written: the shifts keep what the output held.
        std::vector<SymbolRecord> out(c.out.size(), SymbolRecord{9, 77});
        parity.Encode(in, static_cast<std::int32_t>(in.size()), out);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].value, c.out[i]) << "record " << i;
            EXPECT_EQ(out[i].shift, 77) << "record " << i;
        }
    }
    EXPECT_THROW(ParityEncSymb(-1, true), std::invalid_argument);
}

// Random payloads of random lengths through random standard chains: the coded
// length is ceil((n + P) / bits per symbol), parity holds, and the test-side
// inverse returns the bits (which covers partial last symbols).
TEST(ErrorCorrectionTest, StandardChainRoundTripsRandomPayloads) {
    struct Layout {
        std::int32_t a;
        std::uint32_t step, range;
    };
    const Layout layouts[] = {{4, 32768, 32768}, {4, 1024, 16384}, {4, 1024, 32768}, {2, 256, 2048},
                              {1, 0, 0},         {3, 0, 2048},     {0, 128, 2048}};
    std::mt19937 random(20261216);
    for (const Layout& layout : layouts) {
        const PayloadInverse::SymbolLayout inverse{layout.a, layout.step, layout.range};
        for (int trial = 0; trial < 40; ++trial) {
            const auto n = static_cast<std::int32_t>(random() % 120);
            const auto parity = static_cast<std::int32_t>(random() % 10);
            const bool odd = random() % 2 == 0;
            SCOPED_TRACE("a=" + std::to_string(layout.a) + " step=" + std::to_string(layout.step) +
                         " n=" + std::to_string(n) + " P=" + std::to_string(parity));
            std::vector<SymbolRecord> input(static_cast<std::size_t>(n));
            std::vector<std::uint8_t> bits;
            for (auto& record : input) {
                record.value = static_cast<std::int32_t>(random() % 2);
                bits.push_back(static_cast<std::uint8_t>(record.value));
            }
            auto chain = StandardChain(layout.a, layout.step, layout.range, parity, odd);
            const std::int32_t width = inverse.BitsPerSymbol();
            ASSERT_EQ(chain->ChainCodedLength(n), (n + parity + width - 1) / width);

            const auto symbols = EncodeAll(*chain, input);
            for (const SymbolRecord& s : symbols) {
                ASSERT_GE(s.value, 0);
                ASSERT_LT(s.value, 1 << layout.a);
                ASSERT_LT(static_cast<std::uint32_t>(s.shift), std::max(layout.range, 1u));
            }
            const auto decoded = PayloadInverse::DecodePart(symbols, inverse, n, parity, odd);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(*decoded, bits);
            // A flipped coded bit breaks one parity group.
            if (n > 0) {
                auto coded = PayloadInverse::SymbolsToBits(symbols, inverse, n + parity);
                coded[random() % static_cast<std::size_t>(n)] ^= 1u;
                EXPECT_EQ(PayloadInverse::StripParity(coded, parity, odd).has_value(), parity == 0);
            }
        }
    }
}

// An encoder that counts its destructions and passes records through.
struct CountingEncoder : StackedECEnc {
    explicit CountingEncoder(int* destroyed) : destroyed_(destroyed) {}
    CountingEncoder(int* destroyed, std::unique_ptr<StackedECEnc> next)
        : StackedECEnc(std::move(next)), destroyed_(destroyed) {}
    ~CountingEncoder() override { ++*destroyed_; }
    std::int32_t CodedLength(std::int32_t n) const override { return n + 1; }
    void BuildSymbols(std::span<const SymbolRecord> input, std::int32_t n,
                      std::span<SymbolRecord> output) const override {
        for (std::int32_t i = 0; i < n; ++i) output[i] = input[i];
        output[n] = {7, 0};
    }
    int* destroyed_;
};

TEST(ErrorCorrectionTest, AppendBuildsTheChainAndTheHeadOwnsIt) {
    int destroyed = 0;
    {
        auto head = std::make_unique<CountingEncoder>(&destroyed);
        auto* second = new CountingEncoder(&destroyed);
        auto* third = new CountingEncoder(&destroyed);
        head->Append(std::unique_ptr<StackedECEnc>(second));
        head->Append(nullptr);
        head->Append(std::unique_ptr<StackedECEnc>(third));
        EXPECT_EQ(head->Next(), second);
        EXPECT_EQ(second->Next(), third);
        EXPECT_EQ(head->ChainCodedLength(2), 5);
        EXPECT_EQ(EncodeAll(*head, Bits({1, 0})), (std::vector<SymbolRecord>{{1, 0}, {0, 0}, {7, 0}, {7, 0}, {7, 0}}));
    }
    EXPECT_EQ(destroyed, 3);
}

TEST(ErrorCorrectionTest, ChainBuiltThroughConstructorsIsOwnedByItsHead) {
    int destroyed = 0;
    {
        auto* last = new CountingEncoder(&destroyed);
        std::unique_ptr<StackedECEnc> head = std::make_unique<CountingEncoder>(
            &destroyed, std::make_unique<CountingEncoder>(&destroyed, std::unique_ptr<StackedECEnc>(last)));
        EXPECT_EQ(head->Next()->Next(), last);
        head->Append(std::make_unique<CountingEncoder>(&destroyed));  // goes behind the last one
        EXPECT_EQ(last->Next() != nullptr, true);
        EXPECT_EQ(head->ChainCodedLength(1), 5);
        EXPECT_EQ(CountingEncoder(&destroyed, nullptr).Next(), nullptr);
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 5);
}

TEST(ErrorCorrectionTest, EncodeRefusesBadCountsAndShortBuffers) {
    auto chain = StandardChain(2, 256, 2048, 2, true);
    std::vector<SymbolRecord> input = Bits({1, 0, 1, 1, 0, 0});
    std::vector<SymbolRecord> output(2);
    try {
        chain->Encode(input, -1, output);
        FAIL() << "a negative count was accepted";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
    }
    EXPECT_THROW(chain->Encode(input, 7, output), std::out_of_range);
    std::vector<SymbolRecord> shortOutput(1);
    EXPECT_THROW(chain->Encode(input, 6, shortOutput), std::out_of_range);
    // The chain is still usable afterwards.
    chain->Encode(input, 6, output);
    EXPECT_EQ(output[0], (SymbolRecord{2, 1536}));
}

}  // namespace
