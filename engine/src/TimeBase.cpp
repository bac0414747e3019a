/*
 * Keeps two clocks for watermark timecodes: a looping counter for file mode, and a live pair of
 * counter and sample position tied to the wall clock. In live mode InitLiveFromClock seeds the
 * pair, then BeginBlock applies wraps and pending resyncs before a block, and EndBlock advances
 * the position after it. RequestResync only stores a target, so the jump waits for a later
 * BeginBlock. The live values and resync state are shared under lock_, while the file timecode is
 * used without it.
 */
#include "engine/TimeBase.hpp"

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>

namespace AudioWM {

WallTime SystemWallClock() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return {static_cast<std::int64_t>(tv.tv_sec), static_cast<std::int64_t>(tv.tv_usec)};
}

std::int64_t MillisecondsSinceEpoch(const WallTime& now) { return (now.seconds - kTimecodeEpoch) * 1000; }

double SecondsSinceYearStart(const WallTime& now) {
    const time_t seconds = static_cast<time_t>(now.seconds);
    tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr) return 0.0;
    // Taking the last completed year makes the day count stop at January 1. In 1971 y is 1970,
    // giving 719050 + 492 - 19 + 4 - 719162 = 365 days.
    const std::int64_t y = parts.tm_year + 1900 - 1;
    const std::int64_t daysSince1970 = 365 * y + y / 4 - y / 100 + y / 400 - 719162;
    return static_cast<double>(now.seconds - daysSince1970 * 86400) + static_cast<double>(now.microseconds) / 1e6;
}

void TimeBase::Configure(const Setup& setup, WallClock clock) {
    setup_ = setup;
    clock_ = clock ? std::move(clock) : WallClock(SystemWallClock);
    rangeEnabled_ = setup.timecodeBits > 0;
    const std::int32_t p = setup.loopBits;
    // A shift by 63 or more would not fit the signed type, so such widths saturate. Three bits
    // give 8, so the counter runs from 0 to 7.
    const std::int64_t bitsLimit = p <= 0 ? 1 : (p < 63 ? (std::int64_t{1} << p) : INT64_MAX);
    // The limit is exclusive: with first 10 and last 20, 19 is followed by 10. Without a last
    // timecode, counting still begins at firstTimecode but restarts at 0.
    if (setup.lastTimecode > 0) {
        loopLimit_ = std::min(setup.lastTimecode, bitsLimit);
        loopRestart_ = setup.firstTimecode;
    } else {
        loopLimit_ = bitsLimit;
        loopRestart_ = 0;
    }
    timecode_ = setup.firstTimecode;
    if (rangeEnabled_) timeCode_.Init(setup.timecodeBits, setup.samplesPerPeriod, setup.layerCount);
    std::lock_guard<std::mutex> guard(lock_);
    position_ = 0;
    liveCounter_ = 0;
    resyncPending_ = false;
    yearPositionPending_ = false;
}

double TimeBase::PeriodSeconds() const { return static_cast<double>(setup_.samplesPerPeriod) / setup_.sampleRate; }

double TimeBase::GetPeriodSeconds() const { return PeriodSeconds(); }

// Does not advance. The caller stores the next value through SetFileTimecode, and one at or past
// the limit is folded back here.
std::int64_t TimeBase::PeekFileTimecode() {
    if (timecode_ >= loopLimit_) timecode_ = loopRestart_;
    return timecode_;
}

bool TimeBase::SetFileTimecode(std::int64_t value) {
    if (value < 0) return false;
    timecode_ = value;
    return true;
}

void TimeBase::InitLiveFromClock() {
    if (setup_.fileMode || !rangeEnabled_ || setup_.samplesPerPeriod <= 0) return;
    const WallTime now = clock_();
    double s = 0.0;
    if (IsYearBased()) {
        s = SecondsSinceYearStart(now);
    } else {
        const std::uint64_t wrap = timeCode_.GetWrapSeconds();
        const auto since = static_cast<std::uint64_t>(now.seconds - kTimecodeEpoch);
        s = static_cast<double>(wrap > 0 ? since % wrap : since) + static_cast<double>(now.microseconds) / 1e6;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Both values come from the same s so they agree. At 48000 Hz with 24000 samples per period,
    // 2.75 s gives counter 5 and position 132000.
    liveCounter_ = static_cast<std::int32_t>(s / PeriodSeconds());
    position_ = static_cast<std::int64_t>(setup_.sampleRate * s);
}

TimeBase::BlockStart TimeBase::BeginBlock() {
    BlockStart result;
    if (setup_.fileMode || !rangeEnabled_) return result;
    std::lock_guard<std::mutex> guard(lock_);
    const auto wrapSamples = static_cast<std::int64_t>(timeCode_.GetWrapSamples());
    if (wrapSamples > 0 && position_ >= wrapSamples) {
        liveCounter_ = 0;
        // Subtracting keeps the overshoot, so a block that ends 100 samples past the wrap leaves
        // position 100.
        position_ -= wrapSamples;
        result.identifierTurn = true;
        result.payloadDue = true;
        if (IsYearBased()) {
            result.syncPosition = position_;
            // Init computes the wrap again, because the day clamp can depend on the length of the
            // current year.
            timeCode_.Init(setup_.timecodeBits, setup_.samplesPerPeriod, setup_.layerCount);
        }
    }
    // samplesSinceRequest_ starts at the clock-derived position, not at zero, so it can replace
    // position_ directly.
    if (resyncPending_ && samplesSinceRequest_ >= resyncTarget_) {
        position_ = samplesSinceRequest_;
        liveCounter_ = pendingCounter_;
        resyncPending_ = false;
        result.identifierTurn = true;
        result.payloadDue = true;
    }
    if (yearPositionPending_) {
        position_ = static_cast<std::int64_t>(setup_.sampleRate) * yearPositionMs_ / 1000;
        result.syncPosition = position_;
        yearPositionPending_ = false;
    }
    return result;
}

void TimeBase::EndBlock(std::int64_t producedFrames, std::int64_t consumedFrames) {
    if (setup_.fileMode || !rangeEnabled_) return;
    std::lock_guard<std::mutex> guard(lock_);
    // The core may hold samples back, so position_ follows output while the resync count follows
    // input.
    position_ += producedFrames;
    if (resyncPending_) samplesSinceRequest_ += consumedFrames;
}

std::int64_t TimeBase::TakeLiveTimecode() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!rangeEnabled_) return 0;
    return liveCounter_++;
}

void TimeBase::RequestResync() {
    if (setup_.fileMode || !rangeEnabled_ || setup_.samplesPerPeriod <= 0) return;
    const WallTime now = clock_();
    if (IsYearBased()) {
        const double s = SecondsSinceYearStart(now);
        std::lock_guard<std::mutex> guard(lock_);
        yearPositionMs_ = static_cast<std::int64_t>(s * 1000.0);
        yearPositionPending_ = true;
        timeCode_.Init(setup_.timecodeBits, setup_.samplesPerPeriod, setup_.layerCount);
        return;
    }
    const std::uint64_t wrap = timeCode_.GetWrapSeconds();
    const auto since = static_cast<std::uint64_t>(now.seconds - kTimecodeEpoch);
    const double s = static_cast<double>(wrap > 0 ? since % wrap : since) + static_cast<double>(now.microseconds) / 1e6;
    std::lock_guard<std::mutex> guard(lock_);
    const auto e = static_cast<std::int64_t>(s * setup_.sampleRate);
    samplesSinceRequest_ = e;
    // The extra 1 names the period that starts at resyncTarget_. With 24000 samples per period at
    // 48000 Hz, 2.75 s gives e 132000, target 144000 and counter 6. A request exactly on a
    // boundary waits one whole period.
    pendingCounter_ = static_cast<std::int32_t>(s / PeriodSeconds() + 1);
    resyncTarget_ = e + setup_.samplesPerPeriod - (e % setup_.samplesPerPeriod);
    resyncPending_ = true;
}

std::int64_t TimeBase::GetPosition() const {
    std::lock_guard<std::mutex> guard(lock_);
    return position_;
}

std::int32_t TimeBase::GetLiveCounter() const {
    std::lock_guard<std::mutex> guard(lock_);
    return liveCounter_;
}

bool TimeBase::IsResyncPending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return resyncPending_;
}

}  // namespace AudioWM
