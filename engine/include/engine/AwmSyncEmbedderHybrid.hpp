#pragma once

// The engine object behind the AwmSyncEmbedder interface. It checks and
// stores the audio and embedder parameters, owns the layer embedder, decides
// for every input buffer which part is marked and which part passes through
// unchanged, writes the optional record files, and turns everything the
// layer embedder reports into listener calls.
//
// Threads: the caller's thread runs every interface operation; the layer
// embedder's output thread delivers marked buffers (OnData), its embedding
// thread payload events (OnPayload, OnDebug); alarms may come from any of
// them and are serialised by the alarm mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/SampleBuffer.hpp"
#include "engine/AwmSyncEmbedder.hpp"
#include "engine/HybridEmbedder.hpp"
#include "engine/LayerSinks.hpp"
#include "engine/PayloadEventManager.hpp"
#include "engine/WavRecordWriter.hpp"

namespace quorvelmedia {

class AwmSyncEmbedderHybrid final : public AwmSyncEmbedder,
                                    public PayloadEventManager,
                                    public AudioWM::AWM_AlarmManager,
                                    public AudioWM::AWM_Box {
public:
    // layerConfiguration 10, 13 or 18; throws std::runtime_error "Invalid
    // layerConfiguration for AwmSyncEmbedderHybrid" otherwise. `factory` and
    // `clock` replace the watermark core and the wall clock (tests).
    explicit AwmSyncEmbedderHybrid(std::int32_t layerConfiguration, AudioWM::CoreFactory factory = nullptr,
                                   AudioWM::WallClock clock = nullptr);
    ~AwmSyncEmbedderHybrid() override;
    AwmSyncEmbedderHybrid(const AwmSyncEmbedderHybrid&) = delete;
    AwmSyncEmbedderHybrid& operator=(const AwmSyncEmbedderHybrid&) = delete;

    void DeleteLayerEmbedder() override;
    AwmSyncEmbedderError SetListener(AwmSyncEmbedderListener* listener) override;
    // Once initialised the format is fixed: the same values again are
    // accepted, others refused with AWM_ERROR_ALREADY_INITIALIZED.
    AwmSyncEmbedderError SetAudioParameters(std::int32_t sampleRate, std::int32_t bitsPerSample,
                                            std::int32_t channels) override;
    AwmSyncEmbedderError SetEmbedderParameters(const EmbedderParameters& parameters) override;
    AwmSyncEmbedderError Initialize() override;
    AwmSyncEmbedderError EnableRecord(const char* directory, std::string* inputRecordPath,
                                      std::string* outputRecordPath) override;
    AwmSyncEmbedderError Finalize() override;
    AwmSyncEmbedderError AddAudioBuffer(const char* data, std::int32_t bytes, const void* userValue) override;
    AwmSyncEmbedderError RestartThreads() override;
    AwmSyncEmbedderError SetLayerOption(bool bypass) override;
    // Stops or resumes marking at run time, from the next block on (the
    // layer embedder reports "Stopping Layer 0" / "Starting Layer 0" through
    // OnDebug). Resuming never marks when marking was disabled in the
    // parameters. 0, or -1 when the engine is not running.
    std::int32_t StopMarking();
    std::int32_t StartMarking();
    std::int64_t GetLastTimecode() override { return lastTimestampEvent_.load(); }
    std::int64_t GetLastTimestamp() override { return lastTimecodeEvent_.load(); }
    bool GetTimestampWrapFlag() override { return wrapFlag_.load(); }
    double GetEmbeddedDuration() override { return embeddedSeconds_.load(); }
    AwmSyncEmbedderError ResynchronizeTimecode() override;
    AwmSyncEmbedderError TimecodeToSeconds(std::int64_t n, double* seconds) override;
    AwmSyncEmbedderError SetThreadCPUAffinity(std::uint64_t processorMask) override;
    AwmSyncEmbedderError SetThreadPriority(std::int32_t policy, std::int32_t priority) override;

    // Layer embedder callbacks.
    std::int32_t OnLayerAlarm(const AudioWM::LayerAlarm& alarm) override;
    void ReceiveBuffer(AudioWM::AWM_SampleBuffer* buffer) override { OnLayerOutput(buffer); }
    void OnLayerOutput(AudioWM::AWM_SampleBuffer* buffer);
    std::int32_t OnLayerEvent(AudioWM::LayerEvent& event) override;

    std::int32_t GetLayerConfiguration() const { return layerConfiguration_; }

private:
    void CreateLayerEmbedder();
    AwmSyncEmbedderError ValidateParameters();
    AwmSyncEmbedderError ApplyLayerSettings();
    AwmSyncEmbedderError StartLayer();
    AwmSyncEmbedderError ReportError(AwmSyncEmbedderError code, const char* text);
    AwmSyncEmbedderError ReportCode(AwmSyncEmbedderError code) {
        return ReportError(code, AwmSyncEmbedderErrorText(code));
    }
    // Drains and deletes the layer embedder; the caller holds layerMutex_.
    void DeleteLayerLocked();
    AwmSyncEmbedderError Push(const char* data, std::int32_t bytes, const void* userValue);
    void WriteRecord(std::unique_ptr<CWAVPCMMuxer>& recorder, std::string& path, const char* data, std::int32_t bytes);
    void CloseRecords();

    const std::int32_t layerConfiguration_;
    AudioWM::CoreFactory factory_;
    AudioWM::WallClock clock_;

    std::mutex layerMutex_;  // guards layer_ and sampleBuffer_ against deletion
    std::unique_ptr<AudioWM::Hybrid_C_Embedder> layer_;
    std::unique_ptr<AudioWM::AWM_SampleBufferAlloc> sampleBuffer_;

    std::int32_t sampleRate_ = 0;
    std::int32_t bitsPerSample_ = 0;
    std::int32_t channels_ = 0;
    std::atomic<AwmSyncEmbedderListener*> listener_{nullptr};
    EmbedderParameters parameters_;
    bool audioParametersSet_ = false;
    bool embedderParametersSet_ = false;
    bool initialized_ = false;
    std::mutex alarmMutex_;  // serialises every OnAlarm call

    double totalSeconds_ = 0.0;
    std::atomic<double> embeddedSeconds_{0.0};
    std::int64_t inputSequence_ = 0;
    std::int64_t outputSequence_ = 0;  // output thread only

    // Unmarked parts of the buffers that straddle the marking start and end,
    // re-joined with their marked part on the output thread.
    std::mutex splitLock_;  // guards every field up to joined_
    std::vector<char> headBytes_;
    std::int64_t headSequence_ = -1;
    std::vector<char> tailBytes_;
    std::int64_t tailSequence_ = -1;
    std::vector<char> joined_;  // output thread only

    std::atomic<std::int64_t> lastTimecodeEvent_{-1};
    std::atomic<std::int64_t> lastTimestampEvent_{-1};
    std::atomic<bool> wrapFlag_{false};
    double periodSeconds_ = 0.0;

    std::unique_ptr<CWAVPCMMuxer> inputRecorder_;   // caller's thread
    std::unique_ptr<CWAVPCMMuxer> outputRecorder_;  // output thread
    std::string inputRecordPath_;
    std::string outputRecordPath_;
};

}  // namespace quorvelmedia

// Factory of the engine: an engine for layerConfiguration 10, 13 or 18, null
// for any other value. The caller owns the result.
quorvelmedia::AwmSyncEmbedder* CreateAwmSyncEmbedder(std::int32_t layerConfiguration);
// Deletes the engine and nulls the pointer; a null engine pointer is left
// alone.
void DestroyAwmSyncEmbedder(quorvelmedia::AwmSyncEmbedder** embedder);
