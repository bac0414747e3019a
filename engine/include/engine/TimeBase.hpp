#pragma once

// The running time code of the layer embedder: in file mode a counter of
// packets from the first time code, looping below the limit; in live mode
// the index of the current time-code period of the wall clock, counted from
// 2006-01-01 (or from the start of the year for layerConfiguration 18),
// with resynchronisation requests that take effect at the next period
// boundary.
//
// The embedding thread runs everything except RequestResync, which the
// caller's thread runs; the shared values are guarded by the time-code lock.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "engine/TimecodeRange.hpp"

namespace AudioWM {

// Wall-clock time since 1970-01-01 UTC.
struct WallTime {
    std::int64_t seconds = 0;
    std::int64_t microseconds = 0;
};
using WallClock = std::function<WallTime()>;
WallTime SystemWallClock();

// Unix time of the time code's epoch, 2006-01-01T00:00:00Z.
inline constexpr std::int64_t kTimecodeEpoch = 1136073600;
// Milliseconds since the epoch, from whole seconds.
std::int64_t MillisecondsSinceEpoch(const WallTime& now);
// Seconds since 1 January 00:00 UTC of the year of `now`.
double SecondsSinceYearStart(const WallTime& now);

class TimeBase {
public:
    struct Setup {
        bool fileMode = true;
        std::int32_t timecodeBits = 0;
        std::int32_t extraBits = 0;
        std::int32_t loopBits = 0;  // total - identifier bits: the file-mode counter's width
        std::int32_t layerCount = 1;
        std::int64_t samplesPerPeriod = 0;
        double sampleRate = 48000.0;
        std::int64_t firstTimecode = 0;
        std::int64_t lastTimecode = -1;  // <= 0: the limit is 2^bits, restart 0
    };

    // What the start of a block changes (live mode).
    struct BlockStart {
        bool payloadDue = false;  // a wrap or a resynchronisation took effect
        bool identifierTurn = false;
        std::optional<std::int64_t> syncPosition;  // layerConfiguration 18
    };

    void Configure(const Setup& setup, WallClock clock);
    bool IsRangeEnabled() const { return rangeEnabled_; }
    std::int64_t GetLoopLimit() const { return loopLimit_; }
    std::int64_t GetLoopRestart() const { return loopRestart_; }
    double GetPeriodSeconds() const;
    std::uint64_t GetWrapSeconds() const { return timeCode_.GetWrapSeconds(); }

    // File mode: the value of the next time-code packet (looping at the
    // limit); AdvanceFileTimecode moves on once it is embedded.
    std::int64_t PeekFileTimecode();
    void AdvanceFileTimecode() { ++timecode_; }
    // False for a negative value.
    bool SetFileTimecode(std::int64_t value);

    // Live mode, embedding thread.
    void InitLiveFromClock();  // thread start
    BlockStart BeginBlock();
    void EndBlock(std::int64_t producedFrames, std::int64_t consumedFrames);
    // The value of the next live time-code packet; the counter moves on.
    std::int64_t TakeLiveTimecode();
    // Caller's thread (and the embedding thread after its first block): asks
    // for the time code to follow the wall clock again, from the next period
    // boundary on. Nothing in file mode or without time-code bits.
    void RequestResync();

    // For tests and diagnostics.
    std::int64_t GetPosition() const;
    std::int32_t GetLiveCounter() const;
    bool IsResyncPending() const;

private:
    bool IsYearBased() const { return setup_.extraBits > 0 && setup_.layerCount > 1; }
    double PeriodSeconds() const;

    Setup setup_;
    WallClock clock_;
    TimeCode timeCode_;
    bool rangeEnabled_ = false;
    std::int64_t loopLimit_ = 0;
    std::int64_t loopRestart_ = 0;
    std::int64_t timecode_ = 0;  // file mode, embedding thread only

    mutable std::mutex lock_;  // the time-code lock: every field below
    std::int64_t position_ = 0;
    std::int32_t liveCounter_ = 0;
    std::int32_t pendingCounter_ = 0;
    std::int64_t resyncTarget_ = 0;
    std::int64_t samplesSinceRequest_ = 0;
    bool resyncPending_ = false;
    bool yearPositionPending_ = false;
    std::int64_t yearPositionMs_ = 0;
};

}  // namespace AudioWM
