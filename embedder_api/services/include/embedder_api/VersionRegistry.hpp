#pragma once

// Build and version facts of an embedder library: the build constants compiled
// into it and a process-wide registry from key text to value text, filled once
// while the library starts.

#include <cstddef>
#include <string>
#include <vector>

namespace QuorvelMedia {

// Build constants. Each embedder library carries its own build time; the
// static library alone answers the file-mode library's.
const char* GetBuildDate();         // "Mar 22 2024"
const char* GetBuildTime();         // "17:37:40" (file mode), "17:39:16" (live mode)
const char* GetLibraryVersion();    // "9.0.0"
const char* GetBuildRevision();     // "45695058"
const char* GetVersionHash();       // "2b94052"
const char* GetFullVersion();       // "9.0.0-45695058-"
const char* GetBuildInformation();  // ""
const char* GetBuildAddress();      // ""

// "PRODUCT_VERSION" "." "WM_BUILD_REVISION" in a static 40-byte buffer (at
// most 39 characters); valid for the life of the process, never to be freed.
const char* GetVersion();

class VersionRegistry {
public:
    static constexpr std::size_t kVersionBufferSize = 40;

    // Fills the table while it is empty; later calls change nothing. Safe to
    // call from any thread and from static initialisation.
    static void EnsureBuilt();

    // Getters: the text stored under the key. A key never written is inserted
    // with an empty value. The pointer stays valid while the entry is not
    // written again (entries are never rewritten after the table is built).
    static const char* GetBuildDate();       // "WM_BUILD_DATE"
    static const char* GetBuildRevision();   // "WM_BUILD_REVISION"
    static const char* GetReleaseNumber();   // "WM_RELEASE_NUMBER"
    static const char* GetProductVersion();  // "PRODUCT_VERSION"
    static const char* GetBuildInfo();       // "WM_BUILD_INFO"
    static const char* GetGitHash();         // "WM_GIT_HASH"
    static const char* GetBuildUrl();        // "WM_BUILD_URL"

    // Generic form of the getters above (inserts an absent key).
    static const char* Get(const std::string& key);
    // Read-only look-ups that never insert.
    static bool Contains(const std::string& key);
    static std::size_t Size();

    // Part of "WM_BUILD_URL" after its last '/'; throws std::runtime_error
    // "Invalid build url" when the value holds no '/'.
    static std::string GetBuildName();
    // `name` when not empty, else GetBuildName(); ".BETA" appended in a beta
    // build.
    static std::string GetBuildName(const std::string& name);

    // A build counts as release only when its build-type text holds
    // "RELEASE"; these libraries carry an empty build type, so they are beta.
    static bool IsReleaseBuild();
    // `version` with ".BETA" appended in a beta build unless `plain`.
    static std::string WithBetaSuffix(const std::string& version, bool plain = false);

    // Two-digit year, month, day, hour and minute of a compiler date text
    // ("Mar 22 2024") and time text ("17:37:40"): "2403221737". Throws
    // std::logic_error "Error parsing BUILD month: '<name>'" for an unknown
    // month name, and std::logic_error for any other unreadable text.
    static std::string BuildStamp(const std::string& date, const std::string& time);
    // The stamp of this library's build date and time.
    static std::string BuildStamp();

    // Version entries of the software components the library is made of,
    // "WM_<COMPONENT>_VERSION". Nothing in the libraries reads them.
    struct Component {
        const char* key;
        const char* baseVersion;
        bool beta;  // ".BETA" goes after the base version in a beta build
    };
    static const std::vector<Component>& Components();
    // The entry's value: the base version, then in a beta build ".BETA" (for
    // the components that carry it) and "." with the build stamp, as in
    // "9.0.0.BETA.2403221737".
    static std::string ComponentVersion(const Component& component);
};

}  // namespace QuorvelMedia
