// The whole library route as a user runs it: an offline file job through
// liblumofileaudioembedder (opened with dlopen, as lumo_embed opens it) on
// 60 s of music-like 16-bit stereo audio at 48 kHz, in 4800-frame buffers,
// the whole process (the engine's two threads included) on one processor.
// The time runs from the first AddAudioBuffer to the end of Finalize.
// Counters: "x_realtime" (seconds of audio per second of wall time),
// "switches_voluntary" and "switches_involuntary" (the process's context
// switches per run) and "peak_rss_MiB" (the process's peak resident memory).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "LibraryTestSupport.hpp"
#include "embedder_api/LumoFileAudioEmbedder.hpp"

namespace {

constexpr std::int32_t kSeconds = 60;
constexpr std::size_t kBufferFrames = 4800;

// Music-like audio as 16-bit samples (the test support's is at full 32-bit scale).
const std::vector<std::int16_t>& Audio() {
    static const std::vector<std::int16_t> audio = [] {
        const std::vector<std::int32_t> wide = embedder_test::MusicLike(48000 * kSeconds);
        std::vector<std::int16_t> narrow(wide.size());
        for (std::size_t i = 0; i < wide.size(); ++i) narrow[i] = static_cast<std::int16_t>(wide[i] >> 16);
        return narrow;
    }();
    return audio;
}

// Keeps the output as a writer would, so that the delivery is not free.
class Collecting final : public QuorvelMedia::IEmbedderListener {
public:
    explicit Collecting(std::size_t bytes) : output_(bytes) {}
    void OnEvent(const QuorvelMedia::EmbedderEvent*) override {}
    void OnData(const char* data, std::uint64_t bytes, const void*) override {
        const std::size_t n = std::min<std::size_t>(bytes, output_.size() - at_);
        std::copy(data, data + n, output_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ += n;
    }
    std::size_t Bytes() const { return at_; }

private:
    std::vector<char> output_;
    std::size_t at_ = 0;
};

bool PinToOneProcessor() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

void LibraryRouteOnOneProcessor(benchmark::State& state) {
    if (!PinToOneProcessor()) {
        state.SkipWithError("cannot pin the process");
        return;
    }
    const std::vector<std::int16_t>& audio = Audio();
    char folder[] = "/tmp/lumo_route_bench.XXXXXX";
    const std::string dir = ::mkdtemp(folder);
    embedder_test::UseSettings(dir + "/settings.json", R"([{"name":"bench", "identifier":1, "startTimecode":0}])");
    embedder_test::LoadedLibrary library(LUMO_FILE_LIBRARY_PATH);
    const auto create =
        library.Bind<QuorvelMedia_CreateLumoFileAudioEmbedder_t>("QuorvelMedia_CreateLumoFileAudioEmbedder");
    const auto destroy =
        library.Bind<QuorvelMedia_DestroyLumoFileAudioEmbedder_t>("QuorvelMedia_DestroyLumoFileAudioEmbedder");
    double seconds = 0.0;
    long voluntary = 0;
    long involuntary = 0;
    for (auto _ : state) {
        Collecting listener(audio.size() * sizeof(std::int16_t));
        QuorvelMedia::ILumoFileAudioEmbedder* e = nullptr;
        create(nullptr, nullptr, &listener, &e, nullptr);
        QuorvelMedia::ILumoFileAudioEmbedder::IEmbedderParameters* p = nullptr;
        e->GetEmbedderParameters(p);
        p->SetBitsPerSample(16);
        p->SetChannels(2);
        p->SetUniqueContentId("bench");
        p->SetFileDuration(kSeconds);
        e->SetChannelName("bench");
        e->SetInputFileName("bench.wav");
        e->SetReportPath(dir.c_str());
        if (e->Initialize() != 0) {
            state.SkipWithError("the job did not start");
            destroy(&e);
            break;
        }
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t frame = 0; frame + kBufferFrames <= audio.size() / 2; frame += kBufferFrames) {
            e->AddAudioBuffer(reinterpret_cast<const char*>(audio.data() + frame * 2), kBufferFrames * 4, nullptr);
        }
        e->SetReportStatus(true, true);
        e->Finalize();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        voluntary += after.ru_nvcsw - before.ru_nvcsw;
        involuntary += after.ru_nivcsw - before.ru_nivcsw;
        destroy(&e);
        if (listener.Bytes() != audio.size() * sizeof(std::int16_t)) state.SkipWithError("output missing");
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["x_realtime"] = seconds > 0 ? kSeconds * runs / seconds : 0.0;
    state.counters["switches_voluntary"] = runs > 0 ? static_cast<double>(voluntary) / runs : 0.0;
    state.counters["switches_involuntary"] = runs > 0 ? static_cast<double>(involuntary) / runs : 0.0;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(LibraryRouteOnOneProcessor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
