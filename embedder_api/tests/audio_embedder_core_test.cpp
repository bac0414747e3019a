// The embedder core over a fake engine: its life cycle, the hooks, the
// thread settings and the forwarding of engine callbacks.

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "EmbedderTestSupport.hpp"
#include "embedder_api/AudioEmbedderImpl.hpp"
#include "support/Exception.hpp"

namespace {

using namespace QuorvelMedia;
using embedder_test::FakeEngine;
using embedder_test::FakeEngineFactory;
using embedder_test::FakeEngineState;
using embedder_test::RecordingListener;

// The core with hooks that record their calls and answer what the test says.
class TestEmbedder : public CAudioEmbedderImpl {
public:
    // Hands the factory the address of the engine member, which is how a test later reaches the
    // fake to raise alarms. The default configuration 10 is one that Initialize accepts; the
    // failure table passes -1 and 11 to be refused. The state is shared with the test, so its
    // counts can still be read after the core has destroyed the engine.
    TestEmbedder(IEmbedderListener* listener, std::shared_ptr<FakeEngineState> state, int32_t configuration = 10)
        : CAudioEmbedderImpl(listener) {
        layer_.layerConfiguration = configuration;
        SetEngineFactory(FakeEngineFactory(std::move(state), &engine));
    }

    // Counts the call before it may throw, so a throwing hook still shows up in initializeCalls.
    // An empty throwOnInitialize tests as false and is skipped.
    AUDIOSDK_Error SpecificInitialize() override {
        ++initializeCalls;
        if (throwOnInitialize) throwOnInitialize();
        return initializeResult;
    }
    // Fills the report whatever finalizeResult says, which lets a test tell a lost report from a
    // failed finalisation.
    AUDIOSDK_Error SpecificFinalize(std::string& report) override {
        ++finalizeCalls;
        report = reportText;
        return finalizeResult;
    }
    // Keeps the byte count it was given, so a test can compare it with the size passed to
    // AddAudioBuffer.
    AUDIOSDK_Error SpecificControl(unsigned long bytes) override {
        ++controlCalls;
        lastControlBytes = bytes;
        return controlResult;
    }

    // Writes the layer setting directly into the base; the next Initialize judges it.
    void SetConfiguration(int32_t configuration) { layer_.layerConfiguration = configuration; }
    // Asks the core's own pointer, not the engine member below, whether an engine is held.
    bool HasEngine() const { return engine_ != nullptr; }

    // Not owned, and not reset by this class when the core destroys the engine. Use it while
    // HasEngine() is true.
    FakeEngine* engine = nullptr;
    int initializeCalls = 0;
    int finalizeCalls = 0;
    int controlCalls = 0;
    unsigned long lastControlBytes = 0;
    AUDIOSDK_Error initializeResult = AUDIOSDK_NO_ERROR;
    AUDIOSDK_Error finalizeResult = AUDIOSDK_NO_ERROR;
    AUDIOSDK_Error controlResult = AUDIOSDK_NO_ERROR;
    std::function<void()> throwOnInitialize;
    std::string reportText = "report";
};

// GoogleTest builds a new fixture for each test, so call counts and injected failures do not leak
// from one test to the next.
class CoreTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeEngineState> state_ = std::make_shared<FakeEngineState>();
    // Lives in the fixture and so outlives an embedder declared in a test body, whose destructor
    // may still finalise a running engine and send events.
    RecordingListener listener_;
};

// Walks one object through refused calls, a run, a finalisation and a second run.
TEST_F(CoreTest, RunsTheLifeCycleAndCallsTheHooksInOrder) {
    TestEmbedder e(&listener_, state_);
    const char audio[8] = {};
    // Without an engine both calls answer 21 and raise an alarm, rather than counting as a
    // harmless no-op.
    EXPECT_EQ(e.AddAudioBuffer(audio, sizeof(audio), nullptr), 21);
    EXPECT_EQ(e.Finalize(), 21);
    EXPECT_TRUE(listener_.HasMessage(2, 21, "Embedder has not been initialized yet"));

    ASSERT_EQ(e.Initialize(), 0);
    EXPECT_TRUE(e.IsInitialized());
    EXPECT_EQ(e.initializeCalls, 1);
    EXPECT_EQ(state_->Calls("SetListener"), 1);
    EXPECT_EQ(state_->Calls("Initialize"), 1);
    // A second Initialize leaves the running engine alone.
    EXPECT_EQ(e.Initialize(), 23);
    // Code 23 alone would not show that the first engine survived; the count of created engines
    // does.
    EXPECT_EQ(state_->created, 1);
    EXPECT_EQ(e.initializeCalls, 1);

    EXPECT_EQ(e.AddAudioBuffer(audio, sizeof(audio), nullptr), 0);
    // The hook sees the same 8 bytes the caller passed, and the fake's output comes back through
    // the listener with the same size.
    EXPECT_EQ(e.lastControlBytes, sizeof(audio));
    EXPECT_EQ(listener_.Data().size(), sizeof(audio));

    const char* report = nullptr;
    EXPECT_EQ(e.Finalize(&report), 0);
    // The text is read while the embedder is alive and before it runs again; the test does not
    // free it.
    EXPECT_STREQ(report, "report");
    EXPECT_EQ(state_->Calls("Finalize"), 1);
    EXPECT_EQ(state_->destroyed, 1);
    EXPECT_FALSE(e.HasEngine());
    // Compares the whole list of information messages, so an added, dropped or reordered message
    // fails here. The flush is announced before the uninitialisation starts, and with no mask set
    // the affinity line reads as all CPUs.
    EXPECT_EQ(listener_.Messages(0),
              (std::vector<std::string>{
                  "Embedder Initialization starting ...", "Applying CPU affinity mask - All CPU(s) selected",
                  "Embedder Initialization finished", "Flushing remaining audio data from embedder ...",
                  "Embedder uninitialization starting ...", "Embedder uninitialization finished"}));
    // The object can run again with the same settings.
    EXPECT_EQ(e.Initialize(), 0);
    EXPECT_EQ(e.Finalize(), 0);
}

TEST_F(CoreTest, FailuresInsideInitializeFinaliseBackToNoEngine) {
    constexpr auto kNone = quorvelmedia::AWM_NO_ERROR;
    // The three counts at the end show how far Initialize got: 0, 0, 0 means it stopped before
    // either hook, 0, 1, 0 before the start hook but with clean-up, 1, 1, 0 after the start hook,
    // and 1, 1, 1 once the engine itself had to be flushed.
    struct Case {
        const char* name;
        int32_t configuration;
        AUDIOSDK_Error hookResult;
        const char* engineFailure;  // operation of the fake that fails, or nullptr
        quorvelmedia::AwmSyncEmbedderError engineCode;
        bool recording;
        int expected;
        int initializeCalls;
        int finalizeCalls;
        int engineFinalizeCalls;
    };
    const std::vector<Case> cases = {
        {"layer configuration unset", -1, AUDIOSDK_NO_ERROR, nullptr, kNone, false, 28, 0, 0, 0},
        {"layer configuration without engine", 11, AUDIOSDK_NO_ERROR, nullptr, kNone, false, 28, 0, 0, 0},
        {"hook refuses", 10, AUDIOSDK_ERROR_PARAMETERS_NOT_INITIALIZED, nullptr, kNone, false, 24, 1, 1, 0},
        // The engine refuses the record folder: the hooks' finalisation runs
        // although the start hook never did.
        {"record folder refused", 10, AUDIOSDK_NO_ERROR, "EnableRecord", quorvelmedia::AWM_ERROR_RECORD_FILE, true, 100,
         0, 1, 0},
        {"engine initialisation", 10, AUDIOSDK_NO_ERROR, "Initialize", quorvelmedia::AWM_ERROR_INVALID_BUFFER_SIZE,
         false, 27, 1, 1, 0},
        // Past the engine's initialisation the flush runs too.
        {"affinity", 10, AUDIOSDK_NO_ERROR, "SetThreadCPUAffinity", quorvelmedia::AWM_ERROR_GENERAL_FAILURE, false, 1,
         1, 1, 1},
    };
    // A fresh state and listener for each row keep its failures and counts apart from those of the
    // other rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<FakeEngineState>();
        if (c.engineFailure != nullptr) state->failures[c.engineFailure] = c.engineCode;
        RecordingListener listener;
        TestEmbedder e(&listener, state, c.configuration);
        e.initializeResult = c.hookResult;
        if (c.recording) {
            // The missing folder is accepted here because the call just stores it; the engine's
            // refusal surfaces in Initialize as 100.
            ASSERT_EQ(e.EnableRecord("/no/such/folder"), 0);
        }
        EXPECT_EQ(e.Initialize(), c.expected);
        EXPECT_FALSE(e.HasEngine());
        EXPECT_FALSE(e.IsInitialized());
        EXPECT_EQ(e.initializeCalls, c.initializeCalls);
        EXPECT_EQ(e.finalizeCalls, c.finalizeCalls);
        EXPECT_EQ(state->Calls("Finalize"), c.engineFinalizeCalls);
        // Holds whether or not the row got as far as creating an engine: none may be left over.
        EXPECT_EQ(state->destroyed, state->created);
        // The engine's own alarm reports an engine failure; no second one.
        if (c.engineFailure != nullptr) {
            int alarms = 0;
            // The comparison adds 1 for an alarm and 0 for other events.
            for (const auto& ev : listener.Events()) alarms += ev.type == 2;
            EXPECT_EQ(alarms, 1);
        }
    }
    // Fixing the settings makes the next Initialize work.
    TestEmbedder e(&listener_, state_, -1);
    // The same object goes from a refused configuration to a working one, so a failed Initialize
    // must leave it reusable.
    EXPECT_EQ(e.Initialize(), 28);
    EXPECT_TRUE(listener_.HasMessage(2, 28, "Embedder initialization has failled (wrong settings or init sequence)"));
    e.SetConfiguration(18);
    EXPECT_EQ(e.Initialize(), 0);
}

// An exception from the start hook must not leave Initialize: it becomes a result code, and the
// finalise hook still runs once. Both rows can share state_ because the checks read the embedder's
// own counters.
TEST_F(CoreTest, AnExceptionInsideInitializeIsMappedAndFinalises) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        int expected;
    };
    const std::vector<Case> cases = {
        {"support library error", [] { AL::Exception().Throw("service said no"); }, 22},
        {"standard error", [] { throw std::runtime_error("Invalid string number"); }, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingListener listener;
        TestEmbedder e(&listener, state_);
        e.throwOnInitialize = c.thrower;
        EXPECT_EQ(e.Initialize(), c.expected);
        EXPECT_FALSE(e.HasEngine());
        EXPECT_EQ(e.finalizeCalls, 1);
    }
}

TEST_F(CoreTest, AddAudioBufferChecksItsArgumentsBeforeTheHook) {
    TestEmbedder e(&listener_, state_);
    ASSERT_EQ(e.Initialize(), 0);
    EXPECT_EQ(e.AddAudioBuffer(nullptr, 8, nullptr), 2);
    EXPECT_TRUE(listener_.HasMessage(2, 2, "Null pointer provided as input parameter"));
    // The engine's count is 32-bit: a larger buffer is refused whole rather
    // than cut.
    static const char big[16] = {};
    // The size is 2^31, one more than the largest 32-bit signed value, while the array holds 16
    // bytes. The call therefore relies on the size being refused before a byte is read.
    EXPECT_EQ(e.AddAudioBuffer(big, 2147483648UL, nullptr), 27);
    EXPECT_TRUE(listener_.HasMessage(2, 27, "Buffer too large: at most 2147483647 bytes"));
    // Covers both refused calls above: neither the hook nor the engine saw them.
    EXPECT_EQ(e.controlCalls, 0);
    EXPECT_EQ(state_->Calls("AddAudioBuffer"), 0);

    // The hook's result is the call's when the engine takes the buffer, and
    // the audio is queued all the same.
    e.controlResult = AUDIOSDK_ERROR_TIMECODE_WRAPPED;
    // 64 is the hook's code coming back although the 16 bytes were queued, so a nonzero result
    // does not by itself mean the audio was dropped.
    EXPECT_EQ(e.AddAudioBuffer(big, sizeof(big), nullptr), 64);
    EXPECT_EQ(state_->bytesAdded, 16);
    // The engine's failure wins over the hook's result.
    state_->failures["AddAudioBuffer"] = quorvelmedia::AWM_ERROR_NOT_INITIALIZED;
    // The hook still answers 64 here, yet the caller gets the engine's translated code 6.
    EXPECT_EQ(e.AddAudioBuffer(big, sizeof(big), nullptr), 6);
}

TEST_F(CoreTest, FinaliseHandsOutTheHookReportAlsoWhenTheFlushFails) {
    TestEmbedder e(&listener_, state_);
    ASSERT_EQ(e.Initialize(), 0);
    // Set after Initialize, so the flush alone fails.
    state_->failures["Finalize"] = quorvelmedia::AWM_ERROR_INVALID_BUFFER_SIZE;
    e.reportText = "{\"id\":42}";
    const char* report = nullptr;
    EXPECT_EQ(e.Finalize(&report), 27);
    // Stops the test on a null report before the text comparison below.
    ASSERT_NE(report, nullptr);
    EXPECT_STREQ(report, "{\"id\":42}");
    // The closing message belongs to a successful finalisation, but the engine is destroyed either
    // way.
    EXPECT_FALSE(listener_.HasMessage(0, 0, "Embedder uninitialization finished"));
    EXPECT_EQ(state_->destroyed, 1);
    // A caller may pass no report pointer at all.
    ASSERT_EQ(e.Initialize(), 0);
    // The injected flush failure has to go before this Finalize, or it would answer 27 again.
    state_->failures.clear();
    EXPECT_EQ(e.Finalize(nullptr), 0);
    // The hook's own failure is the result.
    ASSERT_EQ(e.Initialize(), 0);
    e.finalizeResult = AUDIOSDK_ERROR_REPORT_WRITER;
    EXPECT_EQ(e.Finalize(), 120);
}

TEST_F(CoreTest, ThreadSettingsAreStoredBeforeAndAppliedWhileRunning) {
    TestEmbedder e(&listener_, state_);
    // 0x3f is binary 111111, which selects CPUs 0 to 5.
    EXPECT_EQ(e.SetThreadCPUAffinity(0x3f), 0);
    EXPECT_EQ(e.SetThreadPriority(IThreadManager::eSchedOther, 0), 0);
    // Without an engine the settings are merely stored, so nothing is announced until Initialize
    // applies them.
    EXPECT_TRUE(listener_.Events().empty());
    ASSERT_EQ(e.Initialize(), 0);
    EXPECT_EQ(state_->affinity, 0x3fu);
    EXPECT_EQ(state_->policy, 0);
    EXPECT_TRUE(listener_.HasMessage(0, 0, "Applying CPU affinity mask - Value: 0x3f"));
    EXPECT_TRUE(listener_.HasMessage(0, 0, "Applying Thread priority Policy: SCHED_OTHER - Priority: 0"));

    // Drops the start-up messages so that the checks below match what the running engine's change
    // produced.
    listener_.Clear();
    EXPECT_EQ(e.SetThreadCPUAffinity(0x5), 0);
    EXPECT_TRUE(listener_.HasMessage(0, 0, "Applying CPU affinity mask 5"));
    EXPECT_EQ(state_->affinity, 0x5u);
    // An engine that refuses a setting finalises the object.
    state_->failures["SetThreadCPUAffinity"] = quorvelmedia::AWM_ERROR_GENERAL_FAILURE;
    // The engine's general failure comes back as 1, and the refusal costs the caller the running
    // engine, not just the new mask.
    EXPECT_EQ(e.SetThreadCPUAffinity(0x1), 1);
    EXPECT_FALSE(e.HasEngine());
    EXPECT_EQ(e.finalizeCalls, 1);
}

// Shows the order of the checks: priority range, then policy, then rights. Priority INT_MAX with
// policy 7 gives 8 and not 7, so the range comes first; policy 1 with INT_MAX gives 8 and not 9 to
// an ordinary user, so rights come last.
TEST_F(CoreTest, ThreadPriorityChecksArgumentsAndRights) {
    struct Case {
        IThreadManager::eSchedulerPolicy policy;
        int priority;
        int asUser;
        int asRoot;
    };
    // Lets rows carry raw numbers, including values such as 3 that must be refused.
    const auto policy = [](int value) {
        return static_cast<IThreadManager::eSchedulerPolicy>(value);
    };
    // Policy 0 with priority 0 is the one row an ordinary user may set; the other valid rows give
    // 9 to a user and 0 to the superuser.
    const std::vector<Case> cases = {
        {policy(1), 10, 9, 0}, {policy(2), 10, 9, 0},      {policy(0), -1, 9, 0},      {policy(0), 0, 0, 0},
        {policy(3), 0, 7, 7},  {policy(1), INT_MAX, 8, 8}, {policy(7), INT_MAX, 8, 8},
    };
    const bool root = ::getuid() == 0;
    for (const Case& c : cases) {
        RecordingListener listener;
        TestEmbedder e(&listener, state_);
        // No Initialize is needed: the arguments and rights are judged when the setting is made.
        EXPECT_EQ(e.SetThreadPriority(c.policy, c.priority), root ? c.asRoot : c.asUser)
            << c.policy << " " << c.priority;
    }
    // An ordinary user has just checked the asUser column, so there is nothing left to do.
    if (!root) return;
    // As the superuser, check the rights rule in a child that gives them up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Changes the real, effective and saved ids together, so the child cannot regain its
        // rights. Exit code 90 cannot be confused with a count of failed rows, which is at most 7.
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(90);
        // Test assertions made in the child would not reach the parent, so mismatches are counted
        // and sent back as the exit status. Leaving through _exit skips the parent's exit handlers
        // and buffered output copied by fork.
        int failures = 0;
        for (const Case& c : cases) {
            RecordingListener listener;
            TestEmbedder e(&listener, std::make_shared<FakeEngineState>());
            failures += e.SetThreadPriority(c.policy, c.priority) != c.asUser;
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no meaningful exit status, so this must hold before the
    // status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A null folder and one that is not UTF-8 are refused at once, with 2 and 31; once the engine
// runs, any folder here is too late and gives 23.
TEST_F(CoreTest, EnableRecordOnlyBeforeInitialize) {
    TestEmbedder e(&listener_, state_);
    EXPECT_EQ(e.EnableRecord(nullptr), 2);
    EXPECT_EQ(e.EnableRecord("\xff"), 31);
    // An empty folder is the engine's to judge at Initialize.
    EXPECT_EQ(e.EnableRecord(""), 0);
    ASSERT_EQ(e.Initialize(), 0);
    EXPECT_EQ(state_->Calls("EnableRecord"), 1);
    EXPECT_TRUE(listener_.HasMessage(0, 0, "Recording enabled - Input: /in.wav - Output: /out.wav"));
    EXPECT_EQ(e.EnableRecord("/tmp"), 23);
}

// The fake raises alarms with engine codes and the listener must see API codes: -94 becomes 27 and
// -69 becomes 100, while the type and text pass unchanged.
TEST_F(CoreTest, EngineAlarmsReachTheListenerWithTranslatedCodes) {
    TestEmbedder e(&listener_, state_);
    ASSERT_EQ(e.Initialize(), 0);
    listener_.Clear();
    e.engine->RaiseAlarm(2, -94, "engine text");
    e.engine->RaiseAlarm(1, -69, "record");
    e.engine->RaiseAlarm(0, 0, "note");
    e.engine->RaiseAlarm(5, -94, "ignored");
    const auto events = listener_.Events();
    // Four alarms were raised; the one with type 5 is dropped. The test must stop on another count
    // because the checks below index the list.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, 2);
    EXPECT_EQ(events[0].code, 27);
    EXPECT_EQ(events[0].message, "engine text");
    EXPECT_EQ(events[1].type, 1);
    EXPECT_EQ(events[1].code, 100);
    EXPECT_EQ(events[2].type, 0);
    EXPECT_EQ(events[2].message, "note");
}

// The inner scope destroys the embedder without a Finalize call, so its destructor has to flush
// and destroy the engine. The counts remain readable because the fixture holds the state.
TEST_F(CoreTest, DestructionStopsAnEngineStillRunning) {
    {
        TestEmbedder e(&listener_, state_);
        ASSERT_EQ(e.Initialize(), 0);
    }
    EXPECT_EQ(state_->Calls("Finalize"), 1);
    EXPECT_EQ(state_->destroyed, 1);
}

}  // namespace
