// The whole engine on stereo 48 kHz 16-bit audio through AddAudioBuffer, in
// 256-frame and 48000-frame buffers, for layerConfigurations 10, 13 and 18,
// and the time to create and start an engine.
// Counters: "x_realtime" (seconds of audio per second of wall time, i.e.
// frames per second / 48000) and "peak_rss_MB" (the process's peak resident
// memory so far).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/AwmSyncEmbedderHybrid.hpp"

namespace {

// Output is counted and dropped, so the caller adds almost no work of its own to the timing.
class NullListener final : public quorvelmedia::AwmSyncEmbedderListener {
public:
    void OnPayload(const PayloadEvent&) override {}
    void OnAlarm(const AlarmEvent& event) override {
        if (event.level >= 2) ++alarms;
    }
    void OnDebug(const char* const&) override {}
    void OnData(const char*, int bytes, const void*) override { bytesOut += bytes; }
    std::int64_t bytesOut = 0;
    int alarms = 0;
};

// Linux gives ru_maxrss in kilobytes, so 204800 becomes 200. It is a high-water mark for the whole
// process and never falls: a case run after a larger one reports the larger one's peak.
double PeakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The caller owns the engine and must keep the listener alive until it is destroyed. A null return
// means failure, which relies on DestroyAwmSyncEmbedder clearing the pointer it is given by
// address.
quorvelmedia::AwmSyncEmbedder* StartEngine(std::int32_t layerConfiguration, NullListener& listener) {
    quorvelmedia::AwmSyncEmbedder* engine = CreateAwmSyncEmbedder(layerConfiguration);
    quorvelmedia::AwmSyncEmbedder::EmbedderParameters p;
    p.watermarkKey = 12345;
    // Configuration 13 runs with its own quality and identifier type, so its results differ from
    // those of 10 and 18 by more than the layers.
    p.quality = layerConfiguration == 13 ? 6.0f : 7.0f;
    p.contentId = AL::Type::Int128(1);
    p.identifierType = layerConfiguration == 13 ? 6 : -1;
    engine->SetListener(&listener);
    engine->SetAudioParameters(48000, 16, 2);
    engine->SetEmbedderParameters(p);
    if (engine->Initialize() != 0) DestroyAwmSyncEmbedder(&engine);
    return engine;
}

// Creating and starting an engine (creation through Initialize), then
// finishing and destroying it outside the timing.
void EngineCreate(benchmark::State& state) {
    const auto layerConfiguration = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) {
        NullListener listener;
        const auto start = std::chrono::steady_clock::now();
        quorvelmedia::AwmSyncEmbedder* engine = StartEngine(layerConfiguration, listener);
        // With UseManualTime this value is the iteration's time, so the Finalize and destruction
        // below stay out of the result.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (engine == nullptr) {
            state.SkipWithError("the engine did not start");
            return;
        }
        engine->Finalize();
        DestroyAwmSyncEmbedder(&engine);
    }
}

// Ten seconds of audio per iteration, through a fresh engine.
void EngineRun(benchmark::State& state) {
    const auto layerConfiguration = static_cast<std::int32_t>(state.range(0));
    const auto bufferFrames = static_cast<std::int32_t>(state.range(1));
    constexpr std::int32_t kSeconds = 10;
    std::vector<std::int16_t> audio(static_cast<std::size_t>(kSeconds) * 48000 * 2);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // Integer division gives both samples of a frame the same time.
        const double t = static_cast<double>(i / 2) / 48000.0;
        // The odd samples, the second channel, get the 1234.5 Hz tone one radian ahead, so the
        // channels differ. The peaks add up to at most 11000, well inside 16 bits.
        audio[i] = static_cast<std::int16_t>(8000.0 * std::sin(2 * 3.14159265 * 440.0 * t) +
                                             3000.0 * std::sin(2 * 3.14159265 * 1234.5 * t + (i & 1)));
    }
    double seconds = 0.0;
    for (auto _ : state) {
        NullListener listener;
        quorvelmedia::AwmSyncEmbedder* engine = StartEngine(layerConfiguration, listener);
        if (engine == nullptr) {
            state.SkipWithError("the engine did not start");
            return;
        }
        // Starts once the engine is running, so start-up, which EngineCreate measures, is left out
        // of x_realtime.
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t frame = 0; frame + bufferFrames <= audio.size() / 2; frame += bufferFrames) {
            // Two channels of 16 bits make 4 bytes a frame, as set in StartEngine: 256 frames are
            // 1024 bytes. Both registered sizes divide the 480000 frames evenly, into 1875 or 10
            // buffers.
            engine->AddAudioBuffer(reinterpret_cast<const char*>(audio.data() + frame * 2), bufferFrames * 4, nullptr);
        }
        engine->Finalize();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        DestroyAwmSyncEmbedder(&engine);
        benchmark::DoNotOptimize(listener.bytesOut);
    }
    const double audioSeconds = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = seconds > 0 ? audioSeconds / seconds : 0.0;
    state.counters["peak_rss_MB"] = PeakRssMegabytes();
}

}  // namespace

// The count is fixed at five starts per configuration, so the library does not search for one.
BENCHMARK(EngineCreate)
    ->ArgNames({"layer"})
    ->Arg(10)
    ->Arg(13)
    ->Arg(18)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

// The product gives six cases, each a single pass over ten seconds of audio.
BENCHMARK(EngineRun)
    ->ArgNames({"layer", "frames"})
    ->ArgsProduct({{10, 13, 18}, {256, 48000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
