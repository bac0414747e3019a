// Module start and exit, the host's compatibility check, the log callback and
// the parameter entries.

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "EntriesTestSupport.hpp"

namespace entries_test {
namespace {

using namespace quorvel;

class ModuleStartTest : public EntriesTest {};

// Balances the starts a test made, so that the next test finds the count at 0.
struct Starts {
    int count = 0;
    // Counts before the call and regardless of its answer, because a failed start also has to be
    // balanced by an exit.
    int Start() {
        ++count;
        return plugquorvel_StaticInit();
    }
    void Exit() {
        --count;
        plugquorvel_StaticExit();
    }
    // Also runs when an ASSERT leaves the test early, so the starts still open are balanced then
    // too.
    ~Starts() {
        while (count > 0) Exit();
    }
};

// The 50 ms sleep keeps the first initialisation running while the second thread arrives, which
// then has to wait for the result instead of initialising again or answering too early.
TEST_F(ModuleStartTest, TwoThreadsStartingAtOnceInitialiseOnceAndBothGetItsResult) {
    Control().init_sleep_ms = 50;
    Starts starts;
    // Set by hand because the threads call the entry directly: count is a plain int, and raising
    // it from both threads would be a data race.
    starts.count = 2;
    std::atomic<int> results[2] = {-1, -1};
    std::thread first([&] { results[0] = plugquorvel_StaticInit(); });
    std::thread second([&] { results[1] = plugquorvel_StaticInit(); });
    first.join();
    second.join();
    EXPECT_EQ(Control().init_calls, 1);
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    starts.Exit();
    starts.Exit();
    EXPECT_EQ(Control().exit_calls, 0) << "the libraries stay loaded until the process ends";
}

// The single exit brings the number of starts back to zero, so the second start initialises anew.
// Its 0 must come from that second run, not from the 1 stored by the first.
TEST_F(ModuleStartTest, AStartAfterTheLastExitInitialisesAgain) {
    Starts starts;
    EXPECT_EQ(starts.Start(), 1);
    starts.Exit();
    Control().init_result = false;
    EXPECT_EQ(starts.Start(), 0);
    EXPECT_EQ(Control().init_calls, 2);
}

// No exit lies between the two starts, so the second one gets the stored failure: one
// initialisation and one FATAL line for two calls.
TEST_F(ModuleStartTest, AFailedInitialisationLogsFatalOnceAndEveryLaterStartAnswersFalse) {
    Control().init_result = false;
    Starts starts;
    EXPECT_EQ(starts.Start(), 0);
    EXPECT_EQ(starts.Start(), 0);
    EXPECT_EQ(Control().init_calls, 1);
    EXPECT_EQ(LogLines(FATAL), std::vector<std::string>{"Error creating the process instance, aborting"});
}

// The first run succeeds and is closed, the second throws, and the third start finds the count
// still raised. It must answer 0 without running the initialisation, although that would succeed
// by now, so init_calls stays at 2.
TEST_F(ModuleStartTest, AThrowingInitialisationAnswersFalseNowAndToTheStartsThatFollowIt) {
    Starts starts;
    ASSERT_EQ(starts.Start(), 1);
    starts.Exit();
    // Started before, so the stored result was true.
    Control().init_throws = kThrowsStandard;
    EXPECT_EQ(starts.Start(), 0);
    EXPECT_EQ(LogLines(ERROR), std::vector<std::string>{"StaticInit: unexpected exception: boom"});
    Control().init_throws = kThrowsNothing;
    EXPECT_EQ(starts.Start(), 0) << "no old true after a failure";
    EXPECT_EQ(Control().init_calls, 2) << "the count stayed raised";
}

// EXPECT_EXIT runs the block in a child process and matches what it wrote to stderr. The pattern
// is anchored at both ends, so a second "module exit" line would fail the test. Counters changed
// in the child don't reach this process.
TEST_F(ModuleStartTest, TheModuleExitRunsOnceAtProcessExitHoweverOftenItWasRegistered) {
    EXPECT_EXIT(
        {
            Control().print_exit = true;
            plugquorvel_StaticInit();
            plugquorvel_StaticExit();
            plugquorvel_StaticInit();  // a second registration
            plugquorvel_StaticInit();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^module exit 1\n$");
}

struct CompatibilityCase {
    uint8_t family;
    uint8_t revision;
    int32_t compatibility;
    int result;
    const char* warning;  // null: nothing at WARN
};

TEST_F(ModuleStartTest, CompatibilityFollowsTheFamilyTheRevisionAndTheVarsLevel) {
    // A level of 2 is just enough, as the second case shows. At revision 4 the given level 7 is
    // not used and the warning says 0, while revisions 5 and 9 use the level they carry. Families
    // 0 and 2 are refused without a warning, even with a sufficient level.
    const CompatibilityCase cases[] = {
        {2, 5, 2, 0, nullptr},
        {3, 5, 2, 1, nullptr},
        {1, 4, 7, 0, "This plugins needs a newer host vars compatibility (has 0 but need 2)"},
        {4, 5, 1, 0, "This plugins needs a newer host vars compatibility (has 1 but need 2)"},
        {1, 9, 100, 1, nullptr},
        {0, 5, 2, 0, nullptr},
    };
    for (const CompatibilityCase& c : cases) {
        lumo::host::LogRecorder::Instance().Clear();
        HostInfo info{};
        info.host_family = c.family;
        info.revision = c.revision;
        info.vars_compatibility = c.compatibility;
        EXPECT_EQ(plugquorvel_CheckCompatibility(&info), c.result) << int{c.family};
        // The family line is expected even when the vars level then leads to a refusal, as for
        // families 1 and 4 in the third and fourth cases.
        const bool known = c.family == 1 || c.family == 3 || c.family == 4;
        EXPECT_EQ(LogLines(VERB5, "Host family ").size(), known ? 1u : 0u) << int{c.family};
        if (known) EXPECT_EQ(LogLines(VERB5)[0], "Host family " + std::to_string(c.family) + " accepted");
        EXPECT_EQ(LogLines(WARN), c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    }
    EXPECT_EQ(plugquorvel_CheckCompatibility(nullptr), 0);
    EXPECT_EQ(LogLines(ERROR), std::vector<std::string>{"plugquorvel_CheckCompatibility without valid host info"});
}

// Does nothing with its arguments; the test needs just a second address to switch to.
void OtherCallback(int, const char*) {}

// "dropped" is logged while no callback is set and must not turn up later, so nothing is held back
// for the next callback. The sink count of 1 shows that installing a callback repeatedly doesn't
// add the sink again, which would double each line.
TEST_F(ModuleStartTest, TheLogCallbackCanBeReplacedClearedAndInstalledAgain) {
    plugquorvel_SetLoggerCallback(&lumo_host_record_log);  // the same again: nothing changes
    QUORVEL_LOG(INFO, "first");
    plugquorvel_SetLoggerCallback(nullptr);
    QUORVEL_LOG(INFO, "dropped");
    plugquorvel_SetLoggerCallback(&OtherCallback);
    plugquorvel_SetLoggerCallback(&lumo_host_record_log);
    QUORVEL_LOG(INFO, "second");
    EXPECT_EQ(LogLines(INFO), (std::vector<std::string>{"first", "second"}));
    const Logger* main = g_main_logger.load();
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->SinkCount(), 1u);
    EXPECT_EQ(main->Sink(0), &g_host_log_sink);

    // One call has to reach both loggers, the main one and the realtime one.
    plugquorvel_SetLogLevel(WARN);
    EXPECT_EQ(main->Level(), WARN);
    EXPECT_EQ(g_realtime_logger.load()->Level(), WARN);
}

// Keys are case-sensitive: "three" goes under "key" and leaves "two" under "KEY". An absent key
// gives an empty text, not null, and that text has to be freed like any other.
TEST_F(ModuleStartTest, ParametersAreStoredCopiedAndReadBackAsFreeableTexts) {
    ParametersHandle parameters = MakeParameters({{"KEY", "one"}});
    plugquorvel_SetParameter(parameters.get(), "KEY", "two");
    plugquorvel_SetParameter(parameters.get(), "key", "three");
    char* value = plugquorvel_GetParameter(parameters.get(), "KEY");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "two");
    plugquorvel_FreeParameterString(value);
    char* absent = plugquorvel_GetParameter(parameters.get(), "ABSENT");
    ASSERT_NE(absent, nullptr);
    EXPECT_STREQ(absent, "");
    plugquorvel_FreeParameterString(absent);
    plugquorvel_FreeParameterString(nullptr);
    plugquorvel_DeleteParameters(nullptr);
}

// The two kinds of mistake read differently in the log: a null text is reported as an exception
// under the entry's short name, a null handle under its full name. Null texts must be refused
// before anything is stored, so the values stay empty.
TEST_F(ModuleStartTest, NullTextsAndHandlesOfTheParameterEntriesAreLoggedAndStoreNothing) {
    ParametersHandle parameters = MakeParameters();
    plugquorvel_SetParameter(parameters.get(), nullptr, "v");
    plugquorvel_SetParameter(parameters.get(), "K", nullptr);
    EXPECT_EQ(plugquorvel_GetParameter(parameters.get(), nullptr), nullptr);
    plugquorvel_SetParameter(nullptr, "K", "v");
    EXPECT_EQ(plugquorvel_GetParameter(nullptr, "K"), nullptr);
    plugquorvel_SetPresetManager(nullptr, "dir", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 0, nullptr);
    EXPECT_EQ(LogLines(ERROR), (std::vector<std::string>{
                                   "SetParameter: unexpected exception: null key",
                                   "SetParameter: unexpected exception: null value",
                                   "GetParameter: unexpected exception: null key",
                                   "plugquorvel_SetParameter without valid parameters",
                                   "plugquorvel_GetParameter without valid parameters",
                                   "plugquorvel_SetPresetManager without valid parameters",
                               }));
    EXPECT_TRUE(parameters->Values().empty());
}

}  // namespace
}  // namespace entries_test
