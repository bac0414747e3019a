// The realtime path after a thread's first statement: no allocation. This
// executable replaces the global operator new to count the allocations of
// the thread under test.

#include <gtest/gtest.h>
#include <test_helpers/CountingAllocator.hpp>

#include <optional>
#include <string_view>
#include <thread>

#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"
#include "tools/host/LogRecorder.hpp"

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
        std::optional<test_helpers::ThreadAllocationCounter> counter(std::in_place);
        for (int i = 0; i < 2000; ++i) {
            EntryGuard guard(label);
            QUORVEL_LOG_RT(WARN, " Audio rate is " << 44160.25 << " sample/sec instead of " << 48000);
            QUORVEL_LOG_RT(ERROR, "plugquorvel_ProcessAudio with unaligned pointers");
            QUORVEL_LOG_RT(INFO,
                           i << ' ' << -7L << ' ' << 3.5f << ' ' << view << ' ' << static_cast<const void*>(label));
            QUORVEL_LOG_RT(INFO, kLong << kLong);  // cut to the slot's text size
            QUORVEL_LOG_RT(VERB5, "filtered");
        }
        allocations = counter->Count();
        counter.reset();

        // The counter sees the main logger's statement, which builds a string
        // stream and the labelled text for the host.
        counter.emplace();
        QUORVEL_LOG(INFO, "main " << 1);
        main_allocations = counter->Count();
        counter.reset();
    });
    audio.join();
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(main_allocations, 0);
}

}  // namespace
