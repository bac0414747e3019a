/*
 * Exercises AL::Threading::Thread and ConditionVariable with real threads. Constructing a Thread
 * starts it, and it calls a member function on an object of the test, which must live as long as
 * the thread uses it. Join waits for the end and hands over an exception that escaped the body, or
 * null; one that is not collected is reported on stderr. Plain fields written by a Worker are read
 * after Join, which orders the accesses, while data shared between running threads is atomic or
 * guarded by a mutex.
 */
#include "support/Threading.hpp"

#include "support/Exception.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using AL::Threading::ConditionVariable;
using AL::Threading::Thread;
using Clock = std::chrono::steady_clock;

// Linux thread names take at most 16 bytes including the ending zero, so the zeroed 17-byte buffer
// is terminated in any case.
std::string CurrentThreadName() {
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

// A worker in the manner of the engine's: a member function without
// arguments that returns an untyped pointer.
struct Worker {
    // Atomic because one Worker may serve many threads at once, as in the test with 64 of them.
    std::atomic<int> runs{0};
    std::string seenName;
    pthread_t seenSelf{};

    void* Run() {
        seenName = CurrentThreadName();
        seenSelf = pthread_self();
        runs.fetch_add(1);
        return nullptr;
    }
    void* ThrowLibraryError() {
        AL::HttpException e;
        // Throw leaves by exception, so this body has no return statement.
        e.SetCode(503).Throw("service down");
    }
    void* ThrowNonStandard() { throw 42; }
    // Returns nothing, unlike Run: Thread accepts bodies of both kinds.
    void Count() { runs.fetch_add(1); }
};

TEST(ThreadTest, RunsBodyOnItsOwnThreadUnderItsName) {
    // A new Linux thread starts with the name of its creator, so this is what an unnamed Thread
    // must report.
    const std::string inherited = CurrentThreadName();
    struct Case {
        const char* name;
        std::string expected;
    };
    // The system keeps 15 characters: one name fits exactly, and the longer one must arrive cut to
    // "a-name-longer-t" instead of being refused.
    const std::vector<Case> cases = {
        {"emb", "emb"},       {"exactly15bytes!", "exactly15bytes!"}, {"a-name-longer-than-fifteen", "a-name-longer-t"},
        {"", inherited},  // no name: keeps what the system gave it
        {nullptr, inherited},
    };
    for (const Case& c : cases) {
        Worker worker;
        Thread thread(&Worker::Run, &worker, c.name);
        EXPECT_EQ(thread.Join(), nullptr);
        EXPECT_EQ(worker.runs.load(), 1);
        EXPECT_EQ(worker.seenName, c.expected) << (c.name ? c.name : "(null)");
        EXPECT_EQ(pthread_equal(worker.seenSelf, pthread_self()), 0);
    }
}

TEST(ThreadTest, GetThreadIdIsTheRunningThreadsHandle) {
    Worker worker;
    std::mutex m;
    m.lock();  // keeps the body from finishing until the handle was compared
    struct Blocked {
        std::mutex* m;
        Worker* w;
        void* Run() {
            std::lock_guard<std::mutex> hold(*m);
            return w->Run();
        }
    } blocked{&m, &worker};
    Thread thread(&Blocked::Run, &blocked, "blocked");
    // The body is blocked on m here, so the handle belongs to a thread that is certainly still
    // running.
    const pthread_t id = thread.GetThreadId();
    m.unlock();
    EXPECT_EQ(thread.Join(), nullptr);
    // pthread_equal returns nonzero for equal handles. After Join the Thread holds no handle,
    // hence the empty value below.
    EXPECT_NE(pthread_equal(id, worker.seenSelf), 0);
    EXPECT_EQ(thread.GetThreadId(), pthread_t{});
}

TEST(ThreadTest, JoinIsIdempotentAndStartRunsTheBodyAgain) {
    Worker worker;
    Thread thread(&Worker::Count, &worker, "count");
    EXPECT_EQ(thread.Join(), nullptr);
    EXPECT_EQ(thread.Join(), nullptr);  // nothing stored: does nothing
    EXPECT_EQ(worker.runs.load(), 1);

    thread.Start();
    // Count may have finished by now, yet the throw is required: a run occupies the Thread until
    // Join collects it.
    EXPECT_THROW(thread.Start(), std::logic_error);  // one running thread at a time
    EXPECT_EQ(thread.Join(), nullptr);
    EXPECT_EQ(worker.runs.load(), 2);
}

TEST(ThreadTest, EscapingExceptionIsKeptAndHandedToJoinOnce) {
    Worker worker;
    {
        Thread thread(&Worker::ThrowLibraryError, &worker, "thrower");
        std::exception_ptr escaped = thread.Join();
        ASSERT_NE(escaped, nullptr);
        try {
            // Rethrowing shows that the exception kept its own type and code, not just its
            // message.
            std::rethrow_exception(escaped);
        } catch (const AL::HttpException& e) {
            EXPECT_EQ(e.GetCode(), 503);
            EXPECT_STREQ(e.what(), "service down");
        } catch (...) {
            ADD_FAILURE() << "wrong type kept";
        }
        // The first Join took the exception out, so a second one has nothing to return.
        EXPECT_EQ(thread.Join(), nullptr);

        // A restart clears what the previous run left.
        thread.Start();
        // The body throws again on the new run. Collecting this exception also keeps the
        // destructor from reporting it.
        EXPECT_NE(thread.Join(), nullptr);
    }
    {
        Thread thread(&Worker::ThrowNonStandard, &worker, nullptr);
        std::exception_ptr escaped = thread.Join();
        ASSERT_NE(escaped, nullptr);
        EXPECT_THROW(std::rethrow_exception(escaped), int);
    }
}

// Waits (at most 30 s) until no thread of the process carries `name`.
bool WaitUntilNoThreadNamed(const std::string& name) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit) {
        bool found = false;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            // A thread can end between the listing and this open. The name then stays empty and
            // does not match, which is the right answer.
            std::ifstream comm(task.path() / "comm");
            std::string taskName;
            std::getline(comm, taskName);
            found = found || taskName == name;
        }
        if (!found) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(ThreadTest, ExceptionNobodyCollectedIsWrittenToStderr) {
    Worker worker;
    testing::internal::CaptureStderr();
    {
        Thread collected(&Worker::ThrowLibraryError, &worker, "collected");
        EXPECT_NE(collected.Join(), nullptr);
    }
    // An exception handed over by Join belongs to the caller, so the destructor must not report it
    // as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Never joined: the destructor joins, reports and drops the exception;
    // the process goes on.
    testing::internal::CaptureStderr();
    { Thread dropped(&Worker::ThrowLibraryError, &worker, "dropped"); }
    { Thread unnamed(&Worker::ThrowNonStandard, &worker, nullptr); }
    // A null name is shown as "(unnamed)", and the thrown int has no what() text, so a fixed
    // phrase replaces it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "AL::Threading::Thread \"dropped\": exception never collected by Join, dropped: service down\n"
              "AL::Threading::Thread \"(unnamed)\": exception never collected by Join, dropped: not a "
              "std::exception\n");

    // A body that destroyed its own Thread and then throws: nobody can
    // collect it, so its own thread reports it.
    struct SelfDeletingThrower {
        std::atomic<Thread*> owner{nullptr};
        std::atomic<bool> started{false};  // the thread carries its name by now
        void* Run() {
            started.store(true);
            // The thread already runs while new is still returning, so it must wait until the test
            // has published the pointer.
            Thread* self = nullptr;
            while ((self = owner.load()) == nullptr) std::this_thread::yield();
            delete self;
            throw std::runtime_error("after its owner left");
        }
    } body;
    testing::internal::CaptureStderr();
    // Without the wait for started, the search by name below could run before the thread has its
    // name and succeed too early.
    Thread* orphan = new Thread(&SelfDeletingThrower::Run, &body, "orphan");
    while (!body.started.load()) std::this_thread::yield();
    body.owner.store(orphan);
    // The Thread object is gone and cannot be joined, so the disappearance of the name is the sign
    // that the report was written. It also keeps body alive for as long as the thread needs it.
    EXPECT_TRUE(WaitUntilNoThreadNamed("orphan"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "AL::Threading::Thread \"orphan\": exception never collected by Join, dropped: after its owner left\n");
}

TEST(ThreadTest, ThreadMayDestroyItsOwnObject) {
    // The body deletes the Thread that runs it: joining there would deadlock
    // (and an unjoined std::thread would terminate the process).
    struct SelfDeleting {
        std::atomic<Thread*> owner{nullptr};
        std::atomic<bool> done{false};
        void* Run() {
            Thread* self = nullptr;
            while ((self = owner.load()) == nullptr) std::this_thread::yield();
            delete self;
            done.store(true);  // last touch of this object
            return nullptr;
        }
    } body;
    body.owner.store(new Thread(&SelfDeleting::Run, &body, "self"));
    // There is no Thread left to join, so the test polls done, with a limit that turns a deadlock
    // into a failure instead of a hang.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
    while (!body.done.load() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(body.done.load());
}

TEST(ThreadTest, ManyThreadsStartAndJoinCleanly) {
    constexpr int kThreads = 64;
    Worker worker;
    {
        // The inner scope ends all 64 threads before runs is read; otherwise the count could still
        // be growing.
        std::vector<std::unique_ptr<Thread>> threads;
        for (int i = 0; i < kThreads; ++i) {
            // This string dies at the end of each pass, so Thread must not rely on the pointer
            // after its constructor returns.
            const std::string name = "worker-" + std::to_string(i);
            threads.push_back(std::make_unique<Thread>(&Worker::Count, &worker, name.c_str()));
        }
        for (int i = 0; i < kThreads; i += 2) EXPECT_EQ(threads[i]->Join(), nullptr);
        // The other half is joined by the destructors.
    }
    EXPECT_EQ(worker.runs.load(), kThreads);
}

// The cast drops fractions of a microsecond, so the result can be too small but not too large, and
// a check for a minimum wait stays strict.
int64_t MicrosecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

TEST(ConditionVariableTest, WaitForWithoutNotificationTimesOutNotBeforeItsDeadline) {
    std::mutex m;
    ConditionVariable cv;
    std::unique_lock<std::mutex> lock(m);

    // Zero and negative time-outs have already expired and return false. The smallest value also
    // tests that computing the deadline does not overflow.
    for (int64_t timeout : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()})
        EXPECT_FALSE(cv.WaitFor(lock, timeout)) << timeout;
    EXPECT_TRUE(lock.owns_lock());

    for (int64_t timeout : {int64_t{1000}, int64_t{20000}}) {
        // Spurious wake-ups return true before the deadline; loop as callers do.
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline = start + std::chrono::microseconds(timeout);
        bool early = true;
        // The remaining time is rounded up: 0.4 microseconds left must become 1, since 0 would
        // report a time-out before the deadline. Once the deadline has passed, the value is zero
        // or less and the loop ends.
        while (early)
            early = cv.WaitFor(lock, std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count());
        EXPECT_FALSE(early) << timeout;
        EXPECT_GE(MicrosecondsSince(start), timeout);
        EXPECT_LT(MicrosecondsSince(start), 10'000'000) << "generous upper bound";
        EXPECT_TRUE(lock.owns_lock());
    }
}

TEST(ConditionVariableTest, WaitForWakesOnNotificationBeforeTheDeadline) {
    // Long and huge time-outs (the latter must not overflow the deadline).
    for (int64_t timeout : {int64_t{30'000'000}, std::numeric_limits<int64_t>::max()}) {
        for (bool all : {false, true}) {
            std::mutex m;
            ConditionVariable cv;
            bool ready = false;
            struct Notifier {
                std::mutex* m;
                ConditionVariable* cv;
                bool* ready;
                bool all;
                void* Run() {
                    // Gives the test time to be waiting already. The result does not depend on it,
                    // because ready is checked under the lock.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    {
                        // Setting the flag under the mutex keeps it from falling between the
                        // waiter's check and its sleep, where the notification would be lost.
                        std::lock_guard<std::mutex> hold(*m);
                        *ready = true;
                    }
                    if (all)
                        cv->NotifyAll();
                    else
                        cv->NotifyOne();
                    return nullptr;
                }
            } notifier{&m, &cv, &ready, all};

            // Locked before the notifier starts, so ready cannot be set until WaitFor releases the
            // mutex, and the loop has to wait at least once.
            std::unique_lock<std::mutex> lock(m);
            const Clock::time_point start = Clock::now();
            Thread thread(&Notifier::Run, &notifier, "notifier");
            bool beforeDeadline = true;
            while (!ready && beforeDeadline) beforeDeadline = cv.WaitFor(lock, timeout);
            EXPECT_TRUE(ready);
            EXPECT_TRUE(beforeDeadline);
            EXPECT_TRUE(lock.owns_lock());
            // 10 s is well below the shorter time-out of 30 s, so passing means that the
            // notification ended the wait.
            EXPECT_LT(MicrosecondsSince(start), 10'000'000);
            // Released before Join: if ready were still false, the notifier would need this mutex
            // and Join would wait for it forever.
            lock.unlock();
            EXPECT_EQ(thread.Join(), nullptr);
        }
    }
}

TEST(ConditionVariableTest, WaitNeedsTheLockHeld) {
    std::mutex m;
    ConditionVariable cv;
    // defer_lock leaves the mutex unlocked, which both waits must refuse with an exception,
    // leaving the lock as it was.
    std::unique_lock<std::mutex> lock(m, std::defer_lock);
    EXPECT_THROW(cv.Wait(lock), std::system_error);
    EXPECT_THROW(cv.WaitFor(lock, 1000), std::system_error);
    EXPECT_FALSE(lock.owns_lock());
}

TEST(ConditionVariableTest, WaitReturnsWithTheLockHeldAfterNotification) {
    std::mutex m;
    ConditionVariable cv;
    int stage = 0;
    // One half of a handshake: the peer sets stage to 1 and waits for 2, the test waits for 1 and
    // sets 2. Both sides change stage under the mutex and check it in a loop, so neither an early
    // notification nor a spurious wake-up can mislead them.
    struct Peer {
        std::mutex* m;
        ConditionVariable* cv;
        int* stage;
        void* Run() {
            std::unique_lock<std::mutex> lock(*m);
            *stage = 1;
            // The lock is still held here, so the test can get out of its own Wait only after the
            // peer's Wait releases the mutex.
            cv->NotifyAll();
            while (*stage != 2) cv->Wait(lock);
            return nullptr;
        }
    } peer{&m, &cv, &stage};

    Thread thread(&Peer::Run, &peer, "peer");
    {
        std::unique_lock<std::mutex> lock(m);
        while (stage != 1) cv.Wait(lock);
        EXPECT_TRUE(lock.owns_lock());
        // The scope closes right after this, because the peer needs the mutex to return from Wait;
        // holding it until Join would block both threads.
        stage = 2;
    }
    cv.NotifyAll();
    EXPECT_EQ(thread.Join(), nullptr);
}

}  // namespace
