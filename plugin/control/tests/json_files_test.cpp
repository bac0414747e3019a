/*
 * Exercises loading and saving JSON through preset providers backed by memory, a directory or host
 * callbacks. A save writes name.tmp and then renames it over name, so a failure at either step has
 * to leave the old entry readable. A load parses, sorts failures by code and, for some codes,
 * tries again after growing waits. The parameterized tests hold for all three kinds; those on the
 * directory provider go further into file modes, owners, links and pipes, where each check
 * compares the files with what was there before the save.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <rapidjson/document.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlTestSupport.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "test_helpers/FileSizeLimit.hpp"
#include "test_helpers/TempDirTest.hpp"
#include "tools/host/PresetManagers.hpp"

namespace {

using namespace quorvel;
using control_test::CaptureLog;
using control_test::LoadJsonWaits;
using control_test::LogLines;
namespace fs = std::filesystem;

enum class Kind { Memory, File, Host };

// Reads from the current position to the end, so a second call on the same stream gives an empty
// text.
std::string TextOf(std::istream& in) { return {std::istreambuf_iterator<char>(in), {}}; }

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The JSON file layer over each kind of provider: in memory, in a
// directory, and through our host's memory preset manager.
class JsonFilesTest : public TempDirTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Retries are logged at WARN and failed saves at ERROR, and the tests count both.
        CaptureLog(WARN);
        switch (GetParam()) {
            case Kind::Memory:
                provider_ = std::make_shared<CPreset_Provider_Memory>();
                break;
            case Kind::File: {
                auto file = std::make_shared<CPreset_Provider_File>();
                // The directory has to be set through the concrete type, before the pointer is
                // stored as its base class.
                ASSERT_TRUE(file->SetDirectory(dir_));
                provider_ = file;
                break;
            }
            case Kind::Host: {
                // The callbacks are matched by position, so their order has to follow the fields
                // of PresetCallbacks.
                const PresetCallbacks callbacks{manager_.ReadCallback(),   manager_.ReleaseTextCallback(),
                                                manager_.WriteCallback(),  manager_.ExistsCallback(),
                                                manager_.ListCallback(),   manager_.ReleaseListCallback(),
                                                manager_.RemoveCallback(), manager_.RenameCallback()};
                provider_ = std::make_shared<CPreset_Provider_Custom>("presets", callbacks, false, manager_.User());
                break;
            }
        }
    }

    void Store(const std::string& name, const std::string& text) {
        // The stream is destroyed when this function returns, so the entry is finished before a
        // test reads it.
        std::unique_ptr<std::ostream> out = provider_->OpenWrite(name, std::ios::out);
        ASSERT_NE(out, nullptr);
        *out << text;
    }
    std::string Stored(const std::string& name) {
        std::unique_ptr<std::istream> in = provider_->OpenRead(name, std::ios::in);
        return in ? TextOf(*in) : std::string("<none>");
    }

    // Declared before provider_ and so destroyed after it: the host kind of provider uses
    // callbacks and a user pointer of this manager.
    lumo::host::MemoryPresetManager manager_;
    std::shared_ptr<CPreset_Provider> provider_;
};

TEST_P(JsonFilesTest, ParseCodesAndTexts) {
    struct Case {
        std::string text;
        int code;
        std::string error;  // ErrorText; a leading "*" matches the end only
    };
    // The code decides later whether a load tries again. Blank text is empty; a text that might
    // have been cut off is a syntax error marked [truncated?]; a second value or a number too big
    // cannot come from cutting and is a content error. Nesting is allowed up to 256, and the 257th
    // bracket stops the parse at offset 257. Unlike a control request, a file may not start with a
    // byte order mark.
    const Case cases[] = {
        {"{\"a\":[1,2.5,\"x\"]}", 0, ""},
        {"", kJsonEmpty, "File is empty"},
        {" \n\t", kJsonEmpty, "File is empty"},
        {"{\"a\":\"cut", kJsonSyntaxError,
         "JSON Parsing error 11:Missing a closing quotation mark in string. @offset=9 [truncated?]"},
        {"{\"a\":", kJsonSyntaxError, "JSON Parsing error 3:Invalid value. @offset=5 [truncated?]"},
        {"{} {}", kJsonContentError,
         "JSON Parsing error 2:The document root must not be followed by other values. @offset=3"},
        {"/* c */ {}", kJsonSyntaxError, "*:Invalid value. @offset=0 [truncated?]"},
        {"{} /* c */", kJsonContentError, "*@offset=3"},
        {"[1e400]", kJsonContentError, "JSON Parsing error 13:Number too big to be stored in double. @offset=1"},
        {"[1.]", kJsonSyntaxError, "*:Miss fraction part in number. @offset=3 [truncated?]"},
        {"\xEF\xBB\xBF{}", kJsonSyntaxError, "JSON Parsing error 3:Invalid value. @offset=0 [truncated?]"},
        {Nested(256), 0, ""},
        {Nested(257), kJsonStopped, "JSON Parsing error 16:Terminate parsing due to Handler error. @offset=257"},
    };
    for (const Case& c : cases) {
        Store("state.json", c.text);
        rapidjson::Document document;
        // A marker value: a failed parse must leave the caller's document as it was, which IsInt
        // checks below.
        document.SetInt(7);
        const bool parsed = provider_->ParseJson(document, "state.json");
        const std::string label = c.text.substr(0, 20);
        EXPECT_EQ(parsed, c.code == 0) << label;
        EXPECT_EQ(provider_->LastError(), c.code) << label;
        if (c.code == 0) continue;
        EXPECT_TRUE(document.IsInt()) << label;  // a failure keeps the document
        const std::string error = provider_->ErrorText();
        // The star lets a row check the end of the text alone and leave out the number and wording
        // in front.
        if (c.error[0] == '*') {
            EXPECT_TRUE(error.ends_with(c.error.substr(1))) << label << ": " << error;
        } else {
            EXPECT_EQ(error, c.error) << label;
        }
    }

    rapidjson::Document document;
    EXPECT_FALSE(provider_->ParseJson(document, "missing.json"));
    // Failures to open use errno values and the system's text, in the same LastError that carries
    // the JSON codes.
    EXPECT_EQ(provider_->LastError(), ENOENT);
    EXPECT_EQ(provider_->ErrorText(), std::strerror(ENOENT));
}

TEST_P(JsonFilesTest, SaveWritesThroughATemporaryEntry) {
    rapidjson::Document document;
    document.Parse("{\"settings\":{\"wm\":{\"on\":false,\"x\":0.1234567890123456}},\"list\":[1]}");
    ASSERT_TRUE(provider_->SaveJson(document, "state.json"));
    // Four spaces of indentation, no line break at the end, and numbers cut to 13 decimal places,
    // so the value of x is shorter than the one that was parsed.
    EXPECT_EQ(Stored("state.json"),
              "{\n"
              "    \"settings\": {\n"
              "        \"wm\": {\n"
              "            \"on\": false,\n"
              "            \"x\": 0.1234567890123\n"
              "        }\n"
              "    },\n"
              "    \"list\": [\n"
              "        1\n"
              "    ]\n"
              "}");
    EXPECT_FALSE(provider_->Exists("state.json.tmp"));
    if (GetParam() == Kind::Host) {
        const std::vector<std::string> calls = manager_.Calls();
        // This is the first use of the manager in the test, so the save's calls are the first two:
        // the complete text goes to the temporary name, then one rename puts it in place.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_TRUE(calls[0].starts_with("write presets/state.json.tmp {"));
        EXPECT_EQ(calls[1], "rename presets/state.json.tmp presets/state.json");
    }

    // Refusals leave the storage alone.
    provider_->SetReadOnly(true);
    // A read-only provider refuses before anything is created, so not even the temporary entry
    // appears.
    EXPECT_FALSE(provider_->SaveJson(document, "other.json"));
    EXPECT_EQ(provider_->LastError(), EROFS);
    EXPECT_FALSE(provider_->Exists("other.json.tmp"));
    provider_->SetReadOnly(false);
    EXPECT_FALSE(provider_->SaveJson(document, ""));
    EXPECT_EQ(provider_->LastError(), EINVAL);

    // A value the writer refuses: nothing replaces the stored entry.
    rapidjson::Document bad;
    bad.SetObject();
    // JSON has no NaN, so the writer gives up partway through. The failure must be noticed before
    // the rename, or half a text would replace the good entry.
    bad.AddMember("nan", std::nan(""), bad.GetAllocator());
    EXPECT_FALSE(provider_->SaveJson(bad, "state.json"));
    EXPECT_EQ(provider_->LastError(), EIO);
    EXPECT_EQ(LogLines(ERROR, "Failed to save  state.json.tmp").size(), 1u);
    EXPECT_TRUE(Stored("state.json").starts_with("{\n    \"settings\""));
}

TEST_P(JsonFilesTest, LoadRetries) {
    struct Case {
        const char* what;
        std::string text;  // "<missing>": no entry
        bool in_container;
        std::vector<long> waits;
        const char* warned;  // the error text in the WARN lines
    };
    // Empty and cut-off texts are retried, since another process may still be writing them. A
    // missing entry is retried in a container alone, and a second value not even there. The waits
    // double from 5 to 40 ms, which makes five reads and 75 ms in all before giving up.
    const Case cases[] = {
        {"empty", "", false, {5, 10, 20, 40}, "File is empty"},
        {"missing", "<missing>", false, {}, nullptr},
        {"missing in a container", "<missing>", true, {5, 10, 20, 40}, std::strerror(ENOENT)},
        {"cut short", "{\"a\":tr", false, {5, 10, 20, 40}, "[truncated?]"},
        {"a second value", "{}{}", true, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The entry of the row before must go, or the "missing" rows would find it.
        provider_->Remove("state.json");
        if (c.text != "<missing>") Store("state.json", c.text);
        // Records the waits of the load and sets whether it believes it runs in a container, for
        // this row alone.
        LoadJsonWaits waits(c.in_container);
        lumo::host::LogRecorder::Instance().Clear();
        rapidjson::Document document;
        EXPECT_FALSE(provider_->LoadJson(document, "state.json"));
        EXPECT_EQ(waits.Milliseconds(), c.waits);
        const std::vector<std::string> warnings = LogLines(WARN, "Loading state.json: failed to read file (");
        // One warning goes with each wait. The final failure has no further wait and so adds no
        // line of this kind.
        EXPECT_EQ(warnings.size(), c.waits.size());
        if (c.warned != nullptr && !warnings.empty()) {
            EXPECT_NE(warnings[0].find(c.warned), std::string::npos) << warnings[0];
            EXPECT_TRUE(warnings.back().ends_with("), retrying in 40 ms")) << warnings.back();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Providers, JsonFilesTest, ::testing::Values(Kind::Memory, Kind::File, Kind::Host),
                         [](const auto& info) {
                             // Gives the tests readable suffixes; without it they would be
                             // numbered.
                             return info.param == Kind::Memory ? "Memory" : info.param == Kind::File ? "File" : "Host";
                         });

// A memory provider whose reads fail with scripted codes first.
class ScriptedProvider : public CPreset_Provider {
public:
    std::vector<int> failures;  // one per read, then the text
    std::string text = "{\"ok\":true}";
    int reads = 0;

    bool IsReadOnly() override { return false; }
    bool IsGood() override { return true; }
    bool Exists(const fs::path&) override { return true; }
    bool Remove(const fs::path&) override { return true; }
    // Each call uses up one scripted code, and reads counts the calls whether they succeed or not.
    // When the codes run out, the text is served as a good entry.
    std::unique_ptr<std::istream> OpenRead(const fs::path&, std::ios_base::openmode) override {
        const size_t index = static_cast<size_t>(reads++);
        if (index < failures.size()) {
            SetLastError(failures[index]);
            return nullptr;
        }
        return std::make_unique<std::istringstream>(text);
    }
    std::vector<fs::path> List() override { return {}; }
    fs::path FullName() override { return {}; }
};

TEST(LoadJsonTest, RetryModeFollowsTheFirstFailure) {
    CaptureLog(WARN);
    struct Case {
        std::vector<int> failures;
        bool loaded;
        int reads;
        std::vector<long> waits;
    };
    // The first failure fixes the mode for the whole load. After EIO there is one more attempt,
    // whatever that one returns. After EBUSY all four waits are open, and a later ENOENT is
    // retried too, although a missing entry alone would not be. In each row the reads are one more
    // than the waits.
    const Case cases[] = {
        {{EACCES}, false, 1, {}},     // forbidden: no retry outside a container
        {{EIO, EIO}, false, 2, {5}},  // not persistent: one more attempt
        {{EIO}, true, 2, {5}},        // cured by the retry
        {{EBUSY, EBUSY, EBUSY, EBUSY, EBUSY}, false, 5, {5, 10, 20, 40}},
        {{EBUSY, EBUSY, EBUSY}, true, 4, {5, 10, 20}},
        {{EBUSY, ENOENT, ENOENT, ENOENT, ENOENT}, false, 5, {5, 10, 20, 40}},  // persistent: missing is retried
        {{EIO, ENOENT}, false, 2, {5}},
    };
    for (const Case& c : cases) {
        LoadJsonWaits waits(false);
        ScriptedProvider provider;
        provider.failures = c.failures;
        rapidjson::Document document;
        EXPECT_EQ(provider.LoadJson(document, "state.json"), c.loaded) << c.failures[0];
        EXPECT_EQ(provider.reads, c.reads) << c.failures[0];
        EXPECT_EQ(waits.Milliseconds(), c.waits) << c.failures[0];
    }
}

// The file provider's own guarantees.
class FileProviderTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        CaptureLog(WARN);
        ASSERT_TRUE(provider_.SetDirectory(dir_));
        document_.Parse("{\"settings\":{\"wm\":{\"online_passwd\":\"secret\"}}}");
    }
    static std::string FileText(const std::string& path) {
        // Binary mode, so the comparison sees the bytes as they are stored.
        std::ifstream in(path, std::ios::binary);
        return TextOf(in);
    }

    CPreset_Provider_File provider_;
    rapidjson::Document document_;
};

TEST_F(FileProviderTest, SavedFilesAreTheOwnersOnly) {
    ::umask(022);
    ASSERT_TRUE(provider_.SaveJson(document_, "state.json"));
    struct stat status {};
    ASSERT_EQ(::stat(Path("state.json").c_str(), &status), 0);
    // With a umask of 022 an ordinary new file would be 0644. The mode 0600 therefore has to come
    // from the save itself.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Runs the calling thread's file accesses as another user, without the file
// capabilities of root, until destroyed. Active only where the process may.
class FileAccessAs {
public:
    // setfsuid returns the previous id and reports no error, so success has to be asked for
    // separately: the second call passes an invalid id, changes nothing and returns the one now in
    // force. The id belongs to the calling thread, so other threads keep their access.
    explicit FileAccessAs(uid_t uid) : previous_(::setfsuid(uid)) {
        active_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid;
    }
    ~FileAccessAs() { ::setfsuid(previous_); }
    bool Active() const { return active_; }

private:
    uid_t previous_;
    bool active_ = false;
};

// The tests need this id to differ from the one they run under; the id after it serves as a third
// user.
constexpr uid_t kOtherUser = 4711;

// A temporary file left by an earlier run or by someone else, whatever its
// mode and owner, is not written into: the save makes a file of its own, and
// what had the leftover open before sees none of the settings.
TEST_F(FileProviderTest, ALeftoverTemporaryFileGivesWayToAFileOfOurOwn) {
    struct Case {
        const char* what;
        bool leftover;
        mode_t mode;
        uid_t owner;  // 0: ours
        mode_t mask;
    };
    // In the third row the umask takes the owner's write bit from a new file: 0600 without the
    // bits of 0277 is 0400. The result must still be 0600, so the mode cannot be left to the
    // creation of the file. The last row may skip the test, which would also end any rows after
    // it.
    const Case cases[] = {
        {"open to all", true, 0666, 0, 022},
        {"readable by all", true, 0644, 0, 022},
        {"none, under a umask without the owner's write bit", false, 0, 0, 0277},
        {"another user's", true, 0666, kOtherUser, 022},  // last: only root may give a file away
    };
    const std::string leftover_text = "left over by someone else, and longer than the settings are";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Path("state.json"));
        int early = -1;
        if (c.leftover) {
            std::ofstream(Path("state.json.tmp")) << leftover_text;
            // The mode is set explicitly because the one given at creation depends on the current
            // umask.
            ASSERT_EQ(::chmod(Path("state.json.tmp").c_str(), c.mode), 0);
            if (c.owner != 0 && ::chown(Path("state.json.tmp").c_str(), c.owner, c.owner) != 0) {
                GTEST_SKIP() << "a file cannot be given to another user here: " << std::strerror(errno);
            }
            // An open descriptor stays with the old file even after its name is gone. If the save
            // wrote into the leftover, the settings would be readable through it.
            early = ::open(Path("state.json.tmp").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(early, 0);
        }
        // The umask belongs to the whole process, so it is put back right after the save, before
        // any check can fail.
        const mode_t previous_mask = ::umask(c.mask);
        const bool saved = provider_.SaveJson(document_, "state.json");
        ::umask(previous_mask);
        // Starts with the expected text, so the row without a leftover passes the comparison
        // below.
        std::string seen_early = leftover_text;
        if (early >= 0) {
            char seen[256];
            // Reads at offset 0 and more than the leftover holds, so text written over it or
            // appended to it would show.
            const ssize_t size = ::pread(early, seen, sizeof seen, 0);
            ::close(early);
            seen_early.assign(seen, size > 0 ? static_cast<size_t>(size) : 0);
        }

        EXPECT_TRUE(saved);
        EXPECT_EQ(seen_early, leftover_text);
        struct stat status {};
        // lstat looks at the name itself, so a link left in place of a regular file would not
        // pass.
        ASSERT_EQ(::lstat(Path("state.json").c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_uid, ::geteuid());
        EXPECT_EQ(FileText(Path("state.json")), R"({
    "settings": {
        "wm": {
            "online_passwd": "secret"
        }
    }
})");
        // symlink_status does not follow links, so a link that leads nowhere would count as an
        // entry left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(Path("state.json.tmp"))));
    }
    EXPECT_TRUE(LogLines(ERROR).empty());
}

// What the save cannot replace at the temporary name fails it with the
// ERROR line; the state file stays as it was, and what was found there gets
// none of the settings.
TEST_F(FileProviderTest, AnEntryThatCannotBeReplacedFailsTheSave) {
    struct Case {
        const char* what;
        bool directory;    // else another user's file open to all
        bool as_stranger;  // the save runs as a third user, who may not change the folder
        int code;
    };
    // The directory is not empty and so cannot simply be removed. In the second row the file is
    // open to all, so writing into it would work, but replacing it needs write access to the
    // folder. The save must fail there and not fall back to writing into it.
    const Case cases[] = {
        {"a directory", true, false, EISDIR},
        {"a file in a folder the saving user cannot change", false, true, EACCES},
    };
    // The saving user of the second row is neither owner nor root and has to be able to pass
    // through this folder.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a folder of its own, since the entries of the first row cannot be replaced
        // and the second changes the owner.
        const std::string storage = Path(std::to_string(index++).c_str());
        fs::create_directory(storage);
        const std::string temporary = storage + "/state.json.tmp";
        std::ofstream(storage + "/state.json") << "{\"old\":1}";
        if (c.directory) {
            fs::create_directories(temporary + "/inside");
        } else {
            std::ofstream(temporary) << "theirs";
            ASSERT_EQ(::chmod(temporary.c_str(), 0666), 0);
        }
        if (c.as_stranger) {
            for (const std::string& path : {temporary, storage + "/state.json", storage}) {
                if (::chown(path.c_str(), kOtherUser, kOtherUser) != 0) {
                    GTEST_SKIP() << "a file cannot be given to another user here: " << std::strerror(errno);
                }
            }
        }
        CPreset_Provider_File provider;
        ASSERT_TRUE(provider.SetDirectory(storage));
        lumo::host::LogRecorder::Instance().Clear();
        // Held in an optional so that the other identity can be ended right after the save;
        // leaving the test early ends it as well.
        std::optional<FileAccessAs> stranger;
        if (c.as_stranger) {
            stranger.emplace(kOtherUser + 1);
            if (!stranger->Active()) GTEST_SKIP() << "file accesses cannot be run as another user here";
        }
        const bool saved = provider.SaveJson(document_, "state.json");
        // Back to the test's own access before the files are read and checked.
        stranger.reset();

        EXPECT_FALSE(saved);
        EXPECT_EQ(provider.LastError(), c.code);
        EXPECT_EQ(LogLines(ERROR, std::string("Failed to save  state.json.tmp:") + std::strerror(c.code)).size(), 1u);
        EXPECT_EQ(FileText(storage + "/state.json"), "{\"old\":1}");
        if (c.directory) {
            EXPECT_TRUE(fs::is_directory(temporary + "/inside"));
        } else {
            EXPECT_EQ(FileText(temporary), "theirs");
        }
    }
}

// Unlike a leftover regular file, a link at the temporary name is not replaced. Writing through it
// would overwrite the file it leads to, so the save fails with ELOOP and leaves the target and the
// state file alone.
TEST_F(FileProviderTest, ALinkAtTheTemporaryNameLeavesItsTargetAlone) {
    const std::string target = Path("elsewhere.txt");
    std::ofstream(target) << "precious";
    fs::create_symlink(target, Path("state.json.tmp"));
    std::ofstream(Path("state.json")) << "{\"old\":1}";

    EXPECT_FALSE(provider_.SaveJson(document_, "state.json"));
    EXPECT_EQ(provider_.LastError(), ELOOP);
    EXPECT_EQ(FileText(target), "precious");
    EXPECT_EQ(FileText(Path("state.json")), "{\"old\":1}");
    const std::vector<std::string> errors = LogLines(ERROR, "Failed to save  state.json.tmp:");
    ASSERT_EQ(errors.size(), 1u);
    // The error line names the file and the cause; the settings that could not be saved must not
    // appear in it.
    EXPECT_EQ(errors[0].find("secret"), std::string::npos);
}

// A state file may be a link to the file that holds the settings: it is read
// through the link. A save renames its new file over the name, so the link
// becomes a file of its own and the file it led to keeps its text.
TEST_F(FileProviderTest, AStateFileThatIsALinkIsReadAndTheFirstSaveReplacesTheLink) {
    const std::string linked = R"({"settings":{"wm":{"on":true,"channelname":"linked"}}})";
    fs::create_directories(Path("shared"));
    std::ofstream(Path("shared/settings.json")) << linked;
    // The link target is relative and is resolved from the folder that holds the link, not from
    // the working directory.
    fs::create_symlink(fs::path("shared") / "settings.json", Path("state.json"));

    control_test::TestInstance instance(false, Parameters{});
    auto provider = std::make_shared<CPreset_Provider_File>();
    ASSERT_TRUE(provider->SetDirectory(dir_));
    instance.StateStore().SetProvider(provider);
    EXPECT_TRUE(instance.LoadState());
    EXPECT_TRUE(LogLines(ERROR).empty());
    EXPECT_EQ(instance.engine.state_loaded, 1);
    {
        // The instance's state is read and changed directly here, so the lock is held for the
        // whole block.
        std::lock_guard<std::mutex> lock(instance.ControlMutex());
        EXPECT_TRUE(instance.State().settings.on);
        EXPECT_EQ(instance.State().settings.channelname, "linked");
        // A changed value makes the save distinguishable: "mine" has to be in the new file, and
        // the linked one keeps "linked".
        instance.State().settings.channelname = "mine";
    }

    ASSERT_TRUE(instance.SaveState());
    EXPECT_FALSE(fs::is_symlink(Path("state.json")));
    EXPECT_NE(FileText(Path("state.json")).find("\"channelname\": \"mine\""), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(Path("state.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The rename replaced the name and not the content behind it, so the shared file is the same
    // byte for byte.
    EXPECT_EQ(FileText(Path("shared/settings.json")), linked);
    EXPECT_EQ(provider->List(), std::vector<fs::path>{"state.json"}) << "nothing was kept aside";
}

TEST_F(FileProviderTest, FailedWritesAndRenamesKeepTheStateFile) {
    std::ofstream(Path("state.json")) << "{\"old\":1}";
    {
        // The limit ends with this block, so it does not affect the files written further down.
        FileSizeLimit limit(8);  // the write fails as on a full disk
        EXPECT_FALSE(provider_.SaveJson(document_, "state.json"));
    }
    EXPECT_EQ(provider_.LastError(), EFBIG);
    EXPECT_EQ(FileText(Path("state.json")), "{\"old\":1}");

    // A state file that is a directory with content cannot be replaced.
    fs::remove(Path("state.json"));
    // Renaming a file over a directory fails, so this reaches the second step of the save after
    // the first has worked.
    fs::create_directories(Path("state.json") + "/inside");
    EXPECT_FALSE(provider_.SaveJson(document_, "state.json"));
    EXPECT_NE(provider_.LastError(), 0);
    // After a failed rename the complete new text stays under the temporary name; the ERROR line
    // checked below names that file.
    EXPECT_TRUE(fs::exists(Path("state.json.tmp")));
    EXPECT_TRUE(fs::is_directory(Path("state.json")));
    const std::vector<std::string> errors = LogLines(ERROR, "Rename " + Path("state.json.tmp") + " to ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(" failed: "), std::string::npos);
}

TEST_F(FileProviderTest, APipeAtTheTemporaryNameFailsTheSave) {
    // A pipe cannot be synced, and its reader would get the settings: the
    // save refuses it before writing and must not go on to the rename. Its
    // reading end is open first, so a write would never wait.
    const std::string fifo = Path("state.json.tmp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer, and there is none yet.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(provider_.SaveJson(document_, "state.json"));
    EXPECT_EQ(provider_.LastError(), EINVAL);
    EXPECT_FALSE(fs::exists(Path("state.json")));
    char seen[64];
    // A result of 0 means end of file: nothing was written and no writer is left. Data would give
    // a positive number, and a writer still open would give -1.
    EXPECT_EQ(::read(reader, seen, sizeof seen), 0) << "nothing reached the reader";
    EXPECT_EQ(LogLines(ERROR, "Failed to save  state.json.tmp:").size(), 1u);
    ::close(reader);
}

// A parse on a thread with a small stack.
struct SmallStackParse {
    CPreset_Provider* provider;
    // The results start as a success with code 0, so the test fails if the thread does not get as
    // far as parsing.
    bool parsed = true;
    int code = 0;
    static void* Run(void* argument) {
        auto* self = static_cast<SmallStackParse*>(argument);
        rapidjson::Document document;
        self->parsed = self->provider->ParseJson(document, "state.json");
        self->code = self->provider->LastError();
        return nullptr;
    }
};

TEST(DeepNestingTest, AHundredThousandBracketsStopOnASmallStack) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t kStack = 1024 * 1024;  // instrumented frames are larger
#else
    // 256 KiB for 100,000 brackets is less than three bytes a level, so a parse that went one call
    // deeper for each of them would overrun the stack. It has to stop at the depth limit.
    constexpr size_t kStack = 256 * 1024;
#endif
    CPreset_Provider_Memory provider;
    *provider.OpenWrite("state.json", std::ios::out) << std::string(100000, '[');
    SmallStackParse parse{&provider};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The thread is made with pthreads because std::thread has no way to choose a stack size.
    pthread_attr_setstacksize(&attributes, kStack);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, &SmallStackParse::Run, &parse), 0);
    // The join comes before the results are read, so the thread has finished writing them, and
    // parse and provider outlive it.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_FALSE(parse.parsed);
    EXPECT_EQ(parse.code, kJsonStopped);
}

TEST(ContainerTest, AnEmptyKubernetesVariableCounts) {
    // The variable is set but empty: its presence decides, so a check for a non-empty value would
    // miss the container. It is removed again afterwards because the environment is shared by the
    // tests of this process.
    ASSERT_EQ(::setenv("KUBERNETES_SERVICE_HOST", "", 1), 0);
    EXPECT_TRUE(DetectContainer());
    ::unsetenv("KUBERNETES_SERVICE_HOST");
}

}  // namespace
