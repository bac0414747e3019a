#pragma once

// Replaces the global operator new/delete family of a test executable with one
// that counts the allocations made while a counter is alive, so that a test
// can show that a realtime path allocates nothing.
//
// The replacement functions are defined here, not inline (the language does
// not allow replacements to be inline): include this header from exactly ONE
// translation unit of a test executable. Each tests/*_test.cpp is its own
// executable, so including it from the test file itself is right.
//
// Every form goes through one pair of malloc (or posix_memalign) and free, so
// memory from any new is released by any delete, also under AddressSanitizer,
// which intercepts malloc and free.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_helpers {

namespace detail {

inline std::atomic<bool> g_counting{false};
inline std::atomic<long> g_allocations{0};
inline thread_local bool t_counting = false;
inline thread_local long t_allocations = 0;

// Out of line, so that the compiler does not pair a new expression with the
// malloc and free below and warn about a mismatch.
[[gnu::noinline]] inline void* CountedAllocate(std::size_t size, std::size_t alignment) noexcept {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (t_counting) ++t_allocations;
    if (size == 0) size = 1;
    if (alignment > alignof(std::max_align_t)) {
        void* p = nullptr;
        return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
    }
    return std::malloc(size);
}

[[gnu::noinline]] inline void CountedFree(void* p) noexcept { std::free(p); }

inline void* CountedAllocateOrThrow(std::size_t size, std::size_t alignment = 0) {
    if (void* p = CountedAllocate(size, alignment)) return p;
    throw std::bad_alloc();
}

}  // namespace detail

// Counts the allocations of every thread made while it lives (the count
// starts at zero). One at a time.
class AllocationCounter {
public:
    AllocationCounter() {
        detail::g_allocations = 0;
        detail::g_counting = true;
    }
    ~AllocationCounter() { detail::g_counting = false; }
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    long Count() const { return detail::g_allocations.load(); }
};

// Counts only the allocations of the thread that made it, while it lives.
class ThreadAllocationCounter {
public:
    ThreadAllocationCounter() {
        detail::t_allocations = 0;
        detail::t_counting = true;
    }
    ~ThreadAllocationCounter() { detail::t_counting = false; }
    ThreadAllocationCounter(const ThreadAllocationCounter&) = delete;
    ThreadAllocationCounter& operator=(const ThreadAllocationCounter&) = delete;

    long Count() const { return detail::t_allocations; }
};

}  // namespace test_helpers

void* operator new(std::size_t size) { return test_helpers::detail::CountedAllocateOrThrow(size); }
void* operator new[](std::size_t size) { return test_helpers::detail::CountedAllocateOrThrow(size); }
void* operator new(std::size_t size, std::align_val_t a) {
    return test_helpers::detail::CountedAllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return test_helpers::detail::CountedAllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return test_helpers::detail::CountedAllocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return test_helpers::detail::CountedAllocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return test_helpers::detail::CountedAllocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return test_helpers::detail::CountedAllocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { test_helpers::detail::CountedFree(p); }
void operator delete[](void* p) noexcept { test_helpers::detail::CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { test_helpers::detail::CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { test_helpers::detail::CountedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { test_helpers::detail::CountedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { test_helpers::detail::CountedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { test_helpers::detail::CountedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { test_helpers::detail::CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { test_helpers::detail::CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { test_helpers::detail::CountedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    test_helpers::detail::CountedFree(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    test_helpers::detail::CountedFree(p);
}
