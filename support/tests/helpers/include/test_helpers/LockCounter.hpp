#pragma once

// Interposes pthread_mutex_lock in a test executable and counts the calls
// made while a counter is alive, so that a test can show that a realtime path
// takes no lock (std::mutex, the C library and every other user end up here).
// Try-locks are not counted: a realtime path may try a lock without waiting.
//
// The interposer is defined here, not inline: include this header from
// exactly ONE translation unit of a test executable. It calls on to the next
// definition (the C library's, or a sanitizer's), found once at start-up. To
// count the locks of shared libraries loaded at run time as well, link the
// executable with -Wl,--export-dynamic-symbol=pthread_mutex_lock.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace test_helpers {

namespace detail {

using MutexLockFunction = int (*)(pthread_mutex_t*);

inline std::atomic<bool> g_lock_counting{false};
inline std::atomic<long> g_locks{0};
inline thread_local bool t_lock_counting = false;
inline thread_local long t_locks = 0;
inline std::atomic<MutexLockFunction> g_next_lock{nullptr};

inline MutexLockFunction NextMutexLock() {
    MutexLockFunction next = g_next_lock.load(std::memory_order_acquire);
    if (next == nullptr) {
        next = reinterpret_cast<MutexLockFunction>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        g_next_lock.store(next, std::memory_order_release);
    }
    return next;
}

// Found before main, while the process has one thread.
inline const MutexLockFunction g_resolved_at_start = NextMutexLock();

}  // namespace detail

// Counts the locks of every thread taken while it lives (from zero). One at
// a time.
class LockCounter {
public:
    LockCounter() {
        detail::g_locks = 0;
        detail::g_lock_counting = true;
    }
    ~LockCounter() { detail::g_lock_counting = false; }
    LockCounter(const LockCounter&) = delete;
    LockCounter& operator=(const LockCounter&) = delete;

    long Count() const { return detail::g_locks.load(); }
};

// Counts only the locks the thread that made it takes, while it lives.
class ThreadLockCounter {
public:
    ThreadLockCounter() {
        detail::t_locks = 0;
        detail::t_lock_counting = true;
    }
    ~ThreadLockCounter() { detail::t_lock_counting = false; }
    ThreadLockCounter(const ThreadLockCounter&) = delete;
    ThreadLockCounter& operator=(const ThreadLockCounter&) = delete;

    long Count() const { return detail::t_locks; }
};

}  // namespace test_helpers

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (test_helpers::detail::g_lock_counting.load(std::memory_order_relaxed)) {
        test_helpers::detail::g_locks.fetch_add(1, std::memory_order_relaxed);
    }
    if (test_helpers::detail::t_lock_counting) ++test_helpers::detail::t_locks;
    return test_helpers::detail::NextMutexLock()(mutex);
}
