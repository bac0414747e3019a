// The realtime path after a thread's first statement: no allocation. This
// executable replaces the global operator new to count the allocations of
// the thread under test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string_view>
#include <thread>

#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"
#include "tools/host/LogRecorder.hpp"

namespace {

thread_local bool t_counting = false;
thread_local long t_allocations = 0;

void* Allocate(std::size_t size, std::size_t alignment = 0) {
    if (t_counting) ++t_allocations;
    if (size == 0) size = 1;
    void* p = nullptr;
    if (alignment > alignof(std::max_align_t)) {
        if (posix_memalign(&p, alignment, size) != 0) p = nullptr;
    } else {
        p = std::malloc(size);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace quorvel;

TEST(RealtimeAllocationTest, StatementsAfterTheFirstAllocateNothing) {
    InstallHostLogCallback(&lumo_host_record_log);
    SetLogLevel(DEBUG);

    long allocations = -1;
    long main_allocations = 0;
    std::thread audio([&] {
        const char* label = "[instance] ";
        {
            EntryGuard guard(label);  // the context buffer is made here
            QUORVEL_LOG_RT(INFO, "first " << 1);
        }
        const std::string_view view = "view";
        static const std::string kLong(300, 'x');
        t_counting = true;
        for (int i = 0; i < 2000; ++i) {
            EntryGuard guard(label);
            QUORVEL_LOG_RT(WARN, " Audio rate is " << 44160.25 << " sample/sec instead of " << 48000);
            QUORVEL_LOG_RT(ERROR, "plugquorvel_ProcessAudio with unaligned pointers");
            QUORVEL_LOG_RT(INFO,
                           i << ' ' << -7L << ' ' << 3.5f << ' ' << view << ' ' << static_cast<const void*>(label));
            QUORVEL_LOG_RT(INFO, kLong << kLong);  // cut to the slot's text size
            QUORVEL_LOG_RT(VERB5, "filtered");
        }
        t_counting = false;
        allocations = t_allocations;

        // The counter sees the main logger's statement, which builds a string
        // stream and the labelled text for the host.
        t_allocations = 0;
        t_counting = true;
        QUORVEL_LOG(INFO, "main " << 1);
        t_counting = false;
        main_allocations = t_allocations;
    });
    audio.join();
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(main_allocations, 0);
}

}  // namespace
