#pragma once

// The part of every stage that turns the instance's settings and host
// parameters into a running embedder session (start-up), replaces it when a
// compared setting changes, closes it, and reports its status into the
// instance's state tree.
//
// Every operation but the audio path runs with the stage mutex held, on host
// and control threads; the notifications and the status report also hold the
// control mutex (taken first). The exceptions are BuildSession and
// CloseEmbedder on a session or configuration of their own, which the
// stage's session thread runs without any lock when they reach the online
// job service (StageCore.hpp). The audio path works on an AudioConfiguration
// that the stage copies from the pending StageConfiguration under a try-lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EmbedderSession.hpp"
#include "plugin/control/CloudProcessing.hpp"
#include "plugin/control/CloudState.hpp"
#include "plugin/control/ProcessingEngine.hpp"
#include "plugin/stage/JobMetadata.hpp"
#include "plugin/stage/LogLimiter.hpp"
#include "plugin/stage/StageSettings.hpp"

namespace quorvel::LUMO_STAGE_NS {

// The configuration a session was started with.
struct StageConfiguration {
    bool on = false;         // watermarking switched on
    bool appliedOn = false;  // `on` when the session was created
    std::unique_ptr<EmbedderSession> session;
    std::string channelName;
    int64_t channelId = 0;  // the channel's identifier in the list (offline)
    std::vector<std::string> channelNames;
    std::vector<int64_t> channelIds;
    bool online = false;
    std::string login;
    std::string password;
    bool silentOnError = false;
    bool proAudio = false;
    uint64_t affinity = kAffinityUnset;
    // The last chunk's output was not finite; published by the audio thread,
    // never copied with the rest.
    bool outputInvalid = false;
    // The next session is being closed and made on the stage's session
    // thread (it reaches the network): the configuration holds no session
    // meanwhile, and `startingChannel` is the channel it is made for.
    bool starting = false;
    std::string startingChannel;
};

// What a session is made from besides its configuration, fixed when the
// settings were applied: the making may finish on the stage's session thread
// while the settings and the job metadata change again.
struct SessionPlan {
    JobMetadataRecord jobMetadata;
    std::string inputFileName;
};

// What the audio path reads of a configuration. Taking it over copies no
// text or list and owns nothing: the controller keeps every session it
// replaced until the audio thread has let go of it, and frees it on a
// control thread.
struct AudioConfiguration {
    bool on = false;
    bool appliedOn = false;
    EmbedderSession* session = nullptr;
    bool silentOnError = false;
    bool proAudio = false;
    uint64_t affinity = kAffinityUnset;
    bool outputInvalid = false;

    void TakeFrom(const StageConfiguration& c) {
        on = c.on;
        appliedOn = c.appliedOn;
        session = c.session.get();
        silentOnError = c.silentOnError;
        proAudio = c.proAudio;
        affinity = c.affinity;
    }
};

// The clocks of the stage; tests replace them.
struct StageClocks {
    int64_t (*monotonicNanoseconds)() = nullptr;
    int64_t (*wallSeconds)() = nullptr;
};
StageClocks DefaultStageClocks();

class SessionController {
public:
    SessionController(CCloudProcessing& owner, bool fileMode);
    ~SessionController();

    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    // Start-up (ApplySettings with the owner's live settings).
    void StartSession(StageConfiguration& c) { ApplySettings(c); }
    void ApplySettings(StageConfiguration& c) { UpdateSession(c); }
    // All of it at once: NeedsNewSession, the close of the session held,
    // PrepareSession and BuildSession.
    void UpdateSession(StageConfiguration& c);
    // Reads the settings that the audio path and the comparison use; true
    // when the session held (or being made) must be replaced.
    bool NeedsNewSession(StageConfiguration& c);
    // Whether replacing the session reaches the online job service: the
    // session held is an initialised online one (its job ends there), or the
    // next one is online (its creation logs on). The settings as read now.
    bool ReachesNetwork(const StageConfiguration& c) const;
    // Fixes what the next session is made from and writes the effective
    // channel, log-on name and password back into the settings.
    SessionPlan PrepareSession(StageConfiguration& c);
    // Creates, configures and initialises the configuration's next session.
    // Touches nothing of the controller's that PrepareSession or the status
    // report write, so it may run without the stage mutex on a configuration
    // of its own.
    void BuildSession(StageConfiguration& c, const SessionPlan& plan);
    void ReadSettings(StageConfiguration& c);
    int CreateSession(StageConfiguration& c);
    int ApplyFileJobSettings(StageConfiguration& c);
    int ApplyFileJobSettings(StageConfiguration& c, const SessionPlan& plan);

    // 0, or -1 when a step failed; the configuration holds no session after.
    int CloseSession(StageConfiguration& c, bool restart);
    // The steps of CloseSession on one session, which stays where it is.
    int CloseEmbedder(EmbedderSession& s, bool restart);
    // Keeps a closed session until the audio thread has let go of it.
    void Retire(std::unique_ptr<EmbedderSession> session);

    bool HasEmbedder(const StageConfiguration& c) const;
    bool IsOnline(const StageConfiguration& c) const;
    // The announced delay of a session that is ready or running, else 0/1.
    DelayFraction EstimatedDelay(const StageConfiguration& c, int ioFrames) const;

    // The status report into vu.settings.wm.
    void UpdateStatus(bool outputInvalid, const StageConfiguration& c);
    void UpdateStatusFields(const StageConfiguration& c);
    void UpdateChannelList(const StageConfiguration& c);

    // Frees the sessions replaced so far, except `inUse` (the audio thread's).
    void ReleaseRetired(const EmbedderSession* inUse);
    std::size_t RetiredCount() const { return retired_.size(); }

    void SetOnlineServer(int port, const char* host);
    void SetFileLength(int seconds) { fileLength_ = seconds; }
    void SetProvider(std::shared_ptr<CPreset_Provider> provider) { provider_ = std::move(provider); }
    void SetForcedState(int32_t state) { forcedState_.exchange(state); }
    void SetClocks(const StageClocks& clocks) { clocks_ = clocks; }
    // The flag that abandons the online requests of every session made from
    // now on (it must outlive them).
    void SetAbandonFlag(const std::atomic<bool>* flag) { abandonFlag_ = flag; }

    const std::string& Name() const { return name_; }
    // The instance's log label.
    const std::string& LogLabel() const { return owner_.LogHeader(); }
    bool FileMode() const { return fileMode_; }
    int OnlinePort() const { return onlinePort_; }
    const std::string& OnlineHost() const { return onlineHost_; }
    int FileLength() const { return fileLength_; }
    bool OnlineActive() const { return onlineActive_; }
    const JobMetadataRecord& JobMetadata() const { return jobMetadata_; }
    const std::string& InputFileName() const { return inputFileName_; }
    const std::shared_ptr<CPreset_Provider>& Provider() const { return provider_; }
    const StageClocks& Clocks() const { return clocks_; }

    // The audio path's own state (audio thread only).
    LogLimiter underrunLimiter;
    LogLimiter refillLimiter;
    LogLimiter resynchronisationLimiter;
    int64_t lastTuningRecording = 0;
    bool tuningRecorded = false;

private:
    // Fails the start-up: the status, and the cannot-start line when on.
    void Fail(StageConfiguration& c, CloudWmStatus status);
    // Moves the configuration's session to the retired ones.
    void Retire(StageConfiguration& c);
    const Parameters& HostParameters() const { return owner_.InstanceParameters(); }

    CCloudProcessing& owner_;
    CCloudSettings* settings_;
    CCloudView* view_;
    std::string name_ = "WM";
    bool fileMode_;
    JobMetadataRecord jobMetadata_;
    std::string inputFileName_;
    std::string onlineHost_ = kDefaultOnlineHost;
    int onlinePort_ = kDefaultOnlinePort;
    int fileLength_ = -1;
    bool onlineActive_ = false;
    bool rebuildRequested_ = false;
    int64_t lastRebuildTime_ = 0;
    bool loginFromHost_ = false;
    bool passwordFromHost_ = false;
    bool channelFromHost_ = false;
    std::atomic<int32_t> forcedState_{0};
    std::shared_ptr<CPreset_Provider> provider_;
    StageClocks clocks_;
    const std::atomic<bool>* abandonFlag_ = nullptr;
    std::vector<std::unique_ptr<EmbedderSession>> retired_;
};

}  // namespace quorvel::LUMO_STAGE_NS
