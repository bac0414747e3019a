#include "StageCore.hpp"

namespace quorvel::LUMO_STAGE_NS {

StageCore::StageCore(CCloudProcessing& instance, CCloudState& state, int ioFrames)
    : state_(&state), controller_(instance, instance.FileMode()), ioFrames_(ioFrames) {}

StageCore::~StageCore() {
    // The applied configuration goes first: nothing calls Process any more.
    applied_ = AudioConfiguration{};
    ReleaseRetired();
}

void StageCore::StartAndHandOver() {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_.StartSession(pending_);
    applied_.TakeFrom(pending_);
    pendingFlag_ = false;
    ReleaseRetired();
}

void StageCore::OnStateLoaded() { StartAndHandOver(); }

void StageCore::OnSettingsChanged() {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_.SetForcedState(forced_.load());
    controller_.ApplySettings(pending_);
    pendingFlag_ = true;
    ReleaseRetired();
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
    std::lock_guard<std::mutex> lock(mutex_);
    const int result = controller_.CloseSession(pending_, false);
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
