/*
 * Tests the control base through a TestInstance, whose fake engine counts the calls that reach it.
 * Covered are what construction takes from options and from the creating thread, the limit on
 * status refreshes, the lock held during notifications, and the audio path before and after an
 * engine is attached. State outside the instance is kept from leaking: the thread's log header is
 * restored, the floating-point control register is changed on a thread of its own, and time comes
 * from a settable clock.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <atomic>
#include <thread>

#include "ControlTestSupport.hpp"
#include "plugin/control/PresetProviders.hpp"

namespace {

using namespace quorvel;
using control_test::FakeEngine;
using control_test::TestInstance;

// An option that is present wins even when empty; only a missing one lets the creating thread's
// header through.
TEST(CloudProcessingTest, LogHeaderFromTheOptionOrTheCreatingThread) {
    char saved[ThreadLogContext::kBytes];
    std::snprintf(saved, sizeof saved, "%s", ThreadLogContext::Get());
    ThreadLogContext::Set("[creator] ");

    EXPECT_EQ(TestInstance(false, Parameters{}).LogHeader(), "[creator] ");
    Parameters empty;
    empty.Set("LOG_HEADER", "");
    EXPECT_EQ(TestInstance(false, empty).LogHeader(), "");
    Parameters named;
    named.Set("LOG_HEADER", "[named] ");
    EXPECT_EQ(TestInstance(false, named).LogHeader(), "[named] ");

    // Reached even after a failed check, because EXPECT macros carry on where ASSERT macros would
    // return.
    ThreadLogContext::Set(saved);
}

TEST(CloudProcessingTest, ANamedRecordWithoutANameTakesTheStandInName) {
    TestInstance instance(false, Parameters{});
    RecordQueue queue;
    EXPECT_EQ(NamedRecord(instance, "dummy", &queue).name, "dummy");
    const NamedRecord unnamed(instance, "", &queue);
    EXPECT_EQ(unnamed.name, "_dummy_");
    EXPECT_EQ(unnamed.owner, &instance);
    EXPECT_EQ(unnamed.queues, &queue);
    EXPECT_EQ(unnamed.count, 0u);
}

TEST(CloudProcessingTest, StateOptions) {
    struct Case {
        const char* key;
        const char* value;
        const char* state_path;
        const char* onair_path;
        bool read_only;
    };
    // The first row sets no option and shows the defaults. An empty value means the default for
    // the two names, but turns STATE_RO on: there only a missing option, 0 and false give false.
    const Case cases[] = {
        {nullptr, nullptr, "state.json", "", false},
        {"STATE_FILENAME", "", "state.json", "", false},
        {"STATE_FILENAME", "mine", "mine.json", "", false},
        {"STATE_ONAIR", "", "state.json", "", false},
        {"STATE_ONAIR", "air", "state.json", "air.onair", false},
        {"STATE_RO", "0", "state.json", "", false},
        {"STATE_RO", "false", "state.json", "", false},
        {"STATE_RO", "", "state.json", "", true},
        {"STATE_RO", "yes", "state.json", "", true},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so no option carries over into the next.
        Parameters parameters;
        if (c.key != nullptr) parameters.Set(c.key, c.value);
        TestInstance instance(false, parameters);
        EXPECT_EQ(instance.StateStore().StatePath(), c.state_path) << (c.key ? c.key : "-");
        EXPECT_EQ(instance.StateStore().OnairPath(), c.onair_path) << (c.key ? c.key : "-");
        EXPECT_EQ(instance.StateStore().ReadOnly(), c.read_only) << (c.key ? c.key : "-") << "=" << c.value;
    }
}

TEST(CloudProcessingTest, TheParametersAreCopiedAtConstruction) {
    Parameters host;
    host.Set("A", "1");
    host.SetProvider(std::make_shared<CPreset_Provider_Memory>());
    TestInstance instance(true, host);
    // Changes made after construction must not show: A keeps 1 and B stays absent.
    host.Set("A", "2");
    host.Set("B", "3");
    EXPECT_EQ(instance.InstanceParameters().Find("A"), "1");
    EXPECT_FALSE(instance.InstanceParameters().Find("B"));
    EXPECT_EQ(instance.InstanceParameters().Provider(), nullptr);  // the values alone
    EXPECT_TRUE(instance.FileMode());
}

// The control register belongs to a thread, so a separate one keeps the altered rounding mode away
// from the other tests. Bits 0x8000 and 0x0040 flush denormal results to zero and treat denormal
// inputs as zero.
TEST(CloudProcessingTest, ConstructionSetsTheDenormalBitsOfItsThread) {
    unsigned before = 0;
    unsigned after = 0;
    std::thread([&] {
        // The unusual rounding mode proves that the constructor adds its bits instead of writing a
        // fixed value: 0x3F80 before has to become exactly 0xBFC0.
        _mm_setcsr(0x1F80 | 0x2000);  // default masks, rounding down
        before = _mm_getcsr();
        TestInstance instance(false, Parameters{});
        after = _mm_getcsr();
    }).join();
    EXPECT_EQ(before & 0x8040u, 0u);
    EXPECT_EQ(after, before | 0x8040u);
}

// The time the instance sees, in nanoseconds; a test moves it by assignment instead of waiting.
std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

TEST(CloudProcessingTest, StatusRefreshesAtMostOncePerSixteenMilliseconds) {
    TestInstance instance(false, Parameters{});
    instance.SetMonotonicClock(&Now);
    const int64_t start = 1'000'000'000;
    struct Step {
        int64_t at;  // ns after the start
        bool force;
        int refreshes;  // total afterwards
    };
    // The refused calls at 10,000,000 and 15,999,999 must not restart the window, or the one at
    // 16,000,000 would be refused too. After the forced refresh at 16,000,001, the call at
    // 32,000,000 is only 15,999,999 ns later and is refused; one nanosecond more lets it through.
    const Step steps[] = {
        {0, false, 1},          {10'000'000, false, 1},
        {15'999'999, false, 1}, {16'000'000, false, 2},  // more than 15,999,999 ns after the first
        {16'000'001, true, 3},                           // forced: always
        {32'000'000, false, 3},                          // the forced one started the window again
        {32'000'001, false, 4},
    };
    for (const Step& step : steps) {
        g_now = start + step.at;
        instance.RefreshEngineStatus(step.force);
        EXPECT_EQ(instance.engine.status_refreshes, step.refreshes) << step.at;
    }
    EXPECT_EQ(instance.engine.calls_without_lock, 0);
}

TEST(CloudProcessingTest, NotificationsHoldTheControlMutex) {
    TestInstance instance(false, Parameters{});
    instance.NotifyEngineStateLoaded();
    instance.NotifyEngineSettingsChanged();
    EXPECT_EQ(instance.engine.state_loaded, 1);
    EXPECT_EQ(instance.engine.settings_changed, 1);
    // Means something only because CreateProcessor gave the engine the control mutex; without that
    // pointer the engine skips its check and the count stays zero.
    EXPECT_EQ(instance.engine.calls_without_lock, 0);

    // An engine that keeps the interface's OnStateLoaded hears OnSettingsChanged.
    struct PlainEngine : ProcessingEngine {
        int changed = 0;
        void Process(const float*, float*) override {}
        void ProcessAlt(const float* const*, float* const*) override {}
        void SetContext(std::shared_ptr<CPreset_Provider>) override {}
        void OnSettingsChanged() override { ++changed; }
        void GetStatus() override {}
    } plain;
    // Takes the place of the fake engine, so the next notification goes to plain.
    instance.AttachEngine(&plain);
    instance.NotifyEngineStateLoaded();
    EXPECT_EQ(plain.changed, 1);
}

TEST(CloudProcessingTest, BaseOperationsAndTheAudioPath) {
    // Built with attach set to false, so the first half of the test runs without an engine.
    struct Overriding : TestInstance {
        using TestInstance::TestInstance;
        bool active = false;
        bool GetActiveState() override { return active; }
    } instance(false, Parameters{}, false);
    EXPECT_FALSE(instance.HasEmbedder());
    EXPECT_FALSE(instance.IsOperating());  // follows the overridden active state
    instance.active = true;
    EXPECT_TRUE(instance.IsOperating());
    EXPECT_EQ(instance.GetEstimatedDelay().numerator, 0);
    EXPECT_EQ(instance.GetEstimatedDelay().denominator, 1);
    EXPECT_EQ(instance.ReservedQuery(), 0);
    EXPECT_FALSE(instance.ForceState(2));
    EXPECT_EQ(instance.CloseSession(), 0);

    // Before an engine is attached: the provider goes to the store alone,
    // and audio passes through.
    auto provider = std::make_shared<CPreset_Provider_Memory>();
    instance.SetPresetProvider(provider);
    EXPECT_EQ(instance.StateStore().Provider(), provider);
    EXPECT_EQ(instance.engine.contexts, 0);
    // Four frames with two samples each make up the eight floats. Their values all differ, so a
    // sample out of place would fail the comparison.
    instance.SetProcessChunkFrames(4);
    const std::array<float, 8> input{1, 2, 3, 4, 5, 6, 7, 8};
    std::array<float, 8> output{};
    instance.ProcessAudio(input.data(), output.data());
    EXPECT_EQ(output, input);

    instance.CreateProcessor(4);
    EXPECT_TRUE(instance.HasEmbedder());
    instance.SetPresetProvider(provider);
    // Exactly one: the provider set earlier is not passed on when the engine is attached, so it
    // has to be set again to reach the engine.
    EXPECT_EQ(instance.engine.contexts, 1);
    instance.ProcessAudio(input.data(), output.data());
    // The same eight floats seen as two separate channels of four frames.
    const float* inputs[2] = {input.data(), input.data() + 4};
    float* outputs[2] = {output.data(), output.data() + 4};
    instance.ProcessAudio2(inputs, outputs);
    // The call made before the engine was attached is not counted, and each audio entry point
    // reaches its own engine method.
    EXPECT_EQ(instance.engine.processed, 1);
    EXPECT_EQ(instance.engine.processed_alt, 1);
}

}  // namespace
