/*
 * Keeps the owner's cloud settings in step with a JSON entry held by a preset provider. document_
 * is the content that saves compare against: a load fills it, and a save builds a fresh document
 * from the live settings and writes it when the two differ. unreadable_ ties both directions
 * together, since a load that could not use the entry sets it and the next save then moves that
 * entry aside before writing. mutex_ guards the store's own members and is taken before the
 * owner's control mutex, which covers the live settings; keep that order to avoid a deadlock.
 */
#include "plugin/control/StateStore.hpp"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "plugin/control/CloudProcessing.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/host/Parameters.hpp"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// The store's own path options: the extension each file gets and its texts.
struct PathOption {
    // Written with its dot, because fs::path::extension() returns the dot too and the two are
    // compared directly.
    const char* extension;
    const char* has_path;
    const char* is_directory;
    const char* using_suffix;
};

constexpr PathOption kStatePathOption{".json", "The state storage path has a path in it, ignored",
                                      "The state storage path is a directory, reverting to default",
                                      " to store preset state"};
constexpr PathOption kOnairPathOption{".onair", "The onair storage path has a path in it, ignored",
                                      "The onair storage path is a directory, reverting to default",
                                      " to store preset onair"};

// Turns a parameter text into a bare file name with the option's extension. "state" becomes
// "state.json", "state.txt" becomes "state.txt.json", and "/data/a.json" is cut to "a.json" with a
// warning. An empty value ends up as ".json". The callers hold mutex_, since target is one of the
// store's members.
void ApplyPathOption(std::string_view value, const PathOption& option, fs::path& target) {
    // Without a NUL, find gives npos and substr takes the whole view.
    std::string text(value.substr(0, value.find('\0')));
    if (fs::path(text).extension() != option.extension) text += option.extension;
    fs::path name(text);
    if (name.has_parent_path() || name.has_root_path()) {
        QUORVEL_LOG(WARN, option.has_path);
        name = name.filename();
    }
    std::error_code error;
    // The error_code form does not throw and answers false for a name that does not exist, so a
    // file still to be created is accepted. The bare name is looked up in the current directory of
    // the process. For a directory, target keeps whatever it held before the call.
    if (fs::is_directory(name, error)) {
        QUORVEL_LOG(ERROR, option.is_directory);
        return;
    }
    target = name;
    QUORVEL_LOG(VERB4, "Using " << name.string() << option.using_suffix);
}

// "20261216T231500Z" for the current UTC time.
std::string UtcStamp() {
    const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    // The stamp takes 16 characters and a NUL, well within the 32 bytes. The returned size leaves
    // the NUL out.
    const size_t size = ::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text, size);
}

// " JSON is not an object but " and the value: the store's own failure for
// settings and wm. Containers are named by their type only, since they may
// hold the password.
JsonDiagnostics NotAnObject(const rapidjson::Value& value) {
    const bool container = value.IsObject() || value.IsArray();
    return JsonDiagnostics::Failure(" JSON is not an object but " +
                                    (container ? DescribeJsonValueHidden(value) : DescribeJsonValue(value)));
}

// The value of the member "settings" of an object, or null.
const rapidjson::Value* SettingsOf(const rapidjson::Value& document) {
    // FindMember may only be called on an object, while a parsed file can hold any JSON value. The
    // pointer returned leads into the document and is good until that document is changed or
    // loaded again.
    if (!document.IsObject()) return nullptr;
    const auto settings = document.FindMember("settings");
    return settings == document.MemberEnd() ? nullptr : &settings->value;
}

}  // namespace

// Starts with a provider in memory, so the store has something to work on before SetProvider is
// called. The debug texts are on as soon as DEBUG_PRESETLOAD holds a value, whether true or false.
// The owner has to outlive the store, which reaches the settings and the control mutex through it.
CStateStore::CStateStore(CCloudProcessing& owner, const Parameters& parameters)
    : owner_(owner),
      debug_dumps_(parameters.GetBool("DEBUG_PRESETLOAD").has_value()),
      provider_(std::make_shared<CPreset_Provider_Memory>()),
      state_path_(kDefaultStateFileName) {}

CStateStore::~CStateStore() = default;

void CStateStore::SetStatePath(std::string_view value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ApplyPathOption(value, kStatePathOption, state_path_);
}

void CStateStore::SetOnairPath(std::string_view value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ApplyPathOption(value, kOnairPathOption, onair_path_);
}

// Returns a copy made under the lock, so the caller can go on using it while another thread sets a
// new path.
fs::path CStateStore::StatePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_path_;
}

fs::path CStateStore::OnairPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return onair_path_;
}

void CStateStore::SetReadOnly(bool read_only) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_only_ = read_only;
}

bool CStateStore::ReadOnly() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_only_;
}

// The provider must not be null, because loads and saves dereference it without a test. Waits for
// a running load or save to end. document_ stays as it is until the next load or save replaces it.
void CStateStore::SetProvider(std::shared_ptr<CPreset_Provider> provider) {
    std::lock_guard<std::mutex> lock(mutex_);
    provider_ = std::move(provider);
}

// The caller shares ownership, so the provider it got stays alive even when SetProvider replaces
// it meanwhile.
std::shared_ptr<CPreset_Provider> CStateStore::Provider() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return provider_;
}

void CStateStore::Debug(std::string_view text) const {
    if (debug_dumps_) QUORVEL_LOG(VERB, "(DEBUG_PRESETLOAD) " << text);
}

// Takes the errno-style code of the provider's last error and sets the flag both ways: ENOENT
// clears it, anything else makes the next save move the entry aside first. Called with mutex_
// held.
void CStateStore::NoteReadFailure(int code) {
    // A missing entry has nothing to keep.
    unreadable_ = code != ENOENT;
}

// Reads the entry into document_ and applies its settings to the live state. Returns false when
// the read failed or the document had no settings, after InitializeDefaultState has tried to write
// the current ones. On the paths that return true the owner is told that the engine state is
// loaded, even if the settings were rejected.
bool CStateStore::LoadState() {
    std::lock_guard<std::mutex> lock(mutex_);
    Debug("Loading state from storage");
    CPreset_Provider& provider = *provider_;
    // Without a usable provider the settings in memory stay in force. The owner is still notified
    // and nothing is written.
    if (!provider.IsGood()) {
        QUORVEL_LOG(WARN, "LoadState: no good provider");
        owner_.NotifyEngineStateLoaded();
        return true;
    }
    const std::string name = state_path_.string();
    // A state file that does not exist yet is read like any other: inside a
    // container its storage may be mounted late, and the load retries.
    if (!provider.LoadJson(document_, state_path_)) {
        QUORVEL_LOG(ERROR, "Loading " << name << ": failed to read file (" << provider.ErrorText() << ")");
        NoteReadFailure(provider.LastError());
        return InitializeDefaultState();
    }
    Debug("Loaded state file '" + name + "'");
    const rapidjson::Value* settings = SettingsOf(document_);
    if (settings == nullptr) {
        QUORVEL_LOG(ERROR, "Loading " << name << ": no settings");
        // The entry could be parsed but is of no use, so it is kept aside just like one that could
        // not be read.
        unreadable_ = true;
        return InitializeDefaultState();
    }

    JsonDiagnostics result;
    {
        // Members are read straight into the live settings here. If one fails, those read before
        // it stay applied, unlike in SynchronizeStateLoad, which works on a copy.
        std::lock_guard<std::mutex> control(owner_.ControlMutex());
        result = ReadSettings(*settings, owner_.State().settings, kStateFileReadFlags);
    }
    LogIgnoredWarnings("LoadState: settings", result);
    // Settings that are not an object are kept aside at the next save too.
    unreadable_ = !result.ok;
    if (!result.ok) QUORVEL_LOG(ERROR, "LoadState: failed to reload settings:" << result.ErrorText());

    // FindMember is allowed here because SettingsOf found a member, which proves that document_ is
    // an object.
    const auto preset = document_.FindMember("preset");
    if (preset == document_.MemberEnd()) {
        Debug("no preset data found in state");
    } else if (!preset->value.IsNull() && !preset->value.IsObject()) {
        QUORVEL_LOG(ERROR, "LoadState: failed to reload preset :" << NotAnObject(preset->value).ErrorText());
    } else {
        Debug("preset reloaded from state");
    }
    owner_.NotifyEngineStateLoaded();
    return true;
}

// Writes the settings the owner holds at this moment and returns false, which LoadState hands on
// as its own result. A failed save does not change that result. Called with mutex_ held, hence
// SaveLocked and not SaveSettingsIfChanged, which would lock the mutex a second time.
bool CStateStore::InitializeDefaultState() {
    QUORVEL_LOG(INFO, "Initializing default state");
    SaveLocked();
    Debug("Initializing default state: done");
    return false;
}

// True also covers "nothing to save" and "read-only". False means that a needed write failed and
// is still due.
bool CStateStore::SaveSettingsIfChanged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return SaveLocked();
}

// Expects mutex_ to be held. The control mutex is held just while the settings are copied into the
// fresh document, so slow storage does not block control requests.
bool CStateStore::SaveLocked() {
    rapidjson::Document fresh;
    fresh.SetObject();
    {
        std::lock_guard<std::mutex> control(owner_.ControlMutex());
        // The result needs no check: WriteSettings fails only on a target that is neither null nor
        // an object, and fresh was made an object above.
        WriteSettings(fresh, fresh.GetAllocator(), "settings", owner_.State().settings);
    }
    // The fresh document is the shallow side, which bounds the comparison.
    if (fresh == document_) return true;

    CPreset_Provider& provider = *provider_;
    if (read_only_ || provider.IsReadOnly()) {
        // Reported once: the next call with the same settings finds no difference.
        document_.Swap(fresh);
        QUORVEL_LOG(VERB3, "Settings changes detected (but state is read-only)");
        return true;
    }
    QUORVEL_LOG(VERB3, "Settings changes detected: saving");
    // Has to come before SaveJson, which would otherwise replace the one copy of the unreadable
    // content. If it cannot be moved, nothing is written.
    if (unreadable_ && !KeepUnreadableEntry(provider)) return false;
    if (!provider.SaveJson(fresh, state_path_)) {
        // The difference stays, so that every later call tries again.
        QUORVEL_LOG(ERROR, "Failed to save settings state (" << provider.ErrorText() << ")");
        return false;
    }
    // Swapping documents also swaps their allocators, so the values stay with the memory they live
    // in and the old content is freed with fresh.
    document_.Swap(fresh);
    return true;
}

// Renames the entry to, say, "state.json.bad-20261216T231500Z" so that the save can write a new
// one. Returns true when the way is free, and false when the save must not go on. Once the flag is
// cleared, a save that fails later can be retried without a second backup.
bool CStateStore::KeepUnreadableEntry(CPreset_Provider& provider) {
    // The entry may have vanished since the failed read, which leaves nothing to keep.
    if (!provider.Exists(state_path_)) {
        unreadable_ = false;
        return true;
    }
    const std::string stamp = state_path_.string() + ".bad-" + UtcStamp();
    fs::path backup = stamp;
    // Never over an existing entry: a second backup within the same second
    // gets a number.
    for (int number = 2; provider.Exists(backup); ++number) {
        if (number > 99) {
            QUORVEL_LOG(ERROR, "Failed to keep the unreadable " << state_path_.string() << ": " << stamp
                                                                << " and its numbered names exist, settings not saved");
            return false;
        }
        backup = stamp + "-" + std::to_string(number);
    }
    if (!provider.Rename(state_path_, backup)) {
        QUORVEL_LOG(ERROR, "Failed to keep the unreadable " << state_path_.string() << " as " << backup.string()
                                                            << ", settings not saved");
        return false;
    }
    QUORVEL_LOG(WARN, "The unreadable " << state_path_.string() << " was kept as " << backup.string());
    unreadable_ = false;
    return true;
}

// Rereads the entry after a storage event. In the result the first value reports a failed reload
// and the second a change of the live settings. Unlike LoadState, a failure writes nothing here:
// it just records whether the entry must be kept aside at the next save.
CStateStore::SyncResult CStateStore::SynchronizeStateLoad() {
    std::lock_guard<std::mutex> lock(mutex_);
    Debug("state file event on storage, checking changes");
    CPreset_Provider& provider = *provider_;
    if (!provider.IsGood()) {
        Debug("state file event on storage, but preset provider is *NOT* OK");
        return {};
    }
    const std::string name = state_path_.string();
    if (!provider.LoadJson(document_, state_path_)) {
        QUORVEL_LOG(ERROR, "Loading " << name << ": failed to read file (" << provider.ErrorText() << ")");
        NoteReadFailure(provider.LastError());
        return {true, false};
    }
    const rapidjson::Value* settings = SettingsOf(document_);
    if (settings == nullptr) {
        QUORVEL_LOG(ERROR, "Loading " << name << ": no settings");
        unreadable_ = true;
        return {true, false};
    }

    // Copy, read and take over under one hold of the control mutex, so that
    // a control request in between cannot be overwritten by stale values.
    JsonDiagnostics result;
    bool changed = false;
    {
        std::lock_guard<std::mutex> control(owner_.ControlMutex());
        CCloudSettings copy = owner_.State().settings;
        result = ReadSettings(*settings, copy, kStateFileReadFlags);
        // The live settings are replaced as a whole or not at all, so a failure halfway through
        // the members leaves them untouched. Equal settings do not count as a change.
        if (result.ok && !(copy == owner_.State().settings)) {
            owner_.State().settings = copy;
            changed = true;
        }
    }
    LogIgnoredWarnings("SynchronizeStateLoad: settings", result);
    unreadable_ = !result.ok;
    if (!result.ok) {
        QUORVEL_LOG(ERROR, "SynchronizeStateLoad: failed to reload settings:" << result.ErrorText());
        return {true, false};
    }
    Debug(changed ? "state file event on storage, updated settings"
                  : "state file event on storage, there was no change");
    return {false, changed};
}

// Null settings and a missing or null "wm" are a success that leaves target alone. Members are
// read in a fixed order up to the first failure, and those already read stay in target. A caller
// that needs all or nothing passes a copy. The caller also holds the control mutex when target is
// the live settings.
JsonDiagnostics CStateStore::ReadSettings(const rapidjson::Value& settings, CCloudSettings& target, uint32_t flags) {
    if (settings.IsNull()) return {};
    // Stays a failure whatever the flags: the callers' "failed to reload".
    if (!settings.IsObject()) return NotAnObject(settings);

    JsonDiagnostics result;
    const auto wm = settings.FindMember("wm");
    if (wm == settings.MemberEnd() || wm->value.IsNull()) return result;
    if (!wm->value.IsObject()) {
        JsonDiagnostics failure = NotAnObject(wm->value);
        failure.AddPath("wm");
        result.Merge(failure);
        // With kJsonWarnOnly a "wm" of the wrong type is reported as a warning and target keeps
        // its values.
        if ((flags & kJsonWarnOnly) != 0) result.DowngradeToWarning();
        return result;
    }

    const rapidjson::Value& members = wm->value;
    // A plain bool stands in for the flag during the read. It starts at the current value, so a
    // read that sets nothing writes the same value back.
    bool on = target.on;
    // Each read adds its member's name; "wm" is added to what comes back, so
    // the text ends in " in wm.<member>".
    auto read = [&result](JsonDiagnostics member) {
        member.AddPath("wm");
        result.Merge(member);
        return result.ok;
    };
    if (read(ReadBoolMember(members, flags, "on", on))) target.on = on;
    if (result.ok) read(ReadStringMember(members, flags, "channelname", target.channelname));
    if (result.ok) read(ReadBoolMember(members, flags, "online_mode", target.online_mode));
    if (result.ok) read(ReadStringMember(members, flags, "online_login", target.online_login));
    if (result.ok) read(ReadStringMember(members, flags | kJsonSecretValue, "online_passwd", target.online_passwd));
    return result;
}

// Writes the settings to target[name].wm and leaves other members of target and of these two
// objects in place. A null target becomes an object. An array, text or number as target fails
// before anything is changed.
JsonDiagnostics CStateStore::WriteSettings(rapidjson::Value& target, JsonAllocator& allocator, std::string_view name,
                                           const CCloudSettings& settings) {
    if (target.IsNull()) target.SetObject();
    if (!target.IsObject()) {
        return JsonDiagnostics::Failure("Invalid JSON syntax: waiting for an object but has " +
                                        DescribeJsonValue(target));
    }
    // The member of `name` and its "wm" become objects, appended when missing.
    auto object_member = [&allocator](rapidjson::Value& parent, std::string_view member) -> rapidjson::Value& {
        auto found = parent.FindMember(rapidjson::Value(rapidjson::StringRef(member.data(), member.size())));
        if (found == parent.MemberEnd()) {
            parent.AddMember(
                rapidjson::Value(member.data(), static_cast<rapidjson::SizeType>(member.size()), allocator),
                rapidjson::Value(rapidjson::kObjectType), allocator);
            // AddMember appends, so the new member is the last one. Its reference holds until the
            // next member is added to the same parent.
            return (parent.MemberEnd() - 1)->value;
        }
        if (!found->value.IsObject()) found->value.SetObject();
        return found->value;
    };
    rapidjson::Value& wm = object_member(object_member(target, name), "wm");
    auto set = [&wm, &allocator](const char* member, rapidjson::Value value) {
        auto found = wm.FindMember(member);
        if (found != wm.MemberEnd()) {
            // Assigning a RapidJSON value moves it, and the member keeps its position in the
            // object.
            found->value = value;
        } else {
            // The name is stored by reference without a copy, so set may be called with string
            // literals only.
            wm.AddMember(rapidjson::StringRef(member), value, allocator);
        }
    };
    auto text = [&allocator](const std::string& value) {
        // Copies the bytes with their length. The document therefore stays valid after the control
        // mutex is released, and a NUL inside a text is kept.
        return rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    };
    set("on", rapidjson::Value(settings.on.Get()));
    set("channelname", text(settings.channelname));
    set("online_mode", rapidjson::Value(settings.online_mode));
    set("online_login", text(settings.online_login));
    set("online_passwd", text(settings.online_passwd));
    return {};
}

// Each warning becomes a log line of its own. It stands apart from the failure text, which the
// callers log themselves.
void CStateStore::LogIgnoredWarnings(std::string_view prefix, const JsonDiagnostics& diagnostics) {
    for (const JsonDiagnostics& warning : diagnostics.warnings) {
        QUORVEL_LOG(WARN, prefix << ": ignored " << warning.ErrorText());
    }
}

}  // namespace quorvel
