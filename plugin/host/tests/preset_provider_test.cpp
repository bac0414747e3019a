/*
 * Checks how preset files reach a host through callbacks: the provider joins its directory with an
 * item's name, calls the host, and gives back each text or list it received. Written text collects
 * in a StringOutputStream and goes to the host when that stream is destroyed. The main fixture
 * runs the same tests over an in-memory and a directory manager, both of which record their calls
 * and count what has not been released. Further tests cover missing callbacks, read-only rules,
 * replacing the provider through SetPresetManager, and the error texts of the base interface.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Parameters.hpp"
#include "plugin/host/PresetProvider.hpp"
#include "tools/host/LogRecorder.hpp"
#include "tools/host/PresetManagers.hpp"

namespace {

using namespace quorvel;
using lumo::host::DirectoryPresetManager;
using lumo::host::LogRecorder;
using lumo::host::MemoryPresetManager;
using lumo::host::PresetManager;
namespace fs = std::filesystem;

PresetCallbacks CallbacksOf(const PresetManager& manager) {
    return {manager.ReadCallback(), manager.ReleaseTextCallback(), manager.WriteCallback(),  manager.ExistsCallback(),
            manager.ListCallback(), manager.ReleaseListCallback(), manager.RemoveCallback(), manager.RenameCallback()};
}

std::string ReadAll(std::istream& in) {
    // The parentheses around the first iterator are needed: without them the line would declare a
    // function named text.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

TEST(JoinStoragePathTest, HowTheHostKnowsAnItem) {
    struct Case {
        const char* directory;
        const char* name;
        const char* joined;
    };
    // A relative directory goes directly before the file name, behind any folders the name has:
    // "presets" and "a/state.json" give "a/presets/state.json". An absolute directory replaces
    // those folders, so "/var/x" and "a/state.json" give "/var/x/state.json".
    const Case cases[] = {
        {"presets", "state.json", "presets/state.json"},  {"", "state.json", "state.json"},
        {"/var/x", "a/state.json", "/var/x/state.json"},  {"presets", "a/state.json", "a/presets/state.json"},
        {"presets/", "state.json", "presets/state.json"}, {"/var/x", "state.json.tmp", "/var/x/state.json.tmp"},
        {"", "a/b/state.json", "a/b/state.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JoinStoragePath(c.directory, c.name).string(), c.joined) << c.directory << " + " << c.name;
    }
}

// The provider over each of our host's preset managers.
class PresetProviderTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        InstallHostLogCallback(&lumo_host_record_log);
        SetLogLevel(INFO);
        LogRecorder::Instance().Clear();
        // The process id keeps test processes that run side by side out of each other's folder; a
        // leftover from an earlier process with the same id is removed next.
        root_ = fs::temp_directory_path() / ("lumo_presets_" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        if (GetParam()) {
            manager_ = std::make_unique<DirectoryPresetManager>(root_);
        } else {
            manager_ = std::make_unique<MemoryPresetManager>();
        }
        // Built last, since it takes the manager's callbacks and user pointer and calls back into
        // that manager for as long as it lives.
        provider_ =
            std::make_unique<CPreset_Provider_Custom>("presets", CallbacksOf(*manager_), false, manager_->User());
    }
    void TearDown() override {
        // The provider goes before the count is read, so that its destruction is covered too, and
        // while the manager it points into still exists.
        provider_.reset();
        EXPECT_EQ(manager_->Outstanding(), 0);  // every text and list given back
        fs::remove_all(root_);
    }

    fs::path root_;
    // Declared before the provider, and therefore destroyed after it if TearDown has not already
    // released both.
    std::unique_ptr<PresetManager> manager_;
    std::unique_ptr<CPreset_Provider_Custom> provider_;
};

TEST_P(PresetProviderTest, SaveReadListAndRemoveReachTheHostUnderJoinedNames) {
    const std::string state = "{\"settings\":{\"gain\":1}}";
    {
        // The block ends the stream's life, and with it comes the single write call carrying the
        // whole text.
        std::unique_ptr<std::ostream> out = provider_->OpenWrite("state.json.tmp", std::ios::out);
        ASSERT_NE(out, nullptr);
        *out << state;
        EXPECT_TRUE(manager_->Calls().empty());  // nothing before the stream ends
    }
    EXPECT_TRUE(provider_->Rename("state.json.tmp", "state.json"));
    EXPECT_EQ(manager_->Calls(), (std::vector<std::string>{"write presets/state.json.tmp " + state,
                                                           "rename presets/state.json.tmp presets/state.json"}));

    EXPECT_TRUE(provider_->Exists("state.json"));
    EXPECT_FALSE(provider_->Exists("state.json.tmp"));
    std::unique_ptr<std::istream> in = provider_->OpenRead("state.json", std::ios::in);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(ReadAll(*in), state);  // its own copy: the host has freed the text

    if (!GetParam()) {  // the directory manager lists its root only
        // The host lists "presets/state.json". Joining puts "presets" before the file name again,
        // behind the folder already there, which gives "presets/presets/state.json".
        const std::vector<fs::path> names = provider_->List();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0], "presets/presets/state.json");  // listed names are joined again
    }

    EXPECT_TRUE(provider_->Remove("state.json"));
    EXPECT_FALSE(provider_->Exists("state.json"));
    EXPECT_FALSE(provider_->Remove("state.json"));                // non-zero answer
    EXPECT_FALSE(provider_->Rename("state.json", "other.json"));  // non-zero answer
    EXPECT_EQ(provider_->OpenRead("state.json", std::ios::in), nullptr);
    EXPECT_EQ(provider_->LastError(), 0);  // refusals record no error
}

TEST_P(PresetProviderTest, AnEmptyStreamWritesAnEmptyText) {
    // Destroying the stream without writing still makes a write call. The expected line ends in a
    // blank because the text after it is empty.
    provider_->OpenWrite("state.json", std::ios::out).reset();
    EXPECT_EQ(manager_->Calls(), (std::vector<std::string>{"write presets/state.json "}));
    EXPECT_TRUE(provider_->Exists("state.json"));
}

// The parameter chooses the manager in SetUp: false for memory, true for the directory.
INSTANTIATE_TEST_SUITE_P(Managers, PresetProviderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Directory" : "Memory"; });

// A manager whose list answers are set by the test.
class ListingManager : public MemoryPresetManager {
public:
    // No value stands for a null array from the host, an empty vector for an array without
    // entries; the provider must treat the two differently when releasing.
    std::optional<std::vector<std::string>> answer;
    std::optional<std::vector<std::string>> List() override { return answer; }
};

TEST(PresetProviderListTest, EmptyAndNullArrays) {
    ListingManager manager;
    // With an empty directory the joined names equal the listed ones, so the results can be
    // compared directly.
    CPreset_Provider_Custom provider("", CallbacksOf(manager), false, manager.User());

    manager.answer = std::vector<std::string>{"a.json", "b.json"};
    EXPECT_EQ(provider.List(), (std::vector<fs::path>{"a.json", "b.json"}));

    manager.ClearCalls();
    manager.answer = std::vector<std::string>{};
    EXPECT_TRUE(provider.List().empty());
    EXPECT_EQ(manager.Calls(), (std::vector<std::string>{"list", "release-list"}));  // still released

    manager.ClearCalls();
    manager.answer.reset();  // the host answers a null array
    EXPECT_TRUE(provider.List().empty());
    // A null array is not given back, so the release callback must not be called for it.
    EXPECT_EQ(manager.Calls(), (std::vector<std::string>{"list"}));
    EXPECT_EQ(manager.Outstanding(), 0);
}

TEST(PresetProviderCustomTest, MissingCallbacksFailLikeRefusals) {
    CPreset_Provider_Custom provider("presets", PresetCallbacks{}, false, nullptr);
    EXPECT_FALSE(provider.Exists("state.json"));
    EXPECT_FALSE(provider.Remove("state.json"));
    EXPECT_FALSE(provider.Rename("a", "b"));
    EXPECT_EQ(provider.OpenRead("state.json", std::ios::in), nullptr);
    // A stream is returned even without a write callback, because that callback matters only when
    // the stream ends; a read, in contrast, has nothing to return and gives null.
    auto out = provider.OpenWrite("state.json", std::ios::out);
    ASSERT_NE(out, nullptr);
    *out << "text";
    out.reset();  // nowhere to deliver: nothing happens
    EXPECT_TRUE(provider.List().empty());
    EXPECT_TRUE(provider.IsGood());
    EXPECT_TRUE(provider.FullName().empty());
}

TEST(PresetProviderCustomTest, ReadOnlyFromTheHostOrTheOption) {
    CPreset_Provider_Custom host_read_only("", PresetCallbacks{}, true, nullptr);
    // The option can add the read-only state but not lift the one the host asked for: either of
    // the two is enough.
    host_read_only.SetReadOnly(false);
    EXPECT_TRUE(host_read_only.IsReadOnly());

    CPreset_Provider_Custom writable("", PresetCallbacks{}, false, nullptr);
    EXPECT_FALSE(writable.IsReadOnly());
    writable.SetReadOnly(true);
    EXPECT_TRUE(writable.IsReadOnly());
}

TEST(SetPresetManagerTest, ReplacesTheProviderAndTheLastHolderDestroysIt) {
    InstallHostLogCallback(&lumo_host_record_log);
    SetLogLevel(INFO);
    LogRecorder& recorder = LogRecorder::Instance();
    recorder.Clear();
    MemoryPresetManager manager;
    const PresetCallbacks c = CallbacksOf(manager);

    Parameters parameters;
    SetPresetManager(&parameters, "presets", c.read, c.release_text, c.write, c.exists, c.list, c.release_list,
                     c.remove, c.rename, 0, manager.User());
    // A weak pointer observes the first provider without counting as a holder, so its end can be
    // seen below.
    std::weak_ptr<CPreset_Provider> first = parameters.Provider();
    ASSERT_FALSE(first.expired());
    EXPECT_FALSE(first.lock()->IsReadOnly());
    auto instance_copy = std::make_unique<Parameters>(parameters);  // an instance made meanwhile

    // The argument before the user pointer is the read-only flag: 0 in the first call, 1 here.
    SetPresetManager(&parameters, "", c.read, c.release_text, c.write, c.exists, c.list, c.release_list, c.remove,
                     c.rename, 1, manager.User());
    // The copy still holds the first provider, so both objects are alive and their addresses must
    // differ.
    EXPECT_NE(parameters.Provider().get(), first.lock().get());
    EXPECT_TRUE(parameters.Provider()->IsReadOnly());
    EXPECT_EQ(recorder.Count("deleting CPreset_Provider_Custom"), 0u);
    // The copy was the last holder. Destroying it ends the first provider, which logs one WARN
    // line; replacing it in the parameters alone logged nothing.
    instance_copy.reset();
    EXPECT_TRUE(first.expired());
    ASSERT_EQ(recorder.Count("deleting CPreset_Provider_Custom"), 1u);
    EXPECT_EQ(recorder.Lines()[0].level, WARN);

    // A null name or parameters: an ERROR, and the provider stays.
    const CPreset_Provider* kept = parameters.Provider().get();
    recorder.Clear();
    SetPresetManager(&parameters, nullptr, c.read, c.release_text, c.write, c.exists, c.list, c.release_list, c.remove,
                     c.rename, 0, manager.User());
    // Without parameters there is nowhere to store a provider; the call reports this through the
    // log and returns normally.
    SetPresetManager(nullptr, "presets", c.read, c.release_text, c.write, c.exists, c.list, c.release_list, c.remove,
                     c.rename, 0, manager.User());
    EXPECT_EQ(parameters.Provider().get(), kept);
    const auto lines = recorder.Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, ERROR);
        // Searching backwards from position 0 finds the prefix only at the start of the line; the
        // wording after it is left open.
        EXPECT_EQ(line.text.rfind("SetPresetManager: unexpected exception: ", 0), 0u) << line.text;
    }
}

TEST(StringOutputStreamTest, DeliversOnceAndLetsNoExceptionOut) {
    InstallHostLogCallback(&lumo_host_record_log);
    SetLogLevel(INFO);
    LogRecorder::Instance().Clear();
    std::vector<std::string> delivered;
    {
        StringOutputStream out(std::ios::out, [&](const std::string& text) { delivered.push_back(text); });
        out << "a" << 1;
    }
    EXPECT_EQ(delivered, (std::vector<std::string>{"a1"}));

    // The delivery runs in the stream's destructor. Destructors are noexcept by default, so an
    // exception leaving it would end the process; it has to be caught inside and logged.
    EXPECT_NO_THROW({
        StringOutputStream out(std::ios::out, [](const std::string&) { throw std::runtime_error("host gone"); });
        out << "x";
    });
    // An int is not a std::exception, so it takes the other handler, whose line carries no reason.
    EXPECT_NO_THROW({ StringOutputStream out(std::ios::out, [](const std::string&) { throw 7; }); });
    const auto lines = LogRecorder::Instance().Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "StringOutputStream: unexpected exception: host gone");
    EXPECT_EQ(lines[0].level, ERROR);
    EXPECT_EQ(lines[1].text, "StringOutputStream: unexpected unknown exception");
}

// The interface's own bodies and the common error texts.
class BareProvider : public CPreset_Provider {
public:
    bool IsGood() override { return true; }
    bool Exists(const fs::path&) override { return false; }
    bool Remove(const fs::path&) override { return false; }
    std::vector<fs::path> List() override { return {}; }
    fs::path FullName() override { return {}; }
    // Sets the code and the stored text directly, so that the choice made by ErrorText can be
    // tested without a failing operation.
    void Fail(int code, std::string text) {
        SetLastError(code);
        SetErrorText(std::move(text));
    }
};

TEST(PresetProviderBaseTest, DefaultsAndErrorTexts) {
    BareProvider provider;
    // The interface is read-only and refuses to rename unless a provider overrides it, so one that
    // forgets to do so cannot change files.
    EXPECT_TRUE(provider.IsReadOnly());
    EXPECT_FALSE(provider.Rename("a", "b"));
    EXPECT_EQ(provider.LastError(), 0);
    EXPECT_EQ(provider.ErrorText(), std::strerror(0));
    EXPECT_EQ(provider.OpenRead("a", std::ios::in), nullptr);
    // The base records error 2, "no such file", when asked to open a stream. The custom provider
    // differs: a read the host refuses leaves its error at 0.
    EXPECT_EQ(provider.LastError(), 2);
    EXPECT_EQ(provider.ErrorText(), std::strerror(2));
    // Cleared first, so that the 2 found after OpenWrite comes from that call and not from
    // OpenRead.
    provider.Fail(0, "");
    EXPECT_EQ(provider.OpenWrite("a", std::ios::out), nullptr);
    EXPECT_EQ(provider.LastError(), 2);

    struct Case {
        int code;
        const char* stored;
        std::string text;
    };
    // The code selects the source of the text. For -13 a stored text is returned as it is, and an
    // empty one is replaced by the general "JSON Parsing error". For -11 the text is fixed and the
    // stored one plays no part, and 30 is looked up with strerror, again without the stored text.
    const Case cases[] = {
        {-10, "", "JSON Parsing error"},
        {-12, "JSON Parsing error 3:bad @offset=7", "JSON Parsing error 3:bad @offset=7"},
        {-13, "", "JSON Parsing error"},
        {-13, "JSON Parsing error 1:end @offset=9 [truncated?]", "JSON Parsing error 1:end @offset=9 [truncated?]"},
        {-11, "ignored", "File is empty"},
        {30, "ignored", std::strerror(30)},  // EROFS
    };
    for (const Case& c : cases) {
        provider.Fail(c.code, c.stored);
        EXPECT_EQ(provider.ErrorText(), c.text) << c.code;
    }
}

}  // namespace
