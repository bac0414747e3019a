// Opens the built embedder libraries the way the plug-in does (dlopen, dlsym)
// and checks what they export.

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using GetVersionFn = const char* (*)();

class LibraryHandle {
public:
    explicit LibraryHandle(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~LibraryHandle() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;
    void* get() const { return handle_; }

private:
    void* handle_;
};

class SharedLibraryTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedLibraryTest, ExportsGetVersionAndKeepsInternalsHidden) {
    LibraryHandle library(GetParam());
    ASSERT_NE(library.get(), nullptr) << dlerror();

    auto getVersion = reinterpret_cast<GetVersionFn>(dlsym(library.get(), "QuorvelMedia_GetVersion"));
    ASSERT_NE(getVersion, nullptr) << dlerror();
    const char* first = getVersion();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "9.0.0.45695058");
    // The text lives in a static buffer: the same pointer on every call.
    EXPECT_EQ(getVersion(), first);

    // Only the named C entry points are visible; the C++ functions behind them
    // stay inside the library.
    EXPECT_EQ(dlsym(library.get(), "_ZN12QuorvelMedia10GetVersionEv"), nullptr);
    EXPECT_EQ(dlsym(library.get(), "_ZN12QuorvelMedia12GetBuildTimeEv"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(EmbedderLibraries, SharedLibraryTest,
                         ::testing::Values(LUMO_FILE_LIBRARY_PATH, LUMO_LIVE_LIBRARY_PATH));

TEST(SharedLibraries, BothLoadedTogetherKeepTheirOwnState) {
    LibraryHandle file(LUMO_FILE_LIBRARY_PATH);
    LibraryHandle live(LUMO_LIVE_LIBRARY_PATH);
    ASSERT_NE(file.get(), nullptr) << dlerror();
    ASSERT_NE(live.get(), nullptr) << dlerror();
    auto fileVersion = reinterpret_cast<GetVersionFn>(dlsym(file.get(), "QuorvelMedia_GetVersion"));
    auto liveVersion = reinterpret_cast<GetVersionFn>(dlsym(live.get(), "QuorvelMedia_GetVersion"));
    ASSERT_NE(fileVersion, nullptr);
    ASSERT_NE(liveVersion, nullptr);
    EXPECT_NE(fileVersion, liveVersion);
    EXPECT_STREQ(fileVersion(), liveVersion());
    // Each library answers from its own buffer.
    EXPECT_NE(fileVersion(), liveVersion());
}

}  // namespace
