#pragma once

// Whether this test runs in the AddressSanitizer or ThreadSanitizer build.
// Long statistical runs are cut there: those builds look for memory and
// threading faults, which the first seconds of a path show; the plain build
// holds the statistics.

namespace lumo_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace lumo_test
