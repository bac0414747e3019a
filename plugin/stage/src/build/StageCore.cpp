#include "StageCore.hpp"

#include "plugin/host/Logging.hpp"

namespace quorvel::LUMO_STAGE_NS {

StageCore::StageCore(CCloudProcessing& instance, CCloudState& state, int ioFrames)
    : state_(&state), controller_(instance, instance.FileMode()), ioFrames_(ioFrames) {
    controller_.SetAbandonFlag(&abandon_);
}

StageCore::~StageCore() {
    {
        // Work not begun is not started (the sessions it was to close are
        // closed below); only work under way is given up (a hanging log-on
        // ends within about a second).
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        UpdateAbandonFlag();
    }
    workChanged_.notify_all();
    if (sessionThread_.joinable()) sessionThread_.join();
    abandon_.store(false, std::memory_order_release);
    // The applied configuration goes first: nothing calls Process any more.
    applied_ = AudioConfiguration{};
    // The sessions still held are closed as a close does it, not given up:
    // an initialised job ends (online, at the service), and a report that
    // cannot be delivered stays in the log. Nobody ended these jobs, so a
    // file job is told it did not run to its end (the restart form).
    for (SessionWork& work : work_) {
        if (!work.old) continue;
        controller_.CloseEmbedder(*work.old, !work.terminate);
        controller_.Retire(std::move(work.old));
    }
    work_.clear();
    controller_.CloseSession(pending_, true);
    ReleaseRetired();
}

void StageCore::StartAndHandOver() {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_.StartSession(pending_);
    applied_.TakeFrom(pending_);
    pendingFlag_ = false;
    ReleaseRetired();
}

void StageCore::OnStateLoaded() {
    std::lock_guard<std::mutex> lock(mutex_);
    ApplySettings();
    applied_.TakeFrom(pending_);
    pendingFlag_ = false;
    ReleaseRetired();
}

void StageCore::OnSettingsChanged() {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_.SetForcedState(forced_.load());
    ApplySettings();
    pendingFlag_ = true;
    ReleaseRetired();
}

bool StageCore::ApplySettings() {
    StageConfiguration& c = pending_;
    if (!controller_.NeedsNewSession(c)) return false;
    if (!c.starting && SessionWorkDone() && !controller_.ReachesNetwork(c)) {
        if (c.session) controller_.CloseSession(c, true);
        const SessionPlan plan = controller_.PrepareSession(c);
        controller_.BuildSession(c, plan);
        return true;
    }
    SessionWork work;
    // The audio thread may still be in the old session: the close waits for
    // it, and the session is kept until the audio thread has let go.
    work.old = std::move(c.session);
    work.build = true;
    work.plan = controller_.PrepareSession(c);
    c.channelNames.clear();
    c.channelIds.clear();
    c.starting = true;
    c.startingChannel = work.plan.jobMetadata.channel_name;
    StageConfiguration& next = work.next;
    next.on = c.on;
    next.appliedOn = c.appliedOn;
    next.online = c.online;
    next.login = c.login;
    next.password = c.password;
    next.channelName = c.channelName;
    next.channelId = c.channelId;
    next.silentOnError = c.silentOnError;
    next.proAudio = c.proAudio;
    next.affinity = c.affinity;
    work.generation = ++generation_;
    PostSessionWork(std::move(work));
    return true;
}

void StageCore::PostSessionWork(SessionWork work) {
    work_.push_back(std::move(work));
    if (!sessionThread_.joinable()) sessionThread_ = std::thread([this] { SessionThread(); });
    workChanged_.notify_all();
}

void StageCore::SessionThread() {
    // Its log lines carry the instance's label, as on the threads that asked.
    EntryGuard guard(controller_.LogLabel().c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        workChanged_.wait(lock, [this] { return stopping_ || !work_.empty(); });
        if (stopping_) return;
        SessionWork work = std::move(work_.front());
        work_.pop_front();
        working_ = true;
        UpdateAbandonFlag();
        lock.unlock();
        int closed = 0;
        if (work.old) closed = controller_.CloseEmbedder(*work.old, !work.terminate);
        if (work.build) {
            // From here on a termination gives the work up; one that came
            // during the close above let it finish.
            lock.lock();
            building_ = true;
            UpdateAbandonFlag();
            lock.unlock();
            controller_.BuildSession(work.next, work.plan);
        }
        lock.lock();
        building_ = false;
        UpdateAbandonFlag();
        controller_.Retire(std::move(work.old));
        if (work.result != nullptr) *work.result = closed;
        if (work.build && work.generation == generation_ && pending_.starting) {
            StageConfiguration& c = pending_;
            c.session = std::move(work.next.session);
            c.channelName = std::move(work.next.channelName);
            c.channelId = work.next.channelId;
            c.channelNames = std::move(work.next.channelNames);
            c.channelIds = std::move(work.next.channelIds);
            c.starting = false;
            c.startingChannel.clear();
            pendingFlag_ = true;
        } else if (work.next.session) {
            // Made for settings that have changed again since: closed before
            // the next session is made.
            std::unique_ptr<EmbedderSession> stale = std::move(work.next.session);
            lock.unlock();
            controller_.CloseEmbedder(*stale, true);
            lock.lock();
            controller_.Retire(std::move(stale));
        }
        working_ = false;
        UpdateAbandonFlag();
        ReleaseRetired();
        workChanged_.notify_all();
    }
}

void StageCore::UpdateAbandonFlag() {
    const bool giveUp = working_ && (stopping_ || (terminating_ && building_));
    abandon_.store(giveUp, std::memory_order_release);
}

void StageCore::WaitForSessionWork() {
    std::unique_lock<std::mutex> lock(mutex_);
    workChanged_.wait(lock, [this] { return SessionWorkDone(); });
}

void StageCore::GetStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_.SetForcedState(forced_.load());
    controller_.UpdateStatus(pending_.outputInvalid, pending_);
    ReleaseRetired();
}

DelayFraction StageCore::GetEstimatedDelay() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsOperating()) return {0, 1};
    return controller_.EstimatedDelay(pending_, ioFrames_);
}

bool StageCore::GetActiveState() {
    if (crossfade_.state.load(std::memory_order_relaxed) == CrossFade::Dry) {
        return crossfade_.active.load(std::memory_order_relaxed);
    }
    return true;
}

bool StageCore::HasEmbedder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return controller_.HasEmbedder(pending_);
}

bool StageCore::IsOnline() {
    std::lock_guard<std::mutex> lock(mutex_);
    return controller_.IsOnline(pending_);
}

int StageCore::CloseSession() {
    std::unique_lock<std::mutex> lock(mutex_);
    // What was asked before goes first. The sessions it makes are given up
    // (they would be closed now anyway); the jobs it ends are ended. The
    // mutex is free while it runs.
    if (!SessionWorkDone()) {
        terminating_ = true;
        UpdateAbandonFlag();
        workChanged_.wait(lock, [this] { return SessionWorkDone(); });
        terminating_ = false;
        UpdateAbandonFlag();
    }
    int result = 0;
    EmbedderSession* s = pending_.session.get();
    if (s != nullptr && s->IsOnline() && s->IsInitialized()) {
        // Its job ends at the online service: on the session thread.
        SessionWork work;
        work.old = std::move(pending_.session);
        work.terminate = true;
        work.result = &result;
        PostSessionWork(std::move(work));
        workChanged_.wait(lock, [this] { return SessionWorkDone(); });
    } else {
        result = controller_.CloseSession(pending_, false);
    }
    ReleaseRetired();
    return result;
}

void StageCore::TakePendingConfiguration() {
    if (!mutex_.try_lock()) return;
    if (pendingFlag_) {
        applied_.TakeFrom(pending_);
        pendingFlag_ = false;
    }
    mutex_.unlock();
}

void StageCore::PublishOutputCheck() {
    if (!mutex_.try_lock()) return;
    pending_.outputInvalid = applied_.outputInvalid;
    mutex_.unlock();
}

}  // namespace quorvel::LUMO_STAGE_NS
