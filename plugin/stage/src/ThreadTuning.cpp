/*
 * Reads and sets the scheduling and processor affinity of the calling thread. A scheduling value
 * holds a policy with one number, which is a nice value under SCHED_OTHER and a real-time priority
 * otherwise. Affinity travels as a 64-bit mask in which bit n stands for processor n.
 */
#include "plugin/stage/ThreadTuning.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>

#include "plugin/host/Logging.hpp"

namespace quorvel {

namespace {

// The kernel's processor set at its full size; masks name the first 64.
constexpr int kProcessorSetSize = 1024;
constexpr int kMaskProcessors = 64;

// Starts empty. It is sized for 1024 processors because the kernel refuses to report an affinity
// into a buffer smaller than its own set.
struct ProcessorSet {
    ProcessorSet() { CPU_ZERO_S(Bytes(), set); }
    static constexpr size_t Bytes() { return CPU_ALLOC_SIZE(kProcessorSetSize); }
    cpu_set_t set[kProcessorSetSize / (8 * sizeof(cpu_set_t))];
};
static_assert(sizeof(ProcessorSet) >= ProcessorSet::Bytes());

}  // namespace

thread_local uint64_t g_applied_affinity = 0;
thread_local bool g_proaudio_joined = false;

ThreadScheduling GetCurrentThreadScheduling() {
    int policy = 0;
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0) {
        QUORVEL_LOG(ERROR, "Failed to get thread priority");
        return {};
    }
    if (policy != SCHED_OTHER) return {policy, parameters.sched_priority};
    // A nice value of -1 is a valid result, so only errno tells it from a failure, and it has to
    // be cleared first.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) return {SCHED_OTHER, nice};
    return {SCHED_OTHER, parameters.sched_priority};
}

bool SetCurrentThreadScheduling(const ThreadScheduling& scheduling) {
    if (scheduling.policy != SCHED_OTHER) {
        sched_param parameters{};
        parameters.sched_priority = scheduling.priority;
        if (pthread_setschedparam(pthread_self(), scheduling.policy, &parameters) != 0) {
            QUORVEL_LOG(ERROR, "Failed to set thread priority");
            return false;
        }
        return true;
    }
    // SCHED_OTHER accepts only priority 0. The result is ignored because the nice value set next
    // decides success.
    sched_param parameters{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &parameters);
    if (setpriority(PRIO_PROCESS, 0, scheduling.priority) != 0) {
        QUORVEL_LOG(ERROR, "Failed to set thread nice");
        return false;
    }
    return true;
}

// Processors from 64 up are left out, so a thread allowed only on processor 70 yields 0, the same
// as a failure.
uint64_t GetCurrentThreadAffinity() {
    ProcessorSet processors;
    if (pthread_getaffinity_np(pthread_self(), ProcessorSet::Bytes(), processors.set) != 0) {
        QUORVEL_LOG(ERROR, "Failed to get thread affinity");
        return 0;
    }
    uint64_t mask = 0;
    for (int n = 0; n < kMaskProcessors; ++n) {
        if (CPU_ISSET_S(n, ProcessorSet::Bytes(), processors.set)) mask |= uint64_t{1} << n;
    }
    return mask;
}

bool SetCurrentThreadAffinity(uint64_t mask) {
    ProcessorSet processors;
    for (int n = 0; n < kProcessorSetSize; ++n) {
        // Mask 5 selects processors 0 and 2, and mask 0 selects all 1024, which lifts the
        // restriction. The test against 64 comes first because shifting by 64 or more is
        // undefined.
        if (mask == 0 || (n < kMaskProcessors && (mask >> n) & 1)) CPU_SET_S(n, ProcessorSet::Bytes(), processors.set);
    }
    if (pthread_setaffinity_np(pthread_self(), ProcessorSet::Bytes(), processors.set) != 0) {
        QUORVEL_LOG(ERROR, "Failed to set thread affinity");
        return false;
    }
    return true;
}

// Does nothing here and reports 0.
int JoinProAudioScheduling() { return 0; }

}  // namespace quorvel
