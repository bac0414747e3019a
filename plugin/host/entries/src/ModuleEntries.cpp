// Module start and exit, the host's compatibility check, logging and the
// parameter entries: everything the host may call before an instance exists.

#include <cstdlib>
#include <mutex>
#include <string>

#include "EntryWrappers.hpp"
#include "plugin/entries/Entries.hpp"
#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/PresetProvider.hpp"
#include "plugin/host/ProcessingModule.hpp"

namespace quorvel {

namespace {

using entries::CopyForHost;
using entries::Guarded;
using entries::HostText;
using entries::Missing;

// The module start state. The mutex serialises StaticInit, StaticExit and the
// module exit; initialisation runs while it is held, so a second caller waits
// for the first one's result.
std::mutex g_module_mutex;
int g_reference_count = 0;
bool g_start_result = false;
bool g_exit_done = false;

// Registered with every start that ran initialisation; does its work once.
void ModuleExit() {
    std::lock_guard<std::mutex> lock(g_module_mutex);
    if (g_exit_done) return;
    g_exit_done = true;
    ExitProcessingModule();
}

constexpr uint8_t kAcceptedHostFamilies[] = {1, 3, 4};
constexpr int32_t kRequiredVarsCompatibility = 2;
// The field at offset 344 exists from this revision on.
constexpr uint8_t kVarsCompatibilityRevision = 5;

}  // namespace

extern "C" {

int plugquorvel_StaticInit() {
    return Guarded("StaticInit", nullptr, 0, [] {
        std::lock_guard<std::mutex> lock(g_module_mutex);
        if (++g_reference_count != 1) return g_start_result ? 1 : 0;
        // A failed initialisation must not leave an earlier success standing
        // for the callers that follow.
        g_start_result = false;
        const bool started = InitProcessingModule();
        if (!started) QUORVEL_LOG(FATAL, "Error creating the process instance, aborting");
        g_start_result = started;
        std::atexit(&ModuleExit);
        return started ? 1 : 0;
    });
}

void plugquorvel_StaticExit() {
    Guarded("StaticExit", nullptr, [] {
        std::lock_guard<std::mutex> lock(g_module_mutex);
        --g_reference_count;
    });
}

int plugquorvel_CheckCompatibility(const HostInfo* info) {
    if (Missing(info, "CheckCompatibility", "valid host info")) return 0;
    return Guarded("CheckCompatibility", nullptr, 0, [info] {
        const uint8_t family = info->host_family;
        bool accepted = false;
        for (uint8_t known : kAcceptedHostFamilies) accepted = accepted || family == known;
        if (!accepted) return 0;
        QUORVEL_LOG(VERB5, "Host family " << static_cast<int>(family) << " accepted");

        const int32_t compatibility = info->revision >= kVarsCompatibilityRevision ? info->vars_compatibility : 0;
        if (compatibility >= kRequiredVarsCompatibility) return 1;
        QUORVEL_LOG(WARN, "This plugins needs a newer host vars compatibility (has "
                              << compatibility << " but need " << kRequiredVarsCompatibility << ")");
        return 0;
    });
}

void plugquorvel_SetLoggerCallback(HostLogCallback callback) {
    Guarded("SetLoggerCallback", nullptr, [callback] { InstallHostLogCallback(callback); });
}

void plugquorvel_SetLogLevel(int level) { SetLogLevel(level); }

Parameters* plugquorvel_NewParameters() {
    return Guarded("NewParameters", nullptr, static_cast<Parameters*>(nullptr), [] { return new Parameters(); });
}

void plugquorvel_DeleteParameters(Parameters* parameters) { delete parameters; }

void plugquorvel_SetParameter(Parameters* parameters, const char* key, const char* value) {
    if (Missing(parameters, "SetParameter", "valid parameters")) return;
    Guarded("SetParameter", nullptr, [=] {
        std::string stored = HostText(value, "value");
        parameters->Set(HostText(key, "key"), stored);
    });
}

char* plugquorvel_GetParameter(Parameters* parameters, const char* key) {
    if (Missing(parameters, "GetParameter", "valid parameters")) return nullptr;
    return Guarded("GetParameter", nullptr, static_cast<char*>(nullptr),
                   [=] { return CopyForHost(parameters->GetString(HostText(key, "key"), "")); });
}

void plugquorvel_SetPresetManager(Parameters* parameters, const char* name, PresetReadCallback read,
                                  PresetReleaseTextCallback release_text, PresetWriteCallback write,
                                  PresetExistsCallback exists, PresetListCallback list,
                                  PresetReleaseListCallback release_list, PresetRemoveCallback remove,
                                  PresetRenameCallback rename, int read_only, void* user) {
    if (Missing(parameters, "SetPresetManager", "valid parameters")) return;
    SetPresetManager(parameters, name, read, release_text, write, exists, list, release_list, remove, rename, read_only,
                     user);
}

}  // extern "C"

}  // namespace quorvel
