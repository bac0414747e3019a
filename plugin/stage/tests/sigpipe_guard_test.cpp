// The SIGPIPE guard around the embedder calls that may talk to the job
// service: a write to a broken pipe fails instead of ending the process, and
// the thread's mask and the process's action are as they were afterwards, on
// several threads at once.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Watchdog.hpp"
#include "plugin/stage/SigPipeGuard.hpp"

namespace {

using quorvel::SigPipeGuard;

struct SignalState {
    bool blocked;
    bool pending;
    void (*handler)(int);

    static SignalState Now() {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        sigset_t pending;
        sigpending(&pending);
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        return {sigismember(&mask, SIGPIPE) == 1, sigismember(&pending, SIGPIPE) == 1, action.sa_handler};
    }
    bool operator==(const SignalState&) const = default;
};

// Writes to a pipe whose reading end is closed: EPIPE, and SIGPIPE raised
// for this thread.
int WriteToBrokenPipe() {
    int fds[2];
    if (::pipe(fds) != 0) return -2;
    ::close(fds[0]);
    const ssize_t written = ::write(fds[1], "x", 1);
    const int error = written < 0 ? errno : 0;
    ::close(fds[1]);
    return error;
}

TEST(SigPipeGuard, ABrokenPipeFailsInsideAndLeavesNothingBehind) {
    const SignalState before = SignalState::Now();
    ASSERT_FALSE(before.blocked);
    {
        SigPipeGuard guard;
        EXPECT_EQ(WriteToBrokenPipe(), EPIPE);
        EXPECT_TRUE(SignalState::Now().blocked);
    }
    EXPECT_EQ(SignalState::Now(), before);
}

TEST(SigPipeGuard, AThreadThatBlockedSigpipeKeepsItBlockedAndPending) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t old;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);
    EXPECT_EQ(WriteToBrokenPipe(), EPIPE);  // the caller's own signal, left pending
    {
        SigPipeGuard guard;
        EXPECT_EQ(WriteToBrokenPipe(), EPIPE);
    }
    const SignalState after = SignalState::Now();
    EXPECT_TRUE(after.blocked);
    EXPECT_TRUE(after.pending);
    const timespec now{0, 0};
    EXPECT_EQ(sigtimedwait(&pipe, nullptr, &now), SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Two guards overlap on two threads: neither undoes the other, so a broken
// connection inside the later one cannot end the process.
TEST(SigPipeGuard, GuardsOnTwoThreadsAtOnce) {
    plugin_test::Watchdog watchdog("two guards", std::chrono::seconds(30));
    const SignalState before = SignalState::Now();
    std::atomic<int> step{0};
    const auto wait = [&step](int n) {
        while (step.load() < n) std::this_thread::yield();
    };
    std::vector<int> errors(4, 0);
    std::vector<SignalState> after(2);
    // Thread 0 enters first and leaves first; thread 1 writes again after
    // thread 0 has left.
    std::thread first([&] {
        {
            SigPipeGuard guard;
            step.store(1);
            wait(2);
            errors[0] = WriteToBrokenPipe();
        }
        after[0] = SignalState::Now();
        step.store(3);
    });
    std::thread second([&] {
        wait(1);
        {
            SigPipeGuard guard;
            step.store(2);
            errors[1] = WriteToBrokenPipe();
            wait(3);
            errors[2] = WriteToBrokenPipe();
        }
        after[1] = SignalState::Now();
    });
    first.join();
    second.join();
    EXPECT_EQ(errors[0], EPIPE);
    EXPECT_EQ(errors[1], EPIPE);
    EXPECT_EQ(errors[2], EPIPE);
    EXPECT_EQ(after[0], before);
    EXPECT_EQ(after[1], before);
    EXPECT_EQ(SignalState::Now(), before);
}

}  // namespace
