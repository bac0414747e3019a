// The host's audio call through the plug-in's descriptor: ProcessAudio of the
// test module, whose stage copies its input to its output a fixed delay
// later, 256 frames of float stereo a chunk (real-time budget 5.333 ms). The
// module is opened and its instance created, loaded and updated as our host
// does; the update activity runs on the host's service thread meanwhile.
// After a first chunk, the counters show what the audio thread allocated and
// how many mutexes it locked over 100000 chunks.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "TestStage.hpp"
#include "test_helpers/CountingAllocator.hpp"
#include "test_helpers/LockCounter.hpp"
#include "tools/host/LogRecorder.hpp"
#include "tools/host/PluginModule.hpp"
#include "tools/host/ServiceHost.hpp"

namespace {

constexpr unsigned kFrames = 256;
constexpr double kChunkBudgetNs = kFrames * 1e9 / 48000.0;

void BM_ProcessAudioThroughTheDescriptor(benchmark::State& state) {
    lumo::host::PluginModule module(LUMO_TEST_MODULE_PATH);
    const quorvel::PluginEntryTable& plugin = module.Entries();
    auto* control = reinterpret_cast<entries_test::TestStageControl* (*)()>(module.Symbol("lumo_test_stage_control"))();
    lumo::host::ServiceHost host;
    if (plugin.StaticInit() != 1) {
        state.SkipWithError("the module did not start");
        return;
    }
    plugin.SetLoggerCallback(&lumo_host_record_log);
    quorvel::Parameters* parameters = plugin.NewParameters();
    quorvel::PluginInstance* instance =
        plugin.CreateInstance3(host.Table(), nullptr, "bench", nullptr, nullptr, nullptr, parameters, kFrames);
    plugin.DeleteParameters(parameters);
    if (instance == nullptr) {
        state.SkipWithError("no instance");
        return;
    }
    plugin.LoadState(instance);
    plugin.StartUpdate(instance, host.Context());
    while (control->calls[entries_test::kFirstStage][entries_test::kStateLoaded] == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    {
        // The counters must see into the module: a parameters object
        // allocates and its store locks.
        test_helpers::ThreadAllocationCounter allocations;
        test_helpers::ThreadLockCounter locks;
        quorvel::Parameters* probe = plugin.NewParameters();
        plugin.SetParameter(probe, "K", "V");
        plugin.DeleteParameters(probe);
        if (allocations.Count() == 0 || locks.Count() == 0) {
            state.SkipWithError("the counters do not see the module's allocations and locks");
            return;
        }
    }

    lumo::host::AudioChunk input(kFrames), output(kFrames);
    for (std::size_t i = 0; i < 2 * kFrames; ++i) input.Data()[i] = static_cast<float>(i);
    // The first chunk may make the thread's log context.
    plugin.ProcessAudio(instance, input.Data(), output.Data());
    long allocated = 0;
    long locked = 0;
    {
        test_helpers::ThreadAllocationCounter allocations;
        test_helpers::ThreadLockCounter locks;
        for (int i = 0; i < 100000; ++i) plugin.ProcessAudio(instance, input.Data(), output.Data());
        allocated = allocations.Count();
        locked = locks.Count();
    }
    int64_t chunks = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        plugin.ProcessAudio(instance, input.Data(), output.Data());
        benchmark::DoNotOptimize(output.Data()[0]);
        ++chunks;
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / chunks;
    state.counters["ns_per_chunk"] = ns;
    state.counters["budget_%"] = 100.0 * ns / kChunkBudgetNs;
    state.counters["allocations"] = static_cast<double>(allocated);
    state.counters["locks"] = static_cast<double>(locked);

    plugin.StopUpdate(instance);
    plugin.TerminateUpdate(instance);
    plugin.DeleteInstance(instance);
    plugin.StaticExit();
    if (allocated != 0 || locked != 0) state.SkipWithError("the audio path allocated or locked");
}
BENCHMARK(BM_ProcessAudioThroughTheDescriptor)->Unit(benchmark::kNanosecond);

}  // namespace
