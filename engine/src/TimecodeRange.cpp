#include "engine/TimecodeRange.hpp"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>

namespace {

constexpr std::uint64_t kMsPerDay = 86400000;
constexpr std::uint64_t kMsPerHour = 3600000;
constexpr std::uint64_t kMsPerMinute = 60000;
constexpr std::uint64_t kMsPerSecond = 1000;

// 2^64 as a double: the first value that no longer converts to uint64.
constexpr double kUint64Limit = 18446744073709551616.0;

// Truncating double -> uint64 that cannot overflow: negative and NaN give 0,
// values beyond the range saturate.
std::uint64_t ToUint64(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= kUint64Limit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::int32_t ToInt32(std::uint64_t value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(value, kMax));
}

// Count of leap days up to year y (Gregorian rule).
std::int64_t LeapDays(std::int64_t y) { return y / 4 - y / 100 + y / 400; }

}  // namespace

void TimeCode::Init(std::int32_t bitCount, std::int64_t samplesPerPeriod, std::int32_t layerCount) {
    bitCount_ = bitCount;
    samplesPerPeriod_ = samplesPerPeriod;
    layerCount_ = layerCount;
    sampleRate_ = 48000.0;
    secondsPerPeriod_ = static_cast<double>(samplesPerPeriod) / sampleRate_;
    ComputeWrap();  // sets the duration and every wrap field
}

void TimeCode::SplitFullRange(TimeCodeDuration& out) const {
    out = TimeCodeDuration{};
    if (bitCount_ <= 0) return;
    // 2^N exactly as a double, also for N of 64 or more where a 64-bit shift
    // would be undefined.
    const double periods = std::ldexp(1.0, bitCount_);
    const std::uint64_t span = ToUint64(periods * secondsPerPeriod_ * 1000.0);

    out.days = ToInt32(span / kMsPerDay);
    std::uint64_t rest = span % kMsPerDay;
    out.hours = static_cast<std::int32_t>(rest / kMsPerHour);
    rest %= kMsPerHour;
    out.minutes = static_cast<std::int32_t>(rest / kMsPerMinute);
    rest %= kMsPerMinute;
    out.seconds = static_cast<std::int32_t>(rest / kMsPerSecond);
    out.milliseconds = static_cast<std::int32_t>(rest % kMsPerSecond);
}

std::int32_t TimeCode::ClampDaysToYear(std::int32_t days) const {
    if (layerCount_ == 1) return days;
    timeval now{};
    gettimeofday(&now, nullptr);
    const std::time_t seconds = now.tv_sec;
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) return -1;
    const std::int64_t year = static_cast<std::int64_t>(utc.tm_year) + 1900;
    const std::int64_t yearLength = 365 + LeapDays(year) - LeapDays(year - 1);
    return static_cast<std::int32_t>(std::min<std::int64_t>(days, yearLength));
}

std::int32_t TimeCode::LargestStepAtMost(const std::int32_t* table, std::int32_t count, std::int32_t value) {
    std::int32_t found = 0;
    if (table == nullptr) return found;
    for (std::int32_t i = 0; i < count; ++i) {
        if (table[i] <= value) found = table[i];
    }
    return found;
}

void TimeCode::ComputeWrap() {
    TimeCodeDuration full;
    SplitFullRange(full);
    duration_ = TimeCodeDuration{};

    if (full.days > 0) {
        std::int32_t days = ClampDaysToYear(full.days);
        // Without a readable clock the year's length is unknown; the shorter
        // year keeps a rotating layout's wrap within any year.
        if (days < 0) days = std::min<std::int32_t>(full.days, 365);
        duration_.days = days;
        wrapMilliseconds_ = static_cast<std::uint64_t>(days) * kMsPerDay;
    } else if (full.hours > 0) {
        duration_.hours = LargestStepAtMost(kHourSteps, static_cast<std::int32_t>(std::size(kHourSteps)), full.hours);
        wrapMilliseconds_ = static_cast<std::uint64_t>(duration_.hours) * kMsPerHour;
    } else if (full.minutes > 0) {
        duration_.minutes =
            LargestStepAtMost(kMinuteSteps, static_cast<std::int32_t>(std::size(kMinuteSteps)), full.minutes);
        wrapMilliseconds_ = static_cast<std::uint64_t>(duration_.minutes) * kMsPerMinute;
    } else if (full.seconds > 0) {
        duration_.seconds =
            LargestStepAtMost(kSecondSteps, static_cast<std::int32_t>(std::size(kSecondSteps)), full.seconds);
        wrapMilliseconds_ = static_cast<std::uint64_t>(duration_.seconds) * kMsPerSecond;
    } else {
        wrapMilliseconds_ = 0;
    }

    wrapSeconds_ = wrapMilliseconds_ / 1000;
    wrapSamples_ = ToUint64(sampleRate_ * static_cast<double>(wrapSeconds_));
    wrapPeriods_ = secondsPerPeriod_ > 0.0 ? ToUint64(static_cast<double>(wrapSeconds_) / secondsPerPeriod_) : 0;
}
