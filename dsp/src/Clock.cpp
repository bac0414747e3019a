/*
 * Reads wall-clock milliseconds since the Unix epoch; successive values can go backwards.
 */
#include "dsp/Clock.hpp"

#include <sys/time.h>

int64_t GetTimeMilliseconds() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}
