// The embedder libraries, opened with dlopen, against the same audio through
// the engine alone: stereo 48 kHz 32-bit, layerConfiguration 10.
//  - an offline file job through liblumofileaudioembedder, in 256-frame and
//    48000-frame buffers, against the engine in file mode;
//  - a live stream through liblumoliveaudioembedder, in 64-frame and
//    256-frame buffers, against the engine in live mode.
// Counters: "x_realtime" (seconds of audio per second of wall time from the
// first AddAudioBuffer to the end of Finalize) and "x_realtime_job" (the same
// from the start of Initialize, engine creation and the report included).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "LibraryTestSupport.hpp"
#include "embedder_api/LumoFileAudioEmbedder.hpp"
#include "embedder_api/WatermarkSettings.hpp"
#include "engine/AwmSyncEmbedderHybrid.hpp"
#include "live/LumoLiveAudioEmbedder.hpp"

namespace {

// ReportSpeed divides by this length and the file job declares it as its duration, so both follow
// a change here. Twenty seconds at 48 kHz is 960000 frames, which splits evenly into each buffer
// size registered below: 20 buffers of 48000, 3750 of 256 or 15000 of 64.
constexpr std::int32_t kSeconds = 20;
constexpr std::int32_t kKey = embedder_test::kTestKey;

// Built on the first call and shared by every benchmark in the process. Callers fetch it before
// their loops, so generating the signal falls outside the measured times.
const std::vector<std::int32_t>& Audio() {
    static const std::vector<std::int32_t> audio = embedder_test::MusicLike(48000 * kSeconds);
    return audio;
}

// Sums the sizes of the output and drops the audio itself. Each iteration makes its own, declared
// ahead of the embedder that holds its address, and reads the sum only after the embedder is
// destroyed.
class Counting final : public QuorvelMedia::IEmbedderListener {
public:
    void OnEvent(const QuorvelMedia::EmbedderEvent*) override {}
    void OnData(const char*, std::uint64_t bytes, const void*) override { bytesOut += bytes; }
    std::uint64_t bytesOut = 0;
};

class EngineCounting final : public quorvelmedia::AwmSyncEmbedderListener {
public:
    void OnPayload(const PayloadEvent&) override {}
    void OnAlarm(const AlarmEvent&) override {}
    void OnDebug(const char* const&) override {}
    void OnData(const char*, int bytes, const void*) override { bytesOut += static_cast<std::uint64_t>(bytes); }
    std::uint64_t bytesOut = 0;
};

// A settings file and a report folder for the library's jobs.
class Workspace {
public:
    // The name lives in a local array because mkdtemp overwrites the X characters in place.
    Workspace() {
        char folder[] = "/tmp/lumo_bench.XXXXXX";
        dir_ = ::mkdtemp(folder);
        embedder_test::UseSettings(dir_ + "/settings.json", R"([{"name":"bench", "identifier":1, "startTimecode":0}])");
    }
    // Takes any reports written there along with the settings. The benchmarks declare the
    // workspace before the library, so on return the library object is destroyed first and the
    // folder goes last.
    ~Workspace() { std::filesystem::remove_all(dir_); }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
};

// Both times are sums over all iterations, so the audio length is scaled by the iteration count: 5
// iterations are 100 s of audio, and 2 s of streaming would give 50. Call it after the loop, when
// the count is final. A zero time reports 0 instead of dividing by it.
void ReportSpeed(benchmark::State& state, double streamSeconds, double jobSeconds) {
    const double audioSeconds = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = streamSeconds > 0 ? audioSeconds / streamSeconds : 0.0;
    state.counters["x_realtime_job"] = jobSeconds > 0 ? audioSeconds / jobSeconds : 0.0;
}

// The seconds from `from` to now.
double Since(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// A template because the file and live interfaces are separate types with the same AddAudioBuffer
// call.
template <class Embedder>
void FeedAll(Embedder* e, const std::vector<std::int32_t>& audio, std::size_t bufferFrames) {
    // Passes whole buffers only; a remainder shorter than bufferFrames would not be fed, yet
    // ReportSpeed would still count it.
    for (std::size_t frame = 0; frame + bufferFrames <= audio.size() / 2; frame += bufferFrames) {
        // Samples are interleaved stereo, so a frame is two elements and 8 bytes: 256 frames start
        // 512 elements apart and pass 2048 bytes.
        e->AddAudioBuffer(reinterpret_cast<const char*>(audio.data() + frame * 2), bufferFrames * 8, nullptr);
    }
}

void ThroughFileLibrary(benchmark::State& state) {
    const auto bufferFrames = static_cast<std::size_t>(state.range(0));
    const std::vector<std::int32_t>& audio = Audio();
    Workspace workspace;
    embedder_test::LoadedLibrary library(LUMO_FILE_LIBRARY_PATH);
    // Loading the library and looking up its functions happen once, ahead of the loop, so neither
    // time includes them.
    const auto create =
        library.Bind<QuorvelMedia_CreateLumoFileAudioEmbedder_t>("QuorvelMedia_CreateLumoFileAudioEmbedder");
    const auto destroy =
        library.Bind<QuorvelMedia_DestroyLumoFileAudioEmbedder_t>("QuorvelMedia_DestroyLumoFileAudioEmbedder");
    double stream = 0.0;
    double job = 0.0;
    for (auto _ : state) {
        Counting listener;
        QuorvelMedia::ILumoFileAudioEmbedder* e = nullptr;
        create(nullptr, nullptr, &listener, &e, nullptr);
        QuorvelMedia::ILumoFileAudioEmbedder::IEmbedderParameters* p = nullptr;
        e->GetEmbedderParameters(p);
        // Must agree with FeedAll, which counts 8 bytes a frame: two channels of 32 bits.
        p->SetBitsPerSample(32);
        p->SetChannels(2);
        p->SetUniqueContentId("bench");
        p->SetFileDuration(kSeconds);
        e->SetChannelName("bench");
        e->SetInputFileName("bench.wav");
        e->SetReportPath(workspace.Dir().c_str());
        // The job clock starts after create and the setters, so their cost is in neither counter.
        const auto begin = std::chrono::steady_clock::now();
        if (e->Initialize() != 0) {
            // No object owns the embedder, so it has to be destroyed by hand before leaving.
            // Returning here also skips ReportSpeed, so a failed run shows no speed.
            state.SkipWithError("the job did not start");
            destroy(&e);
            return;
        }
        // A second start point: the difference between the two sums is the time spent in
        // Initialize.
        const auto streaming = std::chrono::steady_clock::now();
        FeedAll(e, audio, bufferFrames);
        e->SetReportStatus(true, true);
        e->Finalize();
        // Read after Finalize returns, so work finished there counts in both sums, while destroy
        // counts in neither.
        stream += Since(streaming);
        job += Since(begin);
        destroy(&e);
        benchmark::DoNotOptimize(listener.bytesOut);
    }
    ReportSpeed(state, stream, job);
}

// Follows the same steps and timing points as ThroughFileLibrary, but sets no content id,
// duration, input name or report path, and no report status before Finalize.
void ThroughLiveLibrary(benchmark::State& state) {
    const auto bufferFrames = static_cast<std::size_t>(state.range(0));
    const std::vector<std::int32_t>& audio = Audio();
    Workspace workspace;
    embedder_test::LoadedLibrary library(LUMO_LIVE_LIBRARY_PATH);
    const auto create =
        library.Bind<QuorvelMedia_CreateLumoLiveAudioEmbedder_t>("QuorvelMedia_CreateLumoLiveAudioEmbedder");
    const auto destroy =
        library.Bind<QuorvelMedia_DestroyLumoLiveAudioEmbedder_t>("QuorvelMedia_DestroyLumoLiveAudioEmbedder");
    double stream = 0.0;
    double job = 0.0;
    for (auto _ : state) {
        Counting listener;
        QuorvelMedia::ILumoLiveAudioEmbedder* e = nullptr;
        create(nullptr, nullptr, &listener, &e, nullptr);
        QuorvelMedia::ILumoLiveAudioEmbedder::IEmbedderParameters* p = nullptr;
        e->GetEmbedderParameters(p);
        p->SetBitsPerSample(32);
        p->SetChannels(2);
        e->SetChannelName("bench");
        const auto begin = std::chrono::steady_clock::now();
        if (e->Initialize() != 0) {
            state.SkipWithError("the stream did not start");
            destroy(&e);
            return;
        }
        const auto streaming = std::chrono::steady_clock::now();
        FeedAll(e, audio, bufferFrames);
        e->Finalize();
        stream += Since(streaming);
        job += Since(begin);
        destroy(&e);
        benchmark::DoNotOptimize(listener.bytesOut);
    }
    ReportSpeed(state, stream, job);
}

// The engine alone, in file mode (1) or live mode (2).
void EngineAlone(benchmark::State& state) {
    const auto bufferFrames = static_cast<std::size_t>(state.range(0));
    const auto mode = static_cast<std::int32_t>(state.range(1));
    const std::vector<std::int32_t>& audio = Audio();
    double stream = 0.0;
    double job = 0.0;
    for (auto _ : state) {
        EngineCounting listener;
        // Starts before the engine is created, so the job time covers creation and the setters as
        // well as Initialize. In the library loops the create call comes before the clock.
        const auto begin = std::chrono::steady_clock::now();
        quorvelmedia::AwmSyncEmbedder* engine = CreateAwmSyncEmbedder(10);
        quorvelmedia::AwmSyncEmbedder::EmbedderParameters p;
        p.mode = mode;
        // Verbose output and a last timecode go with file mode only, so the two modes differ in
        // more than the mode value.
        p.verbose = mode == 1;
        p.watermarkKey = kKey;
        p.quality = 7.0f;
        p.contentId = AL::Type::Int128(1);
        p.lastTimecode = mode == 1 ? 879 : -1;
        engine->SetListener(&listener);
        engine->SetAudioParameters(48000, 32, 2);
        engine->SetEmbedderParameters(p);
        if (engine->Initialize() != 0) {
            state.SkipWithError("the engine did not start");
            DestroyAwmSyncEmbedder(&engine);
            return;
        }
        const auto streaming = std::chrono::steady_clock::now();
        // The same walk as FeedAll, written out because the engine's byte count is cast to 32
        // bits; the largest buffer, 48000 frames, is 384000 bytes and fits.
        for (std::size_t frame = 0; frame + bufferFrames <= audio.size() / 2; frame += bufferFrames) {
            engine->AddAudioBuffer(reinterpret_cast<const char*>(audio.data() + frame * 2),
                                   static_cast<std::int32_t>(bufferFrames * 8), nullptr);
        }
        engine->Finalize();
        stream += Since(streaming);
        job += Since(begin);
        DestroyAwmSyncEmbedder(&engine);
        benchmark::DoNotOptimize(listener.bytesOut);
    }
    ReportSpeed(state, stream, job);
}

}  // namespace

// Wall time decides when the 2 s minimum is reached, since the CPU time of the calling thread
// would leave out work done on other threads. The library's own time column also includes creating
// and destroying the embedder; the counters do not.
BENCHMARK(ThroughFileLibrary)->Arg(256)->Arg(48000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Pairs of buffer frames and mode. The first two match the file library's cases and the last two
// the live library's, so each library result has an engine result to set against it.
BENCHMARK(EngineAlone)
    ->Args({256, 1})
    ->Args({48000, 1})
    ->Args({64, 2})
    ->Args({256, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(ThroughLiveLibrary)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
