#pragma once

// The binding to the two embedder libraries: the module-global record of the
// entry points that module initialisation bound with dlsym, and the module
// initialisation and exit of one stage build.
//
// The plug-in never links the embedder libraries; it opens them from the
// directory of its own file. The record is written only by module
// initialisation and exit (under the start entry's mutex, or at process exit)
// and read without a lock by the embedder sessions of every thread: it exists
// before the first plug-in instance and, while embedders live, outlives it.

#ifndef LUMO_STAGE_NS
#error "The stage build sources are compiled with LUMO_STAGE_NS naming their build's namespace"
#endif

#include <atomic>
#include <string>

#include "embedder_api/LumoFileAudioEmbedder.hpp"
#include "live/LumoLiveAudioEmbedder.hpp"
#include "plugin/stage/StageBuilds.hpp"

namespace quorvel::LUMO_STAGE_NS {

// Owns one dlopen handle; the destructor closes it.
class LibraryHandle {
public:
    LibraryHandle() = default;
    virtual ~LibraryHandle();
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    // Closes a handle still open, then opens `path` with RTLD_NOW alone.
    bool Open(const std::string& path);
    void Close();
    void* Symbol(const char* name) const;
    bool IsOpen() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

// What tells the two libraries apart: file names, entry point names and the
// types of their create functions.
struct FileLibraryNames {
    using Embedder = QuorvelMedia::ILumoFileAudioEmbedder;
    using Create = QuorvelMedia_CreateLumoFileAudioEmbedder_t;
    using CreateOnline = QuorvelMedia_CreateOnlineLumoFileAudioEmbedder_t;
    using Destroy = QuorvelMedia_DestroyLumoFileAudioEmbedder_t;
    static constexpr const char* kFileName = "liblumofileaudioembedder.so";
    static constexpr const char* kCreate = "QuorvelMedia_CreateLumoFileAudioEmbedder";
    static constexpr const char* kDestroy = "QuorvelMedia_DestroyLumoFileAudioEmbedder";
    // QuorvelMedia::CreateOnlineLumoFileAudioEmbedder(IEmbedderListener*,
    // ILumoFileAudioEmbedder**, const char*, const char*, int, const char*);
    // the library's plain export of the same factory is not used.
    static constexpr const char* kCreateOnline =
        "_ZN12QuorvelMedia33CreateOnlineLumoFileAudioEmbedderEPNS_17IEmbedderListenerEPPNS_22ILumoFileAudioEmbedderEPK"
        "cS6_iS6_";
};

struct LiveLibraryNames {
    using Embedder = QuorvelMedia::ILumoLiveAudioEmbedder;
    using Create = QuorvelMedia_CreateLumoLiveAudioEmbedder_t;
    using CreateOnline = QuorvelMedia_CreateOnlineLumoLiveAudioEmbedder_t;
    using Destroy = QuorvelMedia_DestroyLumoLiveAudioEmbedder_t;
    static constexpr const char* kFileName = "liblumoliveaudioembedder.so";
    static constexpr const char* kCreate = "QuorvelMedia_CreateLumoLiveAudioEmbedder";
    static constexpr const char* kDestroy = "QuorvelMedia_DestroyLumoLiveAudioEmbedder";
    static constexpr const char* kCreateOnline = "QuorvelMedia_CreateOnlineLumoLiveAudioEmbedder";
};

inline constexpr const char* kGetVersionSymbol = "QuorvelMedia_GetVersion";
// Names the flag that the online requests of the calling thread watch; a
// library without it cannot have its requests abandoned.
inline constexpr const char* kSetAbandonFlagSymbol = "QuorvelMedia_SetAbandonFlag";
// QuorvelMedia::g_config, each library's configuration record.
inline constexpr const char* kConfigSymbol = "_ZN12QuorvelMedia8g_configE";
// The online log-on sends the password, so the libraries refuse plain HTTP
// unless asked. With this variable at "1" (exactly) when the module starts,
// the plug-in asks them to use it (a server address of http:// or port 80).
inline constexpr const char* kAllowPlainHttpVariable = "QUORVEL_ALLOW_PLAIN_HTTP";
// What the plug-in logs when a library refuses plain HTTP.
inline constexpr const char* kPlainHttpRefusedText =
    "Plain HTTP refused: the log-on would send the password unencrypted. Use https (an https:// address, or a "
    "port other than 80), or allow plain HTTP explicitly (set the environment variable QUORVEL_ALLOW_PLAIN_HTTP=1 "
    "for the host before the plug-in starts)";

// One library's handle and entry points. Usable once the version, create and
// destroy entries are all bound; the online factory may be missing.
template <class Names>
class EmbedderLibraryBinding {
public:
    virtual ~EmbedderLibraryBinding() = default;

    // Unbinds and closes the library.
    void Clear();

    LibraryHandle library;
    bool usable = false;
    QuorvelMedia_GetVersion_t GetVersion = nullptr;
    typename Names::Create create = nullptr;
    typename Names::CreateOnline createOnline = nullptr;
    typename Names::Destroy destroy = nullptr;
    // Optional: null when the library lacks it.
    QuorvelMedia_SetAbandonFlag_t setAbandonFlag = nullptr;
    // Embedders made through this binding and not destroyed yet. Their
    // threads run the library's code, so it stays open while this is not 0.
    std::atomic<int> embedders{0};
};

using FileEmbedderLibraryBinding = EmbedderLibraryBinding<FileLibraryNames>;
using LiveEmbedderLibraryBinding = EmbedderLibraryBinding<LiveLibraryNames>;

struct EmbedderLibrary {
    FileEmbedderLibraryBinding file;
    LiveEmbedderLibraryBinding live;
};

// The build's record, null until a load succeeded.
EmbedderLibrary* LoadedEmbedderLibrary();

// The resolved path of the plug-in's own file, else of the process's
// executable, else the empty text.
std::string GetOwnModulePath();

// Fills one binding from `directory` (the bare file name when it is empty),
// retrying once beside the plug-in's own file. Reports nothing: the outcome
// is the binding's usable flag.
void LoadFileEmbedderLibrary(FileEmbedderLibraryBinding& binding, const std::string& directory);
void LoadLiveEmbedderLibrary(LiveEmbedderLibraryBinding& binding, const std::string& directory);

// InitEmbedderModule and UnloadEmbedderLibraries, the build's entry points, are
// declared in StageBuilds.hpp.

// Loads both bindings and keeps the record when at least one is usable;
// otherwise closes what it opened and answers false.
bool LoadEmbedderLibraries(const std::string& directory);

bool IsSupportedLive();
bool IsSupportedLiveOnline();
bool IsSupportedFile();
bool IsSupportedFileOnline();

}  // namespace quorvel::LUMO_STAGE_NS
