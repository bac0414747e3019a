// Instance creation and the entries that act on a whole instance: the update
// activity, termination and deletion.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "EntryWrappers.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "plugin/entries/Entries.hpp"
#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/PluginVersion.hpp"
#include "plugin/host/PresetProvider.hpp"

namespace quorvel {

namespace {

using entries::Guarded;
using entries::Label;
using entries::MissingInstance;

constexpr unsigned kDefaultFramesPerChunk = 64;
constexpr long kUnknownFileLength = 1800;  // seconds, for FILE_MODE 0
constexpr uint8_t kLogTimerFlag = 1;
constexpr int kLogTimerInterval = 10;

// The FILE_MODE option: nothing outside file mode; a whole number of
// seconds (strtol, base 0) in the int range, not negative, in file mode.
struct FileMode {
    bool valid = true;
    std::optional<long> seconds;
};

FileMode ReadFileMode(const Parameters& parameters) {
    const std::string text = parameters.GetString("FILE_MODE", "");
    if (text.empty()) return {};
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(begin, &end, 0);
    if (end == begin || end != begin + text.size() || errno == ERANGE || seconds < INT_MIN || seconds > INT_MAX) {
        QUORVEL_LOG(ERROR, "FILE_MODE needs a number of seconds");
        return {false, std::nullopt};
    }
    if (seconds < 0) {
        QUORVEL_LOG(ERROR, "FILE_MODE needs a positive number of seconds");
        return {false, std::nullopt};
    }
    if (seconds == 0) {
        QUORVEL_LOG(VERB3, "FILE_MODE with unknown length, using " << kUnknownFileLength << " seconds");
        return {true, kUnknownFileLength};
    }
    QUORVEL_LOG(VERB3, "FILE_MODE with " << seconds << " seconds");
    return {true, seconds};
}

std::string InstanceLabel(const Parameters& parameters, const char* name) {
    if (std::optional<std::string> header = parameters.Find("LOG_HEADER")) return *header;
    if (name != nullptr) return "[" + std::string(name) + "] ";
    return {};
}

bool SupportedChunkFrames(unsigned frames) {
    const uint32_t* end = kSupportedChunkFrames + std::size(kSupportedChunkFrames) - 1;
    return std::find(kSupportedChunkFrames, end, frames) != end;
}

// Where the instance keeps its state; null after a FATAL line when the
// storage directory cannot be used.
std::shared_ptr<CPreset_Provider> ChooseStorage(const Parameters& options, const char* storage_path) {
    if (const std::shared_ptr<CPreset_Provider>& host = options.Provider()) {
        // Each instance gets a provider of its own over the host's preset
        // manager: providers hold no lock, and the read-only option below is
        // the instance's own.
        if (auto* custom = dynamic_cast<const CPreset_Provider_Custom*>(host.get())) return custom->Copy();
        return host;
    }
    if (storage_path != nullptr && storage_path[0] != '\0') {
        auto directory = std::make_shared<CPreset_Provider_File>();
        directory->SetDirectory(storage_path);
        if (!directory->IsGood()) {
            QUORVEL_LOG(FATAL, "Error accessing the save path directory, aborting");
            return nullptr;
        }
        return directory;
    }
    QUORVEL_LOG(WARN, "No storage path, will work on volatile memory");
    return std::make_shared<CPreset_Provider_Memory>();
}

PluginInstance* CreateInstance(const char* entry, const HostServiceTable* services, const char* name,
                               const char* storage_path, Parameters* parameters, unsigned frames) {
    if (entries::Missing(parameters, entry, "valid parameters")) return nullptr;
    return Guarded(entry, nullptr, static_cast<PluginInstance*>(nullptr), [&]() -> PluginInstance* {
        const FileMode file_mode = ReadFileMode(*parameters);
        if (!file_mode.valid) return nullptr;
        const std::string label = InstanceLabel(*parameters, name);
        // Everything logged while the instance is made, and the control
        // base's label, carry the new instance's label.
        EntryGuard guard(label.c_str());
        EnsureMainLogger();
        if (!SupportedChunkFrames(frames)) {
            QUORVEL_LOG(FATAL, "Can not create the process instance with "
                                   << frames << " frames per chunk (allowed:8,12,16,24,32,48,64,128,240,256)");
            return nullptr;
        }
        QUORVEL_LOG(VERB,
                    "PRAXON Quorvel.RQ Version " << kPluginVersion << " " << (file_mode.seconds ? " (File mode)" : ""));

        auto instance = std::make_unique<PluginInstance>(services, label, name != nullptr ? name : "",
                                                         file_mode.seconds.has_value(), *parameters, frames);
        if (!instance->processing.HasActiveStage()) {
            QUORVEL_LOG(FATAL, "Error creating the process, aborting");
            return nullptr;
        }
        std::shared_ptr<CPreset_Provider> storage = ChooseStorage(instance->options, storage_path);
        if (!storage) return nullptr;
        if (std::optional<bool> read_only = parameters->GetBool("STORAGE_RO")) storage->SetReadOnly(*read_only);
        // The state store and the engine both keep the provider.
        instance->processing.SetPresetProvider(std::move(storage));
        return instance.release();
    });
}

// Ends what StartUpdate set up for the periodic work, keeping the host
// services, and hands the queued realtime records to the host.
void StopUpdateActivity(PluginInstance& instance) {
    instance.processing.StopUpdate();
    if (instance.host_services) {
        instance.log_timer.reset();
        DrainRealtimeLog();
    }
}

}  // namespace

extern "C" {

PluginInstance* plugquorvel_CreateInstance3(const HostServiceTable* services, const char* /*reserved1*/,
                                            const char* name, const char* /*reserved2*/, const char* /*reserved3*/,
                                            const char* storage_path, Parameters* parameters,
                                            unsigned frames_per_chunk) {
    return CreateInstance("CreateInstance3", services, name, storage_path, parameters, frames_per_chunk);
}

PluginInstance* plugquorvel_CreateInstance(const HostServiceTable* services, const char* /*reserved1*/,
                                           const char* name, const char* /*reserved2*/, const char* /*reserved3*/,
                                           const char* storage_path, Parameters* parameters) {
    return CreateInstance("CreateInstance", services, name, storage_path, parameters, kDefaultFramesPerChunk);
}

void plugquorvel_StartUpdate(PluginInstance* instance, void* host_context) {
    if (MissingInstance(instance, "StartUpdate")) return;
    Guarded("StartUpdate", Label(*instance), [=] {
        if (instance->services_table == nullptr) throw std::invalid_argument("no host service table");
        // The old timer's handler reads the label of the old services.
        instance->log_timer.reset();
        auto services = std::make_shared<HostServices>(instance->services_table, host_context, instance->label);
        instance->host_services = services;
        instance->log_timer = services->CreateTimer(&DrainRealtimeLog, kLogTimerFlag);
        instance->log_timer->Start(kLogTimerInterval);
        instance->processing.StartUpdate(std::move(services));
    });
}

void plugquorvel_StopUpdate(PluginInstance* instance) {
    if (MissingInstance(instance, "StopUpdate")) return;
    Guarded("StopUpdate", Label(*instance), [=] { StopUpdateActivity(*instance); });
}

void plugquorvel_TerminateUpdate(PluginInstance* instance) {
    if (MissingInstance(instance, "TerminateUpdate")) return;
    Guarded("TerminateUpdate", Label(*instance), [=] {
        if (!instance->host_services) return;
        instance->log_timer.reset();
        instance->host_services.reset();
    });
}

int plugquorvel_TerminateInstance(PluginInstance* instance) {
    if (MissingInstance(instance, "TerminateInstance")) return -1;
    return Guarded("TerminateInstance", Label(*instance), -1, [=] {
        instance->terminated = true;
        return instance->processing.CloseSession();
    });
}

void plugquorvel_DeleteInstance(PluginInstance* instance) {
    if (MissingInstance(instance, "DeleteInstance")) return;
    std::unique_ptr<PluginInstance> owned(instance);
    Guarded("DeleteInstance", Label(*instance), [=] {
        // No handler of the update activity may run into an instance on its
        // way out: its own state save would wake the state file's watch.
        StopUpdateActivity(*instance);
        if (!instance->terminated) plugquorvel_TerminateInstance(instance);
        DrainRealtimeLog();
        instance->processing.LogProcessingSpeed();
        instance->processing.SaveState();
    });
    // Released also when a step above failed: the host cannot name the
    // instance again.
    EntryGuard guard(Label(*instance));
    owned.reset();
}

}  // extern "C"

}  // namespace quorvel
