// Instance creation and the lifecycle entries: options, labels, storage,
// failures, the update activity, the engine hand-over, termination and
// deletion.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EntriesTestSupport.hpp"
#include "Watchdog.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "plugin/host/PresetProvider.hpp"
#include "tools/host/PresetManagers.hpp"
#include "tools/host/ServiceHost.hpp"

namespace entries_test {
namespace {

using namespace quorvel;
using namespace std::chrono_literals;

class InstanceTest : public EntriesTest {
protected:
    // Returns a reference of its own to the provider. Tests that keep just the raw pointer rely on
    // the instance being alive, as its state store holds the provider too.
    static std::shared_ptr<CPreset_Provider> ProviderOf(PluginInstance* instance) {
        return instance->processing.StateStore().Provider();
    }
};

// Goes through every listed size and then through sizes next to, between and beyond them, such as
// 63 and 65 around 64, so that neither rounding nor a plain range check would pass.
TEST_F(InstanceTest, OnlyTheListedChunkSizesMakeAnInstance) {
    for (unsigned frames : {8u, 12u, 16u, 24u, 32u, 48u, 64u, 128u, 240u, 256u}) {
        InstanceHandle instance = Create({}, frames);
        ASSERT_NE(instance, nullptr) << frames;
        EXPECT_EQ(plugquorvel_GetProcessChunkFrames(instance.get()), static_cast<int>(frames));
    }
    for (unsigned frames : {0u, 7u, 9u, 63u, 65u, 96u, 192u, 255u, 257u, 512u}) {
        // Cleared in each round, since the whole list of FATAL lines is compared and the previous
        // size's line would still be in it.
        lumo::host::LogRecorder::Instance().Clear();
        // Without a name the instance has no label, so the logged line carries no "[A] " in front
        // and can be compared as a whole.
        EXPECT_EQ(Create({}, frames, nullptr), nullptr) << frames;
        EXPECT_EQ(LogLines(FATAL),
                  std::vector<std::string>{"Can not create the process instance with " + std::to_string(frames) +
                                           " frames per chunk (allowed:8,12,16,24,32,48,64,128,240,256)"});
    }
    // Each handle above ended with its round, so a stage still alive here would have been left by
    // a creation or a deletion.
    EXPECT_EQ(Control().stages_alive, 0);

    ParametersHandle parameters = MakeParameters();
    // The plain creation entry takes no chunk size; the instance must come out with 64 frames.
    InstanceHandle by_default(
        plugquorvel_CreateInstance(nullptr, nullptr, "D", nullptr, nullptr, nullptr, parameters.get()));
    ASSERT_NE(by_default, nullptr);
    EXPECT_EQ(plugquorvel_GetProcessChunkFrames(by_default.get()), 64);
}

// One value of the option and its outcome. Where created is false, file_mode is not looked at,
// because there is no instance to ask.
struct FileModeCase {
    const char* value;  // null: FILE_MODE absent
    bool created;
    bool file_mode;
    const char* line;  // the VERB3 or ERROR line, null for none
};

TEST_F(InstanceTest, FileModeIsAWholeNonNegativeNumberOfSeconds) {
    // An empty value counts as absent, while "0" switches the mode on with the 1800 second
    // default. Hexadecimal is read as well, so "0x10" means 16. 4294967296 is 2 to the power of
    // 32, one more than 32 bits hold, and is refused instead of wrapping to 0, which would have
    // meant the default length.
    const FileModeCase cases[] = {
        {nullptr, true, false, nullptr},
        {"", true, false, nullptr},
        {"0", true, true, "FILE_MODE with unknown length, using 1800 seconds"},
        {"0x10", true, true, "FILE_MODE with 16 seconds"},
        {"3600", true, true, "FILE_MODE with 3600 seconds"},
        {"3600s", false, false, "FILE_MODE needs a number of seconds"},
        {"-5", false, false, "FILE_MODE needs a positive number of seconds"},
        {"4294967296", false, false, "FILE_MODE needs a number of seconds"},
        {" ", false, false, "FILE_MODE needs a number of seconds"},
    };
    for (const FileModeCase& c : cases) {
        lumo::host::LogRecorder::Instance().Clear();
        std::map<std::string, std::string> options;
        if (c.value != nullptr) options["FILE_MODE"] = c.value;
        InstanceHandle instance = Create(options, 64, nullptr);
        ASSERT_EQ(instance != nullptr, c.created) << c.value;
        if (instance) {
            EXPECT_EQ(instance->processing.FileMode(), c.file_mode) << c.value;
            // The version text ends with a blank and the suffix begins with one, so in file mode
            // two blanks stand before the bracket. The list has one element, so no other VERB line
            // may be logged during the creation.
            EXPECT_EQ(LogLines(VERB), std::vector<std::string>{std::string("PRAXON Quorvel.RQ Version 1.2.0 ") +
                                                               (c.file_mode ? " (File mode)" : "")});
        }
        // An accepted value is announced at VERB3 and a refused one at ERROR. For an absent or
        // empty value the expected list is empty, so the creation must not mention the option at
        // all.
        const std::vector<std::string> lines = LogLines(c.created ? VERB3 : ERROR, "FILE_MODE");
        EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.value;
    }
}

// The label is the expected prefix of the instance's log lines, including the blank that separates
// it from the text.
struct LabelCase {
    const char* header;  // null: LOG_HEADER absent
    const char* name;
    const char* label;
};

TEST_F(InstanceTest, TheLabelIsTheLogHeaderElseTheBracketedName) {
    // An empty header is not the same as an absent one: the first row has the name "A" and still
    // gets no label, while the second falls back to "[A] ". With neither header nor name the label
    // is empty.
    const LabelCase cases[] = {
        {"", "A", ""},
        {nullptr, "A", "[A] "},
        {nullptr, nullptr, ""},
        {"<x> ", nullptr, "<x> "},
    };
    for (const LabelCase& c : cases) {
        std::map<std::string, std::string> options;
        if (c.header != nullptr) options["LOG_HEADER"] = c.header;
        InstanceHandle instance = Create(options, 64, c.name);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->label, c.label);
        EXPECT_EQ(instance->processing.LogHeader(), c.label) << "the control base takes it from the context";
        EXPECT_EQ(instance->name, c.name ? c.name : "");
        EXPECT_EQ(instance->processing.InstanceName(), c.name ? c.name : "") << "the control base keeps the name";
        // Creation must not leave the instance's label on the calling thread, or later lines of
        // that thread would be logged under the wrong instance.
        EXPECT_STREQ(ThreadLogContext::Get(), "") << "the caller's context is back";
    }
}

TEST_F(InstanceTest, StorageIsTheHostsPresetManagerElseTheDirectoryElseMemory) {
    lumo::host::MemoryPresetManager manager;
    ParametersHandle with_manager = MakeParameters();
    plugquorvel_SetPresetManager(with_manager.get(), "states", manager.ReadCallback(), manager.ReleaseTextCallback(),
                                 manager.WriteCallback(), manager.ExistsCallback(), manager.ListCallback(),
                                 manager.ReleaseListCallback(), manager.RemoveCallback(), manager.RenameCallback(), 0,
                                 manager.User());
    const std::string dir = TempDir().string();
    // The directory does not exist, and a creation that tried it would fail as the last case of
    // this test does. Success thus shows that the preset manager goes before the path.
    InstanceHandle hosted(
        plugquorvel_CreateInstance3(nullptr, nullptr, "A", nullptr, nullptr, "/no/such/dir", with_manager.get(), 64));
    ASSERT_NE(hosted, nullptr) << "the storage path is ignored";
    EXPECT_NE(dynamic_cast<CPreset_Provider_Custom*>(ProviderOf(hosted.get()).get()), nullptr);

    InstanceHandle directory = Create({}, 64, "B", dir.c_str());
    ASSERT_NE(directory, nullptr);
    // The provider's class tells which storage was chosen. The raw pointer stays valid after the
    // temporary reference has gone, because the instance holds the provider.
    auto* file = dynamic_cast<CPreset_Provider_File*>(ProviderOf(directory.get()).get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->FullName(), TempDir());
    EXPECT_FALSE(file->IsReadOnly());
    // Checked before another instance is made, since all instances report to the same stage
    // control and the next creation would put its own provider here.
    EXPECT_EQ(Control().context[kCreatedStage].load(), file) << "the active stage is given the provider";

    // A fresh record and an instance without a name, so that the warning can be compared as the
    // only WARN line and without a label.
    lumo::host::LogRecorder::Instance().Clear();
    InstanceHandle memory = Create({}, 64, nullptr);
    ASSERT_NE(memory, nullptr);
    EXPECT_NE(dynamic_cast<CPreset_Provider_Memory*>(ProviderOf(memory.get()).get()), nullptr);
    EXPECT_FALSE(ProviderOf(memory.get())->IsReadOnly());
    EXPECT_EQ(LogLines(WARN), std::vector<std::string>{"No storage path, will work on volatile memory"});

    // The option works for a directory and for memory alike, and "yes" switches it on just as "1"
    // does.
    InstanceHandle read_only = Create({{"STORAGE_RO", "1"}}, 64, "C", dir.c_str());
    ASSERT_NE(read_only, nullptr);
    EXPECT_TRUE(ProviderOf(read_only.get())->IsReadOnly());
    InstanceHandle memory_ro = Create({{"STORAGE_RO", "yes"}});
    EXPECT_TRUE(ProviderOf(memory_ro.get())->IsReadOnly());

    lumo::host::LogRecorder::Instance().Clear();
    // A missing directory is neither created nor replaced by memory: the creation fails. Falling
    // back would let a host believe that its settings are kept.
    EXPECT_EQ(Create({}, 64, nullptr, (TempDir() / "missing").c_str()), nullptr);
    EXPECT_EQ(LogLines(FATAL), std::vector<std::string>{"Error accessing the save path directory, aborting"});
}

TEST_F(InstanceTest, InstancesMadeFromOneParametersObjectEachGetTheirOwnHostProvider) {
    lumo::host::MemoryPresetManager manager;
    ParametersHandle parameters = MakeParameters({{"STORAGE_RO", "1"}});
    plugquorvel_SetPresetManager(parameters.get(), "states", manager.ReadCallback(), manager.ReleaseTextCallback(),
                                 manager.WriteCallback(), manager.ExistsCallback(), manager.ListCallback(),
                                 manager.ReleaseListCallback(), manager.RemoveCallback(), manager.RenameCallback(), 0,
                                 manager.User());
    // The provider that the host's parameters hold. Instances must not work on this object itself,
    // because the read-only flag is set per instance.
    const std::shared_ptr<CPreset_Provider> shared = parameters->Provider();
    // The lambda reads the parameters anew at each call, so the option changed between the two
    // calls counts for the second instance only.
    auto make = [&] {
        return InstanceHandle(
            plugquorvel_CreateInstance3(nullptr, nullptr, "A", nullptr, nullptr, nullptr, parameters.get(), 64));
    };
    InstanceHandle first = make();
    plugquorvel_SetParameter(parameters.get(), "STORAGE_RO", "0");
    InstanceHandle second = make();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::shared_ptr<CPreset_Provider> a = ProviderOf(first.get());
    const std::shared_ptr<CPreset_Provider> b = ProviderOf(second.get());
    EXPECT_NE(a, b);
    EXPECT_NE(a, shared);
    EXPECT_TRUE(a->IsReadOnly()) << "the second instance's option must not reach the first one's storage";
    EXPECT_FALSE(b->IsReadOnly());
    // Neither creation may write its option into the parameters' own provider, not even the first
    // one, which was asked to be read-only.
    EXPECT_FALSE(shared->IsReadOnly());

    // Both still store through the host's preset manager.
    EXPECT_EQ(plugquorvel_LoadState(second.get()), 0) << "nothing stored yet: the default state is written";
    EXPECT_FALSE(manager.Items().empty());
    // The order of the two loads matters: the first instance is read-only, so the writable one has
    // to store the default state before there is anything to find. The result goes from 0 for
    // nothing found to 1 for a state read, which shows that both reach the same storage of the
    // host.
    EXPECT_EQ(plugquorvel_LoadState(first.get()), 1) << "and read back by the other instance";
    parameters.reset();
    EXPECT_EQ(plugquorvel_SaveState(second.get()), 1) << "the instance outlives the host's object";
}

TEST_F(InstanceTest, AFailedCreationLeavesNothingBehindAndTheCallersContextAsItWas) {
    // One way to fail: arrange prepares the stage control, and frames and storage go to the
    // creation. The line is then looked for at the given level.
    struct Failure {
        const char* what;
        std::function<void()> arrange;
        unsigned frames;
        const char* storage;
        int level;
        const char* line;
    };
    // Kept in a variable because the table below holds only the pointer to its characters.
    const std::string missing = (TempDir() / "missing").string();
    const Failure failures[] = {
        {"chunk size", [] {}, 100, nullptr, FATAL,
         "Can not create the process instance with 100 frames per chunk (allowed:8,12,16,24,32,48,64,128,240,256)"},
        {"no first stage", [] { Control().processor_result = kMakeNoStage; }, 64, nullptr, FATAL,
         "Error creating the process, aborting"},
        {"throwing first stage", [] { Control().processor_result = kFactoryThrows; }, 64, nullptr, ERROR,
         "CreateInstance3: unexpected exception: stage factory failed"},
        {"throwing second stage", [] { Control().stages_result = kFactoryThrows; }, 64, nullptr, ERROR,
         "CreateInstance3: unexpected exception: stage factory failed"},
        {"storage", [] {}, 64, missing.c_str(), FATAL, "Error accessing the save path directory, aborting"},
    };
    for (const Failure& failure : failures) {
        // The reset comes before arrange, so that a factory told to fail in one case works again
        // in the next.
        Control().Reset();
        lumo::host::LogRecorder::Instance().Clear();
        failure.arrange();
        // A context that is not empty shows whether the creation restores what it found or merely
        // clears it. It must do so on the paths that end in an exception too.
        ThreadLogContext::Set("caller ");
        EXPECT_EQ(Create({}, failure.frames, "A", failure.storage), nullptr) << failure.what;
        EXPECT_STREQ(ThreadLogContext::Get(), "caller ") << failure.what;
        // Also holds where one factory throws after another stage may already have been made; that
        // stage has to be released on the way out.
        EXPECT_EQ(Control().stages_alive, 0) << failure.what;
        // Searched for as part of a line, since the instance is named and a context is set, so a
        // prefix may stand before the text.
        EXPECT_EQ(LogLines(failure.level, failure.line).size(), 1u) << failure.what;
        // Back to the empty context, or "caller " could get into the lines of the next case and of
        // the exact comparison at the end.
        ThreadLogContext::Set("");
    }

    lumo::host::LogRecorder::Instance().Clear();
    EXPECT_EQ(plugquorvel_CreateInstance3(nullptr, nullptr, "A", nullptr, nullptr, nullptr, nullptr, 64), nullptr);
    EXPECT_EQ(LogLines(ERROR), std::vector<std::string>{"plugquorvel_CreateInstance3 without valid parameters"});
}

TEST_F(InstanceTest, AProcessorLackingAnExtensionIsNamedAndTheInstanceStillMade) {
    // The missing extension is only reported; it does not stop the creation, which therefore has
    // to be checked separately from the log.
    Control().cpu_supported = false;
    InstanceHandle instance = Create({}, 64, nullptr);
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(LogLines(FATAL), std::vector<std::string>{" Your CPU is not supported (miss avx2)"});
}

TEST_F(InstanceTest, TerminationClosesTheSessionAndDeletionClosesItOnlyWhenNotTerminated) {
    InstanceHandle instance = Create();
    // The close result is passed through to the caller. A failed close does not count as done for
    // good: the next TerminateInstance asks the stage again, which makes two calls.
    Control().close_result = -1;
    EXPECT_EQ(plugquorvel_TerminateInstance(instance.get()), -1);
    Control().close_result = 0;
    EXPECT_EQ(plugquorvel_TerminateInstance(instance.get()), 0) << "asked again, answered by the stage";
    EXPECT_EQ(Control().Calls(kCreatedStage, kCloseSession), 2);
    EXPECT_EQ(plugquorvel_IsOperating(instance.get()), 1) << "a terminated instance still answers";
    instance.reset();
    // Still 2: the deletion sees that the instance was terminated and leaves the session alone.
    EXPECT_EQ(Control().Calls(kCreatedStage, kCloseSession), 2);

    InstanceHandle untouched = Create();
    untouched.reset();
    // The counter runs on over both instances, so the 3 is one call more, made by the deletion of
    // an instance that was never terminated.
    EXPECT_EQ(Control().Calls(kCreatedStage, kCloseSession), 3);
    EXPECT_EQ(Control().stages_alive, 0);
}

TEST_F(InstanceTest, LifecycleEntriesWithoutAnInstanceAreLogged) {
    EXPECT_EQ(plugquorvel_TerminateInstance(nullptr), -1);
    plugquorvel_DeleteInstance(nullptr);
    plugquorvel_StartUpdate(nullptr, nullptr);
    plugquorvel_StopUpdate(nullptr);
    plugquorvel_TerminateUpdate(nullptr);
    // The whole list is compared, so each entry must log exactly one line, in the order of the
    // calls, and carry on without touching the null instance.
    EXPECT_EQ(LogLines(ERROR), (std::vector<std::string>{
                                   "plugquorvel_TerminateInstance without valid instance",
                                   "plugquorvel_DeleteInstance without valid instance",
                                   "plugquorvel_StartUpdate without valid instance",
                                   "plugquorvel_StopUpdate without valid instance",
                                   "plugquorvel_TerminateUpdate without valid instance",
                               }));
}

// The host services are a member and so outlive the instance handles, which are locals of the
// tests; a deletion can still release its registrations there. The watchdog is declared first and
// therefore goes last, after the host.
class UpdateTest : public InstanceTest {
protected:
    plugin_test::Watchdog watchdog_{"update test", 60s};
    lumo::host::ServiceHost host_;
};

TEST_F(UpdateTest, StartStopAndTerminateUpdateRegisterAndReleaseTheHostsServices) {
    InstanceHandle instance = Create({}, 64, "A", nullptr, host_.Table());
    ASSERT_NE(instance, nullptr);
    plugquorvel_StopUpdate(instance.get());  // before any start: nothing to release
    plugquorvel_TerminateUpdate(instance.get());
    EXPECT_EQ(host_.LiveRegistrations(), 0u);

    plugquorvel_StartUpdate(instance.get(), host_.Context());
    // Taken as the measure for the second start, which must not add to it. The exact number is
    // left open.
    const std::size_t registered = host_.LiveRegistrations();
    EXPECT_GT(registered, 0u);
    // A weak reference, so that the test does not itself keep the first services alive and falsify
    // the check after the second start.
    std::weak_ptr<HostServices> first = instance->host_services;
    plugquorvel_StartUpdate(instance.get(), host_.Context());
    EXPECT_TRUE(first.expired()) << "the second start replaces the first one's services";
    // If the second start had left the first one's registrations in place, the count would now be
    // higher than after one start.
    EXPECT_LE(host_.LiveRegistrations(), registered);

    plugquorvel_StopUpdate(instance.get());
    EXPECT_EQ(instance->log_timer, nullptr);
    EXPECT_NE(instance->host_services, nullptr) << "kept until TerminateUpdate";
    plugquorvel_TerminateUpdate(instance.get());
    // The repeated call finds nothing to release and must stay silent, as the check for ERROR
    // lines at the end of the test confirms.
    plugquorvel_TerminateUpdate(instance.get());
    EXPECT_EQ(instance->host_services, nullptr);
    EXPECT_EQ(host_.LiveRegistrations(), 0u);

    // The activity can start again after it was terminated. Here it is left running on purpose, so
    // that the deletion has to release the registrations on its own.
    plugquorvel_StartUpdate(instance.get(), host_.Context());
    instance.reset();
    EXPECT_EQ(host_.LiveRegistrations(), 0u) << "deletion ends a running update activity";
    EXPECT_EQ(LogLines(ERROR).size(), 0u);
}

// The first run of the periodic update comes within StartUpdate: a chunk
// that follows StartUpdate reaches the first stage.
TEST_F(UpdateTest, TheFirstStageTakesOverOnceAtTheFirstUpdateAfterTheStart) {
    InstanceHandle instance = Create({}, 64, "A", nullptr, host_.Table());
    AlignedSamples input(64), output(64);
    // Before the update activity starts there has been no hand-over, so the chunk goes to the
    // stage made at the creation.
    plugquorvel_ProcessAudio(instance.get(), input.Data(), output.Data());
    EXPECT_EQ(Control().Calls(kCreatedStage, kProcess), 1);
    EXPECT_EQ(Control().Calls(kFirstStage, kStateLoaded), 0);
    plugquorvel_LoadState(instance.get());

    plugquorvel_StartUpdate(instance.get(), host_.Context());
    // Asserted without waiting: the hand-over must be complete when StartUpdate returns, or the
    // next chunk could still go to the other stage.
    ASSERT_TRUE(instance->processing.HandedOver());
    EXPECT_EQ(Control().Calls(kFirstStage, kSetContext), 1);
    // The stage taking over gets the same provider as the instance's own state store, so both work
    // on one storage.
    EXPECT_EQ(Control().context[kFirstStage].load(), ProviderOf(instance.get()).get());
    EXPECT_EQ(Control().Calls(kFirstStage, kStateLoaded), 1);
    plugquorvel_ProcessAudio(instance.get(), input.Data(), output.Data());
    EXPECT_EQ(Control().Calls(kFirstStage, kProcess), 1);
    EXPECT_EQ(Control().Calls(kCreatedStage, kProcess), 1) << "the other stage gets no further chunk";

    plugquorvel_StopUpdate(instance.get());
    plugquorvel_StartUpdate(instance.get(), host_.Context());
    // Leaves the restarted periodic update time to run, so that a second hand-over would show up
    // in the count below.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Control().Calls(kFirstStage, kStateLoaded), 1) << "once per instance";
    EXPECT_EQ(Control().stages_alive, 2) << "the other stage stays until destruction";
    instance.reset();
    EXPECT_EQ(Control().stages_alive, 0);
}

// A memory storage whose writes throw while told to.
class ThrowingStorage : public CPreset_Provider_Memory {
public:
    // Starts as false, because LoadState writes the default state when nothing is stored yet and
    // has to succeed.
    std::atomic<bool> throwing{false};
    std::unique_ptr<std::ostream> OpenWrite(const std::filesystem::path& name, std::ios_base::openmode mode) override {
        // The exception's text comes back in the line that DeleteInstance logs, which proves that
        // the failure was met there.
        if (throwing) throw std::runtime_error("storage gone");
        return CPreset_Provider_Memory::OpenWrite(name, mode);
    }
};

TEST_F(InstanceTest, DeletionReleasesTheInstanceAlsoWhenSavingThrows) {
    ParametersHandle parameters = MakeParameters();
    auto storage = std::make_shared<ThrowingStorage>();
    parameters->SetProvider(storage);
    // A plain pointer instead of a handle, since the test calls the deletion itself and a handle
    // would delete a second time.
    PluginInstance* instance =
        plugquorvel_CreateInstance3(nullptr, nullptr, "A", nullptr, nullptr, nullptr, parameters.get(), 64);
    ASSERT_NE(instance, nullptr);
    plugquorvel_LoadState(instance);
    CCloudClient* client = plugquorvel_NewClient(instance);
    int changed = 0;
    char* answer = plugquorvel_ProcessJson(client, R"({"set":{"settings":{"wm":{"channelname":"x"}}}})", &changed);
    plugquorvel_FreeJsonString(answer);
    // Without a change there would be nothing to save at the deletion, and the storage would never
    // get to throw.
    ASSERT_EQ(changed, 1);
    plugquorvel_DeleteClient(client);

    // Switched on only now, after the load and the change, so that the save during the deletion is
    // the first write to fail.
    storage->throwing = true;
    lumo::host::LogRecorder::Instance().Clear();
    plugquorvel_DeleteInstance(instance);
    EXPECT_EQ(LogLines(ERROR), std::vector<std::string>{"DeleteInstance: unexpected exception: storage gone"});
    EXPECT_EQ(Control().stages_alive, 0) << "released anyway";
    parameters.reset();
    // The parameters hold a reference as well and are released first. What remains is the test's
    // own, so a count above 1 would mean that something of the instance is still there.
    EXPECT_EQ(storage.use_count(), 1) << "no reference left in a leaked instance";
}

TEST_F(UpdateTest, NoWatchEventReachesAStageWhileTheInstanceIsDeleted) {
    const std::filesystem::path dir = TempDir();
    // A directory is needed here, as changes to its files are what raises the watch events.
    InstanceHandle instance = Create({}, 64, "A", dir.c_str(), host_.Table());
    ASSERT_NE(instance, nullptr);
    plugquorvel_LoadState(instance.get());
    plugquorvel_StartUpdate(instance.get(), host_.Context());
    ASSERT_TRUE(WaitUntil([&] { return instance->processing.HandedOver(); }));
    CCloudClient* client = plugquorvel_NewClient(instance.get());
    // The caller may pass null when it does not want to know about a change. The changed setting
    // gives the deletion a save to do in the same directory that the writer keeps busy.
    char* answer = plugquorvel_ProcessJson(client, R"({"set":{"settings":{"wm":{"channelname":"x"}}}})", nullptr);
    plugquorvel_FreeJsonString(answer);
    plugquorvel_DeleteClient(client);

    // Files keep changing in the watched directory while the stages go.
    Control().destroy_sleep_ms = 30;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The names go round from other0 to other3, so after the first four rounds existing files
        // are rewritten, about one every millisecond. With stages that take 30 ms to go, many
        // changes fall into their destruction.
        for (int i = 0; !stop; ++i) {
            std::ofstream(dir / ("other" + std::to_string(i % 4))) << i;
            std::this_thread::sleep_for(1ms);
        }
    });
    // Lets the writer get going, so that events are already under way when the deletion begins.
    std::this_thread::sleep_for(20ms);
    instance.reset();
    // The writer is stopped only after the deletion has returned; stopping it earlier would take
    // away the overlap that the test is about.
    stop = true;
    writer.join();
    EXPECT_EQ(Control().calls_while_dying, 0);
    EXPECT_EQ(Control().stages_alive, 0);
    EXPECT_EQ(host_.LiveRegistrations(), 0u);
}

TEST_F(UpdateTest, DeletionWaitsForAHandlerThatIsInsideAStage) {
    InstanceHandle instance = Create({}, 64, "A", nullptr, host_.Table());
    plugquorvel_StartUpdate(instance.get(), host_.Context());
    ASSERT_TRUE(WaitUntil([&] { return instance->processing.HandedOver(); }));
    // The metadata event's handler hands the store to the engine, slowly.
    Control().slow_operation = kMetadataChanged;
    // Long enough for the deletion below to begin while the handler is still inside the stage.
    Control().slow_ms = 200;
    plugquorvel_SetMetadata(instance.get(), "job.title", "Song");
    // Without this wait the deletion could come before the event is handled at all, and the test
    // would pass without an overlap.
    ASSERT_TRUE(WaitUntil([] { return Control().Calls(kFirstStage, kMetadataChanged) == 1; }));
    instance.reset();
    // A deletion that did not wait for the handler would destroy the stage during those 200 ms and
    // be counted here.
    EXPECT_EQ(Control().destroyed_while_busy, 0);
    EXPECT_EQ(Control().stages_alive, 0);
}

TEST_F(InstanceTest, RecordsQueuedOnTheAudioThreadReachTheHostByTheEndOfDeletion) {
    InstanceHandle instance = Create();
    AlignedSamples input(64);
    // Eight floats are 32 bytes, so the input lies halfway between two 64-byte boundaries while
    // the output is aligned. One bad pointer is enough for the record.
    std::thread audio([&] { plugquorvel_ProcessAudio(instance.get(), input.Data() + 8, input.Data()); });
    audio.join();
    // The call has returned, yet the line is not with the host: the audio thread only queues its
    // records. No update activity was started here, so it waits for the deletion.
    EXPECT_TRUE(LogLines(ERROR, "unaligned").empty()) << "still queued";
    instance.reset();
    // The line carries the instance's label although it comes out late, and it comes out exactly
    // once.
    EXPECT_EQ(LogLines(ERROR), std::vector<std::string>{"[A] plugquorvel_ProcessAudio with unaligned pointers"});
}

}  // namespace
}  // namespace entries_test
