#include "embedder_api/VersionRegistry.hpp"

#include <cstdio>
#include <cstring>
#include <locale>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace QuorvelMedia {

const char* GetBuildDate() { return "Mar 22 2024"; }

// Weak: each embedder library's entry file supplies its own build time; the
// static library on its own (tests, tools) answers the file-mode library's.
__attribute__((weak)) const char* GetBuildTime() { return "17:37:40"; }

const char* GetLibraryVersion() { return "9.0.0"; }
const char* GetBuildRevision() { return "45695058"; }
const char* GetVersionHash() { return "2b94052"; }
const char* GetFullVersion() { return "9.0.0-45695058-"; }
const char* GetBuildInformation() { return ""; }
const char* GetBuildAddress() { return ""; }

namespace {

// Empty in these libraries, which therefore count as beta builds.
constexpr const char* kBuildType = "";

struct Registry {
    Registry() {
        for (const VersionRegistry::Component& component : VersionRegistry::Components()) {
            entries[component.key] = VersionRegistry::ComponentVersion(component);
        }
    }
    // Guards `entries`: after start-up the table is mostly read, but a getter
    // of an absent key inserts it, and std::map must not be read while it is
    // being changed. Node addresses stay stable, so value pointers handed out
    // remain valid after the lock is released.
    std::mutex mutex;
    std::map<std::string, std::string> entries{
        {"PRODUCT_VERSION", GetLibraryVersion()}, {"WM_BUILD_REVISION", GetBuildRevision()},
        {"WM_GIT_HASH", GetVersionHash()},        {"WM_BUILD_INFO", GetBuildInformation()},
        {"WM_BUILD_URL", GetBuildAddress()},
    };
};

// Built, and filled, on first use; function-local statics are initialised
// once even when several threads (or static initialisers of other units) get
// here first.
Registry& Instance() {
    static Registry registry;
    return registry;
}

// Static initialisation of the library builds the registry before any
// exported function can run.
[[maybe_unused]] const bool g_registryBuilt = (VersionRegistry::EnsureBuilt(), true);

int MonthFromName(const std::string& name) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == kMonths[i]) return i + 1;
    }
    throw std::logic_error("Error parsing BUILD month: '" + name + "'");
}

std::string TwoDigits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

}  // namespace

void VersionRegistry::EnsureBuilt() { Instance(); }

const char* VersionRegistry::Get(const std::string& key) {
    Registry& registry = Instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.entries[key].c_str();
}

bool VersionRegistry::Contains(const std::string& key) {
    Registry& registry = Instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.entries.count(key) != 0;
}

std::size_t VersionRegistry::Size() {
    Registry& registry = Instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.entries.size();
}

const char* VersionRegistry::GetBuildDate() { return Get("WM_BUILD_DATE"); }
const char* VersionRegistry::GetBuildRevision() { return Get("WM_BUILD_REVISION"); }
const char* VersionRegistry::GetReleaseNumber() { return Get("WM_RELEASE_NUMBER"); }
const char* VersionRegistry::GetProductVersion() { return Get("PRODUCT_VERSION"); }
const char* VersionRegistry::GetBuildInfo() { return Get("WM_BUILD_INFO"); }
const char* VersionRegistry::GetGitHash() { return Get("WM_GIT_HASH"); }
const char* VersionRegistry::GetBuildUrl() { return Get("WM_BUILD_URL"); }

std::string VersionRegistry::GetBuildName() {
    const std::string url = GetBuildUrl();
    const std::string::size_type slash = url.rfind('/');
    if (slash == std::string::npos) throw std::runtime_error("Invalid build url");
    return url.substr(slash + 1);
}

std::string VersionRegistry::GetBuildName(const std::string& name) {
    return WithBetaSuffix(name.empty() ? GetBuildName() : name);
}

bool VersionRegistry::IsReleaseBuild() { return std::string(kBuildType).find("RELEASE") != std::string::npos; }

std::string VersionRegistry::WithBetaSuffix(const std::string& version, bool plain) {
    if (plain || IsReleaseBuild()) return version;
    return version + ".BETA";
}

std::string VersionRegistry::BuildStamp(const std::string& date, const std::string& time) {
    // The build texts are read in the classic locale: a host's global locale
    // could otherwise take a separator for digit grouping.
    std::istringstream dateStream(date);
    dateStream.imbue(std::locale::classic());
    std::string monthName;
    int day = -1;
    int year = -1;
    if (!(dateStream >> monthName)) {
        throw std::logic_error("Error parsing BUILD date: '" + date + "'");
    }
    const int month = MonthFromName(monthName);
    if (!(dateStream >> day >> year) || day < 1 || day > 31 || year < 0) {
        throw std::logic_error("Error parsing BUILD date: '" + date + "'");
    }

    // Hours, one separator character, minutes; the seconds do not matter.
    std::istringstream timeStream(time);
    timeStream.imbue(std::locale::classic());
    int hours = -1;
    int minutes = -1;
    char separator = 0;
    if (!(timeStream >> hours) || !timeStream.get(separator) || !(timeStream >> minutes) || hours < 0 || hours > 23 ||
        minutes < 0 || minutes > 59) {
        throw std::logic_error("Error parsing BUILD time: '" + time + "'");
    }

    return TwoDigits(year % 100) + TwoDigits(month) + TwoDigits(day) + TwoDigits(hours) + TwoDigits(minutes);
}

std::string VersionRegistry::BuildStamp() {
    return BuildStamp(QuorvelMedia::GetBuildDate(), QuorvelMedia::GetBuildTime());
}

const std::vector<VersionRegistry::Component>& VersionRegistry::Components() {
    // The parts each embedder library is built from, all from this source
    // tree and so at the library's version. The watermark core and the engine
    // carry the beta mark as their build tag does.
    static const std::vector<Component> components = {
        {"WM_SUPPORT_VERSION", GetLibraryVersion(), false},  {"WM_DSP_VERSION", GetLibraryVersion(), false},
        {"WM_WATERMARK_VERSION", GetLibraryVersion(), true}, {"WM_ENGINE_VERSION", GetLibraryVersion(), true},
        {"WM_EMBEDDER_VERSION", GetLibraryVersion(), false}, {"WM_ONLINE_VERSION", GetLibraryVersion(), false},
    };
    return components;
}

std::string VersionRegistry::ComponentVersion(const Component& component) {
    if (IsReleaseBuild()) return component.baseVersion;
    return WithBetaSuffix(component.baseVersion, !component.beta) + "." + BuildStamp();
}

const char* GetVersion() {
    static char buffer[VersionRegistry::kVersionBufferSize];
    // Callers read the buffer without a lock, so it is written only when the
    // text changes (never, once the registry is built): concurrent calls then
    // only read it.
    static std::mutex bufferMutex;
    const std::string text =
        std::string(VersionRegistry::GetProductVersion()) + "." + VersionRegistry::GetBuildRevision();
    std::lock_guard<std::mutex> lock(bufferMutex);
    char next[VersionRegistry::kVersionBufferSize] = {};
    std::strncpy(next, text.c_str(), sizeof next - 1);
    if (std::memcmp(buffer, next, sizeof next) != 0) std::memcpy(buffer, next, sizeof next);
    return buffer;
}

}  // namespace QuorvelMedia
