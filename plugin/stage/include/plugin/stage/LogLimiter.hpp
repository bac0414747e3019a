#pragma once

// The record behind every rate-limited log line of the stage: at most
// `limit` lines pass in a window of more than `window` nanoseconds of the
// monotonic clock; the rest are counted as suppressed. Belongs to one thread.

#include <cstdint>

namespace quorvel {

struct LogLimiter {
    int64_t windowStart = 0;  // ns; 0: never
    int32_t lines = 0;
    int32_t suppressed = 0;

    // True when a line at `now` may be written (and counts it).
    bool Pass(int64_t now, int64_t window, int32_t limit) {
        if (windowStart == 0 || now - windowStart > window) {
            windowStart = now;
            lines = 1;
            return true;
        }
        if (lines < limit) {
            ++lines;
            return true;
        }
        ++suppressed;
        return false;
    }
};

// Windows of the stage's limited lines, in ns: the line passes again once
// more than this has gone by.
constexpr int64_t kFiveSecondWindow = 5'000'999'999;
constexpr int64_t kMinuteWindow = 60'000'999'999;
constexpr int64_t kOneSecondWindow = 1'000'999'999;

}  // namespace quorvel
