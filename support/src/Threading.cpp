#include "support/Threading.hpp"

#include <cxxabi.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace AL::Threading {

namespace Detail {

thread_data_base::~thread_data_base() = default;

}  // namespace Detail

void SetCurrentThreadName(const char* name) {
    if (name == nullptr) return;
    // The kernel truncates to 15 bytes itself; a refusal changes nothing that
    // the thread depends on.
    (void)prctl(PR_SET_NAME, name, 0, 0, 0);
}

struct Thread::State {
    std::unique_ptr<Detail::thread_data_base> body;
    std::string name;
    // Written by the running thread before it ends, read by the owner after
    // joining it (the join orders the two).
    std::exception_ptr escaped;
    // Set when the body destroyed its own Thread object (on the running
    // thread itself, so no lock is needed): nobody can collect what escapes.
    bool detached = false;
};

namespace {

// One line on stderr for an exception that escaped a thread's body and that
// no owner collected with Join; the support library has no log of its own.
void ReportUncollected(const std::string& name, const std::exception_ptr& escaped) noexcept {
    const char* label = name.empty() ? "(unnamed)" : name.c_str();
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "AL::Threading::Thread \"%s\": exception never collected by Join, dropped: %s\n", label,
                     e.what());
    } catch (...) {
        std::fprintf(stderr,
                     "AL::Threading::Thread \"%s\": exception never collected by Join, dropped: not a "
                     "std::exception\n",
                     label);
    }
}

}  // namespace

void Thread::Init(std::unique_ptr<Detail::thread_data_base> body, const char* name) {
    state_ = std::make_shared<State>();
    state_->body = std::move(body);
    if (name != nullptr) state_->name = name;
    Start();
}

Thread::~Thread() {
    if (!thread_) return;
    if (thread_->get_id() == std::this_thread::get_id()) {
        // Destroyed by its own body: joining would deadlock. The running
        // thread keeps the shared state alive until its body has returned.
        state_->detached = true;
        thread_->detach();
        return;
    }
    thread_->join();
    if (state_->escaped) ReportUncollected(state_->name, state_->escaped);
}

void Thread::Start() {
    if (thread_) throw std::logic_error("Thread::Start: a thread is already running");
    state_->escaped = nullptr;
    std::shared_ptr<State> state = state_;
    thread_ = std::make_unique<std::thread>([state] { ThreadEntry(state); });
}

void Thread::ThreadEntry(const std::shared_ptr<State>& state) {
    try {
        if (!state->name.empty()) SetCurrentThreadName(state->name.c_str());
        state->body->run();
    } catch (abi::__forced_unwind&) {
        // Thread cancellation or pthread_exit unwinds through here; it must
        // go on, or the runtime aborts the process.
        throw;
    } catch (...) {
        state->escaped = std::current_exception();
        if (state->detached) ReportUncollected(state->name, state->escaped);
    }
}

std::exception_ptr Thread::Join() {
    if (!thread_) return nullptr;
    thread_->join();  // throws std::system_error on a self-join; nothing changes then
    thread_.reset();
    return std::exchange(state_->escaped, nullptr);
}

pthread_t Thread::GetThreadId() const {
    if (!thread_) return pthread_t{};
    return thread_->native_handle();
}

namespace {

void RequireOwnedLock(const std::unique_lock<std::mutex>& lock) {
    if (!lock.owns_lock())
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                "ConditionVariable: wait without holding the lock");
}

}  // namespace

void ConditionVariable::Wait(std::unique_lock<std::mutex>& lock) {
    RequireOwnedLock(lock);
    condition_.wait(lock);
}

bool ConditionVariable::WaitFor(std::unique_lock<std::mutex>& lock, int64_t timeoutMicroseconds) {
    using Clock = std::chrono::steady_clock;
    RequireOwnedLock(lock);
    // The deadline cannot lie ahead of the current time: nothing to wait for.
    if (timeoutMicroseconds <= 0) return false;

    const Clock::time_point now = Clock::now();
    // Saturate instead of overflowing for absurdly long time-outs.
    const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const int64_t maxTimeoutUs = (std::numeric_limits<int64_t>::max() - nowNs) / 1000;
    const int64_t timeoutNs = std::min(timeoutMicroseconds, maxTimeoutUs) * 1000;
    const Clock::time_point deadline = now + std::chrono::nanoseconds(timeoutNs);

    // steady_clock is CLOCK_MONOTONIC: the wait ends at an absolute monotonic
    // time. Its own result is not examined; the clock decides, so a spurious
    // wake-up before the deadline counts as an early return.
    condition_.wait_until(lock, deadline);
    return deadline > Clock::now();
}

void ConditionVariable::NotifyOne() noexcept { condition_.notify_one(); }

void ConditionVariable::NotifyAll() noexcept { condition_.notify_all(); }

}  // namespace AL::Threading
