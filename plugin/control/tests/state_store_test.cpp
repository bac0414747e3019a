/*
 * Checks how the state file is loaded, saved and synchronized, mostly through a test instance over
 * an in-memory provider that can fail on demand. A typical test seeds state.json, calls the
 * instance or its store, then compares the return value, the recorded log lines and the stored
 * text. Build and the file helpers share one provider, so a test that wants a new one must replace
 * it before calling Build. The log recorder is shared too and is cleared wherever lines are
 * counted per step. The last tests use a file provider without a usable directory and the host's
 * preset manager.
 */
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ControlTestSupport.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "plugin/control/StateStore.hpp"
#include "tools/host/PresetManagers.hpp"

namespace {

using namespace quorvel;
using control_test::CaptureLog;
using control_test::LoadJsonWaits;
using control_test::LogLines;
using control_test::TestInstance;
namespace fs = std::filesystem;

// Compared byte for byte with what a save of default settings stores, so member order, the
// four-space indent and the absent final newline all matter. Some tests also use it as a valid
// starting file.
const char* const kDefaultFile =
    "{\n"
    "    \"settings\": {\n"
    "        \"wm\": {\n"
    "            \"on\": false,\n"
    "            \"channelname\": \"\",\n"
    "            \"online_mode\": false,\n"
    "            \"online_login\": \"\",\n"
    "            \"online_passwd\": \"\"\n"
    "        }\n"
    "    }\n"
    "}";

// A memory provider whose writes or renames can be made to fail.
class FlakyProvider : public CPreset_Provider_Memory {
public:
    // Each failed open uses one up: with 2, two opens fail and the third goes through.
    int failing_writes = 0;
    bool failing_renames = false;
    // Counts attempts, failed ones included, and also the fixture's own Put calls. Tests therefore
    // allow for the seed write or compare with a count taken just before.
    int writes = 0;

    std::unique_ptr<std::ostream> OpenWrite(const fs::path& name, std::ios_base::openmode mode) override {
        ++writes;
        if (failing_writes > 0) {
            --failing_writes;
            // The null stream signals the failure; the error code supplies the reason text that
            // the save errors are checked for.
            SetLastError(ENOSPC);
            return nullptr;
        }
        return CPreset_Provider_Memory::OpenWrite(name, mode);
    }
    bool Rename(const fs::path& from, const fs::path& to) override {
        // With the switch on, the base class is not called, so both names keep their content.
        return !failing_renames && CPreset_Provider_Memory::Rename(from, to);
    }
};

// "state.json.bad-" and a UTC time such as 20261216T231500Z.
bool IsBackupName(const std::string& name) {
    const std::string prefix = "state.json.bad-";
    // The stamp is exactly 16 characters: eight digits, T, six digits and Z. A numbered backup,
    // with -2 after the stamp, is therefore not accepted here.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) return false;
    const std::string stamp = name.substr(prefix.size());
    for (size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        // In 20261216T231500Z index 8 is the T and index 15 the Z; every other index must hold a
        // digit.
        if (i == 8 ? stamp[i] != 'T' : i == 15 ? stamp[i] != 'Z' : !digit) return false;
    }
    return true;
}

// Owns the provider and the instance under test. Either can be replaced within a test, which lets
// table-driven tests start each row from a clean store.
class StateStoreTest : public ::testing::Test {
protected:
    void SetUp() override { CaptureLog(DEBUG); }

    // An instance over a fresh provider that holds `text` as its state
    // file (nullptr: no file).
    void Build(const char* text, Parameters parameters = {}) {
        // The seed goes through the counting provider, so writes is already 1 when the test body
        // continues; with nullptr it stays 0.
        if (text != nullptr) Put("state.json", text);
        instance_ = std::make_unique<TestInstance>(false, parameters);
        instance_->StateStore().SetProvider(provider_);
    }
    // The stream is used without a null check, so call this only while failing_writes is 0. It is
    // destroyed at the end of the statement, so the write is finished when Put returns.
    void Put(const char* name, const std::string& text) { *provider_->OpenWrite(name, std::ios::out) << text; }
    std::string Stored(const char* name) {
        std::unique_ptr<std::istream> in = provider_->OpenRead(name, std::ios::in);
        return in ? std::string(std::istreambuf_iterator<char>(*in), {}) : std::string("<none>");
    }
    CCloudSettings& Settings() { return instance_->State().settings; }
    // Unlike Build, this sets no provider and no parameters. It destroys the previous instance, so
    // references to that one's store or settings must not be used afterwards.
    TestInstance& Fresh() {
        instance_ = std::make_unique<TestInstance>(false, Parameters{});
        return *instance_;
    }
    // Matches the prefix only, so numbered backups are found as well as plain ones.
    std::vector<fs::path> Backups() {
        std::vector<fs::path> found;
        for (const fs::path& name : provider_->List()) {
            if (name.string().starts_with("state.json.bad-")) found.push_back(name);
        }
        return found;
    }

    // The default for every test is outside a container, where a failed read is not retried. The
    // first-run test puts a second object over this one for its container case.
    LoadJsonWaits waits_{false};
    std::shared_ptr<FlakyProvider> provider_ = std::make_shared<FlakyProvider>();
    // Declared last, so it is destroyed before the provider pointer and the wait settings above
    // it.
    std::unique_ptr<TestInstance> instance_;
};

// A first run: the failed read is logged and the defaults are written.
// Outside a container a missing file fails at once; inside one its storage
// may come late, so the read is retried.
TEST_F(StateStoreTest, NoStateFileWritesTheDefaults) {
    struct Case {
        bool in_container;
        std::vector<long> waits;
    };
    // In a container the delay doubles from 5 to 40 ms. That makes four retries, hence four
    // warnings, and a single error once the fifth read has failed too.
    const Case cases[] = {{false, {}}, {true, {5, 10, 20, 40}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_container ? "in a container" : "outside a container");
        provider_ = std::make_shared<FlakyProvider>();
        LoadJsonWaits waits(c.in_container);
        Build(nullptr);
        // Drops lines from building the instance and from the previous case, so the counts below
        // belong to this load alone.
        lumo::host::LogRecorder::Instance().Clear();
        // Writing the defaults does not turn the load into a success: it returns false, and
        // state_loaded stays 0.
        EXPECT_FALSE(instance_->LoadState());
        EXPECT_EQ(waits.Milliseconds(), c.waits);
        EXPECT_EQ(
            LogLines(WARN, "Loading state.json: failed to read file (No such file or directory), retrying in ").size(),
            c.waits.size());
        EXPECT_EQ(LogLines(ERROR),
                  std::vector<std::string>{"Loading state.json: failed to read file (No such file or directory)"});
        EXPECT_EQ(LogLines(INFO), std::vector<std::string>{"Initializing default state"});
        EXPECT_EQ(Stored("state.json"), kDefaultFile);
        EXPECT_EQ(provider_->List(), (std::vector<fs::path>{"state.json"}));  // a missing file needs no backup
        EXPECT_EQ(instance_->engine.state_loaded, 0);

        // Its own write reads back as no change.
        EXPECT_FALSE(instance_->StateStore().SynchronizeStateLoad().changed);
    }
}

TEST_F(StateStoreTest, ReadOnlyStoreWritesNothingAndReportsOnce) {
    Parameters parameters;
    parameters.Set("STATE_RO", "");
    Build(nullptr, parameters);
    EXPECT_FALSE(instance_->LoadState());
    EXPECT_EQ(Stored("state.json"), "<none>");
    // The load that found no file goes on to write the defaults; the read-only store reports that
    // instead of storing anything.
    EXPECT_EQ(LogLines(VERB3, "Settings changes detected (but state is read-only)").size(), 1u);

    lumo::host::LogRecorder::Instance().Clear();
    // Read-only is not a failure for the caller: the save returns true, and since the difference
    // was already reported it logs nothing.
    EXPECT_TRUE(instance_->SaveState());
    EXPECT_TRUE(lumo::host::LogRecorder::Instance().Lines().empty());
    Settings().on = true;
    EXPECT_TRUE(instance_->SaveState());  // a change is only reported
    // Build got no text and so made no seed write, which is why the total must be exactly zero.
    EXPECT_EQ(provider_->writes, 0);
}

TEST_F(StateStoreTest, LoadAppliesMembersAndSkipsWrongTypes) {
    Build(
        "{\"preset\":{},\"x\":1,\"settings\":{\"y\":2,\"wm\":{\"online_passwd\":7,\"on\":1,\"channelname\":\"ch\","
        "\"online_mode\":true,\"z\":3}}}");
    // Both values differ from the defaults, so the checks below can tell a member that was left
    // alone from one that was reset.
    Settings().on = true;
    Settings().online_passwd = "kept";
    EXPECT_TRUE(instance_->LoadState());
    EXPECT_TRUE(Settings().on);
    EXPECT_EQ(Settings().channelname, "ch");
    EXPECT_TRUE(Settings().online_mode);
    EXPECT_EQ(Settings().online_passwd, "kept");
    // The warnings follow the order of the settings, not of the file, where online_passwd comes
    // before on. The rejected number is printed for on but hidden for the password.
    EXPECT_EQ(LogLines(WARN, "LoadState: settings: ignored "),
              (std::vector<std::string>{
                  "LoadState: settings: ignored  JSON is not a Bool but Number (1) in wm.on",
                  "LoadState: settings: ignored  JSON is not a String but Number (hidden) in wm.online_passwd"}));
    EXPECT_EQ(LogLines(VERB, "preset").size(), 0u);  // debug lines are off
    EXPECT_EQ(instance_->engine.state_loaded, 1);

    // The first save drops "preset" and unknown members, however equal the settings.
    EXPECT_TRUE(instance_->SaveState());
    EXPECT_EQ(Stored("state.json").find("preset"), std::string::npos);
    EXPECT_NE(Stored("state.json").find("\"online_passwd\": \"kept\""), std::string::npos);
    // A second save without a change writes and logs nothing.
    lumo::host::LogRecorder::Instance().Clear();
    // The seed and the first save are already counted, so the second save is measured against this
    // value.
    const int writes = provider_->writes;
    EXPECT_TRUE(instance_->SaveState());
    EXPECT_EQ(provider_->writes, writes);
    EXPECT_TRUE(lumo::host::LogRecorder::Instance().Lines().empty());
}

TEST_F(StateStoreTest, DocumentsOfTheWrongShape) {
    struct Case {
        const char* text;
        bool loaded;
        const char* error;  // the ERROR line
        bool kept;          // a backup was made before the defaults were written
    };
    // The dividing line is the settings member. Without one, the document counts as unreadable:
    // the load fails, the file is backed up and the defaults are written. With one of the wrong
    // type, the load still reports success, logs an error and makes no backup; null in its place
    // is accepted without an error. The contents of an array are hidden in the message, while a
    // plain string or number is shown.
    const Case cases[] = {
        {"3", false, "Loading state.json: no settings", true},
        {"[{\"settings\":{}}]", false, "Loading state.json: no settings", true},
        {"{\"setting\":{}}", false, "Loading state.json: no settings", true},
        {"{\"settings\":\"x\"}", true, "LoadState: failed to reload settings: JSON is not an object but String (\"x\")",
         false},
        {"{\"settings\":[\"pw\"]}", true,
         "LoadState: failed to reload settings: JSON is not an object but Array (hidden)", false},
        {"{\"settings\":{\"wm\":4}}", true, nullptr, false},
        {"{\"settings\":null,\"preset\":3}", true,
         "LoadState: failed to reload preset : JSON is not an object but Number (3)", false},
        {"{\"settings\":{},\"preset\":null}", true, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        provider_ = std::make_shared<FlakyProvider>();
        Build(c.text);
        lumo::host::LogRecorder::Instance().Clear();
        EXPECT_EQ(instance_->LoadState(), c.loaded);
        EXPECT_EQ(instance_->engine.state_loaded, c.loaded ? 1 : 0);
        if (c.error != nullptr) {
            // Counting all errors as well as the matching ones proves that the expected line is
            // the only one.
            EXPECT_EQ(LogLines(ERROR).size(), 1u);
            EXPECT_EQ(LogLines(ERROR, c.error).size(), 1u);
        } else {
            EXPECT_TRUE(LogLines(ERROR).empty());
        }
        if (!c.loaded) {
            EXPECT_EQ(Stored("state.json"), kDefaultFile);
        }
        EXPECT_EQ(Backups().size(), c.kept ? 1u : 0u);
    }
}

TEST_F(StateStoreTest, ACorruptFileIsKeptBeforeTheDefaultsReplaceIt) {
    // The text breaks off inside the password, so it cannot be parsed, and the scan at the end can
    // search the log for the password's characters.
    const std::string corrupt = "{\"settings\":{\"wm\":{\"on\":true,\"channelname\":\"mine\",\"online_passwd\":\"pw";
    Build(corrupt.c_str());
    EXPECT_FALSE(instance_->LoadState());
    const std::vector<fs::path> backups = Backups();
    // Stops the test here if there is no backup, because the lines below index the first entry.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(IsBackupName(backups[0].string())) << backups[0];
    EXPECT_EQ(Stored(backups[0].c_str()), corrupt);
    EXPECT_EQ(Stored("state.json"), kDefaultFile);
    EXPECT_EQ(LogLines(WARN, "The unreadable state.json was kept as " + backups[0].string()).size(), 1u);

    // A backup never replaces an entry: with names of this second and the
    // next one taken, the next backup gets a number.
    std::vector<std::string> taken;
    // The clock may move on between this loop and the save. If it is 23:15:00 now, the names for
    // 231500 and 231501 are both taken, and a save in either second has to add a number.
    for (int ahead = 0; ahead < 2; ++ahead) {
        const time_t when = ::time(nullptr) + ahead;
        tm parts{};
        ::gmtime_r(&when, &parts);
        char stamp[32];
        ::strftime(stamp, sizeof stamp, "state.json.bad-%Y%m%dT%H%M%SZ", &parts);
        taken.push_back(stamp);
        Put(stamp, "earlier");
    }
    // This second unreadable text has to survive as well: the synchronize fails on it, and the
    // save that follows may only replace it once it is kept under another name.
    Put("state.json", "not json");
    EXPECT_TRUE(instance_->StateStore().SynchronizeStateLoad().failed);
    Settings().on = true;
    EXPECT_TRUE(instance_->SaveState());
    // The test cannot know in which of the two seconds the backup was made, so either numbered
    // name will do.
    const bool numbered =
        Stored((taken[0] + "-2").c_str()) == "not json" || Stored((taken[1] + "-2").c_str()) == "not json";
    EXPECT_TRUE(numbered);
    EXPECT_EQ(Stored(taken[0].c_str()), "earlier");
    EXPECT_EQ(Stored(taken[1].c_str()), "earlier");
    for (const lumo::host::LogLine& line : lumo::host::LogRecorder::Instance().Lines()) {
        EXPECT_EQ(line.text.find("pw"), std::string::npos) << line.text;
    }
}

TEST_F(StateStoreTest, AFailedBackupWritesNothing) {
    Build("{\"settings\":");
    provider_->failing_renames = true;
    EXPECT_FALSE(instance_->LoadState());
    // The unreadable file is the only copy of the user's settings, so as long as it cannot be
    // moved aside it must stay exactly as it was.
    EXPECT_EQ(Stored("state.json"), "{\"settings\":");
    EXPECT_EQ(provider_->writes, 1);  // the fixture's own
    const std::string error = "Failed to keep the unreadable state.json as state.json.bad-";
    EXPECT_EQ(LogLines(ERROR, error).size(), 1u);
    // The failed backup is not forgotten: each save tries it again first, so the error count goes
    // from one to two.
    EXPECT_FALSE(instance_->SaveState());  // and again, every time
    EXPECT_EQ(LogLines(ERROR, error).size(), 2u);

    provider_->failing_renames = false;
    // Once renaming works, a single save both keeps the old text and writes the new file. Nothing
    // was ever loaded from the cut text, so what gets written are the defaults.
    EXPECT_TRUE(instance_->SaveState());
    EXPECT_EQ(Stored("state.json"), kDefaultFile);
    EXPECT_EQ(Backups().size(), 1u);
}

TEST_F(StateStoreTest, AFailedWriteIsTriedAgainUntilItSucceeds) {
    Build(kDefaultFile);
    ASSERT_TRUE(instance_->LoadState());
    Settings().channelname = "new";
    // The first two saves use up these failures and the third succeeds. The change must stay
    // pending in between, or the later saves would find nothing to write.
    provider_->failing_writes = 2;
    EXPECT_FALSE(instance_->SaveState());
    EXPECT_FALSE(instance_->SaveState());
    EXPECT_TRUE(instance_->SaveState());
    const std::vector<std::string> errors = LogLines(ERROR, "Failed to save settings state (");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], std::string("Failed to save settings state (") + std::strerror(ENOSPC) + ")");
    EXPECT_NE(Stored("state.json").find("\"channelname\": \"new\""), std::string::npos);
    // Nothing is pending any more, so this save succeeds without adding to the two errors.
    EXPECT_TRUE(instance_->SaveState());
    EXPECT_EQ(LogLines(ERROR, "Failed to save settings state (").size(), 2u);
    // Each failed save logs twice, once for the file that could not be opened and once for the
    // state as a whole. The first names state.json.tmp, because the new text goes to that file and
    // not straight to state.json.
    EXPECT_EQ(LogLines(ERROR, std::string("Failed to save  state.json.tmp:") + std::strerror(ENOSPC)).size(), 2u);
}

TEST_F(StateStoreTest, SynchronizeTakesOnlyRealChanges) {
    Build(kDefaultFile);
    ASSERT_TRUE(instance_->LoadState());
    CStateStore& store = instance_->StateStore();

    // Other member order and layout: no change.
    Put("state.json",
        "{\"settings\":{\"wm\":{\"online_passwd\":\"\",\"online_login\":\"\",\"online_mode\":false,"
        "\"channelname\":\"\",\"on\":false}}}");
    CStateStore::SyncResult result = store.SynchronizeStateLoad();
    EXPECT_FALSE(result.failed || result.changed);

    // Set only in memory, while the file written next has no online_login, so a synchronize that
    // reset absent members would be caught.
    Settings().online_login = "live";  // members missing from the file keep their live values
    Put("state.json", "{\"settings\":{\"wm\":{\"channelname\":\"other\"}}}");
    result = store.SynchronizeStateLoad();
    EXPECT_FALSE(result.failed);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(Settings().channelname, "other");
    EXPECT_EQ(Settings().online_login, "live");

    // The rows fail at three stages: parsing, finding the settings member, and reading it as an
    // object. The last one is stricter than LoadState, which reports success for settings of the
    // wrong type.
    const struct {
        const char* text;
        const char* error;
    } failures[] = {
        {"{\"settings\":{\"wm\":{\"channelname\":", "Loading state.json: failed to read file (JSON Parsing error 3:"},
        {"[]", "Loading state.json: no settings"},
        {"{\"settings\":5}", "SynchronizeStateLoad: failed to reload settings: JSON is not an object but Number (5)"},
    };
    for (const auto& f : failures) {
        Put("state.json", f.text);
        lumo::host::LogRecorder::Instance().Clear();
        result = store.SynchronizeStateLoad();
        EXPECT_TRUE(result.failed) << f.text;
        EXPECT_FALSE(result.changed) << f.text;
        EXPECT_EQ(LogLines(ERROR, f.error).size(), 1u) << f.text;
        // The name taken from the last good file outlives every failure, so a half-written file
        // cannot disturb the live settings.
        EXPECT_EQ(Settings().channelname, "other");
    }
}

TEST_F(StateStoreTest, StateAndOnairPathOptions) {
    // A directory of the working directory that a name would hit.
    const std::string directory = "lumo_state_dir_" + std::to_string(::getpid());
    fs::create_directory(directory + ".json");
    struct Case {
        std::string value;
        const char* state_path;
        int warnings;
        int errors;
    };
    // The suffix is added unless a name already ends in lower-case .json, so name.JSON gets a
    // second one, and so does a bare .json. Leading directories are dropped with a warning, as a/b
    // becomes b.json. The explicit length of 8 keeps the zero byte and the tail in the string; the
    // store then uses only the part before that byte.
    const Case cases[] = {
        {"name", "name.json", 0, 0},
        {"name.json", "name.json", 0, 0},
        {"name.JSON", "name.JSON.json", 0, 0},
        {".json", ".json.json", 0, 0},
        {"a/b", "b.json", 1, 0},
        {"/abs/c.json", "c.json", 1, 0},
        {directory, "state.json", 0, 1},
        {std::string("cut\0tail", 8), "cut.json", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        lumo::host::LogRecorder::Instance().Clear();
        // Each row gets a new instance, so a path set by an earlier row cannot pass for the result
        // of this one.
        CStateStore& store = Fresh().StateStore();
        store.SetStatePath(c.value);
        EXPECT_EQ(store.StatePath(), c.state_path);
        EXPECT_EQ(LogLines(WARN, "The state storage path has a path in it, ignored").size(),
                  static_cast<size_t>(c.warnings));
        EXPECT_EQ(LogLines(ERROR, "The state storage path is a directory, reverting to default").size(),
                  static_cast<size_t>(c.errors));
        if (c.errors == 0) {
            EXPECT_EQ(LogLines(VERB4, std::string("Using ") + c.state_path + " to store preset state").size(), 1u);
        }
    }
    // Failed expectations do not leave the loop, so the directory is removed even when a row
    // fails.
    fs::remove(directory + ".json");

    CStateStore& store = Fresh().StateStore();
    store.SetOnairPath("x/air");
    EXPECT_EQ(store.OnairPath(), "air.onair");
    EXPECT_EQ(LogLines(WARN, "The onair storage path has a path in it, ignored").size(), 1u);
}

TEST_F(StateStoreTest, DebugLinesWhenTheOptionIsPresentWhateverItsValue) {
    Parameters parameters;
    parameters.Set("DEBUG_PRESETLOAD", "0");
    Build("{\"settings\":{}}", parameters);
    EXPECT_TRUE(instance_->LoadState());
    // Comparing the whole vector fixes the order and the number of the lines, so an additional
    // debug line on this path would fail the test.
    EXPECT_EQ(LogLines(VERB, "(DEBUG_PRESETLOAD) "),
              (std::vector<std::string>{"(DEBUG_PRESETLOAD) Loading state from storage",
                                        "(DEBUG_PRESETLOAD) Loaded state file 'state.json'",
                                        "(DEBUG_PRESETLOAD) no preset data found in state"}));
}

TEST_F(StateStoreTest, AProviderThatIsNotGoodLoadsNothing) {
    auto file = std::make_shared<CPreset_Provider_File>();
    file->SetDirectory("/nonexistent/lumo/storage");
    instance_ = std::make_unique<TestInstance>(false, Parameters{});
    instance_->StateStore().SetProvider(file);
    // A missing file makes the load return false, but an unusable provider does not: the load
    // warns, returns true and counts the state as loaded.
    EXPECT_TRUE(instance_->LoadState());
    EXPECT_EQ(LogLines(WARN, "LoadState: no good provider").size(), 1u);
    EXPECT_EQ(instance_->engine.state_loaded, 1);
    Settings().on = true;
    EXPECT_TRUE(instance_->SaveState());  // not good reads as read-only
    EXPECT_FALSE(instance_->StateStore().SynchronizeStateLoad().failed);
}

// The store over our host's preset manager: the backup goes through its rename.
TEST_F(StateStoreTest, HostStorageKeepsTheCorruptFileToo) {
    lumo::host::MemoryPresetManager manager;
    // The callbacks are matched by position alone, so this order has to follow the declaration of
    // PresetCallbacks.
    const PresetCallbacks callbacks{
        manager.ReadCallback(), manager.ReleaseTextCallback(), manager.WriteCallback(),  manager.ExistsCallback(),
        manager.ListCallback(), manager.ReleaseListCallback(), manager.RemoveCallback(), manager.RenameCallback()};
    auto host = std::make_shared<CPreset_Provider_Custom>("presets", callbacks, false, manager.User());
    // The manager sees full names, while the store asks for plain state.json; the provider's
    // "presets" argument supplies the directory in between.
    manager.Write("presets/state.json", "{\"cut");
    instance_ = std::make_unique<TestInstance>(false, Parameters{});
    instance_->StateStore().SetProvider(host);
    EXPECT_FALSE(instance_->LoadState());
    const auto items = manager.Items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.at("presets/state.json"), kDefaultFile);
    // Relies on the items being sorted by name: presets/state.json is a prefix of the backup's
    // name and so comes first, leaving the backup as the second entry.
    const auto backup = std::next(items.begin());
    EXPECT_TRUE(backup->first.starts_with("presets/state.json.bad-")) << backup->first;
    EXPECT_EQ(backup->second, "{\"cut");
}

}  // namespace
