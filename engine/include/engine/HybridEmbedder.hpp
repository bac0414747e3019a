#pragma once

// The layer embedder: turns the engine's stream of integer PCM buffers into a
// stream of marked PCM buffers of the same sizes. The caller's thread converts
// each buffer to float into the input ring; the embedding thread cuts the
// stream into core blocks, keeps payload and time code current and has the
// core mark each block into the output ring; the output thread rebuilds
// buffers of the input's frame counts and hands them to the output sink.
//
// Stopping (the destructor) drains: every sample pushed comes back through
// the output sink before the destructor returns. The drain is bounded: a core
// that stops producing output gets its missing tail padded with silence and
// an alarm.

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/PcmConvert.hpp"
#include "dsp/SampleBuffer.hpp"
#include "engine/LayerConfig.hpp"
#include "engine/LayerSinks.hpp"
#include "engine/PayloadEventManager.hpp"
#include "engine/SampleRing.hpp"
#include "engine/TimeBase.hpp"
#include "engine/WatermarkCore.hpp"
#include "watermark/GaussianNoise.hpp"

namespace AudioWM {

class AWM_IEmbedder : public AWM_Box {
public:
    virtual void PushInputBuffer(AWM_SampleBuffer* buffer) = 0;
    virtual bool Start() = 0;
    virtual const char* GetCoreVersion() = 0;
    virtual void CreateSampleBuffer(AWM_SampleBuffer** buffer, int frames, int sampleType) = 0;
    virtual void DeleteSampleBuffer(AWM_SampleBuffer** buffer) = 0;
    virtual void PushNoiseBlock(AWM_SampleBuffer* buffer, GaussianNoise* noise) = 0;
    virtual std::int32_t GetQueueState(std::int32_t* state) = 0;
    virtual void GetRunState(std::int32_t* state) = 0;
    virtual void SetOutputBox(AWM_Box* box) = 0;
    virtual void Flush() = 0;
    virtual std::int32_t SetThreadCPUAffinity(std::uint64_t mask, bool sameForBoth) = 0;
    virtual std::int32_t SetThreadPriority(std::int32_t policy, std::int32_t priority) = 0;
};

class Hybrid_C_Embedder final : public AWM_IEmbedder {
public:
    static constexpr std::int32_t kRingUnit = 1920;  // samples per ring unit

    // `factory` builds the watermark core at Start (null: the production
    // core); `clock` is the wall clock of live mode (null: the system clock).
    explicit Hybrid_C_Embedder(CoreFactory factory = nullptr, WallClock clock = nullptr);
    // Stops and joins both threads after draining every pushed sample.
    ~Hybrid_C_Embedder() override;
    Hybrid_C_Embedder(const Hybrid_C_Embedder&) = delete;
    Hybrid_C_Embedder& operator=(const Hybrid_C_Embedder&) = delete;

    ConfigParams& GetConfig() { return config_; }

    // AWM_Box: unused on the layer embedder itself.
    void ReceiveBuffer(AWM_SampleBuffer*) override {}

    // Converts and queues one buffer; blocks while the input ring is full.
    void PushInputBuffer(AWM_SampleBuffer* buffer) override;
    bool Start() override;
    const char* GetCoreVersion() override { return coreVersion_.c_str(); }
    void CreateSampleBuffer(AWM_SampleBuffer** buffer, int frames, int sampleType) override;
    void DeleteSampleBuffer(AWM_SampleBuffer** buffer) override;
    // Queues the buffer's frame count of noise frames drawn from `noise`
    // between the input buffers. The noise is marked like audio (it takes
    // its share of the watermark's time line) but never delivered: the
    // output thread reads it and drops it, so every output buffer keeps its
    // input's samples. Ignored before Start and while stopping.
    void PushNoiseBlock(AWM_SampleBuffer* buffer, GaussianNoise* noise) override;
    std::int32_t GetQueueState(std::int32_t* state) override;
    void GetRunState(std::int32_t* state) override;
    void SetOutputBox(AWM_Box* box) override { outputBox_.store(box); }
    // Drops the queued input and the buffers not yet being delivered; a
    // buffer already being delivered comes back whole. The output stays
    // aligned: a buffer pushed afterwards comes back with its own samples.
    void Flush() override;
    // Mask 0: every configured processor the process may use (a processor
    // set chosen for the whole process, as with taskset, holds). Any other
    // mask is applied as given; a mask the system refuses gives an alarm and
    // -1. With `sameForBoth` false the embedding thread takes the first half
    // of the mask's processors (rounded up), the output thread the rest.
    std::int32_t SetThreadCPUAffinity(std::uint64_t mask, bool sameForBoth) override;
    std::int32_t SetThreadPriority(std::int32_t policy, std::int32_t priority) override;

    bool IsRunning() const { return running_.load(); }
    // Kernel thread ids of the embedding and the output thread (0 before they run).
    int EmbeddingThreadId() const { return embeddingThreadId_.load(); }
    int OutputThreadId() const { return outputThreadId_.load(); }
    // Bypass: the core keeps running with marking stopped, so nothing it
    // holds is lost or repeated; the output converts without dither.
    void SetBypass(bool on);
    // Ends both threads after they delivered everything queued, resets the
    // core and starts new threads. Before Start (or after Stop) there are no
    // threads and nothing is done. False when the queues could not be reset.
    bool RestartThreads();
    // Detector tracing of the core; takes effect when Start builds the core.
    void SetDetectorDebug(bool on) { config_.SetDetectorDebug(on); }
    // Run-time switch of marking, applied by the embedding thread at its next
    // block (a second request before then replaces the first). While marking
    // is stopped the output is the input, exact to the bit. Start never
    // marks a layer whose marking mode is off. 0, or -1 when not running.
    std::int32_t StopMarking();
    std::int32_t StartMarking();
    // Wall-clock update of the time code (live mode).
    void ResynchronizeTimecode() { timeBase_.RequestResync(); }
    double GetPeriodSeconds() const { return config_.periodSeconds; }
    // Stops and joins both threads (draining); idempotent.
    void Stop();

private:
    void EmbeddingThread();
    void OutputThread();
    void EmbeddingLoop();
    void CreateThreads(bool waitForStart);
    void JoinThreads();
    // One block through the core (or the fallback copy after a core failure);
    // returns the samples produced into `output`.
    std::int32_t ProcessBlock(const float* input, float* output);
    void NewPayload();
    void HandleLayerStatus(std::int32_t status, std::int32_t position, std::int32_t offset);
    bool LoadPayload(std::int32_t count, bool firstPart, bool resync);
    void ReportPacket(std::int32_t kind, const AL::Type::Int128& value, std::int64_t timeMs, std::int32_t layer);
    std::int32_t PacketLayerNumber() const;
    void RaiseAlarm(const char* text, std::int32_t kind, std::int32_t severity = 0);
    void SendText(const char* text, std::int32_t layer = -1);
    void WriteOutput(const float* samples, std::size_t count);
    // Applies a pending run-time marking request and the bypass switch to
    // the core, and records where the output changes between marked and
    // unmarked audio (embedding thread).
    void ApplyMarkingSwitches();
    // Converts `count` output samples that start at output position `at`,
    // each stretch with or without dither as it was marked or not (output
    // thread).
    bool ConvertOutput(const float* samples, std::size_t count, std::int64_t at, void* pcm,
                       std::int32_t bytesPerSample);
    void CollectException(std::exception_ptr error);
    // The input samples the core holds, in order: the core's output is its
    // input delayed, so unmarked output is taken from here, exact to the bit,
    // and a core that fails or stalls gives back what it held.
    void HoldInput(const float* samples, std::size_t count);
    std::size_t TakeHeld(float* samples, std::size_t count);  // null: discard
    // Copies the first `count` held samples (at most those held) without taking them.
    void CopyHeld(float* samples, std::size_t count) const;

    ConfigParams config_;
    CoreFactory factory_;
    WallClock clock_;
    std::string coreVersion_;
    std::unique_ptr<IWatermarkCore> core_;
    std::int32_t ringUnits_ = 0;
    std::atomic<bool> running_{false};
    bool threadsCreated_ = false;

    std::thread embeddingThread_;
    std::thread outputThread_;
    std::atomic<int> embeddingThreadId_{0};
    std::atomic<int> outputThreadId_{0};

    std::mutex startLock_;  // guards threadsStarted_
    std::condition_variable startSignal_;
    int threadsStarted_ = 0;

    std::mutex firstInputLock_;  // guards firstInputSeen_
    std::condition_variable firstInputSignal_;
    bool firstInputSeen_ = false;

    std::mutex pushLock_;  // one PushInputBuffer (or restart) at a time
    std::vector<float> conversion_;

    SampleRing inputRing_;
    SampleRing outputRing_;
    DescriptionQueue descriptions_;
    std::atomic<bool> stop_{false};

    std::int32_t bytesPerSample_ = 2;
    std::int32_t fourByte_ = 0;
    double integerScale_ = 32768.0;
    TriangularDither dither_;  // output thread only
    std::atomic<AWM_Box*> outputBox_{nullptr};

    // Switches shared with the caller's thread.
    std::atomic<bool> bypass_{false};
    std::atomic<bool> markingRequest_{true};  // run-time stop (false) and start (true)
    bool plainConfigured_ = true;             // the layer converts without dither anyway

    // Output positions (samples since the threads started) from which the
    // output converts plainly (true) or with dither (false), oldest first.
    struct ConversionChange {
        std::int64_t at;
        bool plain;
    };
    std::mutex conversionLock_;  // guards conversionChanges_
    std::deque<ConversionChange> conversionChanges_;
    bool plainApplied_ = true;  // embedding thread: the state last recorded

    // Embedding thread state (and Start before the threads run).
    TimeBase timeBase_;
    std::int32_t channels_ = 1;
    std::int32_t blockSize_ = 1024;
    std::int32_t idPayloadLength_ = 0;
    std::int32_t tcPayloadLength_ = 0;
    std::vector<std::uint8_t> payloadBits_;
    AL::Type::Int128 identifier_{0};
    AL::Type::Int128 extendedIdentifier_{0};
    std::int64_t timecode_ = 0;  // layerConfiguration 18
    std::int64_t extraValue_ = 0;
    bool idTurn_ = true;
    bool singlePacketType_ = true;
    bool markingWanted_ = true;    // the layer's marking mode marks
    bool markingStarted_ = false;  // the core marks now
    bool markingApplied_ = true;   // the run-time request last applied
    bool firstPacketPending_ = true;
    bool coreFailed_ = false;
    bool analysisAlarmSent_ = false;
    std::int32_t slotIndex_ = 0;
    bool slotToggle_ = true;
    std::int64_t sampleCounter_ = 0;
    std::int64_t consumedTotal_ = 0;  // samples
    std::int64_t producedTotal_ = 0;  // samples
    std::vector<float> held_;         // ring of the held input, grown only
    std::size_t heldStart_ = 0;
    std::size_t heldCount_ = 0;

    std::mutex errorLock_;  // guards errors_
    std::vector<std::exception_ptr> errors_;
};

}  // namespace AudioWM
