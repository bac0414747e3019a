// The stage's audio path over the fake embedder, which hands its input back
// (plus an offset where a test needs the marked output told from the dry
// one): the delay for every chunk size, the live underrun bypass, the bounded
// wait of file mode, the crossfade, forced states, the thread-tuning window,
// settings changes and a close during audio, and what the audio thread
// allocates and locks.

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StageFixture.hpp"
#include "Watchdog.hpp"
#include "WatermarkStage.hpp"
#include "plugin/stage/StageConstants.hpp"
#include "plugin/stage/ThreadTuning.hpp"
#include "test_helpers/CountingAllocator.hpp"
#include "test_helpers/LockCounter.hpp"

namespace {

using namespace stage_test;
using quorvel::AnnouncedDelay;
using quorvel::CloudWmStatus;
using quorvel::RefillReserve;

class StageAudioTest : public StageFixture {};

// The output of a run is the input `lag` frames late, and the input itself
// before that.
void ExpectLag(const std::vector<float>& out, int64_t lag, int64_t from = 0) {
    int mismatches = 0;
    for (int64_t n = from; n < static_cast<int64_t>(out.size()) && mismatches < 5; ++n) {
        const float expected = n < lag ? SignalAt(n) : SignalAt(n - lag);
        if (out[n] != expected) {
            ADD_FAILURE() << "frame " << n << ": " << out[n] << ", expected " << expected;
            ++mismatches;
        }
    }
}

TEST_F(StageAudioTest, TheOutputLagsByTheAnnouncedDelayForEveryChunkSize) {
    for (const bool fileMode : {false, true}) {
        for (const int fc : quorvel::kStageFrameCounts) {
            SCOPED_TRACE(testing::Message() << (fileMode ? "file " : "live ") << fc);
            LogCapture realtime(quorvel::g_realtime_logger);
            Start({.fileMode = fileMode, .frames = fc});
            const int lag = AnnouncedDelay(fc, fileMode);
            const std::vector<float> out = Feed((3 * lag + 4000) / fc);
            ExpectLag(out, lag);
            const quorvel::DelayFraction delay = Stage().GetEstimatedDelay();
            EXPECT_EQ(int64_t{delay.numerator} * 48000, int64_t{lag} * delay.denominator);
            EXPECT_EQ(Session()->Status(), CloudWmStatus::Running);
            EXPECT_TRUE(realtime.Take().empty());
        }
    }
}

TEST_F(StageAudioTest, SilentOnErrorGivesSilenceUntilTheDelayIsBuilt) {
    Start({.parameters = {{"QUORVEL_SilentOnError", ""}}});
    const int lag = AnnouncedDelay(256, false);
    const std::vector<float> out = Feed(2 * lag / 256);
    for (int n = 0; n < lag; ++n) ASSERT_EQ(out[n], 0.0f) << n;
    ExpectLag(out, lag, lag);
}

TEST_F(StageAudioTest, ALiveUnderrunBypassesAndResumesWithTheRefillReserve) {
    LogCapture realtime(quorvel::g_realtime_logger);
    for (const int fc : {256, 240, 8}) {
        SCOPED_TRACE(fc);
        Start({.frames = fc});
        const int lag = AnnouncedDelay(fc, false);
        const int steady = 2 * lag / fc;
        ExpectLag(Feed(steady), lag);
        // The embedder stops handing back: the ring runs dry a delay later.
        fake_->Set(fake_embedder::kOutputWithhold, 1);
        const int64_t withheldFrom = fed_;
        const int adds = fake_->Get(fake_embedder::kAdds);
        std::vector<float> out = Feed(lag / fc + 3);
        EXPECT_EQ(fake_->Get(fake_embedder::kAdds), adds + lag / fc + 3);  // still fed
        EXPECT_TRUE(Session()->underrun);
        EXPECT_EQ(Session()->underrunTotal.load(), 1);
        // The chunks read before the ring ran dry are still the delayed
        // input; then the input passes.
        for (int64_t n = 0; n < static_cast<int64_t>(out.size()); ++n) {
            const int64_t frame = withheldFrom + n;
            ASSERT_EQ(out[n], SignalAt(n < lag ? frame - lag : frame)) << frame;
        }
        // Handing back again: the backlog arrives with the next chunk (which
        // still passes the input); the chunk after resumes, trimmed to R
        // frames, and the output lags by exactly R from then on.
        fake_->Set(fake_embedder::kOutputWithhold, 0);
        const int64_t resumedFrom = fed_;
        out = Feed(lag / fc);
        const int r = RefillReserve(fc);
        for (int64_t n = 0; n < static_cast<int64_t>(out.size()); ++n) {
            const int64_t frame = resumedFrom + n;
            ASSERT_EQ(out[n], SignalAt(n < fc ? frame : frame - r)) << frame;
        }
        EXPECT_FALSE(Session()->underrun);
    }
    EXPECT_TRUE(realtime.Has("WARN WM: Quorvel underrun, bypass until refill (total 1)"));
    EXPECT_TRUE(realtime.Has("INFO WM: Quorvel queue refilled, resume"));
}

TEST_F(StageAudioTest, FileModeWaitsUpTo100MillisecondsForLateOutput) {
    LogCapture realtime(quorvel::g_realtime_logger);
    Start({.fileMode = true, .output = fake_embedder::kOutputThread});
    const int lag = AnnouncedDelay(256, true);
    ExpectLag(Feed(2 * lag / 256), lag);
    // The ring holds the whole delay before each stall.
    const auto settled = [&] {
        while (Session()->RingCount() < 2u * lag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // 50 ms late: waited for, exact.
    settled();
    fake_->Set(fake_embedder::kOutputStallMilliseconds, 50);
    int64_t first = fed_;
    std::vector<float> out = Feed(40);
    for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], SignalAt(first + n - lag)) << n;
    EXPECT_FALSE(realtime.Has("FAILED"));
    // 250 ms late: once the ring has run dry, chunks give up after 100 ms
    // and pass the input.
    settled();
    fake_->Set(fake_embedder::kOutputStallMilliseconds, 250);
    first = fed_;
    out = Feed(lag / 256 + 4);
    EXPECT_TRUE(realtime.Has("ERROR WM: Waiting Quorvel packet FAILED"));
    EXPECT_EQ(out[lag - 1], SignalAt(first - 1));
    EXPECT_EQ(out[lag], SignalAt(first + lag));
    EXPECT_FALSE(Session()->underrun);
}

TEST_F(StageAudioTest, SwitchingOffAndOnCrossfadesOver9600Frames) {
    fake_->Set(fake_embedder::kOutputOffset, 1 << 28);  // marked = input + 0.5
    mirrored_ = false;
    Start({.frames = 256});
    const float zero = 0.0f;
    Feed(30, &zero);
    ASSERT_EQ(Feed(1, &zero)[0], 0.5f);
    EXPECT_EQ(Stage().CrossFadeState(), quorvel::stage_baseline::CrossFade::Processed);

    Settings().on = false;
    std::vector<float> out = Feed(38, &zero);
    for (int n = 0; n < 9728; ++n) {
        ASSERT_NEAR(out[n], 0.5f * std::max(0, 9600 - (n + 1)) / 9600.0f, 1e-6f) << n;
    }
    EXPECT_EQ(Stage().CrossFadeState(), quorvel::stage_baseline::CrossFade::Dry);
    EXPECT_FALSE(Stage().GetActiveState());

    // On again, and off again half-way: the fade in runs to its end first.
    Settings().on = true;
    out = Feed(10, &zero);
    EXPECT_TRUE(Stage().GetActiveState());
    Settings().on = false;
    const std::vector<float> rest = Feed(29, &zero);
    out.insert(out.end(), rest.begin(), rest.end());
    for (int n = 0; n < 9600; ++n) ASSERT_NEAR(out[n], 0.5f * (n + 1) / 9600.0f, 1e-6f) << n;
    EXPECT_EQ(out[9727], 0.5f);
    EXPECT_NEAR(out[9728], 0.5f * 9599 / 9600.0f, 1e-6f);
    EXPECT_EQ(Stage().CrossFadeState(), quorvel::stage_baseline::CrossFade::FadingOut);
}

TEST_F(StageAudioTest, AForcedStatePassesTheInputAndFeedsNothing) {
    fake_->Set(fake_embedder::kOutputOffset, 1 << 26);  // marked = input + 0.125
    mirrored_ = false;
    Start({});
    Feed(30);
    for (const int forced : {1, 2}) {
        Stage().ForceState(forced);
        const int adds = fake_->Get(fake_embedder::kAdds);
        const int64_t first = fed_;
        const std::vector<float> out = Feed(3);
        for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], SignalAt(first + n));
        EXPECT_EQ(fake_->Get(fake_embedder::kAdds), adds);
    }
    Stage().ForceState(0);
    const int adds = fake_->Get(fake_embedder::kAdds);
    Feed(1);
    EXPECT_EQ(fake_->Get(fake_embedder::kAdds), adds + 1);
}

TEST_F(StageAudioTest, InvalidInputGoesToTheEmbedderAsSilence) {
    LogCapture realtime(quorvel::g_realtime_logger);
    Start({.on = false, .channel = "news"});
    const float nan = std::nanf("");
    mirrored_ = false;
    const std::vector<float> out = Feed(1, &nan);
    // Dry: the input itself comes out.
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(realtime.CountOf("WARN  Got invalid process input -> injecting silence"), 1);
}

// The embedder's integers for any float: +-1.0 is +-2^29, the infinities and
// everything beyond about +-4.0 are limited to the integers' range, a NaN is
// silence. The plug-in's sanitizer build checks these conversions.
TEST(EmbedderSampleTest, EveryFloatHasItsInteger) {
    using quorvel::stage_baseline::ToEmbedderSample;
    const float inf = std::numeric_limits<float>::infinity();
    const int32_t lowest = std::numeric_limits<int32_t>::min();
    const struct {
        float in;
        int32_t out;
    } cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {0.5f, 1 << 28},
        {-0.5f, -(1 << 28)},
        {1.0f, 1 << 29},
        {-1.0f, -(1 << 29)},
        {1.0f / 536870912.0f, 1},
        {0.9999f * 0.5f, static_cast<int32_t>(0.9999f * 0.5f * 536870912.0f)},
        {2.0f, 1 << 30},  // +6 dBFS passes whole
        {-3.5f, -(7 << 28)},
        {3.9999998f, 2147483520},
        {4.0f, 2147483520},
        {-4.0f, lowest},
        {-4.5f, lowest},
        {-1e30f, lowest},
        {std::numeric_limits<float>::max(), 2147483520},
        {inf, 2147483520},
        {-inf, lowest},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::signaling_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ToEmbedderSample(c.in), c.out) << "from " << c.in;
}

TEST_F(StageAudioTest, LiveTimeCodesAreResynchronisedAsTheClockSays) {
    LogCapture realtime(quorvel::g_realtime_logger);
    // The stage made by the factory starts on the real wall clock.
    g_wall = static_cast<int64_t>(std::time(nullptr));
    Start({});
    const int check = 47999 / 256 + 1;  // chunks between two checks
    const auto resyncs = [&] {
        return fake_->CountOf("live:ResynchronizeTimecode");
    };
    Feed(check);
    EXPECT_EQ(resyncs(), 0);  // the first regular one is a minute after the start
    g_wall += 61;
    Feed(check);
    EXPECT_EQ(resyncs(), 1);
    EXPECT_TRUE(realtime.Has("INFO WM regular resynch (12 hours)"));

    // The wall clock jumps: resynchronised at the next check; refused ones
    // are logged once a minute and change nothing.
    fake_->Fail("ResynchronizeTimecode", 81);
    g_wall += 20;
    Feed(3 * check);
    EXPECT_EQ(resyncs(), 4);
    EXPECT_EQ(realtime.CountOf("WARN WM: Resynch not allowed"), 1);
    EXPECT_TRUE(realtime.Has("sec), resynch"));
    EXPECT_EQ(Session()->Status(), CloudWmStatus::Running);

    // Any other refusal ends the marking: the input passes, unfed.
    fake_->Fail("ResynchronizeTimecode", 33);
    Feed(check);
    EXPECT_EQ(Session()->Status(), CloudWmStatus::SyncError);
    const int adds = fake_->Get(fake_embedder::kAdds);
    const int64_t first = fed_;
    const std::vector<float> out = Feed(2);
    EXPECT_EQ(out[0], SignalAt(first));
    EXPECT_EQ(fake_->Get(fake_embedder::kAdds), adds);

    // A certification channel is never resynchronised.
    fake_->Reset();
    Start({.channel = "certif"});
    g_wall += 100'000;
    Feed(2 * check);
    EXPECT_EQ(resyncs(), 0);
}

TEST_F(StageAudioTest, TheRingStoresWholeFramesAndDropsWhatDoesNotFit) {
    LogCapture realtime(quorvel::g_realtime_logger);
    Start({.output = fake_embedder::kOutputNone});
    EmbedderSession& s = *Session();
    const std::vector<int32_t> samples(20000, 7);
    s.OnData(reinterpret_cast<const char*>(samples.data()), 12, nullptr);
    EXPECT_EQ(s.RingCount(), 0u);
    EXPECT_TRUE(
        realtime.Has("ERROR WM:Internal error Quorvel lib returned data size 12 not a multiple of one frame (8 "
                     "bytes)"));
    s.OnData(reinterpret_cast<const char*>(samples.data()), 17000 * 4, nullptr);
    s.OnData(reinterpret_cast<const char*>(samples.data()), 1000 * 4, nullptr);
    EXPECT_EQ(s.RingCount(), EmbedderSession::kRingSamples);
    EXPECT_EQ(s.DroppedTotal(), 17000 + 1000 - 17408);
    // One overflow line in the window.
    EXPECT_EQ(realtime.CountOf("ERROR WM: output queue overflow, dropped 296 frames (total 296)"), 1);
    EXPECT_EQ(realtime.CountOf("output queue overflow"), 1);
}

TEST_F(StageAudioTest, TheAudioThreadRecordsItsSchedulingJustOverOnceASecond) {
    Start({.frames = 64});
    g_monotonic = 100'000'000'000;
    Feed(1);
    EXPECT_EQ(Stage().Controller().lastTuningRecording, 100'000'000'000);
    g_monotonic += 1'000'999'999;
    Feed(1);
    EXPECT_EQ(Stage().Controller().lastTuningRecording, 100'000'000'000);
    g_monotonic += 1;
    Feed(1);
    EXPECT_EQ(Stage().Controller().lastTuningRecording, 101'001'000'000);
}

// An output thread's first delivery; the processors it may run on after it.
uint64_t RunOn(EmbedderSession& session) {
    uint64_t seen = 0;
    std::thread([&] {
        int32_t frame[2] = {0, 0};
        session.OnData(reinterpret_cast<const char*>(frame), sizeof(frame), nullptr);
        seen = quorvel::GetCurrentThreadAffinity();
    }).join();
    return seen;
}

TEST_F(StageAudioTest, TheOutputThreadTakesTheRequestedProcessors) {
    const uint64_t all = quorvel::GetCurrentThreadAffinity();
    if ((all & 0x7) != 0x7) GTEST_SKIP() << "needs processors 0 to 2, this process may run on " << all;
    struct Case {
        bool fileMode;
        const char* affinity;
        uint64_t expected;
    };
    for (const Case& c : {Case{false, "6", 6}, Case{true, "6", all}, Case{false, "0", all}, Case{false, "-1", all},
                          Case{false, nullptr, all}}) {
        SCOPED_TRACE(c.affinity != nullptr ? c.affinity : "absent");
        // No output inline: it would tune the test's own thread.
        StageSetup setup{.fileMode = c.fileMode, .frames = 64, .output = fake_embedder::kOutputNone};
        if (c.affinity != nullptr) setup.parameters = {{"QUORVEL_Affinity", c.affinity}};
        Start(setup);
        g_monotonic += 2'000'000'000;
        Feed(1);
        EXPECT_EQ(RunOn(*Session()), c.expected);
    }
    // The audio thread's own processors, followed at the next recording.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(2, &one);
    std::thread([&] {
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
        Start({.frames = 64, .parameters = {{"QUORVEL_Affinity", "-1"}}, .output = fake_embedder::kOutputNone});
        g_monotonic += 2'000'000'000;
        Feed(1);
    }).join();
    EXPECT_EQ(RunOn(*Session()), 4u);
}

TEST_F(StageAudioTest, TheOutputThreadFollowsARealTimeAudioThread) {
    Start({.frames = 64, .output = fake_embedder::kOutputNone});
    sched_param fifo{};
    fifo.sched_priority = 10;
    bool refused = false;
    std::thread([&] {
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
            refused = true;
            return;
        }
        g_monotonic += 2'000'000'000;
        Feed(1);
    }).join();
    if (refused) GTEST_SKIP() << "real-time scheduling is refused to this process";
    int policy = -1;
    sched_param seen{};
    std::thread([&] {
        int32_t frame[2] = {0, 0};
        Session()->OnData(reinterpret_cast<const char*>(frame), sizeof(frame), nullptr);
        pthread_getschedparam(pthread_self(), &policy, &seen);
    }).join();
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(seen.sched_priority, 10);
}

TEST_F(StageAudioTest, SettingsChangesAndACloseDuringAudioAreSafe) {
    plugin_test::Watchdog watchdog("settings changes during audio", std::chrono::seconds(60));
    Start({.frames = 64, .configurable = true, .output = fake_embedder::kOutputThread});
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> in(128, 0.25f), out(128);
        while (!stop.load()) {
            Stage().Process(in.data(), out.data());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 30; ++i) {
        {
            std::lock_guard<std::mutex> lock(instance_->ControlMutex());
            Settings().channelname = i % 2 == 0 ? "sport" : "news";
            Stage().OnSettingsChanged();
            Stage().GetStatus();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(Stage().CloseSession(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    audio.join();
    EXPECT_EQ(fake_->Get(fake_embedder::kAddsAfterClose), 0);
    EXPECT_EQ(fake_->Get(fake_embedder::kAlive), 0);
    EXPECT_GT(fake_->Get(fake_embedder::kAdds), 0);
}

TEST_F(StageAudioTest, TheAudioThreadNeitherAllocatesNorLocks) {
    Start({.frames = 256, .configurable = true, .output = fake_embedder::kOutputThread});
    long allocations = -1, locks = -1;
    std::atomic<bool> changed{false};
    std::thread audio([&] {
        std::vector<float> in(512, 0.25f), out(512);
        Stage().Process(in.data(), out.data());  // first-use costs outside the count
        test_helpers::ThreadAllocationCounter allocationCounter;
        test_helpers::ThreadLockCounter lockCounter;
        const auto start = std::chrono::steady_clock::now();
        for (int chunk = 1; chunk < 150; ++chunk) {
            Stage().Process(in.data(), out.data());
            if (chunk == 75) changed = true;
            std::this_thread::sleep_until(start + chunk * std::chrono::microseconds(5333));
        }
        allocations = allocationCounter.Count();
        locks = lockCounter.Count();
    });
    while (!changed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Settings().channelname = "sport";
    NotifySettings();
    audio.join();
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(locks, 0);
    EXPECT_EQ(Session()->Status(), CloudWmStatus::Running);
}

}  // namespace
