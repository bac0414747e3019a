// For the tool tests that run lumo_host: a chunk of marked audio that came
// later than the plug-in waits for it. On a machine loaded far beyond its
// cores the plug-in passes such a chunk unmarked and logs it, and the run
// rightly fails: such a run is made again. A run that logged it and still
// exited 0 delivered a spoiled output, which is a fault of the run and
// never a reason to run it again.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace tool_test {

inline constexpr const char* kLateChunk = "Waiting Quorvel packet FAILED";

// Whether a run that printed `said` and exited with `exitCode` may be made
// again because a chunk came late; a run that exited 0 all the same fails
// the test.
inline bool RunAgainForLateChunk(int exitCode, const std::string& said) {
    if (said.find(kLateChunk) == std::string::npos) return false;
    EXPECT_NE(exitCode, 0) << "an output was delivered although a chunk came late:\n" << said;
    return exitCode != 0;
}

}  // namespace tool_test
