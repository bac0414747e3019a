// The whole library route as a user runs it: an offline file job through
// liblumofileaudioembedder (opened with dlopen, as lumo_embed opens it) on
// 60 s of music-like 16-bit stereo audio at 48 kHz, in 4800-frame buffers,
// the whole process (the engine's two threads included) on one processor.
// The time runs from the first AddAudioBuffer to the end of Finalize.
// Counters: "x_realtime" (seconds of audio per second of wall time),
// "switches_voluntary" and "switches_involuntary" (the process's context
// switches per run) and "peak_rss_MiB" (the process's peak resident memory,
// the whole input and output held in memory included).
//
// LibraryRoutePeakMemory/<seconds> runs the same job in a child process that
// holds no more audio than a file reader would: one second of input, repeated,
// and the output counted, not kept. Counters: "peak_rss_MiB" (the child's
// peak resident memory, what the benchmark process had at the fork included)
// and "rss_at_fork_MiB" (that share), "x_realtime" as above. It runs first,
// before the other benchmark's buffers exist.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// Counts the output and drops it.
class Counting final : public QuorvelMedia::IEmbedderListener {
public:
    void OnEvent(const QuorvelMedia::EmbedderEvent*) override {}
    void OnData(const char*, std::uint64_t bytes, const void*) override { bytes_ += bytes; }
    std::uint64_t Bytes() const { return bytes_; }

private:
    std::uint64_t bytes_ = 0;
};

// The resident size of this process now, in KiB.
double ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// One job of `seconds` through the library, fed from one second of
// music-like audio made here; returns the seconds of wall time, or a negative
// value when the job fails.
double StreamedJob(std::int64_t seconds, const std::string& dir) {
    std::vector<std::int16_t> second(48000 * 2);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < second.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += 0.15 / h * std::sin(2 * 3.14159265358979 * 196.0 * h * t + h);
        noise = noise * 1664525u + 1013904223u;
        const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
        second[2 * i] = static_cast<std::int16_t>((v + n) * 16000.0);
        second[2 * i + 1] = static_cast<std::int16_t>((0.8 * v + n) * 16000.0);
    }
    embedder_test::LoadedLibrary library(LUMO_FILE_LIBRARY_PATH);
    const auto create =
        library.Bind<QuorvelMedia_CreateLumoFileAudioEmbedder_t>("QuorvelMedia_CreateLumoFileAudioEmbedder");
    const auto destroy =
        library.Bind<QuorvelMedia_DestroyLumoFileAudioEmbedder_t>("QuorvelMedia_DestroyLumoFileAudioEmbedder");
    Counting listener;
    QuorvelMedia::ILumoFileAudioEmbedder* e = nullptr;
    if (create(nullptr, nullptr, &listener, &e, nullptr) != 0) return -1.0;
    QuorvelMedia::ILumoFileAudioEmbedder::IEmbedderParameters* p = nullptr;
    e->GetEmbedderParameters(p);
    p->SetBitsPerSample(16);
    p->SetChannels(2);
    p->SetUniqueContentId("bench");
    p->SetFileDuration(static_cast<double>(seconds));
    e->SetChannelName("bench");
    e->SetInputFileName("bench.wav");
    e->SetReportPath(dir.c_str());
    if (e->Initialize() != 0) {
        destroy(&e);
        return -1.0;
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t frame = 0; frame + static_cast<std::int64_t>(kBufferFrames) <= seconds * 48000;
         frame += static_cast<std::int64_t>(kBufferFrames)) {
        const std::size_t at = static_cast<std::size_t>(frame % 48000) * 2;  // 48000 is a multiple of the buffer
        e->AddAudioBuffer(reinterpret_cast<const char*>(second.data() + at), kBufferFrames * 4, nullptr);
    }
    e->SetReportStatus(true, true);
    const bool ended = e->Finalize() == 0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    destroy(&e);
    return ended && listener.Bytes() == static_cast<std::uint64_t>(seconds) * 48000 * 4 ? wall : -1.0;
}

void LibraryRoutePeakMemory(benchmark::State& state) {
    const std::int64_t seconds = state.range(0);
    char folder[] = "/tmp/lumo_route_bench.XXXXXX";
    const std::string dir = ::mkdtemp(folder);
    embedder_test::UseSettings(dir + "/settings.json", R"([{"name":"bench", "identifier":1, "startTimecode":0}])");
    double peakKiB = 0.0;
    double forkKiB = 0.0;
    double wall = 0.0;
    for (auto _ : state) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        forkKiB = ResidentKiB();
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeEnds[0]);
            const double taken = StreamedJob(seconds, dir);
            const bool written = ::write(pipeEnds[1], &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken);
            ::_exit(taken >= 0.0 && written ? 0 : 1);
        }
        ::close(pipeEnds[1]);
        double taken = -1.0;
        const bool read = child > 0 && ::read(pipeEnds[0], &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken);
        ::close(pipeEnds[0]);
        int status = 0;
        rusage usage{};
        if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0 || !read) {
            state.SkipWithError("the job in the child process failed");
            break;
        }
        peakKiB = std::max(peakKiB, static_cast<double>(usage.ru_maxrss));
        wall += taken;
    }
    state.counters["peak_rss_MiB"] = peakKiB / 1024.0;
    state.counters["rss_at_fork_MiB"] = forkKiB / 1024.0;
    const auto runs = static_cast<double>(state.iterations());
    state.counters["x_realtime"] = wall > 0 ? static_cast<double>(seconds) * runs / wall : 0.0;
    std::filesystem::remove_all(dir);
}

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

// First: its child must not inherit the other benchmark's buffers.
BENCHMARK(LibraryRoutePeakMemory)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(LibraryRouteOnOneProcessor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
