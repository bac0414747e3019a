// The plug-in's log statements: a realtime statement that reaches the queue,
// one that finds the queue full, filtered statements (one pointer load and one
// comparison), and a main statement through the host sink.

#include <benchmark/benchmark.h>

#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"

namespace {

using namespace quorvel;

// Throws the text away, so a statement delivered to the host is timed without the cost of any real
// output.
extern "C" void DiscardLog(int, const char*) {}

// Run first by each benchmark: INFO lets the WARN and INFO statements through and filters VERB5,
// and the drain removes whatever an earlier run left queued.
void SetUpLogging() {
    InstallHostLogCallback(&DiscardLog);
    SetLogLevel(INFO);
    DrainRealtimeLog();
}

void BM_RealtimeStatement(benchmark::State& state) {
    SetUpLogging();
    int64_t i = 0;
    for (auto _ : state) {
        QUORVEL_LOG_RT(WARN, " Audio rate is " << 44160 + (i & 7) << " sample/sec instead of " << 48000);
        // Drains after every 512th statement (i = 512, 1024, ...) with the clock stopped, so the
        // timed statements find room in the queue and the drain's cost stays out of the result.
        if ((++i & 511) == 0) {
            state.PauseTiming();
            DrainRealtimeLog();
            state.ResumeTiming();
        }
    }
    DrainRealtimeLog();
}
BENCHMARK(BM_RealtimeStatement);

void BM_RealtimeStatementQueueFull(benchmark::State& state) {
    SetUpLogging();
    // The count must exceed the queue's capacity; nothing drains during the timed loop, so every
    // statement there is dropped.
    for (int i = 0; i < 1100; ++i) QUORVEL_LOG_RT(WARN, "fill");
    for (auto _ : state) QUORVEL_LOG_RT(WARN, "dropped " << 1);
    DrainRealtimeLog();
}
BENCHMARK(BM_RealtimeStatementQueueFull);

void BM_FilteredRealtimeStatement(benchmark::State& state) {
    SetUpLogging();
    int64_t i = 0;
    for (auto _ : state) {
        QUORVEL_LOG_RT(VERB5, "filtered " << i);
        // Keeps the counter observable, so the compiler cannot collapse a loop whose statement is
        // filtered out.
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_FilteredRealtimeStatement);

void BM_FilteredMainStatement(benchmark::State& state) {
    SetUpLogging();
    int64_t i = 0;
    for (auto _ : state) {
        QUORVEL_LOG(VERB5, "filtered " << i);
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_FilteredMainStatement);

void BM_MainStatementToHost(benchmark::State& state) {
    SetUpLogging();
    ThreadLogContext::Set("[bench] ");
    int64_t i = 0;
    for (auto _ : state) QUORVEL_LOG(INFO, "State saved " << ++i);
    ThreadLogContext::Set("");
}
BENCHMARK(BM_MainStatementToHost);

}  // namespace
