// The audio thread's share of the embedder session for one chunk: enter the
// guard against closing, AddAudioBuffer into an embedder that does nothing
// (the fake library of the stage's tests), leave. 256 frames of 32-bit
// stereo, whose real-time budget is 5.333 ms. The counters show what the
// path allocated and how many mutexes it locked over 100000 chunks.
//
// BM_StageChunk: a whole chunk of the watermark stage (live mode, 256
// frames) over the fake, which hands each chunk back inside AddAudioBuffer:
// the conversions, the ring and the crossfade.

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "EmbedderSessionBase.hpp"
#include "StageFactory.hpp"
#include "fake/FakeEmbedder.hpp"
#include "plugin/control/CloudProcessing.hpp"
#include "test_helpers/CountingAllocator.hpp"
#include "test_helpers/LockCounter.hpp"

namespace {

using namespace quorvel::stage_baseline;

class NullSession final : public EmbedderSessionBase {
public:
    ~NullSession() override { Destroy(); }
    void OnEvent(const QuorvelMedia::EmbedderEvent*) override {}
    void OnData(const char*, uint64_t, const void*) override {}
};

constexpr int kFrames = 256;
constexpr double kChunkBudgetNs = kFrames * 1e9 / 48000.0;

// A temporary directory holding the fake library under `name`, loaded as the
// stage's embedder libraries; false (the benchmark skipped) when that fails.
bool LoadFake(benchmark::State& state, char* directory, const char* name) {
    if (::mkdtemp(directory) == nullptr) {
        state.SkipWithError("no temporary directory");
        return false;
    }
    std::filesystem::create_symlink(LUMO_FAKE_EMBEDDER, std::filesystem::path(directory) / name);
    if (!LoadEmbedderLibraries(directory)) {
        state.SkipWithError("the fake embedder library did not load");
        return false;
    }
    return true;
}

void BM_SessionAudioPath(benchmark::State& state) {
    char directory[] = "/tmp/lumo_stage_bench.XXXXXX";
    if (!LoadFake(state, directory, "liblumofileaudioembedder.so")) return;
    {
        NullSession session;
        session.CreateFileOffline();
        session.Initialize();
        std::vector<int32_t> chunk(kFrames * 2, 1 << 20);
        const char* data = reinterpret_cast<const char*>(chunk.data());
        const auto chunk_path = [&] {
            if (session.EnterAudio()) {
                benchmark::DoNotOptimize(session.AddAudioBuffer(data, kFrames * 8, nullptr));
                session.LeaveAudio();
            }
        };
        // Counted apart from the timed loop, whose start and end take the
        // benchmark library's own locks.
        long allocated = 0;
        long locked = 0;
        {
            test_helpers::ThreadAllocationCounter allocations;
            test_helpers::ThreadLockCounter locks;
            for (int i = 0; i < 100000; ++i) chunk_path();
            allocated = allocations.Count();
            locked = locks.Count();
        }
        int64_t chunks = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            chunk_path();
            ++chunks;
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / chunks;
        state.counters["allocations"] = static_cast<double>(allocated);
        state.counters["locks"] = static_cast<double>(locked);
        state.counters["budget_%"] = 100.0 * ns / kChunkBudgetNs;
        if (allocated != 0 || locked != 0) state.SkipWithError("the audio path allocated or locked");
    }
    UnloadEmbedderLibraries();
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_SessionAudioPath);

class BenchInstance final : public quorvel::CCloudProcessing {
public:
    BenchInstance() : CCloudProcessing(false, quorvel::Parameters{}) {}
    void CreateProcessor(uint32_t) override {}
};

void BM_StageChunk(benchmark::State& state) {
    char directory[] = "/tmp/lumo_stage_bench.XXXXXX";
    if (!LoadFake(state, directory, "liblumoliveaudioembedder.so")) return;
    // The same instance of the library: its control functions.
    void* fake = ::dlopen(LUMO_FAKE_EMBEDDER, RTLD_NOW);
    reinterpret_cast<FakeEmbedder_Set_t>(::dlsym(fake, "FakeEmbedder_Set"))(fake_embedder::kOutput,
                                                                            fake_embedder::kOutputInline);
    {
        BenchInstance instance;
        instance.State().settings.on = true;
        instance.State().settings.channelname = "news";
        std::unique_ptr<StageCore> stage(MakeWatermarkStage(instance, instance.State(), kFrames));
        std::vector<float> in(kFrames * 2), out(kFrames * 2);
        for (int i = 0; i < kFrames * 2; ++i) in[i] = 0.25f * static_cast<float>(i % 7) / 7.0f;
        for (int i = 0; i < 100; ++i) stage->Process(in.data(), out.data());  // past the delay
        int64_t chunks = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            stage->Process(in.data(), out.data());
            benchmark::DoNotOptimize(out.data());
            ++chunks;
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / chunks;
        state.counters["budget_%"] = 100.0 * ns / kChunkBudgetNs;
        state.counters["x_real_time"] = kChunkBudgetNs / ns;
    }
    UnloadEmbedderLibraries();
    ::dlclose(fake);
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_StageChunk);

}  // namespace
