#pragma once

// The watermark stage of one plug-in instance: the ProcessingEngine that the
// control base drives. StageCore holds the members and the operations that
// do not depend on the chunk size; WatermarkStageBase<FC> (WatermarkStage.hpp)
// adds the audio path for chunks of FC frames.
//
// Locks. The stage mutex guards the pending configuration, the pending flag,
// the retired sessions and every call into the session controller. Control
// threads take it (after the control mutex, when they hold that); the audio
// thread only ever tries it, to take over a pending configuration and to
// publish whether its last output was finite. The applied configuration is
// the audio thread's; it is changed only under the stage mutex, so a control
// thread holding the mutex knows which session the audio thread may be in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "SessionController.hpp"
#include "plugin/control/CloudProcessing.hpp"
#include "plugin/control/CloudState.hpp"
#include "plugin/control/ProcessingEngine.hpp"

namespace quorvel::LUMO_STAGE_NS {

// The crossfade between the dry input and the watermarked output when
// watermarking is switched on or off. A full fade takes 9600 frames (200 ms).
struct CrossFade {
    enum State : int32_t { Initial = 0, FadingIn = 1, Processed = 2, FadingOut = 3, Dry = 4 };
    static constexpr int kFadeFrames = 9600;

    float target = 1.0f;
    // The gain of the watermarked output, kept as frames of a full fade so
    // that a fade ends exactly after 9600 frames: level = position / 9600.
    int32_t position = kFadeFrames;
    // Read by control threads (GetActiveState), written by the audio thread.
    std::atomic<int32_t> state{Initial};
    std::atomic<bool> active{false};

    float Level() const { return static_cast<float>(position) / kFadeFrames; }
};

class StageCore : public ProcessingEngine {
public:
    StageCore(CCloudProcessing& instance, CCloudState& state, int ioFrames);
    ~StageCore() override;

    StageCore(const StageCore&) = delete;
    StageCore& operator=(const StageCore&) = delete;

    void SetContext(std::shared_ptr<CPreset_Provider> provider) override {
        controller_.SetProvider(std::move(provider));
    }
    // Under the stage mutex: starts the session from the settings loaded and
    // hands it over at once.
    void OnStateLoaded() override;
    // Under the stage mutex: re-applies the settings; the audio thread takes
    // the new configuration at its next chunk.
    void OnSettingsChanged() override;
    void GetStatus() override;
    DelayFraction GetEstimatedDelay() override;
    void OnMetadataChanged(MetadataStore&) override {}
    bool GetActiveState() override;
    bool IsOperating() override { return state_->settings.on.Get(); }
    bool HasEmbedder() override;
    void ForceState(int32_t state) override { forced_.exchange(state); }
    int CloseSession() override;

    bool IsOnline();
    void SetOnlineServer(int port, const char* host) { controller_.SetOnlineServer(port, host); }
    void SetFileLength(int seconds) { controller_.SetFileLength(seconds); }

    // The start of MakeWatermarkStage: the session from the settings of now,
    // handed over at once.
    void StartAndHandOver();

    int IoFrames() const { return ioFrames_; }
    SessionController& Controller() { return controller_; }
    std::mutex& StageMutex() { return mutex_; }
    // Tests: the pending configuration (under the stage mutex) and the
    // audio thread's (while no audio runs).
    const StageConfiguration& PendingConfiguration() const { return pending_; }
    const AudioConfiguration& AppliedConfiguration() const { return applied_; }
    bool PendingFlag() const { return pendingFlag_; }
    int32_t CrossFadeState() const { return crossfade_.state.load(); }
    float CrossFadeLevel() const { return crossfade_.Level(); }

protected:
    // Audio thread: step 1 of a chunk; takes a pending configuration when the
    // stage mutex is free.
    void TakePendingConfiguration();
    // Audio thread: the last step; publishes the output check.
    void PublishOutputCheck();
    // With the stage mutex held: frees the replaced sessions the audio thread
    // no longer uses.
    void ReleaseRetired() { controller_.ReleaseRetired(applied_.session); }

    std::mutex mutex_;
    CCloudState* state_;
    SessionController controller_;
    bool pendingFlag_ = false;
    AudioConfiguration applied_;
    StageConfiguration pending_;
    std::atomic<int32_t> forced_{0};
    CrossFade crossfade_;
    const int ioFrames_;
};

}  // namespace quorvel::LUMO_STAGE_NS
