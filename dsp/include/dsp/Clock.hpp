#pragma once

#include <cstdint>

// Wall-clock time since 1970-01-01 in milliseconds (seconds x 1000 +
// microseconds / 1000, truncated) from the system's time-of-day clock.
int64_t GetTimeMilliseconds();
