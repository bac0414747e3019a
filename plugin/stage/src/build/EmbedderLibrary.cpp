/*
 * Loads the file and live embedder libraries at run time and keeps their entry points in one
 * record behind an atomic pointer. InitEmbedderModule loads them once, publishes the record and
 * applies the plain HTTP choice on each start; the IsSupported functions then answer from that
 * record. One usable library is enough for the module to start. UnloadEmbedderLibraries closes
 * whatever has no live embedders and drops the record only when both are idle.
 */
#include "EmbedderLibrary.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "online/Config.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/stage/StageBuilds.hpp"

namespace quorvel::LUMO_STAGE_NS {

namespace {

// Null until a load has succeeded. The record it points to is owned here and deleted by
// UnloadEmbedderLibraries.
std::atomic<EmbedderLibrary*> g_library{nullptr};

// Gives the absolute path with symbolic links followed, or an empty string when the path cannot be
// resolved.
std::string ResolvedPath(const char* path) {
    char resolved[PATH_MAX];
    return ::realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

// An empty directory leaves the bare file name, which dlopen then looks up along its own search
// path.
std::string JoinPath(const std::string& directory, const char* name) {
    return directory.empty() ? std::string(name) : (std::filesystem::path(directory) / name).string();
}

std::string ParentDirectory(const std::string& path) {
    return path.empty() ? std::string() : std::filesystem::path(path).parent_path().string();
}

// Only the exact value "1" allows it; unset, empty or "true" do not.
bool PlainHttpAllowed() {
    const char* value = std::getenv(kAllowPlainHttpVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

template <class F>
F Bind(const LibraryHandle& library, const char* name) {
    return reinterpret_cast<F>(library.Symbol(name));
}

// Fills one binding from the given directory or, failing that, from the directory of this module.
// The first three entries are required and `usable` is set only after them. A binding that stopped
// halfway may hold some pointers, so callers test `usable` and not a single pointer.
template <class Names>
void LoadBinding(EmbedderLibraryBinding<Names>& binding, const std::string& directory) {
    binding.Clear();
    if (!binding.library.Open(JoinPath(directory, Names::kFileName))) {
        if (!binding.library.Open(JoinPath(ParentDirectory(GetOwnModulePath()), Names::kFileName))) return;
    }
    // The first entry missing ends the binding; the library stays open
    // (until module exit) and nothing is logged.
    binding.GetVersion = Bind<QuorvelMedia_GetVersion_t>(binding.library, kGetVersionSymbol);
    if (binding.GetVersion == nullptr) return;
    binding.create = Bind<typename Names::Create>(binding.library, Names::kCreate);
    if (binding.create == nullptr) return;
    binding.destroy = Bind<typename Names::Destroy>(binding.library, Names::kDestroy);
    if (binding.destroy == nullptr) return;
    binding.usable = true;
    // These two are optional: a null createOnline means the library has no online mode, and the
    // binding is usable all the same.
    binding.createOnline = Bind<typename Names::CreateOnline>(binding.library, Names::kCreateOnline);
    binding.setAbandonFlag = Bind<QuorvelMedia_SetAbandonFlag_t>(binding.library, kSetAbandonFlagSymbol);
}

// Plain HTTP for the online embedders of one library, set both ways: the
// libraries stay loaded from one start of the module to the next.
template <class Names>
void ApplyPlainHttpChoice(const EmbedderLibraryBinding<Names>& binding, bool allowed) {
    if (!binding.usable || binding.createOnline == nullptr) return;
    // The symbol is the address of the library's own configuration object, so the write takes
    // effect inside the library. A library that does not export it is left alone.
    if (auto* config = static_cast<QuorvelMedia::Config*>(binding.library.Symbol(kConfigSymbol))) {
        config->online.allow_plain_http = allowed;
    }
}

template <class Names>
void LogVersion(const EmbedderLibraryBinding<Names>& binding, const char* mode) {
    // Called only for usable bindings, whose GetVersion is known to be set. The returned text may
    // be null, and streaming a null pointer is undefined.
    const char* version = binding.GetVersion();
    QUORVEL_LOG(INFO, "QUORVEL: Loaded library version "
                          << (version != nullptr ? version : "(null)") << mode
                          << (binding.createOnline != nullptr ? " [Online support]" : ""));
}

}  // namespace

LibraryHandle::~LibraryHandle() { Close(); }

bool LibraryHandle::Open(const std::string& path) {
    // Lets a handle be opened again without leaking the earlier one. Symbols taken from that one
    // must no longer be used.
    Close();
    // RTLD_NOW resolves undefined functions at once, so a missing dependency fails here and not at
    // a later call.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW);
    return handle_ != nullptr;
}

void LibraryHandle::Close() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
}

void* LibraryHandle::Symbol(const char* name) const { return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr; }

// Forgets the entry points before closing, because they point into the library that may be
// unmapped.
template <class Names>
void EmbedderLibraryBinding<Names>::Clear() {
    usable = false;
    GetVersion = nullptr;
    create = nullptr;
    createOnline = nullptr;
    destroy = nullptr;
    setAbandonFlag = nullptr;
    library.Close();
}

// The member templates are defined in this source, so both variants are instantiated here for
// other sources to link against.
template class EmbedderLibraryBinding<FileLibraryNames>;
template class EmbedderLibraryBinding<LiveLibraryNames>;

// The acquire load pairs with the release store in LoadEmbedderLibraries, so a thread that sees
// the pointer also sees the filled record.
EmbedderLibrary* LoadedEmbedderLibrary() { return g_library.load(std::memory_order_acquire); }

// Asks the loader which file holds this very function, which gives the plug-in's path and not the
// host program's. The running executable is the fallback when that name cannot be resolved.
std::string GetOwnModulePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&GetOwnModulePath), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::string path = ResolvedPath(info.dli_fname);
    return path.empty() ? ResolvedPath("/proc/self/exe") : path;
}

void LoadFileEmbedderLibrary(FileEmbedderLibraryBinding& binding, const std::string& directory) {
    LoadBinding(binding, directory);
}

void LoadLiveEmbedderLibrary(LiveEmbedderLibraryBinding& binding, const std::string& directory) {
    LoadBinding(binding, directory);
}

// Both libraries are tried even when the first one fails. The record becomes visible to others
// only after both bindings are filled, and it is deleted when neither is usable.
bool LoadEmbedderLibraries(const std::string& directory) {
    auto* record = new EmbedderLibrary;
    LoadFileEmbedderLibrary(record->file, directory);
    LoadLiveEmbedderLibrary(record->live, directory);
    if (!record->file.usable && !record->live.usable) {
        record->live.Clear();
        record->file.Clear();
        delete record;
        return false;
    }
    g_library.store(record, std::memory_order_release);
    return true;
}

bool IsSupportedLive() {
    const EmbedderLibrary* library = LoadedEmbedderLibrary();
    return library != nullptr && library->live.usable;
}

// The support test comes first, so the record is known to exist when it is read.
bool IsSupportedLiveOnline() { return IsSupportedLive() && LoadedEmbedderLibrary()->live.createOnline != nullptr; }

bool IsSupportedFile() {
    const EmbedderLibrary* library = LoadedEmbedderLibrary();
    return library != nullptr && library->file.usable;
}

bool IsSupportedFileOnline() { return IsSupportedFile() && LoadedEmbedderLibrary()->file.createOnline != nullptr; }

bool InitEmbedderModule() {
    const std::string directory = ParentDirectory(GetOwnModulePath());
    // A later start of the module finds the libraries loaded and opens
    // nothing: reopening would unmap code under live embedders.
    if (LoadedEmbedderLibrary() == nullptr && !LoadEmbedderLibraries(directory)) {
        QUORVEL_LOG(FATAL, "QUORVEL: dynamic library not found in " << directory << ", so disabled");
        return false;
    }
    const EmbedderLibrary* library = LoadedEmbedderLibrary();
    // The module starts while no instance of it exists, so no online
    // embedder is being made that would read the record meanwhile.
    const bool plainHttp = PlainHttpAllowed();
    ApplyPlainHttpChoice(library->live, plainHttp);
    ApplyPlainHttpChoice(library->file, plainHttp);
    if (library->live.usable) LogVersion(library->live, " (live mode)");
    if (library->file.usable) LogVersion(library->file, " (file mode)");
    return true;
}

// Does nothing when no record is loaded, so a second call is harmless. With live embedders at 1
// and file embedders at 0, the file library is closed while the live one and the record stay.
void UnloadEmbedderLibraries() {
    EmbedderLibrary* library = LoadedEmbedderLibrary();
    if (library == nullptr) return;
    // Live first, then file. A library whose embedders are still alive stays
    // open and bound, and so does the record, so that their sessions can
    // still destroy them.
    const bool liveInUse = library->live.embedders.load() != 0;
    const bool fileInUse = library->file.embedders.load() != 0;
    if (!liveInUse) library->live.Clear();
    if (!fileInUse) library->file.Clear();
    if (liveInUse || fileInUse) return;
    // The pointer is withdrawn before the delete, so later callers find null and not a freed
    // record.
    g_library.store(nullptr, std::memory_order_release);
    delete library;
}

}  // namespace quorvel::LUMO_STAGE_NS
