#pragma once

// The processing object of a plug-in instance: the control base specialised
// for the watermarking stage. It owns the instance's two stages and answers
// the host's stage queries through the stage that is the engine.
//
// The stage built by CreateStages is the engine from construction on; its
// session starts with the settings of that moment. The first stage, built by
// CreateProcessor, waits: at the first run of the instance's periodic update,
// which StartUpdate runs at once, it is given the instance's storage provider,
// starts from the state loaded by then and becomes the engine, once per
// instance, under the control mutex. The other stage stays until destruction.
//
// The audio thread reaches the engine through one atomic load. Destruction
// ends the update activity and detaches the engine before any stage goes, so
// that no handler, control request or chunk reaches a stage being deleted.

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugin/control/CloudProcessing.hpp"
#include "plugin/control/ProcessingEngine.hpp"
#include "plugin/host/HostServices.hpp"
#include "plugin/host/Parameters.hpp"

namespace quorvel {

class ProcessingInstance final : public CCloudProcessing {
public:
    // Checks the processor (a FATAL line names a missing extension; the
    // instance is built anyway) and builds both stages. An exception from
    // the stage module leaves after the stages built so far are destroyed.
    ProcessingInstance(bool file_mode, const Parameters& options, uint32_t frames);
    ~ProcessingInstance() override;

    // The engine's answers; without an engine, the control base's.
    bool GetActiveState() override;
    DelayFraction GetEstimatedDelay() override;
    bool IsOperating() override;
    // Outside file mode always true.
    bool HasEmbedder() override;
    // Also runs the periodic update that hands the engine over, at once and,
    // should that find no first stage, on a host timer until it has.
    bool StartUpdate(std::shared_ptr<HostServices> services) override;
    void StopUpdate() override;
    bool ForceState(int32_t state) override;
    int CloseSession() override;
    // Builds both stages again and makes the new CreateStages stage the
    // engine; the hand-over happens again at the next periodic update. Not
    // while audio runs.
    void CreateProcessor(uint32_t frames) override;

    // Whether the instance has an engine: creation fails without one.
    bool HasActiveStage() const { return Engine() != nullptr; }
    // Whether the first stage has become the engine.
    bool HandedOver() const { return handed_over_.load(std::memory_order_acquire); }

    ProcessingInstance(const ProcessingInstance&) = delete;
    ProcessingInstance& operator=(const ProcessingInstance&) = delete;

private:
    void OnPeriodicUpdate();

    std::unique_ptr<ProcessingEngine> created_;  // CreateStages': the engine until the hand-over
    std::unique_ptr<ProcessingEngine> first_;    // CreateProcessor's: the engine after it
    std::unique_ptr<HostTimer> update_timer_;    // from StartUpdate to StopUpdate, until the hand-over
    std::atomic<bool> handed_over_{false};
};

}  // namespace quorvel
