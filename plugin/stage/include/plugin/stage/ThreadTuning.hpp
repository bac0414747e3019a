#pragma once

// The calling thread's scheduling and processor affinity, and the two
// thread-local values through which the embedder's output thread remembers
// what it took over from the audio thread (see the stage session).
//
// Failures are logged at ERROR through the main logger and never thrown.

#include <cstdint>

namespace quorvel {

// A POSIX policy (0 SCHED_OTHER, 1 SCHED_FIFO, 2 SCHED_RR, ...) and its
// priority; under SCHED_OTHER the priority is the thread's nice value.
struct ThreadScheduling {
    int32_t policy = 0;
    int32_t priority = 0;

    bool operator==(const ThreadScheduling&) const = default;

    // One word, policy in the upper half, so that a reader never pairs one
    // recording's policy with another's priority.
    uint64_t Pack() const {
        return (static_cast<uint64_t>(static_cast<uint32_t>(policy)) << 32) | static_cast<uint32_t>(priority);
    }
    static ThreadScheduling Unpack(uint64_t word) {
        return {static_cast<int32_t>(static_cast<uint32_t>(word >> 32)),
                static_cast<int32_t>(static_cast<uint32_t>(word))};
    }
};

// Policy 0 and priority 0 after a failed read.
ThreadScheduling GetCurrentThreadScheduling();
bool SetCurrentThreadScheduling(const ThreadScheduling& scheduling);
// Bit n for processor n below 64; 0 after a failed read.
uint64_t GetCurrentThreadAffinity();
// Mask 0 allows every processor.
bool SetCurrentThreadAffinity(uint64_t mask);
// The hook for the platform's pro-audio scheduling; nothing to join on Linux.
int JoinProAudioScheduling();

// The affinity request this thread last took over, and whether it joined
// the pro-audio scheduling. They outlive embedder sessions.
extern thread_local uint64_t g_applied_affinity;
extern thread_local bool g_proaudio_joined;

}  // namespace quorvel
