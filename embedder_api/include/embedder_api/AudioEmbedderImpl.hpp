#pragma once

// The mode-independent core of every embedder object: it owns the embedding
// engine, drives it through its life (create, configure, initialise, feed,
// flush, destroy), applies the caller's thread settings to the engine's
// worker threads and forwards the engine's callbacks to the caller's
// listener with translated result codes.
//
// Initialize, AddAudioBuffer and Finalize are written here once and call
// three hooks that the mode classes implement:
//   SpecificInitialize  after the engine exists (listener set, records
//                       enabled), before the engine's Initialize: configures
//                       the engine for the mode and the job; 0 to go on,
//                       anything else aborts Initialize, which finalises and
//                       returns it unchanged (the hook has reported it).
//   SpecificControl     before every engine add, on the caller's thread; its
//                       result is AddAudioBuffer's when the engine accepts.
//   SpecificFinalize    in Finalize whenever an engine exists, once the
//                       engine has been flushed (all output delivered), also
//                       after a failed Initialize; the text it leaves in the
//                       report is what Finalize(const char**) hands out.
//
// States: created (no engine) -> initialising (engine, not initialised) ->
// running (engine initialised); any failure inside Initialize, and an engine
// failure while applying thread settings, finalises back to created. After
// Finalize the object can be initialised again with the same settings.
//
// The core takes no lock: the caller serialises its calls. The engine calls
// OnAlarm and OnData from its worker threads (OnData also from the caller's
// thread for audio it passes through), so events and output may reach the
// listener while a call runs on another thread; none arrives after Finalize
// has returned.

#include <cstdint>
#include <functional>
#include <string>

#include "embedder_api/EmbedderInterfaces.hpp"
#include "embedder_api/WatermarkSettings.hpp"
#include "engine/AwmSyncEmbedder.hpp"

namespace QuorvelMedia {

// How the core makes and releases its engine. The default uses the engine
// library's factory; tests put a fake engine in its place.
struct EngineFactory {
    // Null for a layer configuration without an engine.
    std::function<quorvelmedia::AwmSyncEmbedder*(std::int32_t layerConfiguration)> create;
    std::function<void(quorvelmedia::AwmSyncEmbedder* engine)> destroy;
};
EngineFactory DefaultEngineFactory();

// The audio format the caller declares. No listener: the setters only return
// their code.
class CAudioEmbedderParametersImpl : public IAudioEmbedder::IAudioEmbedderParameters {
public:
    CAudioEmbedderParametersImpl() = default;
    ~CAudioEmbedderParametersImpl() override = default;

    // 16, 24 or 32, else 25 and the old value stays.
    AUDIOSDK_Error SetBitsPerSample(int bitsPerSample) override;
    // More than 0, else 26 and the old value stays.
    AUDIOSDK_Error SetChannels(int channels) override;

    int GetBitsPerSample() const { return bitsPerSample_; }
    int GetNbChannels() const { return channels_; }
    void SetVerboseMode(bool verbose) { verbose_ = verbose; }
    bool GetVerboseMode() const { return verbose_; }

private:
    std::int32_t bitsPerSample_ = 0;  // 0: not set
    std::int32_t channels_ = 0;       // 0: not set
    bool verbose_ = true;             // the engine's verbose setting
};

class CAudioEmbedderImpl : public IAudioEmbedder, public quorvelmedia::AwmSyncEmbedderListener, public IThreadManager {
public:
    // The engine's byte count is a signed 32-bit value.
    static constexpr unsigned long kMaxBufferBytes = 2147483647UL;
    // The priority and policy value that means "not set".
    static constexpr std::int32_t kNotSet = 2147483647;

    explicit CAudioEmbedderImpl(IEmbedderListener* listener);
    // Stops and releases an engine that is still there, without the hooks;
    // the mode classes finalise (hooks included) in their own destructors.
    ~CAudioEmbedderImpl() override;
    CAudioEmbedderImpl(const CAudioEmbedderImpl&) = delete;
    CAudioEmbedderImpl& operator=(const CAudioEmbedderImpl&) = delete;

    // 23 when already initialised; 28 when no engine exists for the layer
    // configuration; a hook's code; a translated engine code; an exception's
    // mapped code (22 by default).
    AUDIOSDK_Error Initialize() override;
    // The core's own Finalize(const char**) with the report discarded (the
    // core never calls the mode classes' Finalize, which refuse by mode).
    AUDIOSDK_Error Finalize() override;
    // 21 before Initialize. Otherwise flushes the engine, runs
    // SpecificFinalize and destroys the engine; the result is the hook's
    // unless the flush failed.
    // `report` may be null; else it receives the report text, which stays
    // valid until the next Finalize or the object's destruction.
    AUDIOSDK_Error Finalize(const char** report) override;
    // 21 before Initialize, 2 for null data, 27 for 2^31 bytes or more (the
    // engine's count is 32-bit); otherwise the engine's translated code, or
    // SpecificControl's result when the engine accepted the buffer.
    AUDIOSDK_Error AddAudioBuffer(const char* data, unsigned long bytes, const void* userValue) override;
    // Only before Initialize; the engine checks the folder at Initialize.
    AUDIOSDK_Error EnableRecord(const char* folder) override;
    AUDIOSDK_Error SetThreadCPUAffinity(unsigned long processorMask) override;
    AUDIOSDK_Error SetThreadPriority(eSchedulerPolicy policy, int priority) override;

    virtual AUDIOSDK_Error SpecificInitialize() = 0;
    virtual AUDIOSDK_Error SpecificFinalize(std::string& report) = 0;
    virtual AUDIOSDK_Error SpecificControl(unsigned long bytes) = 0;

    // Engine callbacks.
    void OnPayload(const PayloadEvent& event) override;
    void OnAlarm(const AlarmEvent& event) override;
    void OnDebug(const char* const& text) override;
    void OnData(const char* data, int bytes, const void* userValue) override;

    // Replaces the engine factory; only while no engine exists.
    void SetEngineFactory(EngineFactory factory) { factory_ = std::move(factory); }

    bool IsInitialized() const { return initialized_; }
    bool IsOnline() const { return online_; }
    const WatermarkLayerConfiguration& GetLayerConfiguration() const { return layer_; }
    // Copies the eight engine values of the layer configuration (key,
    // quality, phone-speech detection, pilot-tone strength, PAM type, band
    // edges, pass-through) into engine parameters.
    void CopyLayerSettings(quorvelmedia::AwmSyncEmbedder::EmbedderParameters& p) const;

protected:
    // Sent as information right after Initialize starts, when not empty.
    void SetInitializeNotice(std::string text) { initializeNotice_ = std::move(text); }
    // Flushes (when initialised) and releases the engine without the hooks.
    void ReleaseEngine();
    // For the mode classes' destructors: a job still running ends as the
    // caller would end it (hooks included) while the whole object exists.
    void FinalizeBeforeDestruction();

    IEmbedderListener* listener_;
    WatermarkLayerConfiguration layer_;
    quorvelmedia::AwmSyncEmbedder* engine_ = nullptr;
    bool initialized_ = false;
    bool online_ = false;
    bool engineInitialized_ = false;
    std::uint64_t processorMask_ = 0;  // 0: all processors
    std::int32_t priority_ = kNotSet;
    std::int32_t policy_ = kNotSet;
    std::string recordFolder_;
    std::string report_;
    bool recording_ = false;

private:
    AUDIOSDK_Error InitializeSteps();
    // Finalize with the report discarded, then the translated engine code.
    AUDIOSDK_Error FailEngine(quorvelmedia::AwmSyncEmbedderError code);

    EngineFactory factory_ = DefaultEngineFactory();
    std::string initializeNotice_;
};

}  // namespace QuorvelMedia
