#pragma once

// The watermark stage of one plug-in instance: the ProcessingEngine that the
// control base drives. StageCore holds the members and the operations that
// do not depend on the chunk size; WatermarkStageBase<FC> (WatermarkStage.hpp)
// adds the audio path for chunks of FC frames.
//
// Locks. The stage mutex guards the pending configuration, the pending flag,
// the retired sessions, the session work and every call into the session
// controller but BuildSession and CloseEmbedder on the session thread.
// Control threads take it (after the control mutex, when they hold that);
// the audio thread only ever tries it, to take over a pending configuration
// and to publish whether its last output was finite. The applied
// configuration is the audio thread's; it is changed only under the stage
// mutex, so a control thread holding the mutex knows which session the audio
// thread may be in.
//
// The network. Replacing a session that reaches the online job service (an
// online log-on, the end of an online job) may block for minutes. The stage
// then decides under its mutex, as ever, and hands the closing of the old
// session and the making of the new one to a session thread of its own,
// which holds neither the stage mutex nor the control mutex of the caller
// while it works: status requests, delay queries and the audio path go on
// meanwhile (the status is NoDLL, the audio passes through). The work runs
// in the order it was asked for, each close before the next creation; a
// session made for settings that changed again meanwhile is closed at once.
// Termination waits for the work and closes the session on that thread too.
//
// Giving up. The abandon flag that every session names to its library stops
// its online requests within about a second (a log-on or a job start then
// fails; a job end that does not reach the service leaves its report in the
// log). Of the work asked for before a termination, only the making of
// sessions is given up: the flag is up while the session thread makes one,
// so that a hanging log-on ends soon. The job ends of that work go on, each
// bounded by its own time-out, as does the termination's own job end. When
// the stage is destroyed, the work under way is given up, whatever it is;
// the jobs the stage still holds are closed as a replaced session is, on the
// destroying thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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
    // Tests: waits until the session thread has done all it was given.
    void WaitForSessionWork();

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
    // With the stage mutex held: applies the settings to the pending
    // configuration, on the session thread when that reaches the network.
    // True when the configuration was changed here.
    bool ApplySettings();

    // One item of the session thread's work: close `old` (the restart form,
    // or the terminate form with `terminate`), then, with `build`, make the
    // session of `plan` in `next` and install it unless a later item was
    // asked for meanwhile (`generation`).
    struct SessionWork {
        std::unique_ptr<EmbedderSession> old;
        bool build = false;
        bool terminate = false;
        SessionPlan plan;
        StageConfiguration next;  // the fields the new session is made with
        uint64_t generation = 0;
        int* result = nullptr;  // the close's result, for the one who waits
    };
    void PostSessionWork(SessionWork work);
    void SessionThread();
    bool SessionWorkDone() const { return work_.empty() && !working_; }
    // With the stage mutex held: raises the abandon flag when the work under
    // way is to be given up (see above), lowers it otherwise.
    void UpdateAbandonFlag();

    // Set while work is being given up (see above). Declared first: every
    // session that names it goes before it.
    std::atomic<bool> abandon_{false};
    std::mutex mutex_;
    CCloudState* state_;
    SessionController controller_;
    bool pendingFlag_ = false;
    AudioConfiguration applied_;
    StageConfiguration pending_;
    std::atomic<int32_t> forced_{0};
    CrossFade crossfade_;
    const int ioFrames_;

    // The session thread and its work (under the stage mutex).
    std::deque<SessionWork> work_;
    bool working_ = false;
    bool building_ = false;     // the work under way is making its session
    bool terminating_ = false;  // a termination waits for the work
    bool stopping_ = false;
    uint64_t generation_ = 0;  // of the latest making asked for
    std::condition_variable workChanged_;
    std::thread sessionThread_;
};

}  // namespace quorvel::LUMO_STAGE_NS
