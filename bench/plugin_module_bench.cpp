// The real engine through the plug-in module, as our host drives it: a
// file-mode instance of 256-frame chunks (5.333 ms of audio each) with the
// embedder libraries beside the module, the whole process pinned to one
// processor. budget_% is the wall time per chunk against the chunk's
// duration; cpu_% the process's processor time per chunk (every thread of
// the plug-in and the engine) against it.

#include <sched.h>
#include <time.h>

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/host/PluginSession.hpp"

namespace {

constexpr int kFrames = 256;
constexpr double kChunkNs = kFrames * 1e9 / 48000.0;

double ProcessCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void BM_PluginFileChunk(benchmark::State& state) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        state.SkipWithError("cannot pin the process");
        return;
    }
    lumo::host::SessionOptions options{.module = LUMO_PLUGIN_MODULE_PATH, .frames = kFrames};
    options.fileSeconds = 3600;
    options.logLevel = 2;
    lumo::host::PluginSession session(options);
    std::vector<float> in(2 * kFrames), out(2 * kFrames);
    int64_t n = 0;
    for (int i = 0; i < 100; ++i) session.Process(in.data(), out.data());  // past the delay
    int64_t chunks = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCpuNs();
    for (auto _ : state) {
        for (int i = 0; i < 2 * kFrames; ++i, ++n)
            in[i] = 0.2f * static_cast<float>((n * 7919) % 2001 - 1000) / 1000.0f;
        session.Process(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        ++chunks;
    }
    const double cpu = (ProcessCpuNs() - cpuStart) / chunks;
    const double wall =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / chunks;
    state.counters["budget_%"] = 100.0 * wall / kChunkNs;
    state.counters["cpu_%"] = 100.0 * cpu / kChunkNs;
    state.counters["x_real_time"] = kChunkNs / wall;
}
BENCHMARK(BM_PluginFileChunk)->Iterations(20000)->UseRealTime();

}  // namespace
