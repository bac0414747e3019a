#pragma once

// Wrap period of the watermark's running time code. An N-bit counter of
// time-code periods could run for 2^N periods; the engine lets it wrap earlier,
// after a whole number of days, or after an hour, minute or second count taken
// from short tables of steps, keeping only the largest non-zero unit.

#include <cstdint>

// Days, hours, minutes, seconds and milliseconds of a span.
struct TimeCodeDuration {
    std::int32_t days = 0;
    std::int32_t hours = 0;
    std::int32_t minutes = 0;
    std::int32_t seconds = 0;
    std::int32_t milliseconds = 0;
};

class TimeCode {
public:
    static constexpr std::int32_t kHourSteps[] = {1, 2, 3, 4, 6, 8, 12};
    static constexpr std::int32_t kMinuteSteps[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 12, 15,
                                                    16, 18, 20, 24, 30, 32, 36, 40, 45, 48};
    static constexpr std::int32_t kSecondSteps[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 12, 15, 16, 18,
                                                    20, 24, 25, 27, 30, 32, 36, 40, 45, 48, 50, 54};

    // Stores the time-code bit count, the period length in samples at 48000 Hz
    // and the number of payload layers in rotation, then computes the wrap.
    void Init(std::int32_t bitCount, std::int64_t samplesPerPeriod, std::int32_t layerCount);

    // Keeps the largest non-zero unit of the full span of 2^N periods, rounded
    // down to a step of its table; days are limited to the current year's
    // length when several payload layers rotate.
    void ComputeWrap();

    // The unrounded span of 2^N periods. All zero for N <= 0 or a period that
    // is not positive; a span beyond the 64-bit millisecond range saturates.
    void SplitFullRange(TimeCodeDuration& out) const;

    // `days` unchanged with one payload layer; otherwise at most the length of
    // the current UTC year (365 or 366). -1 when the clock cannot be read.
    std::int32_t ClampDaysToYear(std::int32_t days) const;

    // The last entry of `table` (in table order) not above `value`; 0 when
    // there is none, the table is null or `count` <= 0.
    static std::int32_t LargestStepAtMost(const std::int32_t* table, std::int32_t count, std::int32_t value);

    std::int64_t GetSamplesPerPeriod() const { return samplesPerPeriod_; }
    double GetSecondsPerPeriod() const { return secondsPerPeriod_; }
    std::uint64_t GetWrapMilliseconds() const { return wrapMilliseconds_; }
    std::uint64_t GetWrapSeconds() const { return wrapSeconds_; }
    std::uint64_t GetWrapSamples() const { return wrapSamples_; }
    std::uint64_t GetWrapPeriods() const { return wrapPeriods_; }
    const TimeCodeDuration& GetDuration() const { return duration_; }

private:
    TimeCodeDuration duration_;
    std::int32_t bitCount_ = 0;
    double sampleRate_ = 48000.0;
    std::int64_t samplesPerPeriod_ = 0;
    double secondsPerPeriod_ = 0.0;
    std::int32_t layerCount_ = 1;
    std::uint64_t wrapMilliseconds_ = 0;
    std::uint64_t wrapSeconds_ = 0;
    std::uint64_t wrapSamples_ = 0;
    std::uint64_t wrapPeriods_ = 0;
};
