#include "plugin/entries/ProcessingInstance.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "plugin/host/Logging.hpp"
#include "plugin/host/PresetProvider.hpp"
#include "plugin/host/ProcessingModule.hpp"

namespace quorvel {

namespace {

constexpr uint8_t kUpdateTimerFlag = 1;
constexpr int kUpdateTimerInterval = 10;  // the host's timer unit (milliseconds with our host)

}  // namespace

ProcessingInstance::ProcessingInstance(bool file_mode, const Parameters& options, uint32_t frames)
    : CCloudProcessing(file_mode, options) {
    std::string missing;
    std::string notice;
    if (!GetCpuFeatureNames(missing, notice)) QUORVEL_LOG(FATAL, " Your CPU is not supported (miss " << missing << ")");
    CreateProcessor(frames);
}

ProcessingInstance::~ProcessingInstance() {
    // Timer, watch and event handlers reach the engine: they go first, then
    // the audio thread's pointer, and only then the stages.
    StopUpdate();
    AttachEngine(nullptr);
    first_.reset();
    created_.reset();
}

void ProcessingInstance::CreateProcessor(uint32_t frames) {
    ProcessingEngine* const previous = Engine();
    std::unique_ptr<ProcessingEngine> first;
    std::unique_ptr<ProcessingEngine> created;
    try {
        first = quorvel::CreateProcessor(*this, frames);
        if (first) created = quorvel::CreateStages(*this, frames);
    } catch (...) {
        // CreateProcessor attached its stage: the pointer must not name it
        // once the unwinding destroys it.
        AttachEngine(previous);
        throw;
    }
    AttachEngine(created.get());
    {
        std::lock_guard<std::mutex> lock(ControlMutex());
        first_.swap(first);
        created_.swap(created);
        handed_over_.store(false, std::memory_order_release);
    }
    // The stages replaced, if any, go here, after the pointer moved on.
}

void ProcessingInstance::OnPeriodicUpdate() {
    if (handed_over_.load(std::memory_order_acquire)) return;
    // The store's mutex comes before the control mutex.
    std::shared_ptr<CPreset_Provider> provider = StateStore().Provider();
    std::lock_guard<std::mutex> lock(ControlMutex());
    if (handed_over_.load(std::memory_order_relaxed) || !first_) return;
    first_->SetContext(std::move(provider));
    first_->OnStateLoaded();
    AttachEngine(first_.get());
    handed_over_.store(true, std::memory_order_release);
}

bool ProcessingInstance::StartUpdate(std::shared_ptr<HostServices> services) {
    // The timer's handler reads the label of the services that made it.
    update_timer_.reset();
    const bool started = CCloudProcessing::StartUpdate(services);
    if (services && !HandedOver()) {
        // The first run of the periodic update comes at once, on this
        // thread: a host that starts its audio after StartUpdate never feeds
        // the stage made at creation, whose session the hand-over would
        // otherwise cut off in the middle of its audio (a file job then
        // loses its constant delay and its time code restarts).
        OnPeriodicUpdate();
        if (!HandedOver()) {
            update_timer_ = services->CreateTimer([this] { OnPeriodicUpdate(); }, kUpdateTimerFlag);
            update_timer_->Start(kUpdateTimerInterval);
        }
    }
    return started;
}

void ProcessingInstance::StopUpdate() {
    update_timer_.reset();
    CCloudProcessing::StopUpdate();
}

bool ProcessingInstance::GetActiveState() {
    ProcessingEngine* engine = Engine();
    return engine != nullptr ? engine->GetActiveState() : CCloudProcessing::GetActiveState();
}

DelayFraction ProcessingInstance::GetEstimatedDelay() {
    ProcessingEngine* engine = Engine();
    return engine != nullptr ? engine->GetEstimatedDelay() : CCloudProcessing::GetEstimatedDelay();
}

bool ProcessingInstance::IsOperating() {
    ProcessingEngine* engine = Engine();
    return engine != nullptr ? engine->IsOperating() : CCloudProcessing::IsOperating();
}

bool ProcessingInstance::HasEmbedder() {
    if (!FileMode()) return true;
    ProcessingEngine* engine = Engine();
    return engine != nullptr && engine->HasEmbedder();
}

bool ProcessingInstance::ForceState(int32_t state) {
    if (ProcessingEngine* engine = Engine()) engine->ForceState(state);
    return true;
}

int ProcessingInstance::CloseSession() {
    ProcessingEngine* engine = Engine();
    return engine != nullptr ? engine->CloseSession() : CCloudProcessing::CloseSession();
}

}  // namespace quorvel
