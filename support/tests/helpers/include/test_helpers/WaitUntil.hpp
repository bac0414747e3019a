#pragma once

// Polls a condition that another thread makes true.

#include <chrono>
#include <thread>

namespace test_helpers {

// Polls `done` every 2 ms for up to `limit`; its last answer.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test_helpers
