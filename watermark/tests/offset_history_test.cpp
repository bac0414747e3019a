/*
 * Checks how a bounded history of offset candidates is filled, shifted and voted on, and that a
 * sample buffer behaves like a plain vector. Positions are circular with a period of 512, so the
 * history stores them wrapped and compares them by wrapped distance. Filled pushes groups of equal
 * candidates made by At, and Vote then decides whether they confirm a position close to a
 * reference. The result is a level plus a written candidate, which falls back to the reference
 * when nothing is confirmed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "watermark/HistoryBuffer.hpp"
#include "watermark/OffsetHistory.hpp"

using namespace AudioWM;

namespace {

OffsetCandidate At(std::int32_t position, std::int32_t weight = 1, float strength = 7.0f) {
    OffsetCandidate c;
    c.position = position;
    c.weight = weight;
    c.strength = strength;
    // The sign of the strength decides the flag, and zero counts as positive.
    c.positive = strength >= 0.0f;
    return c;
}

OffsetHistory Filled(const std::vector<std::pair<std::int32_t, std::int32_t>>& groups, bool merge,
                     float strength = 7.0f, std::int32_t capacity = 8, std::int32_t weight = 1) {
    OffsetHistory h(capacity, merge);
    for (const auto& [position, count] : groups) {
        for (std::int32_t i = 0; i < count; ++i) {
            // Groups are pushed in the order given, so the first group is the oldest and would be
            // the first to lose entries if the total exceeded the capacity.
            h.Push(At(position, weight, strength), 512);
        }
    }
    return h;
}

}  // namespace

TEST(WrapDistance, FoldsIntoHalfOpenRangeAndTestsTolerance) {
    struct Case {
        std::int32_t a, b, period, tolerance, distance;
        bool within;
    };
    // The distance is b - a folded into -256 .. 255. The tolerance is inclusive: 600 folds to 88,
    // which passes with 88 and fails with 87.
    const Case cases[] = {
        {0, 256, 512, 0, -256, false},  // P/2 itself belongs to the negative half
        {0, -257, 512, 0, 255, false},  // -P/2 - 1 wraps to P/2 - 1
        {0, -256, 512, 300, -256, true}, {10, 5, 512, 8, -5, true},      {0, 600, 512, 88, 88, true},
        {0, 600, 512, 87, 88, false},    {500, -500, 512, 30, 24, true},  // across the wrap: -1000 is 24 modulo 512
        {0, 1000, 512, 17, -24, false},
    };
    for (const auto& c : cases) {
        // The start value is one that no case expects, which shows that the distance is written
        // even when the result is false.
        std::int32_t d = 12345;
        EXPECT_EQ(WrapDistance(c.a, c.b, c.period, d, c.tolerance), c.within) << c.a << " " << c.b;
        EXPECT_EQ(d, c.distance) << c.a << " " << c.b;
    }
    EXPECT_EQ(WideOffsetTolerance(), 17);
}

TEST(OffsetHistory, PushWrapsKeepsCapacityAndShiftRewraps) {
    OffsetHistory h(8, false);
    for (std::int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(h.Push(At(i), 512), i + 1);
    }
    EXPECT_EQ(h.Push(At(300), 512), 8);  // the oldest (0) is dropped
    EXPECT_EQ(h.entries.front().position, 1);
    // Push stores the wrapped position, so 300 becomes -212.
    EXPECT_EQ(h.entries.back().position, 300 - 512);
    h.Shift(-300, 512);  // -212 + 300 = 88; 1 + 300 = 301 -> -211
    EXPECT_EQ(h.entries.back().position, 88);
    EXPECT_EQ(h.entries.front().position, -211);
}

TEST(OffsetHistory, EqualBinsEarlierWinsUnlessMergingThenNearerWins) {
    for (bool merge : {false, true}) {
        OffsetHistory h(8, merge);
        std::vector<std::int32_t> histogram(5, 0);  // positions 5 .. 9
        histogram[0] = 2;
        // Positions 5 and 9 both hold two votes. Their distances from the reference 8 are 3 and 1,
        // so merging prefers 9 and the plain form takes 5.
        histogram[4] = 2;
        std::int32_t pos = 0;
        EXPECT_EQ(h.PickBin(histogram, At(8), 8, 512, pos, 5), 2);
        EXPECT_EQ(pos, merge ? 9 : 5);
        // The chosen bin is zeroed: the second call finds the other one.
        EXPECT_EQ(h.PickBin(histogram, At(8), 8, 512, pos, 5), 2);
        EXPECT_EQ(pos, merge ? 5 : 9);
        // Bins outside the tolerance are never chosen.
        histogram.assign(5, 0);
        histogram[0] = 9;
        histogram[4] = 1;
        // Position 5 has more votes but lies 7 away from 12. Position 9 lies exactly 3 away and is
        // still allowed.
        EXPECT_EQ(h.PickBin(histogram, At(12), 3, 512, pos, 5), 1);
        EXPECT_EQ(pos, 9);
    }
}

TEST(OffsetHistory, VoteLevels) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int32_t, std::int32_t>> groups;  // (position, candidates there)
        bool merge;
        bool strict;
        float strength;
        std::int32_t level;
        std::int32_t position;  // written position, or the reference's (10) when not confirmed
    };
    // With eight of eight votes in one place the level is 2. A lead of six to two gives 1, or 0
    // when strict. Three consistent candidates are enough for level 1, two are not. Four votes at
    // 12 and three at 13 fail separately, but merging counts them as seven and reaches level 2.
    const Case cases[] = {
        {"concentrated", {{10, 8}}, false, false, 7.0f, 2, 10},
        {"weak mean strength fails", {{10, 8}}, false, false, 4.5f, 0, 10},
        {"negative strong peaks count", {{12, 8}}, false, false, -7.0f, 2, 12},
        {"clear lead, not strict", {{12, 6}, {16, 2}}, false, false, 7.0f, 1, 12},
        {"clear lead, strict", {{12, 6}, {16, 2}}, false, true, 7.0f, 0, 10},
        {"too few candidates", {{12, 2}}, false, false, 7.0f, 0, 10},
        {"few but consistent", {{12, 3}}, false, false, 7.0f, 1, 12},
        {"neighbours merged", {{12, 4}, {13, 3}}, true, false, 7.0f, 2, 12},
        {"neighbours apart", {{12, 4}, {13, 3}}, false, false, 7.0f, 0, 10},
        {"outside tolerance", {{40, 8}}, false, false, 7.0f, 0, 10},
    };
    for (const auto& c : cases) {
        OffsetHistory h = Filled(c.groups, c.merge, c.strength);
        OffsetCandidate out;
        // The last argument is the lowest level at which the winner is written. The reference
        // carries weight 0 and strength 0, so a written candidate can be told apart from it.
        const std::int32_t level = h.Vote(At(10, 0, 0.0f), out, 512, 8, false, c.strict, 1);
        EXPECT_EQ(level, c.level) << c.name;
        EXPECT_EQ(out.position, c.position) << c.name;
        // At position 10 the winner and the fallback look alike, so only the level is checked
        // there.
        if (out.position != 10) {
            EXPECT_FLOAT_EQ(out.strength, c.strength) << c.name;
            EXPECT_EQ(out.positive, c.strength >= 0.0f) << c.name;
            EXPECT_EQ(out.weight, 1 + (c.merge ? 1 : 0)) << c.name;  // trunc(s1 / k + 0.5)
        }
    }
}

TEST(OffsetHistory, ForcedVoteAcceptsNearPositionsWhateverTheLevel) {
    // A weak history right at the reference: forced writes it at level 0.
    OffsetHistory weak = Filled({{11, 8}}, false, 3.0f);
    OffsetCandidate out;
    EXPECT_EQ(weak.Vote(At(10, 0, 0.0f), out, 512, 8, false, false, 1), 0);
    EXPECT_EQ(out.position, 10);
    // Position 11 is one step from the reference, so forcing overrides the weak strength of 3 and
    // reports level 2.
    EXPECT_EQ(weak.Vote(At(10, 0, 0.0f), out, 512, 8, true, false, 1), 2);
    EXPECT_EQ(out.position, 11);
    EXPECT_FLOAT_EQ(out.strength, 3.0f);

    // Far from the reference (without merging) a forced vote still needs
    // the level: two candidates are too few.
    OffsetHistory few = Filled({{16, 2}}, false, 7.0f);
    EXPECT_EQ(few.Vote(At(10, 0, 0.0f), out, 512, 8, true, false, 1), 0);
    EXPECT_EQ(out.position, 10);
    // With a lowest level of 0 the same vote still returns 0, yet now writes 16. Callers therefore
    // can't tell from a return of 0 that the reference was kept.
    EXPECT_EQ(few.Vote(At(10, 0, 0.0f), out, 512, 8, true, false, 0), 0);
    EXPECT_EQ(out.position, 16);

    // An empty history confirms nothing.
    OffsetHistory empty(8, false);
    // The unrelated position 99 shows that the output is overwritten with the reference even when
    // there is nothing to vote on.
    out = At(99);
    EXPECT_EQ(empty.Vote(At(10, 0, 0.0f), out, 512, 8, true, false, 0), 0);
    EXPECT_EQ(out.position, 10);
}

TEST(HistoryBuffer, BehavesAsAVectorErasedAtTheFront) {
    HistoryBuffer h;
    h.Reserve(64);
    std::vector<float> reference;
    float next = 1.0f;
    for (int round = 0; round < 200; ++round) {
        // Growth cycles through 7, 10, 13, 16 and 19 and averages 13, while erasing averages 11.
        // The content therefore grows well past the reserved 64 and must survive that.
        const std::size_t grow = 7 + static_cast<std::size_t>(round % 5) * 3;
        float* tail = h.GrowBack(grow);
        for (std::size_t i = 0; i < grow; ++i) {
            tail[i] = next;
            reference.push_back(next);
            next += 1.0f;
        }
        const std::size_t erase = round % 3 == 0 ? 9 : 12;
        // Round 0 adds 7 elements and erases 9, so a count larger than the size must simply empty
        // the buffer.
        h.EraseFront(erase);
        reference.erase(reference.begin(),
                        reference.begin() + static_cast<std::ptrdiff_t>(std::min(erase, reference.size())));
        if (round % 17 == 0) {
            h.InsertFrontZeros(5);
            reference.insert(reference.begin(), 5, 0.0f);
        }
        ASSERT_EQ(h.Size(), static_cast<std::int32_t>(reference.size()));
        for (std::size_t i = 0; i < reference.size(); ++i) {
            ASSERT_EQ(h[i], reference[i]) << round << " " << i;
        }
    }
    // Shrinks from several hundred elements, then fills again from a small size.
    h.Resize(3);
    EXPECT_EQ(h.Size(), 3);
    h.AssignZeros(10);
    EXPECT_EQ(h.Size(), 10);
    EXPECT_EQ(h[9], 0.0f);
}
