/*
 * Checks how the span of a time counter becomes the point at which it wraps. Init takes the
 * counter's bits, the samples in one period and the number of layers; SplitFullRange then gives
 * the whole span, while GetDuration and the GetWrap getters give the single unit that is kept
 * after rounding down. With several layers the day count is also limited by the length of the
 * current year, so that expectation comes from the clock. LargestStepAtMost, the table lookup, is
 * called without any object or Init.
 */
#include "engine/TimecodeRange.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t kPeriod8192 = 393216;  // 8.192 s at 48000 Hz

// Follows the UTC date, since the limit for several layers moves with the year: a fixed 365 would
// fail in a leap year.
int CurrentYearLength() {
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day ymd{today};
    return ymd.year().is_leap() ? 366 : 365;
}

// 99 days take 8553600 s and leave 36334.592 s; 10 hours leave 334.592 s, which is 5 min 34.592 s.
TEST(TimeCode, SplitFullRangeOfTwentyBits) {
    TimeCode tc;
    tc.Init(20, kPeriod8192, 1);
    TimeCodeDuration full;
    tc.SplitFullRange(full);
    // 2^20 x 8.192 s = 8589934.592 s
    EXPECT_EQ(full.days, 99);
    EXPECT_EQ(full.hours, 10);
    EXPECT_EQ(full.minutes, 5);
    EXPECT_EQ(full.seconds, 34);
    EXPECT_EQ(full.milliseconds, 592);
}

// The first three fields go to Init. A row whose span is unusable or below one second expects zero
// in every unit.
struct WrapCase {
    std::int32_t bits;
    std::int64_t samplesPerPeriod;
    std::int32_t layers;
    std::uint64_t wrapSeconds;
    TimeCodeDuration kept;  // the one unit that remains
};

// The largest non-zero unit is kept and the smaller ones are dropped. With 12 bits, 4096 x 8.192 s
// = 33554.432 s starts with 9 hours, which the steps cut to 8, so the wrap is 28800 s. Days are
// not cut to a step: 99 and 795 stay as they are.
TEST(TimeCode, WrapKeepsTheLargestUnitRoundedDownToAStep) {
    const WrapCase cases[] = {
        {20, kPeriod8192, 1, 8553600, {99, 0, 0, 0, 0}},
        {23, kPeriod8192, 1, 795 * 86400ull, {795, 0, 0, 0, 0}},
        {12, kPeriod8192, 1, 28800, {0, 8, 0, 0, 0}},  // 9 h 19 min 14 s: 9 is no step
        {8, kPeriod8192, 1, 1920, {0, 0, 32, 0, 0}},   // 34 min 57 s
        {3, kPeriod8192, 1, 60, {0, 0, 1, 0, 0}},      // 65.5 s is 1 min, not 65 s
        {2, kPeriod8192, 1, 32, {0, 0, 0, 32, 0}},
        {1, 10800000, 1, 360, {0, 0, 6, 0, 0}},     // 7 min 30 s
        {1, 619200000, 1, 21600, {0, 6, 0, 0, 0}},  // 7 h 10 min
        {1, 1416000, 1, 54, {0, 0, 0, 54, 0}},      // 59 s
        {1, 24000, 1, 1, {0, 0, 0, 1, 0}},          // exactly 1 s
        {1, 23999, 1, 0, {}},                       // just under 1 s
        {0, kPeriod8192, 1, 0, {}},
        {-4, kPeriod8192, 1, 0, {}},
        {20, 0, 1, 0, {}},
        {20, -kPeriod8192, 1, 0, {}},
        {std::numeric_limits<std::int32_t>::max(), 0, 1, 0, {}},  // infinite count of empty periods
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.samplesPerPeriod) + " samples");
        TimeCode tc;
        tc.Init(c.bits, c.samplesPerPeriod, c.layers);
        EXPECT_EQ(tc.GetWrapSeconds(), c.wrapSeconds);
        EXPECT_EQ(tc.GetWrapMilliseconds(), c.wrapSeconds * 1000);
        EXPECT_EQ(tc.GetWrapSamples(), c.wrapSeconds * 48000);
        const TimeCodeDuration& kept = tc.GetDuration();
        EXPECT_EQ(kept.days, c.kept.days);
        EXPECT_EQ(kept.hours, c.kept.hours);
        EXPECT_EQ(kept.minutes, c.kept.minutes);
        EXPECT_EQ(kept.seconds, c.kept.seconds);
        EXPECT_EQ(kept.milliseconds, 0);
        // The period length is handed back as given, even when it is zero or negative and the wrap
        // is therefore empty.
        EXPECT_EQ(tc.GetSamplesPerPeriod(), c.samplesPerPeriod);
    }
}

// 8553600 / 8.192 = 1044140.625, so the fraction is cut. The wrap comes before the 1048576 values
// of 20 bits are used up.
TEST(TimeCode, WrapPeriodsAreTruncated) {
    TimeCode tc;
    tc.Init(20, kPeriod8192, 1);
    EXPECT_EQ(tc.GetWrapSamples(), 8553600ull * 48000);
    EXPECT_EQ(tc.GetWrapPeriods(), 1044140u);
    EXPECT_DOUBLE_EQ(tc.GetSecondsPerPeriod(), 8.192);

    // 1920 / 8.192 = 234.375: fewer periods than the 256 the counter holds.
    tc.Init(8, kPeriod8192, 1);
    EXPECT_EQ(tc.GetWrapPeriods(), 234u);

    // An empty period must give zero periods, not a division by zero, and nothing of the previous
    // Init may remain.
    tc.Init(20, 0, 1);
    EXPECT_EQ(tc.GetWrapPeriods(), 0u);
}

// 2^23 periods last 795 days, which four layers cut to 365 or 366.
TEST(TimeCode, RotatingLayersWrapWithinTheCurrentYear) {
    TimeCode tc;
    tc.Init(23, kPeriod8192, 4);
    const int year = CurrentYearLength();
    EXPECT_EQ(tc.GetDuration().days, year);
    EXPECT_EQ(tc.GetWrapSeconds(), static_cast<std::uint64_t>(year) * 86400);

    // Spans shorter than a year are kept.
    tc.Init(20, kPeriod8192, 4);
    EXPECT_EQ(tc.GetDuration().days, 99);
    EXPECT_EQ(tc.ClampDaysToYear(1000), year);
    EXPECT_EQ(tc.ClampDaysToYear(12), 12);

    // The clamp depends on the layers of the latest Init: with one layer, 1000 days pass
    // unchanged.
    tc.Init(23, kPeriod8192, 1);
    EXPECT_EQ(tc.ClampDaysToYear(1000), 1000);
}

TEST(TimeCode, ExtremeInputsStayInRange) {
    const std::int64_t kMaxSamples = std::numeric_limits<std::int64_t>::max();
    const std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    const struct {
        std::int32_t bits;
        std::int64_t samples;
        std::int32_t layers;
    } cases[] = {
        {63, kPeriod8192, 1}, {64, kPeriod8192, 1}, {200, kPeriod8192, 1}, {kMaxInt, kPeriod8192, 1},
        {20, kMaxSamples, 1}, {64, kMaxSamples, 1}, {64, kMaxSamples, 4},  {kMaxInt, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.samples) + " samples, " +
                     std::to_string(c.layers) + " layers");
        TimeCode tc;
        tc.Init(c.bits, c.samples, c.layers);
        const TimeCodeDuration& kept = tc.GetDuration();
        EXPECT_GT(kept.days, 0);
        if (c.layers == 1) {
            // One layer keeps the whole day count, saturated at the int32 range.
            TimeCodeDuration full;
            tc.SplitFullRange(full);
            EXPECT_EQ(kept.days, full.days);
        } else {
            EXPECT_LE(kept.days, 366);
        }
        // Even at the int32 maximum the sample count fits 64 bits: 2147483647 x 86400 x 48000 is
        // about 8.9e18.
        EXPECT_EQ(tc.GetWrapMilliseconds(), static_cast<std::uint64_t>(kept.days) * 86400000);
        EXPECT_EQ(tc.GetWrapSeconds(), static_cast<std::uint64_t>(kept.days) * 86400);
        EXPECT_EQ(tc.GetWrapSamples(), tc.GetWrapSeconds() * 48000);
        EXPECT_LE(static_cast<double>(tc.GetWrapPeriods()),
                  static_cast<double>(tc.GetWrapSeconds()) / tc.GetSecondsPerPeriod());
    }
}

// Zero means that no entry fits, which also covers a null table and a count of zero or less.
TEST(TimeCode, LargestStepAtMost) {
    const std::int32_t hours[] = {1, 2, 3, 4, 6, 8, 12};
    EXPECT_EQ(TimeCode::LargestStepAtMost(hours, 7, 9), 8);
    EXPECT_EQ(TimeCode::LargestStepAtMost(hours, 7, 8), 8);
    EXPECT_EQ(TimeCode::LargestStepAtMost(hours, 7, 23), 12);
    EXPECT_EQ(TimeCode::LargestStepAtMost(hours, 7, 0), 0);
    EXPECT_EQ(TimeCode::LargestStepAtMost(hours, 3, 9), 3);  // only the first entries count
    EXPECT_EQ(TimeCode::LargestStepAtMost(hours, 0, 9), 0);
    EXPECT_EQ(TimeCode::LargestStepAtMost(hours, -1, 9), 0);
    EXPECT_EQ(TimeCode::LargestStepAtMost(nullptr, 7, 9), 0);
    // In table order: the last entry not above the value.
    const std::int32_t unordered[] = {5, 1, 3, 9};
    EXPECT_EQ(TimeCode::LargestStepAtMost(unordered, 4, 4), 3);

    // Values used by the wrap cases above: 7 min 30 s becomes 6 min, and 59 s becomes 54 s.
    EXPECT_EQ(TimeCode::LargestStepAtMost(TimeCode::kMinuteSteps, 21, 7), 6);
    EXPECT_EQ(TimeCode::LargestStepAtMost(TimeCode::kMinuteSteps, 21, 59), 48);
    EXPECT_EQ(TimeCode::LargestStepAtMost(TimeCode::kSecondSteps, 25, 59), 54);
    EXPECT_EQ(TimeCode::LargestStepAtMost(TimeCode::kSecondSteps, 25, 26), 25);
}

}  // namespace
