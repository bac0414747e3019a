/*
 * Tests of the periodic update activity and the audio-rate check, run on a test instance with a
 * counting engine. The first group connects the instance to an in-process service host through its
 * service table: a storage or metadata change travels from the host's event to the instance and on
 * to the engine's counters, which the tests poll because delivery is asynchronous. StorageEvents
 * skips the host and calls the handler directly. The second group replaces the monotonic clock
 * with a global the test sets by hand, so rates come out exact. Both groups judge results largely
 * by captured log lines, so the recorder is cleared between steps.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "ControlTestSupport.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "test_helpers/TempDirTest.hpp"
#include "tools/host/ServiceHost.hpp"

namespace {

using namespace quorvel;
using control_test::CaptureLog;
using control_test::LogLines;
using control_test::TestInstance;
using control_test::WaitUntil;
using lumo::host::ServiceHost;

// The channel name is pasted in without JSON escaping, so it must hold no quotes or backslashes.
std::string StateFile(const char* channel) {
    return std::string(R"({"settings":{"wm":{"on":false,"channelname":")") + channel +
           R"(","online_mode":false,"online_login":"","online_passwd":""}}})";
}

// The services refer to the host's own table and context, so in each test the host is declared
// before the instance and destroyed after it.
std::shared_ptr<HostServices> ServicesOf(ServiceHost& host) {
    return std::make_shared<HostServices>(host.Table(), host.Context(), "[inst] ");
}

Parameters DebugParameters() {
    Parameters parameters;
    parameters.Set("DEBUG_PRESETLOAD", "1");
    return parameters;
}

class UpdateActivityTest : public TempDirTest {
protected:
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. The directory is the fixture's temporary one, so Path("state.json") names
    // the file the provider reads.
    std::shared_ptr<CPreset_Provider> FileProvider() {
        auto provider = std::make_shared<CPreset_Provider_File>();
        EXPECT_TRUE(provider->SetDirectory(dir_));
        return provider;
    }
};

// Registrations with the host are counted for each mix of provider, mode and host support. The
// metadata event always takes one; the watch adds a second only for a file provider, outside file
// mode, on a host that offers watches. A host without them still lets StartUpdate succeed.
TEST_F(UpdateActivityTest, OnlyAFileProviderOutsideFileModeIsWatched) {
    struct Case {
        bool file_provider;
        bool file_mode;
        ServiceHost::Watches watches;
        std::size_t registrations;  // the metadata event, and the watch
    };
    const Case cases[] = {
        {false, false, ServiceHost::Watches::Both, 1}, {false, true, ServiceHost::Watches::Both, 1},
        {true, false, ServiceHost::Watches::Both, 2},  {true, true, ServiceHost::Watches::Both, 1},
        {true, false, ServiceHost::Watches::None, 1},
    };
    for (const Case& c : cases) {
        ServiceHost host(ServiceHost::Options{c.watches});
        TestInstance instance(c.file_mode, Parameters{});
        if (c.file_provider) instance.StateStore().SetProvider(FileProvider());
        EXPECT_TRUE(instance.StartUpdate(ServicesOf(host)));
        EXPECT_EQ(host.LiveRegistrations(), c.registrations) << c.file_provider << c.file_mode;
        instance.StopUpdate();
        // Stopping must give back every registration, since a leftover one could call into an
        // instance that is gone.
        EXPECT_EQ(host.LiveRegistrations(), 0u);
    }
}

TEST_F(UpdateActivityTest, TheStateFileChangedOnTheStorageIsReloaded) {
    CaptureLog(DEBUG);
    ServiceHost host;
    TestInstance instance(false, DebugParameters());
    instance.StateStore().SetProvider(FileProvider());
    EXPECT_FALSE(instance.LoadState());  // no file yet: the defaults are written
    ASSERT_TRUE(instance.StartUpdate(ServicesOf(host)));

    // Someone else writes the file.
    std::ofstream(Path("state.json")) << StateFile("external");
    // The event arrives on its own time, so the test polls. ASSERT ends the test here on a
    // timeout, as the later checks rest on the reload having happened.
    ASSERT_TRUE(WaitUntil([&] { return instance.engine.settings_changed.load() == 1; }));
    {
        // The watch is still active, so the state is read under the control mutex that guards it
        // against a concurrent reload.
        std::lock_guard<std::mutex> lock(instance.ControlMutex());
        EXPECT_EQ(instance.State().settings.channelname, "external");
    }
    EXPECT_EQ(LogLines(VERB, "State update from storage change").size(), 1u);

    // The store's own write is reported by the host too, and finds no change.
    lumo::host::LogRecorder::Instance().Clear();
    {
        std::lock_guard<std::mutex> lock(instance.ControlMutex());
        instance.State().settings.channelname = "mine";
    }
    ASSERT_TRUE(instance.SaveState());
    // Waiting for this line proves the event of the store's own write was handled. Checking the
    // counter straight after SaveState would pass even if a wrong notification were still on its
    // way.
    ASSERT_TRUE(WaitUntil([] { return !LogLines(VERB, "there was no change").empty(); }));
    EXPECT_EQ(instance.engine.settings_changed, 1);
    EXPECT_TRUE(LogLines(VERB, "State update from storage change").empty());

    // A deletion is reported and changes nothing.
    std::filesystem::remove(Path("state.json"));
    ASSERT_TRUE(WaitUntil([] { return !LogLines(WARN, "State has been deleted on storage").empty(); }));
    // After the stop no handler changes the state any more, so it is read below without the mutex.
    instance.StopUpdate();
    EXPECT_EQ(instance.State().settings.channelname, "mine");
    EXPECT_EQ(instance.engine.settings_changed, 1);
}

// Feeds the handler one event at a time, without a host. The rows run in order on one instance and
// one provider, so each starts from the content and state the previous one left.
TEST_F(UpdateActivityTest, StorageEvents) {
    // The created/updated line is logged at VERB5, so a coarser level would hide it.
    CaptureLog(VERB5);
    auto provider = std::make_shared<CPreset_Provider_Memory>();
    TestInstance instance(false, Parameters{});
    instance.StateStore().SetProvider(provider);
    instance.LoadState();  // writes the defaults
    auto write = [&](const std::string& text) {
        *provider->OpenWrite("state.json", std::ios::out) << text;
    };
    const std::string loaded = StateFile("");

    struct Case {
        std::function<void()> prepare;
        int kind;
        const char* path;
        bool created, changed, deleted, failed;  // which lines are logged
    };
    // Only the bare name "state.json" counts; a path with a directory is ignored. Kind 3 is
    // believed only if the file is really gone, while kind 4 reports a deletion with the file
    // still present. Kinds 1, 2 and 5 read the file again: equal content logs no change, new
    // content notifies the engine, and broken JSON logs a failure.
    const Case cases[] = {
        {[] {}, 2, "sub/state.json", false, false, false, false},
        {[] {}, 2, "/tmp/state.json", false, false, false, false},
        {[] {}, 2, "other.json", false, false, false, false},
        {[] {}, 3, "state.json", false, false, false, false},  // still there: stale
        {[] {}, 4, "state.json", false, false, true, false},
        {[] {}, 1, "state.json", true, false, false, false},  // the content as loaded
        {[&] { write(StateFile("new")); }, 5, "state.json", true, true, false, false},
        {[&] { write("{broken"); }, 2, "state.json", true, false, false, true},
        {[&] { provider->Remove("state.json"); }, 3, "state.json", false, false, true, false},
    };
    int notified = 0;
    for (const Case& c : cases) {
        c.prepare();
        // Cleared after the preparation, so that the counts below belong to this event alone.
        lumo::host::LogRecorder::Instance().Clear();
        instance.OnStorageEvent(c.kind, c.path);
        const std::string what = std::to_string(c.kind) + " " + c.path;
        EXPECT_EQ(LogLines(VERB5, "State has been created/updated on storage").size(), c.created ? 1u : 0u) << what;
        EXPECT_EQ(LogLines(VERB, "State update from storage change").size(), c.changed ? 1u : 0u) << what;
        EXPECT_EQ(LogLines(WARN, "State has been deleted on storage").size(), c.deleted ? 1u : 0u) << what;
        EXPECT_EQ(LogLines(WARN, "State update from storage failed").size(), c.failed ? 1u : 0u) << what;
        // The engine's counter is never reset, so the expected value is a running total: 0 until
        // the row that writes "new", then 1 to the end.
        notified += c.changed ? 1 : 0;
        EXPECT_EQ(instance.engine.settings_changed, notified) << what;
    }
    // Neither the broken file nor the removal after it has replaced the last good state.
    EXPECT_EQ(instance.State().settings.channelname, "new");
}

TEST_F(UpdateActivityTest, MetadataReachesTheEngineThroughTheHost) {
    ServiceHost host;
    TestInstance instance(false, Parameters{});
    // Set before anyone listens; StartUpdate must still pass it on, which gives the first change.
    instance.SetMetadata("prog.title", "stored before");
    instance.StartUpdate(ServicesOf(host));
    ASSERT_TRUE(WaitUntil([&] { return instance.engine.metadata_changes.load() == 1; }));
    // Two items set in one call reach the engine as one change, taking the counter from 1 to 2.
    instance.SetMetadataMulti({{"a", "1"}, {"b", "2"}});
    ASSERT_TRUE(WaitUntil([&] { return instance.engine.metadata_changes.load() == 2; }));
    instance.StopUpdate();
    instance.SetMetadata("c", "3");  // nobody listens any more
    EXPECT_EQ(host.LiveRegistrations(), 0u);
}

std::atomic<int64_t> g_now{0};
// A plain function, as the tests hand its address to SetMonotonicClock; the time therefore lives
// in a global.
int64_t Now() { return g_now.load(); }

class AudioRateTest : public ::testing::Test {
protected:
    // Lines queued by earlier tests are drained into the recorder first and cleared after; the
    // other way round they would show up in this test.
    AudioRateTest() {
        CaptureLog(INFO);
        DrainRealtimeLog();
        lumo::host::LogRecorder::Instance().Clear();
    }
    // Chunks at `per_second` from t0 for `count` chunks; then the time of
    // the next chunk.
    static void Run(TestInstance& instance, int64_t per_second, int64_t count) {
        std::array<float, 2 * 64> input{};
        std::array<float, 2 * 64> output{};
        for (int64_t k = 0; k < count; ++k) {
            // Computed from k each time, so rounding does not add up. At 690 a second, chunk 1
            // comes 1449275 ns after the start, and chunk 6900 at exactly 10 s.
            g_now = kStart + k * 1'000'000'000 / per_second;
            instance.ProcessAudio(input.data(), output.data());
        }
    }
    static std::vector<std::string> RateLines() {
        // The audio path logs through a queue, so its lines reach the recorder only once drained.
        DrainRealtimeLog();
        return LogLines(WARN, "Audio rate is");
    }
    static constexpr int64_t kStart = 5'000'000'000;
};

TEST_F(AudioRateTest, LiveRateIsCheckedOnceAWindow) {
    TestInstance exact(false, Parameters{});
    exact.SetMonotonicClock(&Now);
    Run(exact, 750, 750 * 25);
    EXPECT_TRUE(RateLines().empty());

    TestInstance slow(false, Parameters{});
    slow.SetMonotonicClock(&Now);
    // 690 chunks of 64 frames a second are 44160 samples a second. The first window includes the
    // chunks at both 0 s and 10 s, so 6901 * 64 / 10 = 44166.4; the second has 6900 chunks and
    // gives 44160. The 25 s run ends before a third window is full.
    Run(slow, 690, 690 * 25);
    const std::vector<std::string> lines = RateLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" Audio rate is 44166.4 sample/sec instead of 48000"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" Audio rate is 44160 sample/sec instead of 48000"), std::string::npos) << lines[1];
}

TEST_F(AudioRateTest, TheFirstCheckComesAfterTenSeconds) {
    TestInstance instance(false, Parameters{});
    instance.SetMonotonicClock(&Now);
    std::array<float, 2 * 64> buffer{};
    // The second chunk comes one nanosecond before the window is full, so no check may happen yet.
    for (const int64_t at : {int64_t{0}, int64_t{9'999'999'999}}) {
        g_now = kStart + at;
        instance.ProcessAudio(buffer.data(), buffer.data());
    }
    EXPECT_TRUE(RateLines().empty());
    g_now = kStart + 10'000'000'000;
    const float* inputs[2] = {buffer.data(), buffer.data() + 64};
    float* outputs[2] = {buffer.data(), buffer.data() + 64};
    // The entry with one pointer per channel feeds the same count: three chunks in 10 s make 3 *
    // 64 / 10 = 19.2.
    instance.ProcessAudio2(inputs, outputs);
    const std::vector<std::string> lines = RateLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" Audio rate is 19.2 sample/sec instead of 48000"), std::string::npos) << lines[0];
}

TEST_F(AudioRateTest, FileModeLogsTheSpeedInstead) {
    struct Case {
        int64_t per_second;
        int64_t chunks;
        int64_t end;  // ns after the start
        const char* speed;
    };
    // Speed is audio time over elapsed time. 690 * 25 chunks of 64 frames at 48000 Hz are 23 s of
    // audio in 25 s, or 0.92, printed as 0.9; 7500 chunks are 10 s in 1 s. With no chunk at all
    // the result is 0.0.
    const Case cases[] = {
        {750, 1500, 2'000'000'000, " Processing speed was 1.0 x realtime"},
        {690, 690 * 25, 25'000'000'000, " Processing speed was 0.9 x realtime"},
        {7500, 7500, 1'000'000'000, " Processing speed was 10.0 x realtime"},
        {750, 0, 2'000'000'000, " Processing speed was 0.0 x realtime"},
    };
    for (const Case& c : cases) {
        lumo::host::LogRecorder::Instance().Clear();
        TestInstance instance(true, Parameters{});
        instance.SetMonotonicClock(&Now);
        Run(instance, c.per_second, c.chunks);
        g_now = kStart + c.end;
        instance.LogProcessingSpeed();
        EXPECT_TRUE(RateLines().empty());
        EXPECT_EQ(LogLines(INFO, c.speed).size(), 1u) << c.speed;
    }
    lumo::host::LogRecorder::Instance().Clear();
    // An instance outside file mode stays silent when asked for its speed.
    TestInstance live(false, Parameters{});
    live.LogProcessingSpeed();
    EXPECT_TRUE(LogLines(INFO, "Processing speed").empty());
}

}  // namespace
