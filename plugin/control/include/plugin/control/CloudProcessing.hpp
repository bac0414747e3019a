#pragma once

// The control base of every plug-in instance. It owns the instance's state
// tree, its state store and a private copy of the host parameters, passes
// the host's audio chunks to the processing engine, forwards state loading
// and saving to the store and tells the engine when its state was loaded,
// its settings changed or its status is wanted.
//
// The control mutex guards the state tree and the control clients' copies.
// The notifications and the status refresh hold it while they are inside the
// engine; the control requests hold it while they touch the tree. It is
// never taken twice by one thread and never held while the state store's own
// mutex is taken.
//
// Between the host's StartUpdate and StopUpdate the instance holds the host's
// services, watches the directory of its state file and keeps the host event
// through which its metadata store wakes the engine.

#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/control/AuxOutputs.hpp"
#include "plugin/control/CloudState.hpp"
#include "plugin/control/JsonDiagnostics.hpp"
#include "plugin/control/MetadataStore.hpp"
#include "plugin/control/ProcessingEngine.hpp"
#include "plugin/control/StateStore.hpp"
#include "plugin/host/HostServices.hpp"
#include "plugin/host/Parameters.hpp"

namespace quorvel {

class CPreset_Provider;

// One metadata information entry: two texts.
using MetadataInfo = std::pair<std::string, std::string>;

// Nanoseconds of a monotonic clock.
using MonotonicClock = int64_t (*)();
int64_t SteadyClockNanoseconds();

class CCloudProcessing;

// A queue of records of the control object. The object keeps two; nothing
// fills or reads them.
using RecordQueue = std::deque<std::string>;

// The record that names a control object: its owner, its name ("_dummy_"
// when the name given is empty), the first of the owner's record queues and
// a count that stays 0. It lives and dies with its owner; nothing reads it.
struct NamedRecord {
    NamedRecord(CCloudProcessing& record_owner, std::string record_name, RecordQueue* first_queue)
        : owner(&record_owner), name(record_name.empty() ? "_dummy_" : std::move(record_name)), queues(first_queue) {}

    CCloudProcessing* owner;
    std::string name;
    RecordQueue* queues;
    uint32_t count = 0;
};

class CCloudProcessing {
public:
    // Copies the host parameters, builds the state store and applies the
    // options LOG_HEADER, STATE_FILENAME, STATE_ONAIR and STATE_RO. Sets the
    // flush-to-zero and denormals-are-zero bits of the calling thread.
    CCloudProcessing(bool file_mode, const Parameters& parameters);
    virtual ~CCloudProcessing();

    virtual bool GetActiveState() { return true; }
    virtual DelayFraction GetEstimatedDelay() { return {}; }
    virtual bool IsOperating() { return GetActiveState(); }
    virtual void SetProcessChunkFrames(uint32_t frames) { frames_per_chunk_.store(frames, std::memory_order_release); }
    virtual bool HasEmbedder() { return Engine() != nullptr; }
    // One chunk of interleaved stereo frames, on the audio thread; no lock.
    // Both forms check the audio rate first.
    virtual void ProcessAudio(const float* input, float* output);
    // One chunk as left and right buffers.
    virtual void ProcessAudio2(const float* const input[2], float* const output[2]);
    virtual int ReservedQuery() { return 0; }
    // The state store's provider, and the engine's when one is attached.
    virtual void SetPresetProvider(std::shared_ptr<CPreset_Provider> provider);
    // Keeps the host's services, watches the state file's directory (a file
    // provider's, outside file mode) and registers the metadata event, which
    // is signalled at once when metadata is waiting. Always true.
    virtual bool StartUpdate(std::shared_ptr<HostServices> services);
    // Releases the metadata event, the watch and the services.
    virtual void StopUpdate();
    virtual bool ForceState(int32_t /*state*/) { return false; }
    // A change the host's file-system watch reports (kinds 3 and 4: the entry
    // went away). Only the state file itself, named without a directory,
    // counts: a change reloads it, a removal is logged and changes nothing.
    virtual void OnStorageEvent(int kind, const std::filesystem::path& path);
    // The stage's result when the host terminates the instance: 0, or -1
    // when closing its session failed.
    virtual int CloseSession() { return 0; }
    // The processing instance builds its engine here and attaches it.
    virtual void CreateProcessor(uint32_t frames) = 0;
    virtual std::vector<MetadataInfo> CollectMetadataInfos() { return {}; }
    virtual std::vector<AuxOutput> CollectAuxOutputs() { return {}; }

    // Under the control mutex: the engine's OnStateLoaded, OnSettingsChanged.
    void NotifyEngineStateLoaded();
    void NotifyEngineSettingsChanged();
    // Asks the engine for its status when forced or when more than 16 ms
    // passed since the last refresh (one refresh per window, whichever thread
    // asks), under the control mutex.
    void RefreshEngineStatus(bool force);

    bool LoadState() { return state_store_.LoadState(); }
    bool SaveState() { return state_store_.SaveSettingsIfChanged(); }

    // The control protocol: one request text (up to its first NUL) of one
    // control client, with that client's copy of the tree and its resend-all
    // flag; `changed` is set when a "set" succeeded. Returns the answer text.
    std::string ProcessJson(std::string_view request, CCloudState& client_copy, bool& resend_all, bool& changed);
    // "get": the tree, filtered by `value`, into `value`, after a status
    // refresh.
    JsonDiagnostics GetJSON(rapidjson::Value& value, JsonAllocator& allocator, uint32_t options);
    // "change": what differs from the client's copy, filtered by `value`, into
    // `value`; with resend-all the whole filtered tree, and the copy catches up.
    JsonDiagnostics DiffToJSON(CCloudState& client_copy, rapidjson::Value& value, uint32_t options,
                               JsonAllocator& allocator, bool resend_all);
    // "set": settings.wm from the argument, all or nothing, into the live tree
    // and the client's copy; the engine is told either way.
    JsonDiagnostics SetJSON(const rapidjson::Value& argument, CCloudState& client_copy);
    // "_info": product, version, title and the two feature flags.
    rapidjson::Value GetInfoJSON(JsonAllocator& allocator);

    // The audio thread's rate measurement, once a chunk: outside file mode a
    // rate more than 1 % off 48000 frames a second is logged once a window of
    // 10 s. LogProcessingSpeed logs the average speed of a file-mode run.
    void CheckAudioRate();
    void LogProcessingSpeed();

    // Metadata from the host, stored under the text after a key's first '.'.
    void SetMetadata(std::string_view key, std::string value);
    bool RemoveMetadata(std::string_view key);
    // Several at once, one signal; a key ".name" gives a value for name only
    // when no other key of the call does.
    void SetMetadataMulti(const MetadataChanges& changes);
    std::vector<MetadataInfo> GetMetadataInfos() { return CollectMetadataInfos(); }
    // The metadata event's handler: hands the store to the engine.
    void OnMetadataEvent();
    MetadataStore& Metadata() { return metadata_store_; }

    // Rebuilds the auxiliary outputs from CollectAuxOutputs and sets each up
    // for chunks of `max_frames` at `host_rate`.
    void BuildAuxOutputs(uint32_t max_frames, int32_t host_rate);
    const std::vector<AuxOutput>& GetAuxOutputs() const { return aux_outputs_; }
    // The first output of that name; false when there is none.
    bool ActivateAuxiliaryAudioID(const std::string& name, bool active);
    bool IsActivatedAuxiliaryAudioID(const std::string& name) const;

    // The engine: not owned; attached by the processing instance before any
    // audio, control or state operation reaches the instance.
    ProcessingEngine* Engine() const { return engine_.load(std::memory_order_acquire); }
    void AttachEngine(ProcessingEngine* engine) { engine_.store(engine, std::memory_order_release); }

    // The live state tree; touched under the control mutex only (the audio
    // thread reads settings.wm.on, which is atomic).
    CCloudState& State() { return state_; }
    std::mutex& ControlMutex() { return control_mutex_; }

    const std::string& LogHeader() const { return log_header_; }
    // The name the host gave the instance; empty when it gave none. Set once,
    // by instance creation, before the instance is handed out.
    void SetInstanceName(std::string name) { instance_name_ = std::move(name); }
    const std::string& InstanceName() const { return instance_name_; }
    const Parameters& InstanceParameters() const { return parameters_; }
    bool FileMode() const { return file_mode_; }
    uint32_t FramesPerChunk() const { return frames_per_chunk_.load(std::memory_order_acquire); }
    CStateStore& StateStore() { return state_store_; }

    // The clock of the status refresh and the rate measurement; tests set it
    // before anything runs.
    void SetMonotonicClock(MonotonicClock clock) { clock_ = clock; }
    MonotonicClock Clock() const { return clock_; }

    CCloudProcessing(const CCloudProcessing&) = delete;
    CCloudProcessing& operator=(const CCloudProcessing&) = delete;

private:
    // Ends what StartUpdate registered, the adapters before the services
    // that made them.
    void EndUpdateActivity();

    std::atomic<uint32_t> frames_per_chunk_{0};
    std::string log_header_;
    std::string instance_name_;
    std::mutex control_mutex_;
    CCloudState state_;
    std::atomic<ProcessingEngine*> engine_{nullptr};
    Parameters parameters_;
    std::shared_ptr<HostServices> host_services_;
    std::shared_ptr<HostManualEvent> metadata_event_;
    std::vector<AuxOutput> aux_outputs_;
    bool file_mode_;
    NamedRecord named_record_;
    CStateStore state_store_;
    MonotonicClock clock_ = &SteadyClockNanoseconds;
    // The rate measurement: written by the audio thread only, read by
    // LogProcessingSpeed once processing has ended.
    uint32_t rate_started_ = 0;
    int64_t last_rate_check_ = 0;
    uint64_t chunks_since_check_ = 0;
    // Written by whichever control thread refreshes.
    std::atomic<int64_t> last_status_refresh_{0};
    RecordQueue record_queues_[2];
    rapidjson::Document record_document_;
    MetadataStore metadata_store_;
    std::unique_ptr<HostFileWatch> state_watch_;
};

}  // namespace quorvel
