/*
 * Tests the two preset providers, one that keeps texts in memory and one that works on a
 * directory. The memory tests follow a text from an open write stream to the moment it becomes
 * readable, then through rename, listing and removal. The file tests use a temporary directory and
 * cover how the working directory is chosen and which entries are visible. Error codes and their
 * texts are checked through the shared provider interface.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ControlTestSupport.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace quorvel;
using control_test::CaptureLog;
using control_test::LogLines;
namespace fs = std::filesystem;

std::string Read(CPreset_Provider& provider, const fs::path& name) {
    std::unique_ptr<std::istream> in = provider.OpenRead(name, std::ios::in);
    return in ? std::string(std::istreambuf_iterator<char>(*in), {}) : std::string("<none>");
}

// A text is stored when its write stream is destroyed. A temporary stream dies at the end of its
// statement, so the one-line writes below are readable from the next line on.
TEST(MemoryProviderTest, TextsAppearWhenTheirStreamEnds) {
    CPreset_Provider_Memory provider;
    EXPECT_TRUE(provider.IsGood());
    EXPECT_FALSE(provider.IsReadOnly());
    EXPECT_TRUE(provider.FullName().empty());

    EXPECT_EQ(Read(provider, "state.json"), "<none>");
    EXPECT_EQ(provider.LastError(), ENOENT);
    EXPECT_EQ(provider.ErrorText(), std::strerror(ENOENT));

    std::unique_ptr<std::ostream> out = provider.OpenWrite("state.json.tmp", std::ios::out);
    ASSERT_NE(out, nullptr);
    *out << "new";
    EXPECT_EQ(Read(provider, "state.json.tmp"), "");  // a new name reads empty while it is written
    out.reset();
    EXPECT_EQ(Read(provider, "state.json.tmp"), "new");

    *provider.OpenWrite("state.json", std::ios::out) << "old";
    {
        // Held in a block so that the old text can be read while the rewrite is open; leaving the
        // block stores "changed".
        std::unique_ptr<std::ostream> rewrite = provider.OpenWrite("state.json", std::ios::out);
        *rewrite << "changed";
        EXPECT_EQ(Read(provider, "state.json"), "old");  // an existing text stays until the end
    }
    EXPECT_EQ(Read(provider, "state.json"), "changed");

    // Renaming replaces an existing target, as in a save that writes a .tmp name first and then
    // moves it into place.
    EXPECT_TRUE(provider.Rename("state.json.tmp", "state.json"));
    EXPECT_EQ(Read(provider, "state.json"), "new");
    EXPECT_FALSE(provider.Exists("state.json.tmp"));
    EXPECT_TRUE(provider.Rename("state.json", "state.json"));  // onto itself: kept
    EXPECT_EQ(Read(provider, "state.json"), "new");

    provider.OpenRead("gone", std::ios::in);  // sets 2
    *provider.OpenWrite("b/x.json", std::ios::out) << "";
    *provider.OpenWrite("a.json", std::ios::out) << "";
    EXPECT_FALSE(provider.Rename("missing", "other"));
    EXPECT_FALSE(provider.Remove("missing"));
    EXPECT_EQ(provider.LastError(), ENOENT);  // neither touches the last error
    // Compared without sorting, so the memory provider has to list in name order. "b/x.json" needs
    // no directory to be created first.
    EXPECT_EQ(provider.List(), (std::vector<fs::path>{"a.json", "b/x.json", "state.json"}));
    EXPECT_TRUE(provider.Remove("a.json"));

    // A stream may outlive its provider.
    auto scoped = std::make_unique<CPreset_Provider_Memory>();
    // The stream is still open when the provider goes, so ending it must not reach into the
    // destroyed provider.
    std::unique_ptr<std::ostream> orphan = scoped->OpenWrite("late.json", std::ios::out);
    scoped.reset();
    *orphan << "written after the provider ended";
    orphan.reset();
}

TEST(ProviderErrorTextTest, Codes) {
    // Derives from the memory provider to set the code and the stored text directly, without
    // provoking real failures.
    struct TextProvider : CPreset_Provider_Memory {
        void Set(int code, std::string text) {
            SetLastError(code);
            SetErrorText(std::move(text));
        }
    } provider;
    struct Case {
        int code;
        const char* stored;
        // An owned string, because strerror may reuse its buffer on the next call.
        std::string text;
    };
    // Three rules show here: kJsonEmpty has a fixed text, the other JSON codes prefer the stored
    // text and fall back to a general one when it is empty, and system codes use strerror whatever
    // is stored.
    const Case cases[] = {
        {kJsonEmpty, "ignored", "File is empty"},
        {kJsonSyntaxError, "", "JSON Parsing error"},
        {kJsonSyntaxError, "parse message", "parse message"},
        {kJsonContentError, "", "JSON Parsing error"},
        {kJsonStopped, "stopped", "stopped"},
        {EIO, "JSON serialization failed", std::strerror(EIO)},
        {0, "", std::strerror(0)},
    };
    for (const Case& c : cases) {
        provider.Set(c.code, c.stored);
        EXPECT_EQ(provider.ErrorText(), c.text) << c.code;
    }
}

class FileProviderDirectoryTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        CaptureLog(WARN);
    }
    CPreset_Provider_File provider_;
};

TEST_F(FileProviderDirectoryTest, AMissingDirectoryIsNotGoodUntilItExists) {
    const std::string storage = Path("storage");
    EXPECT_FALSE(provider_.SetDirectory(storage));
    EXPECT_EQ(LogLines(ERROR, "State directory " + storage + " does not exists, can not start").size(), 1u);
    EXPECT_FALSE(provider_.IsGood());
    EXPECT_TRUE(provider_.IsReadOnly());
    EXPECT_TRUE(provider_.FullName().empty());

    // SetDirectory failed but the path was remembered, so the provider turns good without a second
    // call once the directory exists.
    fs::create_directory(storage);
    EXPECT_TRUE(provider_.IsGood());
    EXPECT_FALSE(provider_.IsReadOnly());
    EXPECT_EQ(provider_.FullName(), storage);
    fs::remove(storage);
    EXPECT_TRUE(provider_.IsGood());  // only a positive answer is remembered
}

TEST_F(FileProviderDirectoryTest, TheStateSubdirectoryIsChosenWhenOnlyItHoldsTheStateFile) {
    fs::create_directories(Path("state"));
    std::ofstream(Path("state/state.json")) << "{}";
    EXPECT_TRUE(provider_.SetDirectory(dir_));
    EXPECT_EQ(provider_.Directory(), fs::path(dir_) / "state");

    // With a state file in both places the outer directory wins, and calling SetDirectory again
    // makes the choice anew.
    std::ofstream(Path("state.json")) << "{}";
    EXPECT_TRUE(provider_.SetDirectory(dir_));
    EXPECT_EQ(provider_.Directory(), fs::path(dir_));
}

TEST_F(FileProviderDirectoryTest, ExistsRemoveAndList) {
    ASSERT_TRUE(provider_.SetDirectory(dir_));
    std::ofstream(Path("a.json")) << "{}";
    std::ofstream(Path("b.json")) << "{}";
    fs::create_directory(Path("sub"));
    std::ofstream(Path("sub/c.json")) << "{}";
    // A link to a file is listed like a file. The dangling link is neither listed nor reported by
    // Exists.
    fs::create_symlink(Path("a.json"), Path("link.json"));
    fs::create_symlink(Path("missing"), Path("dangling.json"));

    std::vector<fs::path> names = provider_.List();
    // Directory iteration has no fixed order. "sub" and its c.json are absent, since the list
    // holds just files at the top level, yet Exists accepts a directory.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{"a.json", "b.json", "link.json"}));
    EXPECT_TRUE(provider_.Exists("sub"));
    EXPECT_FALSE(provider_.Exists("dangling.json"));

    EXPECT_TRUE(provider_.Remove("b.json"));
    EXPECT_FALSE(provider_.Exists("b.json"));
    // Differs from the memory provider, whose Remove returns false for a missing name.
    EXPECT_TRUE(provider_.Remove("b.json"));  // missing: nothing to do
    EXPECT_FALSE(provider_.Remove("sub"));    // a directory with content
    EXPECT_NE(provider_.LastError(), 0);
}

}  // namespace
