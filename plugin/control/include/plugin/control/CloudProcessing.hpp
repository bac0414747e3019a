#pragma once

// The control base of every plug-in instance. It owns the instance's state
// tree, its state store and a private copy of the host parameters, passes
// the host's audio chunks to the processing engine, forwards state loading
// and saving to the store and tells the engine when its state was loaded,
// its settings changed or its status is wanted.
//
// The control mutex guards the state tree. The notifications and the status
// refresh hold it while they are inside the engine; the control requests
// hold it while they touch the tree. It is never taken twice by one thread
// and never held while the state store's own mutex is taken.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "plugin/control/CloudState.hpp"
#include "plugin/control/ProcessingEngine.hpp"
#include "plugin/control/StateStore.hpp"
#include "plugin/host/Parameters.hpp"

namespace quorvel {

class CPreset_Provider;

// A delay as a fraction of seconds.
struct DelayFraction {
    int32_t numerator = 0;
    int32_t denominator = 1;
};

// Nanoseconds of a monotonic clock.
using MonotonicClock = int64_t (*)();
int64_t SteadyClockNanoseconds();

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
    virtual void ProcessAudio(const float* input, float* output);
    // One chunk as left and right buffers.
    virtual void ProcessAudio2(const float* const input[2], float* const output[2]);
    virtual int ReservedQuery() { return 0; }
    // The state store's provider, and the engine's when one is attached.
    virtual void SetPresetProvider(std::shared_ptr<CPreset_Provider> provider);
    virtual bool ForceState(int32_t /*state*/) { return false; }
    // The stage's result when the host terminates the instance: 0, or -1
    // when closing its session failed.
    virtual int CloseSession() { return 0; }
    // The processing instance builds its engine here and attaches it.
    virtual void CreateProcessor(uint32_t frames) = 0;

    // Under the control mutex: the engine's OnStateLoaded, OnSettingsChanged.
    void NotifyEngineStateLoaded();
    void NotifyEngineSettingsChanged();
    // Asks the engine for its status when forced or when more than 16 ms
    // passed since the last refresh (one refresh per window, whichever thread
    // asks), under the control mutex.
    void RefreshEngineStatus(bool force);

    bool LoadState() { return state_store_.LoadState(); }
    bool SaveState() { return state_store_.SaveSettingsIfChanged(); }

    // The engine: not owned; attached by the processing instance before any
    // audio, control or state operation reaches the instance.
    ProcessingEngine* Engine() const { return engine_.load(std::memory_order_acquire); }
    void AttachEngine(ProcessingEngine* engine) { engine_.store(engine, std::memory_order_release); }

    // The live state tree; touched under the control mutex only (the audio
    // thread reads settings.wm.on, which is atomic).
    CCloudState& State() { return state_; }
    std::mutex& ControlMutex() { return control_mutex_; }

    const std::string& LogHeader() const { return log_header_; }
    const Parameters& InstanceParameters() const { return parameters_; }
    bool FileMode() const { return file_mode_; }
    uint32_t FramesPerChunk() const { return frames_per_chunk_.load(std::memory_order_acquire); }
    CStateStore& StateStore() { return state_store_; }

    // The clock of the status refresh; tests set it before anything runs.
    void SetMonotonicClock(MonotonicClock clock) { clock_ = clock; }
    MonotonicClock Clock() const { return clock_; }

    CCloudProcessing(const CCloudProcessing&) = delete;
    CCloudProcessing& operator=(const CCloudProcessing&) = delete;

private:
    std::atomic<uint32_t> frames_per_chunk_{0};
    std::string log_header_;
    std::mutex control_mutex_;
    CCloudState state_;
    std::atomic<ProcessingEngine*> engine_{nullptr};
    Parameters parameters_;
    bool file_mode_;
    CStateStore state_store_;
    MonotonicClock clock_ = &SteadyClockNanoseconds;
    // Written by whichever control thread refreshes.
    std::atomic<int64_t> last_status_refresh_{0};
};

}  // namespace quorvel
