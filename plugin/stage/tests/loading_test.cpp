// Module start and exit as the plug-in runs them: a copy of the test module
// (the stage with a few probes) in a temporary directory, beside the real
// embedder libraries or fakes of them, started and stopped through the
// module functions. Each directory holds its own copies, so each test loads
// its own module and libraries.

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EmbedderLibrary.hpp"
#include "LibraryTestSupport.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

constexpr const char* kFileName = "liblumofileaudioembedder.so";
constexpr const char* kLiveName = "liblumoliveaudioembedder.so";

// Availability bits of StageProbe_Availability.
constexpr int kFile = 1;
constexpr int kFileOnline = 2;
constexpr int kLive = 4;
constexpr int kLiveOnline = 8;

// A loaded copy of the test module.
struct Module {
    explicit Module(const std::string& path) : library(path) {}

    embedder_test::LoadedLibrary library;
    int (*init)() = library.Bind<int (*)()>("StageProbe_Init");
    void (*exit)() = library.Bind<void (*)()>("StageProbe_Exit");
    const char* (*log)() = library.Bind<const char* (*)()>("StageProbe_Log");
    // 0 file offline, 1 live offline, 2 file online, 3 live online.
    int (*create)(int) = library.Bind<int (*)(int)>("StageProbe_Create");
    int (*destroy)() = library.Bind<int (*)()>("StageProbe_Destroy");
    int (*availability)() = library.Bind<int (*)()>("StageProbe_Availability");
};

std::string VersionOf(const char* library) {
    embedder_test::LoadedLibrary loaded(library);
    return loaded.Bind<const char* (*)()>("QuorvelMedia_GetVersion")();
}

std::string VersionLine(const std::string& version, const char* mode, bool online) {
    return "INFO QUORVEL: Loaded library version " + version + mode + (online ? " [Online support]" : "") + "\n";
}

class LoadingTest : public TempDirTest {
protected:
    void Place(const char* source, const char* name) { std::filesystem::copy_file(source, Path(name)); }
    std::unique_ptr<Module> Start() {
        std::filesystem::copy_file(LUMO_STAGE_TEST_MODULE, Path("libpraxon.quorvel"));
        return std::make_unique<Module>(Path("libpraxon.quorvel"));
    }
    // Whether the library file in the test directory is loaded.
    bool Mapped(const char* name) {
        void* handle = ::dlopen(Path(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) ::dlclose(handle);
        return handle != nullptr;
    }
};

TEST_F(LoadingTest, BothLibrariesLogTheirVersionsLiveFirstAndASecondStartOpensNothing) {
    Place(LUMO_FILE_LIBRARY_PATH, kFileName);
    Place(LUMO_LIVE_LIBRARY_PATH, kLiveName);
    auto module = Start();
    const std::string lines = VersionLine(VersionOf(LUMO_LIVE_LIBRARY_PATH), " (live mode)", true) +
                              VersionLine(VersionOf(LUMO_FILE_LIBRARY_PATH), " (file mode)", true);
    ASSERT_EQ(module->init(), 1);
    EXPECT_EQ(module->log(), lines);
    EXPECT_EQ(module->availability(), kFile | kFileOnline | kLive | kLiveOnline);

    // The host stops and starts the module again: with the files gone, the
    // libraries loaded the first time still serve.
    std::filesystem::remove(Path(kFileName));
    std::filesystem::remove(Path(kLiveName));
    ASSERT_EQ(module->init(), 1);
    EXPECT_EQ(module->log(), lines);
    EXPECT_EQ(module->create(0), 0);
    EXPECT_EQ(module->destroy(), 0);
    module->exit();
}

TEST_F(LoadingTest, WhatEachDirectoryOffers) {
    struct Case {
        const char* name;
        const char* file;  // the file placed under each name, or null
        const char* live;
        int init;
        std::string log;  // "<dir>" stands for the directory
        int availability;
    };
    const std::string liveLine = VersionLine(VersionOf(LUMO_LIVE_LIBRARY_PATH), " (live mode)", true);
    const std::vector<Case> cases = {
        {"only the live library", nullptr, LUMO_LIVE_LIBRARY_PATH, 1, liveLine, kLive | kLiveOnline},
        {"none", nullptr, nullptr, 0, "FATAL QUORVEL: dynamic library not found in <dir>, so disabled\n", 0},
        {"a file library without destroy entry", LUMO_FAKE_EMBEDDER_NO_DESTROY, LUMO_LIVE_LIBRARY_PATH, 1, liveLine,
         kLive | kLiveOnline},
        {"a file library without online factory", LUMO_FAKE_EMBEDDER_NO_ONLINE, nullptr, 1,
         "INFO QUORVEL: Loaded library version 0.0.7.fake (file mode)\n", kFile},
        {"a null version text", LUMO_FAKE_EMBEDDER_NULL_VERSION, nullptr, 1,
         "INFO QUORVEL: Loaded library version (null) (file mode) [Online support]\n", kFile | kFileOnline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.file != nullptr) Place(c.file, kFileName);
        if (c.live != nullptr) Place(c.live, kLiveName);
        auto module = Start();
        EXPECT_EQ(module->init(), c.init);
        std::string expected = c.log;
        if (const auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, dir_);
        EXPECT_EQ(module->log(), expected);
        EXPECT_EQ(module->availability(), c.availability);
        if ((c.availability & kFile) == 0) {
            // Every file-mode create operation answers 1.
            EXPECT_EQ(module->create(0), 1);
            EXPECT_EQ(module->create(2), 1);
        }
        // An opened library that lacks a required entry stays open until
        // module exit.
        EXPECT_EQ(Mapped(kFileName), c.file != nullptr);
        EXPECT_EQ(Mapped(kLiveName), c.live != nullptr);
        module->exit();
        EXPECT_FALSE(Mapped(kFileName));
        EXPECT_FALSE(Mapped(kLiveName));
        EXPECT_EQ(module->availability(), 0);
    }
}

// The host exits with an instance alive: the library whose embedder still
// runs stays mapped, the other is closed; the embedder can still be
// destroyed, and a later exit closes its library.
TEST_F(LoadingTest, ModuleExitKeepsALibraryMappedWhileItsEmbedderLives) {
    Place(LUMO_FILE_LIBRARY_PATH, kFileName);
    Place(LUMO_LIVE_LIBRARY_PATH, kLiveName);
    auto module = Start();
    ASSERT_EQ(module->init(), 1);
    ASSERT_EQ(module->create(0), 0);
    module->exit();
    EXPECT_TRUE(Mapped(kFileName));
    EXPECT_FALSE(Mapped(kLiveName));
    EXPECT_EQ(module->availability(), kFile | kFileOnline);
    EXPECT_EQ(module->destroy(), 0);
    module->exit();
    EXPECT_FALSE(Mapped(kFileName));
    EXPECT_EQ(module->availability(), 0);
}

std::string Command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out;
}

TEST(ModuleLinkage, TheModuleNeedsNeitherLibraryAndTheFileLibraryExportsTheFactoryTheStageBinds) {
    for (const char* module : {LUMO_STAGE_TEST_MODULE, LUMO_PLUGIN_MODULE_PATH}) {
        const std::string dynamic = Command("readelf -d '" + std::string(module) + "'");
        ASSERT_NE(dynamic.find("Dynamic section"), std::string::npos) << dynamic;
        EXPECT_EQ(dynamic.find("lumofileaudioembedder"), std::string::npos) << dynamic;
        EXPECT_EQ(dynamic.find("lumoliveaudioembedder"), std::string::npos) << dynamic;
    }
    const std::set<std::string> file = embedder_test::DefinedDynamicSymbols(LUMO_FILE_LIBRARY_PATH);
    EXPECT_EQ(file.count(quorvel::stage_baseline::FileLibraryNames::kCreateOnline), 1u);
    const std::set<std::string> live = embedder_test::DefinedDynamicSymbols(LUMO_LIVE_LIBRARY_PATH);
    EXPECT_EQ(live.count(quorvel::stage_baseline::LiveLibraryNames::kCreateOnline), 1u);
}

}  // namespace
