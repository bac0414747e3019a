/*
 * Pins down exact results and refusals of the bit packing, arithmetic, peak picking and packet
 * building helpers. Most cases sit in local tables whose rows hold inputs and the expected result,
 * and a loop feeds them to the helper and streams the inputs or a label into the failure message.
 * Refusals are checked by exception type or, through a small wrapper, by exact message text. Tests
 * share no state, but inside the packet tests each call works on the list left by the one before,
 * so the order of those calls is part of the expectation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "watermark/CodingHelpers.hpp"
#include "watermark/MathHelpers.hpp"
#include "watermark/StackedPld.hpp"

namespace {

using namespace AudioWM;

// Turns a thrown logic_error, or a class derived from it such as invalid_argument, into its
// message. A call that does not throw yields a sentinel text, so the comparison fails and shows
// it. Exceptions of other kinds pass through to the test framework.
std::string LogicErrorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "no exception";
}

TEST(CodingHelpersTest, ValuesAndBitsRoundTripAndRefuseBadAlphabets) {
    const std::vector<std::int32_t> values = {3, 0, 2, 1};
    const std::vector<std::uint8_t> bits = ValuesToBits(values, 4);
    // Four values per symbol take two bits each, highest bit first: 3, 0, 2, 1 become 11, 00, 10,
    // 01.
    EXPECT_EQ(bits, (std::vector<std::uint8_t>{1, 1, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(BitsToValues(bits, 4), values);
    // Only the low bits of a value are kept; any non-zero byte reads as 1.
    EXPECT_EQ(ValuesToBits(std::vector<std::int32_t>{-1, 9}, 8), (std::vector<std::uint8_t>{1, 1, 1, 0, 0, 1}));
    EXPECT_EQ(BitsToValues(std::vector<std::uint8_t>{7, 0, 255}, 8), (std::vector<std::int32_t>{5}));
    EXPECT_TRUE(ValuesToBits({}, 2).empty());

    const std::vector<std::int32_t> one = {1};
    const std::vector<std::uint8_t> three = {1, 0, 1};
    EXPECT_EQ(LogicErrorText([&] { ValuesToBits(one, 1); }), "valuesPerSymbol must be > 1");
    EXPECT_EQ(LogicErrorText([&] { BitsToValues(three, 0); }), "valuesPerSymbol must be > 1");
    EXPECT_EQ(LogicErrorText([&] { ValuesToBits(one, 6); }), "\"valuesPerSymbol != 2^n\" not yet implemented");
    // An alphabet of 4 reads two bits at a time, so three bits leave half a symbol over.
    EXPECT_EQ(LogicErrorText([&] { BitsToValues(three, 4); }), "size of bit vector must be multiple of bitsPerSymbol");

    struct Case {
        std::int32_t a, b, want;
    };
    // The result is b times log2(a): 16 gives 4 bits, times 3 is 12. An a of 1 needs no bits,
    // whatever b is.
    for (const Case& c : {Case{1, 7, 0}, Case{2, 7, 7}, Case{16, 3, 12}, Case{1024, 0, 0}})
        EXPECT_EQ(BitsForValues(c.a, c.b), c.want) << c.a << ", " << c.b;
    for (const std::int32_t a : {0, 3, 12, -4})
        EXPECT_EQ(LogicErrorText([&] { BitsForValues(a, 2); }), "Only implemented for power of 2") << a;
}

TEST(CodingHelpersTest, SmallComputedHelpers) {
    std::vector<std::int32_t> codes = {27, 28, 29, 30, 31, 33, 32, 39};
    MapCodes(codes);
    // Only 28, 29, 30 and 33 change, to 32, 38, 34 and 39. The mapping cannot be undone: 28 and 32
    // both end as 32, 33 and 39 both as 39.
    EXPECT_EQ(codes, (std::vector<std::int32_t>{27, 32, 38, 34, 31, 39, 32, 39}));

    EXPECT_EQ(IndexList(4, -2), (std::vector<std::int32_t>{-2, -1, 0, 1}));
    EXPECT_TRUE(IndexList(0, 5).empty());
    EXPECT_TRUE(IndexList(-3, 5).empty());
    // A single index may sit on the largest int32; a second one would have to go past it, which is
    // refused instead of wrapping.
    EXPECT_EQ(IndexList(1, std::numeric_limits<std::int32_t>::max()).back(), std::numeric_limits<std::int32_t>::max());
    EXPECT_THROW(IndexList(2, std::numeric_limits<std::int32_t>::max()), std::out_of_range);

    EXPECT_EQ(StepTowards(3, 3, 1.5f), 1.5f);
    EXPECT_EQ(StepTowards(2, 3, 1.5f), 0.5f);
    EXPECT_EQ(StepTowards(4, 3, 1.5f), 2.5f);

    EXPECT_FLOAT_EQ(Energy(std::vector<float>{3.0f, -4.0f, 0.5f}), 25.25f);
    EXPECT_EQ(Energy({}), 0.0f);

    // (b = 1 and d = c) ? (a = 1 and e) : false
    EXPECT_TRUE(SchemeMatch(1, 1, 5, 5, true));
    // Each refusal changes one argument of the passing call above, so every condition is shown to
    // matter by itself.
    EXPECT_FALSE(SchemeMatch(1, 1, 5, 5, false));
    EXPECT_FALSE(SchemeMatch(2, 1, 5, 5, true));
    EXPECT_FALSE(SchemeMatch(1, 1, 5, 6, true));
    EXPECT_FALSE(SchemeMatch(1, 0, 5, 5, true));
    // Without the flag the second pair, 9 and 0, is ignored; with it that pair must hold too.
    // Equal values count as reached, and a NaN fails its comparison.
    EXPECT_TRUE(ReachesBoth(1.0f, 1.0f, 9.0f, 0.0f, false));
    EXPECT_FALSE(ReachesBoth(1.0f, 1.0f, 9.0f, 0.0f, true));
    EXPECT_TRUE(ReachesBoth(1.0f, 2.0f, 9.0f, 9.0f, true));
    EXPECT_FALSE(ReachesBoth(1.0f, std::nanf(""), 0.0f, 0.0f, false));

    EXPECT_EQ(ChannelBlockSamples(2), 1024);
    EXPECT_EQ(FrameSamples(3), 3072);
}

TEST(CodingHelpersTest, SchemeCountAndTypeCodeForms) {
    struct Case {
        std::int32_t scheme, count, adjusted;
        bool cyclicWithFlag;
    };
    for (const Case& c : {Case{0, 5, 5, false}, Case{1, 5, 8, false}, Case{2, 5, 5, true}, Case{-1, 5, 8, false}}) {
        EXPECT_EQ(AdjustCountForScheme(c.scheme, c.count), c.adjusted) << c.scheme;
        EXPECT_EQ(IsCyclicSchemeWith(c.scheme, true), c.cyclicWithFlag) << c.scheme;
        EXPECT_FALSE(IsCyclicSchemeWith(c.scheme, false)) << c.scheme;
    }

    struct TypeCase {
        std::int32_t type;
        std::uint32_t mask;
        bool want;
    };
    // Type 3 holds even with an empty mask, while 0 and 4 fail even with both low bits set. Types
    // 1 and 2 depend on the mask and accept opposite bits.
    const TypeCase types[] = {{1, 2u, true}, {1, 1u, false}, {2, 1u, true}, {2, 2u, false},
                              {3, 0u, true}, {0, 3u, false}, {4, 3u, false}};
    for (const TypeCase& c : types) EXPECT_EQ(TypeCodeBit(c.type, c.mask), c.want) << c.type << " " << c.mask;
}

TEST(CodingHelpersTest, FourfoldDivModWorksBeyondInt32AndRefusesZero) {
    struct Case {
        std::int32_t a, b;
        std::int64_t quotient, remainder;
    };
    // Divides 4b by a, truncating towards zero, and the remainder takes the sign of b: 20 / -3 is
    // -6 remainder 2. In the last row the quotient is 2^33, so the results need 64 bits as well as
    // the product.
    const Case cases[] = {
        {3, 5, 6, 2},
        {-3, 5, -6, 2},
        {3, -5, -6, -2},
        // 4b leaves the int32 range here.
        {7, std::numeric_limits<std::int32_t>::max(), 1227133512, 4},
        {-1, std::numeric_limits<std::int32_t>::min(), 8589934592, 0},
    };
    for (const Case& c : cases) {
        const auto [q, r] = FourfoldDivMod(c.a, c.b);
        EXPECT_EQ(q, c.quotient) << c.a << ", " << c.b;
        EXPECT_EQ(r, c.remainder) << c.a << ", " << c.b;
    }
    EXPECT_THROW(FourfoldDivMod(0, 5), std::domain_error);
    EXPECT_THROW(FourfoldDivMod(0, 0), std::domain_error);
}

TEST(CodingHelpersTest, PeakPairKeepsTwoLargestSquaresAboveItsThreshold) {
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        std::vector<float> x;
        float threshold;
        // An index of -1 means no element passed the threshold for that place.
        std::int32_t first, second;
    };
    const Case cases[] = {
        {"signs count by square", {1.0f, -3.0f, 2.0f, 0.5f}, 0.0f, 1, 2},
        {"earlier wins a tie", {2.0f, -2.0f, 1.0f}, 0.0f, 0, 1},
        {"threshold is on the square", {1.5f, 1.9f, 1.0f}, 2.25f, 1, -1},
        {"threshold is strict", {1.5f, 1.5f}, 2.25f, -1, -1},
        {"NaN is skipped", {nan, 1.0f, nan, 2.0f}, 0.0f, 3, 1},
        {"empty range", {}, 0.0f, -1, -1},
        {"later second after first", {1.0f, 4.0f, 3.0f, 3.0f}, 0.0f, 1, 2},
    };
    for (const Case& c : cases) {
        PeakPair pair;
        // The threshold is input carried in the same struct as the results, so it must be set
        // before the search.
        pair.threshold = c.threshold;
        pair.firstIndex = 99;  // stale results are cleared
        pair.secondIndex = 99;
        FindPeakPair(c.x, pair);
        EXPECT_EQ(pair.firstIndex, c.first) << c.what;
        EXPECT_EQ(pair.secondIndex, c.second) << c.what;
        // Squares are compared only for a found peak; an index of -1 would read outside the
        // vector.
        if (c.first >= 0) {
            EXPECT_EQ(pair.firstSquare, c.x[c.first] * c.x[c.first]) << c.what;
        }
        if (c.second >= 0) {
            EXPECT_EQ(pair.secondSquare, c.x[c.second] * c.x[c.second]) << c.what;
        }
    }
}

TEST(CodingHelpersTest, CandidateChoiceByStrengthAndPosition) {
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        DecodedSymbol a, b;
        std::int32_t want;
    };
    // A symbol counts from strength 2.75 up, and positions 100 and 101 are treated as the same
    // place. Further apart, strength 3.0 against 4.0 loses although earlier, being below 0.8 x 4.0
    // = 3.2. A lead of 0.35 beats the earlier symbol, a lead of 0.25 does not.
    const Case cases[] = {
        {"neither counts", {100, 2.7f, 1}, {300, 2.74f, 2}, -1},
        {"only a counts", {100, 2.75f, 1}, {300, 2.7f, 2}, 0},
        {"only b counts", {100, nan, 1}, {300, 9.0f, 2}, 1},
        {"same position: stronger", {100, 3.0f, 1}, {101, 3.1f, 2}, 1},
        {"same position: a on a tie", {101, 3.0f, 1}, {100, 3.0f, 2}, 0},
        {"weaker than 0.8x loses", {100, 3.0f, 1}, {300, 4.0f, 2}, 1},
        {"lead above 0.3 wins", {300, 4.35f, 1}, {100, 4.0f, 2}, 0},
        {"lead of 0.3 or less: earlier", {300, 4.25f, 1}, {100, 4.0f, 2}, 1},
        {"equal strength: earlier", {100, 4.0f, 1}, {300, 4.0f, 2}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ChooseCandidate(c.a, c.b), c.want) << c.what;
}

TEST(CodingHelpersTest, PacketAssemblyJoinsOpenPacketsWithinTolerance) {
    PacketAssembly settings;
    settings.minStrength = 3.0f;
    settings.toleranceFactor = 2.0f;  // 2048 samples
    settings.bitsPerSymbol = 2;
    settings.symbolsPerPacket = 3;
    DecodedPacketList packets;

    // Strengths below the minimum of 3.0, and NaN, are turned away without opening a packet.
    EXPECT_FALSE(AssemblePacket(packets, {0, 2.9f, 1}, settings));
    EXPECT_FALSE(AssemblePacket(packets, {0, std::nanf(""), 1}, settings));
    EXPECT_TRUE(packets.Empty());

    EXPECT_TRUE(AssemblePacket(packets, {1000, 5.0f, 2}, settings));
    EXPECT_TRUE(AssemblePacket(packets, {3048, 4.0f, 7}, settings));   // 2048 apart: joins, keeps the low bits
    // Distance is measured from the packet's first symbol at 1000, not from the one that joined at
    // 3048; otherwise this symbol would be just 1 sample away and join.
    EXPECT_TRUE(AssemblePacket(packets, {3049, 6.0f, 1}, settings));   // 2049 apart: new packet
    EXPECT_TRUE(AssemblePacket(packets, {-1000, 8.0f, 1}, settings));  // joins the first: it is full then
    EXPECT_TRUE(AssemblePacket(packets, {2000, 8.0f, 3}, settings));   // first is full: joins the second
    ASSERT_EQ(packets.Count(), 2);
    // Symbols are shifted in by order of arrival, not position: 2, then 7 cut to 3, then 1 give
    // 45. The position stays that of the first symbol, and the strength is the weakest of 5, 4 and
    // 8.
    EXPECT_EQ(packets.At(0), (DecodedPacket{1000, (2 << 4) | (3 << 2) | 1, 3, 4.0f}));
    EXPECT_EQ(packets.At(1), (DecodedPacket{3049, (1 << 2) | 3, 2, 6.0f}));

    // The tolerance factor is clamped to [1, 8].
    for (const auto& [factor, apart, joins] :
         {std::tuple{0.25f, 1024, true}, std::tuple{0.25f, 1025, false}, std::tuple{50.0f, 8192, true},
          std::tuple{50.0f, 8193, false}, std::tuple{std::nanf(""), 1025, false}}) {
        // Factor 0.25 acts as 1, so 1024 samples still join and 1025 do not; 50 acts as 8, moving
        // the limit to 8192. With a NaN factor, 1025 apart opens a second packet too.
        DecodedPacketList list;
        PacketAssembly s = settings;
        s.toleranceFactor = factor;
        AssemblePacket(list, {0, 5.0f, 0}, s);
        AssemblePacket(list, {apart, 5.0f, 0}, s);
        EXPECT_EQ(list.Count(), joins ? 1 : 2) << factor << " " << apart;
    }

    // 32-bit symbols keep their whole value.
    settings.bitsPerSymbol = 32;
    DecodedPacketList wide;
    AssemblePacket(wide, {0, 5.0f, -1}, settings);
    AssemblePacket(wide, {0, 5.0f, 1}, settings);
    // The first symbol, -1, fills the upper 32 bits and the second the lower ones. A mask made by
    // shifting a 32-bit one by 32 would be undefined, so this width is an edge case of its own.
    EXPECT_EQ(wide.At(0).value, static_cast<std::int64_t>(0xFFFFFFFF00000001u));
    settings.bitsPerSymbol = 0;
    EXPECT_THROW(AssemblePacket(wide, {0, 5.0f, 1}, settings), std::invalid_argument);
}

TEST(CodingHelpersTest, PacketListOperations) {
    DecodedPacketList list;
    EXPECT_EQ(list.AppendBlank(), (DecodedPacket{-1, -1, -1, -1.0f}));
    list.Append({5, 6, 7, 8.0f});
    list.AppendBlank();
    DecodedPacketList copy;
    copy.CopyFrom(list);
    EXPECT_EQ(copy, list);
    EXPECT_TRUE(copy.Erase(0));
    // The first erase left two entries, so index 2 is already past the end. Erase reports a bad
    // index by returning false, whereas At throws.
    EXPECT_FALSE(copy.Erase(2));
    EXPECT_FALSE(copy.Erase(-1));
    EXPECT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.At(0).position, 5);
    // Erasing from the copy must leave the source list as it was.
    EXPECT_FALSE(copy == list);
    EXPECT_THROW(copy.At(2), std::out_of_range);
    copy.Clear();
    EXPECT_TRUE(copy.Empty());
}

TEST(CodingHelpersTest, RecordsToValuesUndoesBitsToRecords) {
    const std::vector<std::uint8_t> bytes = {1, 0, 255, 7};
    // Byte 255 comes back as -1, so the round trip reads bytes as signed 8-bit values; 1, 0 and 7
    // are unchanged.
    EXPECT_EQ(RecordsToValues(BitsToRecords(bytes)), (std::vector<std::int32_t>{1, 0, -1, 7}));
    EXPECT_TRUE(RecordsToValues({}).empty());
}

}  // namespace
