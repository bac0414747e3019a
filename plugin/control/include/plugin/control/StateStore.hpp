#pragma once

// The state store of a plug-in instance: keeps settings.wm of the instance's
// state tree in a JSON state file of the instance's storage provider. It
// loads the branch when the host loads the state, writes it back when the
// host saves (only when it differs from what the file holds) and reloads it
// when the host reports the file changed.
//
// Locking: one store mutex around each of LoadState, SaveSettingsIfChanged
// and SynchronizeStateLoad, which host entries and the file-system event
// thread may call at once. The live branch is read and written under the
// owner's control mutex, taken inside the store mutex and never the other way
// round; file access runs outside the control mutex.
//
// A state file that exists but could not be read is never overwritten: the
// save that would replace it first moves it aside to the state file's name,
// ".bad-" and the UTC time, and fails when it cannot.

#include <rapidjson/document.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "plugin/control/CloudState.hpp"
#include "plugin/control/JsonDiagnostics.hpp"

namespace quorvel {

class CCloudProcessing;
class CPreset_Provider;
class Parameters;

// The flags of the state file's member reads: a member of the wrong type is
// skipped with a warning (0x100); a null settings value is no failure.
inline constexpr uint32_t kStateFileReadFlags = 0x316;

class CStateStore {
public:
    struct SyncResult {
        bool failed = false;
        bool changed = false;
    };

    // Reads DEBUG_PRESETLOAD: present with any value, it turns the debug
    // lines on. The provider starts as a memory provider.
    CStateStore(CCloudProcessing& owner, const Parameters& parameters);
    ~CStateStore();

    // Take the text of an option as the state (".json") or on-air (".onair")
    // file name: the extension is appended unless it is exactly there, a
    // directory part is dropped with a WARN, and a name that is a directory
    // of the working directory is refused with an ERROR.
    void SetStatePath(std::string_view value);
    void SetOnairPath(std::string_view value);
    std::filesystem::path StatePath() const;
    std::filesystem::path OnairPath() const;

    void SetReadOnly(bool read_only);
    bool ReadOnly() const;
    void SetProvider(std::shared_ptr<CPreset_Provider> provider);
    std::shared_ptr<CPreset_Provider> Provider() const;

    // True when the file was read (also when the provider is not usable,
    // which notifies the engine at once); false when the default state was
    // initialised instead, and written unless read-only.
    bool LoadState();
    // True when nothing had to be written, when the store or the provider is
    // read-only, or when the write succeeded. A failed write keeps the
    // difference: the next call tries again.
    bool SaveSettingsIfChanged();
    // Reloads the live branch from the file; changed when it differed.
    SyncResult SynchronizeStateLoad();

    // Reads the value of the member "settings" into the branch.
    static JsonDiagnostics ReadSettings(const rapidjson::Value& settings, CCloudSettings& target, uint32_t flags);
    // Adds or replaces the member `name` of the object with the branch
    // ("settings", then "wm" and its five members, the password in clear).
    static JsonDiagnostics WriteSettings(rapidjson::Value& target, JsonAllocator& allocator, std::string_view name,
                                         const CCloudSettings& settings);
    // One WARN line per warning: the prefix, ": ignored " and its text.
    static void LogIgnoredWarnings(std::string_view prefix, const JsonDiagnostics& diagnostics);

    CStateStore(const CStateStore&) = delete;
    CStateStore& operator=(const CStateStore&) = delete;

private:
    bool InitializeDefaultState();
    bool SaveLocked();
    bool KeepUnreadableEntry(CPreset_Provider& provider);
    void NoteReadFailure(int code);
    void Debug(std::string_view text) const;

    CCloudProcessing& owner_;
    bool debug_dumps_;

    mutable std::mutex mutex_;  // the store's own: its operations and the fields below
    rapidjson::Document document_;
    std::shared_ptr<CPreset_Provider> provider_;
    std::filesystem::path state_path_;
    std::filesystem::path onair_path_;
    bool read_only_ = false;
    // The stored entry exists and could not be read: it must not be
    // overwritten without being kept.
    bool unreadable_ = false;
};

}  // namespace quorvel
