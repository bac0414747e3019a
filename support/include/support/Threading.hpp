#pragma once

// Worker threads and condition variables of the support library.
//
// Thread runs a member function of an object on a thread of its own, starting
// in its constructor and joined by its destructor. The libraries live inside a
// host audio processor, so a body that throws must not end the process: the
// thread's entry catches everything the body lets escape, keeps it, and Join
// hands it to the owner as a std::exception_ptr (Join returns it rather than
// rethrowing, because owners join from their destructors). The owner must call
// Join before the Thread is destroyed and handle what it returns: an exception
// that nobody collected is only written to stderr, in one line naming the
// thread, and then dropped.
//
// ConditionVariable's timed wait takes microseconds and waits for an absolute
// deadline on the monotonic clock, so changes of the wall clock neither shorten
// nor lengthen it.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace AL::Threading {

namespace Detail {

// The body of a thread.
class thread_data_base {
public:
    // The body's work. The result is not read by anybody.
    virtual void* run() = 0;
    virtual ~thread_data_base();
};

// Calls a member function without arguments on an object. Destroying it
// leaves the object untouched. The third parameter is always void.
template <class F, class T, class = void>
class thread_data : public thread_data_base {
public:
    thread_data(F function, T object) : function_(function), object_(object) {}

    void* run() override {
        using Result = decltype((object_->*function_)());
        if constexpr (std::is_convertible_v<Result, void*>) {
            return (object_->*function_)();
        } else {
            (object_->*function_)();
            return nullptr;
        }
    }

private:
    F function_;
    T object_;
};

}  // namespace Detail

// Sets the calling thread's name (the kernel keeps its first 15 bytes). A null
// name or a refusal of the kernel is ignored.
void SetCurrentThreadName(const char* name);

class Thread {
public:
    // Runs (object->*function)() on a new thread, which names itself when the
    // name is neither null nor empty (otherwise it keeps the name that the
    // system gave it). Throws std::system_error when the thread cannot start.
    template <class F, class T>
    Thread(F function, T object, const char* name) {
        Init(std::make_unique<Detail::thread_data<F, T, void>>(function, object), name);
    }

    // Joins the running thread; an exception that its body let escape and
    // that was not collected by Join is written to stderr (one line) and
    // dropped. A thread that destroys its own Thread object is detached
    // instead and frees its resources when its body returns; what its body
    // lets escape after that is written to stderr the same way.
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the body on a new thread. Throws std::logic_error while a running
    // thread is stored (start again only after Join) and std::system_error
    // when the thread cannot be started (nothing is stored then).
    void Start();

    // Waits for the running thread to end and forgets it; does nothing when
    // none is stored. Returns what the body let escape (null when it returned
    // normally or when nothing was running); the caller may rethrow it with
    // std::rethrow_exception. Each escaped exception is returned once.
    // Throws std::system_error when called by the running thread itself.
    std::exception_ptr Join();

    // Native handle of the running thread, for the scheduling and affinity
    // calls of POSIX threads; a value-initialised pthread_t when no running
    // thread is stored.
    pthread_t GetThreadId() const;

private:
    struct State;

    void Init(std::unique_ptr<Detail::thread_data_base> body, const char* name);
    static void ThreadEntry(const std::shared_ptr<State>& state);

    // Body, name and the escaped exception; shared with the running thread so
    // that a thread that outlives its Thread object (see the destructor)
    // never touches freed memory.
    std::shared_ptr<State> state_;
    // Null while no thread has been started and after a join.
    std::unique_ptr<std::thread> thread_;
};

// A condition variable used with a std::mutex that its users own and lock
// through a std::unique_lock. Every wait must be called with the lock held;
// it releases the lock while waiting and holds it again on return. Calling a
// wait without holding the lock throws std::system_error.
class ConditionVariable {
public:
    // Returns when notified or woken spuriously.
    void Wait(std::unique_lock<std::mutex>& lock);

    // Waits until notified or until timeoutMicroseconds have passed on the
    // monotonic clock. Returns true when it returned before the deadline (by a
    // notification or spuriously: callers loop on their own predicate) and
    // false once the deadline has passed. A time-out of 0 or less returns
    // false at once.
    bool WaitFor(std::unique_lock<std::mutex>& lock, int64_t timeoutMicroseconds);

    void NotifyOne() noexcept;
    void NotifyAll() noexcept;

private:
    std::condition_variable condition_;
};

}  // namespace AL::Threading
