// Hours of live stream through liblumoliveaudioembedder on a simulated
// wall clock, with no real waiting.
//
// This program defines gettimeofday and clock_gettime itself (and exports
// them), so the library's engine reads the wall clock from here: while the
// simulation runs, the wall clock is a function of the audio frames the test
// has fed. The tests keep short windows of the input and of the marked
// output and read the time codes back with the test-side twin decoder (the
// input is the output's unmarked twin).
//
// An hour on a clock that starts 20 minutes before a time-code wrap, runs
// 1 % fast and jumps 100 s ahead at 40 minutes; the test resynchronises the
// time code every 10 minutes and right after the jump:
//  - at the start the time code is the clock's period index;
//  - between resynchronisations it counts the periods of the audio, its
//    packets exactly one period apart;
//  - a few periods after each resynchronisation it is the clock's index
//    again;
//  - it wraps to 0 after the last period of the wrap;
//  - the identifier is the channel's.
// Two hours on an exact clock with no resynchronisation after the engine's
// own at the start: every time code is the clock's period index, and its
// packet keeps the same place within the period from the first to the last.
// The sanitizer builds run the same events over a tenth of the span (the
// two hours over a twentieth; the thread sanitizer's build leaves them to
// the hour, which runs the same threads).

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "CoreConfigs.hpp"
#include "LibraryTestSupport.hpp"
#include "TwinDecoder.hpp"
#include "embedder_api/WatermarkSettings.hpp"
#include "live/LumoLiveAudioEmbedder.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace simulated {

std::atomic<bool> active{false};
std::atomic<std::int64_t> framesFed{0};
// Set before `active`, read only while it is set.
double start = 0.0;                  // Unix seconds at frame 0
double rate = 1.0;                   // clock seconds per audio second
std::int64_t jumpFrame = INT64_MAX;  // from this frame on ...
double jumpSeconds = 0.0;            // ... the clock is this much ahead

// The wall clock for `frames` fed.
double ClockAt(std::int64_t frames) {
    return start + rate * static_cast<double>(frames) / 48000.0 + (frames >= jumpFrame ? jumpSeconds : 0.0);
}

double Now() { return ClockAt(framesFed.load()); }

}  // namespace simulated

extern "C" {

__attribute__((visibility("default"))) int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    if (!simulated::active.load()) return static_cast<int>(::syscall(SYS_gettimeofday, tv, tz));
    const double now = simulated::Now();
    const double whole = std::floor(now);
    tv->tv_sec = static_cast<time_t>(whole);
    tv->tv_usec = static_cast<suseconds_t>((now - whole) * 1e6);
    return 0;
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
    if (!simulated::active.load() || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) {
        return static_cast<int>(::syscall(SYS_clock_gettime, clock, ts));
    }
    const double now = simulated::Now();
    const double whole = std::floor(now);
    ts->tv_sec = static_cast<time_t>(whole);
    ts->tv_nsec = static_cast<long>((now - whole) * 1e9);
    return 0;
}

}  // extern "C"

namespace {

using namespace QuorvelMedia;
using embedder_test::LoadedLibrary;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kScale = 10.0;
#else
constexpr double kScale = 1.0;
#endif

constexpr std::int64_t kRate = 48000;
constexpr double kPeriodSeconds = 8.192;
constexpr std::int64_t kPeriodFrames = 393216;
constexpr std::int64_t kEpoch = 1136073600;  // 2006-01-01T00:00:00Z
constexpr std::int64_t kWrapSeconds = 8553600;
constexpr std::int64_t kWrapPeriods = 1044141;  // periods that start within a wrap
constexpr std::int64_t kIdentifier = 321;
constexpr std::int32_t kKey = embedder_test::kTestKey;
constexpr std::int64_t kBufferFrames = 48000;

// The clock's period index at a wall-clock time.
std::int64_t ClockIndex(double unixSeconds) {
    const double within = std::fmod(unixSeconds - static_cast<double>(kEpoch), static_cast<double>(kWrapSeconds));
    return static_cast<std::int64_t>(std::floor(within / kPeriodSeconds));
}

// Difference of two indices on the wrap's circle, in -wrap/2 .. wrap/2.
std::int64_t IndexDifference(std::int64_t a, std::int64_t b) {
    std::int64_t d = (a - b) % kWrapPeriods;
    if (d > kWrapPeriods / 2) d -= kWrapPeriods;
    if (d < -kWrapPeriods / 2) d += kWrapPeriods;
    return d;
}

std::int64_t Frames(double seconds) { return static_cast<std::int64_t>(seconds / kScale * kRate); }

// Keeps the input and the marked output of a few stretches of the stream.
class Windows : public QuorvelMedia::IEmbedderListener {
public:
    struct Window {
        std::int64_t first;  // frame
        std::int64_t frames;
        std::vector<std::int32_t> input;
        std::vector<std::int32_t> output;
    };

    // Windows start on the engine's 512-frame block grid, where the decoder's
    // analysis frames must lie.
    explicit Windows(std::vector<std::pair<std::int64_t, std::int64_t>> spans) {
        for (const auto& [first, frames] : spans) windows_.push_back({first / 512 * 512, frames / 512 * 512, {}, {}});
    }

    void KeepInput(std::int64_t first, const std::vector<std::int32_t>& samples) {
        Keep(first, samples.data(), samples.size() / 2, true);
    }

    void OnEvent(const QuorvelMedia::EmbedderEvent* event) override {
        if (event->type == 2) alarms_.fetch_add(1);
    }
    void OnData(const char* data, std::uint64_t bytes, const void*) override {
        const std::int64_t frames = static_cast<std::int64_t>(bytes / 8);
        Keep(outputFrames_.load(), reinterpret_cast<const std::int32_t*>(data), frames, false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            outputFrames_ += frames;
        }
        drained_.notify_all();
    }
    // Waits (a minute at most) until the output has caught up with the
    // input but for the engine's hold-back, so that a resynchronisation
    // lands where it is asked for.
    void WaitForOutput(std::int64_t frames) {
        std::unique_lock<std::mutex> lock(mutex_);
        drained_.wait_for(lock, std::chrono::seconds(60), [&] { return outputFrames_.load() >= frames; });
    }

    std::vector<Window>& All() { return windows_; }
    std::int64_t OutputFrames() const { return outputFrames_.load(); }
    int Alarms() const { return alarms_.load(); }

private:
    void Keep(std::int64_t first, const std::int32_t* samples, std::int64_t frames, bool input) {
        for (Window& w : windows_) {
            const std::int64_t from = std::max(first, w.first);
            const std::int64_t to = std::min(first + frames, w.first + w.frames);
            if (from >= to) continue;
            std::vector<std::int32_t>& into = input ? w.input : w.output;
            into.insert(into.end(), samples + 2 * (from - first), samples + 2 * (to - first));
        }
    }

    std::vector<Window> windows_;
    std::atomic<std::int64_t> outputFrames_{0};
    std::atomic<int> alarms_{0};
    std::mutex mutex_;
    std::condition_variable drained_;
};

// White noise at about -20 dBFS from a fixed generator.
class Noise {
public:
    void Fill(std::vector<std::int32_t>& samples) {
        for (std::int32_t& s : samples) {
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            s = static_cast<std::int32_t>(static_cast<std::int64_t>(state_ >> 33) - (1LL << 30)) / 5;
        }
    }

private:
    std::uint64_t state_ = 12345;
};

struct Decoded {
    std::int64_t frame;  // of the stream
    bool identifier;
    std::int64_t value;
};

std::int64_t BitsValue(const std::vector<std::uint8_t>& bits) {
    std::int64_t value = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) value |= static_cast<std::int64_t>(bits[i] & 1) << i;
    return value;
}

// Every packet of every window, in stream order. A resynchronisation or a
// wrap restarts the packets on a new symbol grid, while the decoder reads
// one grid per stretch: it reads stretches of 20 s, 10 s apart, and a packet
// read in several stretches counts once.
void ReadPackets(Windows& listener, std::vector<Decoded>& packets) {
    const std::int64_t stretch = 20 * kRate / 512 * 512;
    for (Windows::Window& w : listener.All()) {
        ASSERT_EQ(w.input.size(), w.output.size());
        const std::vector<float> marked = embedder_test::ToFloat(w.output);
        const std::vector<float> unmarked = embedder_test::ToFloat(w.input);
        for (std::int64_t from = 0; from + stretch <= w.frames; from += stretch / 2 / 512 * 512) {
            lumo_test::TwinDecoder decoder(lumo_test::MakeCoreConfig(10, 6, embedder_test::kTestQuality), kKey);
            decoder.Analyse(marked.data() + 2 * from, unmarked.data() + 2 * from, stretch, 2);
            for (const auto& packet : decoder.Packets()) {
                if (!packet.bits) continue;
                packets.push_back({w.first + from + packet.frame * 512, packet.first, BitsValue(*packet.bits)});
            }
        }
    }
    std::sort(packets.begin(), packets.end(), [](const Decoded& a, const Decoded& b) { return a.frame < b.frame; });
    std::vector<Decoded> unique;
    for (const Decoded& d : packets) {
        if (unique.empty() || d.frame - unique.back().frame > 2048) unique.push_back(d);
    }
    packets.swap(unique);
    // LUMO_HOUR_DUMP=1 lists what was read, for a look at a failure.
    if (std::getenv("LUMO_HOUR_DUMP") != nullptr) {
        for (const Decoded& d : packets) {
            std::printf("%12.3f s  %s %lld\n", static_cast<double>(d.frame) / kRate, d.identifier ? "ID" : "TC",
                        static_cast<long long>(d.value));
        }
    }
}

// Feeds `total` frames of noise through a live embedder of the channel
// "live" on the simulated clock, asking for a resynchronisation of the time
// code once the feed has passed each frame of `resyncs` (in order).
void RunLive(Windows& listener, std::int64_t total, const std::vector<std::int64_t>& resyncs) {
    LoadedLibrary library(LUMO_LIVE_LIBRARY_PATH);
    const auto create =
        library.Bind<QuorvelMedia_CreateLumoLiveAudioEmbedder_t>("QuorvelMedia_CreateLumoLiveAudioEmbedder");
    const auto destroy =
        library.Bind<QuorvelMedia_DestroyLumoLiveAudioEmbedder_t>("QuorvelMedia_DestroyLumoLiveAudioEmbedder");
    ILumoLiveAudioEmbedder* e = nullptr;
    ASSERT_EQ(create(nullptr, nullptr, &listener, &e, nullptr), 0);
    ILumoLiveAudioEmbedder::IEmbedderParameters* p = nullptr;
    ASSERT_EQ(e->GetEmbedderParameters(p), 0);
    ASSERT_EQ(p->SetBitsPerSample(32), 0);
    ASSERT_EQ(p->SetChannels(2), 0);
    ASSERT_EQ(e->SetChannelName("live"), 0);
    simulated::active = true;
    ASSERT_EQ(e->Initialize(), 0);

    Noise noise;
    std::vector<std::int32_t> buffer(kBufferFrames * 2);
    std::size_t nextResync = 0;
    for (std::int64_t fed = 0; fed < total; fed += kBufferFrames) {
        noise.Fill(buffer);
        listener.KeepInput(fed, buffer);
        simulated::framesFed = fed + kBufferFrames;
        ASSERT_EQ(e->AddAudioBuffer(reinterpret_cast<const char*>(buffer.data()), buffer.size() * 4, nullptr), 0);
        if (nextResync < resyncs.size() && fed + kBufferFrames >= resyncs[nextResync]) {
            // The engine holds back less than a second of audio.
            listener.WaitForOutput(fed);
            ASSERT_EQ(e->ResynchronizeTimecode(), 0);
            ++nextResync;
        }
    }
    ASSERT_EQ(e->Finalize(), 0);
    simulated::active = false;

    ASSERT_EQ(destroy(&e), 0);
    ASSERT_EQ(listener.OutputFrames(), total);
    EXPECT_EQ(listener.Alarms(), 0);
}

class LiveHourTest : public TempDirTest {};

TEST_F(LiveHourTest, TheTimecodeFollowsTheAudioAndTheClockOverAnHour) {
    // The library must see this program's clock.
    ASSERT_EQ(::dlsym(RTLD_DEFAULT, "gettimeofday"), reinterpret_cast<void*>(&gettimeofday));
    ASSERT_EQ(::dlsym(RTLD_DEFAULT, "clock_gettime"), reinterpret_cast<void*>(&clock_gettime));

    const std::string settings = Path("settings.json");
    embedder_test::UseSettings(settings, R"([{"name":"live", "identifier":321, "startTimecode":0}])");

    // 20 minutes before the next wrap of the time code.
    timeval real{};
    ::syscall(SYS_gettimeofday, &real, nullptr);
    const std::int64_t wraps = (static_cast<std::int64_t>(real.tv_sec) - kEpoch) / kWrapSeconds + 1;
    simulated::start = static_cast<double>(kEpoch + wraps * kWrapSeconds) - 1200.0 / kScale;
    simulated::rate = 1.01;
    simulated::jumpFrame = Frames(2400.0);
    simulated::jumpSeconds = 100.0;
    simulated::framesFed = 0;

    const std::int64_t total = Frames(3600.0);
    std::vector<std::int64_t> resyncs;
    for (double m = 600.0; m < 3600.0; m += 600.0) resyncs.push_back(Frames(m));
    resyncs.push_back(simulated::jumpFrame + kBufferFrames);  // right after the jump
    std::sort(resyncs.begin(), resyncs.end());

    // Windows: the start, around every resynchronisation, around the wrap
    // and at the end.
    const std::int64_t window = Frames(40.0 * kScale);
    std::vector<std::pair<std::int64_t, std::int64_t>> spans = {{0, window}};
    for (const std::int64_t r : resyncs) spans.push_back({r - window / 2, window});
    const std::int64_t wrapFrame = static_cast<std::int64_t>(1200.0 / kScale / 1.01 * kRate);
    spans.push_back({wrapFrame - window / 2, window});
    spans.push_back({total - window, window});
    Windows listener(spans);

    ASSERT_NO_FATAL_FAILURE(RunLive(listener, total, resyncs));
    ::unsetenv(kSettingsVariable);

    std::vector<Decoded> packets;
    ASSERT_NO_FATAL_FAILURE(ReadPackets(listener, packets));

    // Where the packets in force at a frame began: the last
    // resynchronisation requested at least two periods before it (it takes
    // hold at the next clock boundary), or the wrap.
    const auto settled = [&](std::int64_t frame) {
        std::int64_t since = 0;
        for (const std::int64_t r : resyncs) {
            if (r + 2 * kPeriodFrames <= frame) since = std::max(since, r);
        }
        if (wrapFrame <= frame) since = std::max(since, wrapFrame);
        return since;
    };
    // Where the engine starts its packets anew (its own alignment after the
    // first block, a resynchronisation taking hold, the wrap) it cuts the
    // packet under way short: a read of that stretch proves nothing.
    const auto inTransition = [&](std::int64_t frame) {
        if (frame < 2 * kPeriodFrames) return true;
        if (frame >= wrapFrame - 2 * kPeriodFrames && frame < wrapFrame + 2 * kPeriodFrames) return true;
        for (const std::int64_t r : resyncs) {
            if (frame >= r - kPeriodFrames && frame < r + 2 * kPeriodFrames) return true;
        }
        return false;
    };

    int identifiers = 0;
    std::vector<Decoded> timecodes;
    for (const Decoded& d : packets) {
        if (d.identifier) {
            if (inTransition(d.frame)) continue;
            EXPECT_EQ(d.value, kIdentifier) << "at frame " << d.frame;
            ++identifiers;
        } else {
            timecodes.push_back(d);
        }
    }
    EXPECT_GE(identifiers, static_cast<int>(spans.size()) / 2);
    ASSERT_GE(timecodes.size(), 2 * spans.size());

    bool wrapped = false;
    for (std::size_t i = 0; i < timecodes.size(); ++i) {
        const Decoded& tc = timecodes[i];
        SCOPED_TRACE("time code " + std::to_string(tc.value) + " at frame " + std::to_string(tc.frame));
        // Settled on the clock: the clock's index where the packet starts,
        // give or take the period it straddles.
        if (!inTransition(tc.frame)) {
            EXPECT_LE(std::llabs(IndexDifference(tc.value, ClockIndex(simulated::ClockAt(tc.frame)))), 1);
        }
        if (i == 0) continue;
        const Decoded& before = timecodes[i - 1];
        if (tc.value < before.value && before.value > kWrapPeriods - 4) wrapped = true;
        // Between resynchronisations the time code counts periods of audio:
        // its packets lie exactly as many periods apart as their values.
        if (settled(before.frame) == settled(tc.frame) && !inTransition(tc.frame) && !inTransition(before.frame)) {
            EXPECT_EQ(tc.frame - before.frame, IndexDifference(tc.value, before.value) * kPeriodFrames);
        }
    }
    EXPECT_TRUE(wrapped) << "no wrap seen";
}

TEST_F(LiveHourTest, TheTimecodeHoldsToAnExactClockForTwoHoursWithoutResynchronisation) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the hour runs the same threads in this build";
#endif
    ASSERT_EQ(::dlsym(RTLD_DEFAULT, "gettimeofday"), reinterpret_cast<void*>(&gettimeofday));
    const std::string settings = Path("settings.json");
    embedder_test::UseSettings(settings, R"([{"name":"live", "identifier":321, "startTimecode":0}])");

    // A day and a fraction of a second into a wrap of the time code: no wrap
    // within the two hours, and period boundaries off the feed's seconds.
    timeval real{};
    ::syscall(SYS_gettimeofday, &real, nullptr);
    const std::int64_t wraps = (static_cast<std::int64_t>(real.tv_sec) - kEpoch) / kWrapSeconds;
    simulated::start = static_cast<double>(kEpoch + wraps * kWrapSeconds + 86400) + 0.37;
    simulated::rate = 1.0;
    simulated::jumpFrame = INT64_MAX;
    simulated::jumpSeconds = 0.0;
    simulated::framesFed = 0;

    // Windows of 40 s after the start, at each quarter and at the end. The
    // sanitizer build runs a twentieth of the span.
    const std::int64_t total = Frames(kScale > 1.0 ? 3600.0 : 7200.0);
    const std::int64_t window = 40 * kRate;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans = {{30 * kRate, window}};
    for (int quarter = 1; quarter < 4; ++quarter) spans.push_back({total / 4 * quarter, window});
    spans.push_back({total - window, window});
    Windows listener(spans);
    ASSERT_NO_FATAL_FAILURE(RunLive(listener, total, {}));
    ::unsetenv(kSettingsVariable);

    std::vector<Decoded> packets;
    ASSERT_NO_FATAL_FAILURE(ReadPackets(listener, packets));
    std::vector<Decoded> timecodes;
    for (const Decoded& d : packets) {
        if (d.identifier) {
            EXPECT_EQ(d.value, kIdentifier) << "at frame " << d.frame;
        } else {
            timecodes.push_back(d);
        }
    }
    ASSERT_GE(timecodes.size(), 10u);
    // Each packet starts where the packets started at the beginning, within
    // the period its time code names: the stream frame less the value's
    // periods is the same for every packet.
    const std::int64_t place = timecodes.front().frame - timecodes.front().value * kPeriodFrames;
    for (const Decoded& tc : timecodes) {
        SCOPED_TRACE("time code " + std::to_string(tc.value) + " at " +
                     std::to_string(static_cast<double>(tc.frame) / kRate) + " s");
        EXPECT_EQ(tc.value, ClockIndex(simulated::ClockAt(tc.frame)));
        EXPECT_EQ(tc.frame - tc.value * kPeriodFrames, place)
            << "moved by " << static_cast<double>(tc.frame - tc.value * kPeriodFrames - place) / kRate << " s";
    }
}

}  // namespace
