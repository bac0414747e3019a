#pragma once

// The stage the entries' tests build their instances with: module functions
// that count their calls and answer what a test chose, and a stage that
// copies its input to its output a fixed number of frames later, records what
// it is asked and throws when told to.
//
// A test and the module that carries the stage share one TestStageControl;
// it holds atomics only, so either side may read and set it at any time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/control/ProcessingEngine.hpp"

namespace entries_test {

// Which of an instance's two stages: CreateProcessor's or CreateStages'.
enum StageRole : int { kFirstStage = 0, kCreatedStage = 1, kRoleCount = 2 };

enum StageOperation : int {
    kProcess,
    kProcessAlt,
    kSetContext,
    kStateLoaded,
    kSettingsChanged,
    kGetStatus,
    kGetDelay,
    kMetadataChanged,
    kGetActiveState,
    kIsOperating,
    kHasEmbedder,
    kCloseSession,
    kForceState,
    kOperationCount,
};

// What a throwing operation throws.
enum ThrowKind : int {
    kThrowsNothing = 0,
    kThrowsStandard,  // std::runtime_error "boom"
    kThrowsNullText,  // a standard exception whose text is null
    kThrowsUnknown,   // an int
};

// What a stage factory does.
enum FactoryResult : int { kMakeStage = 0, kMakeNoStage, kFactoryThrows };

inline constexpr int kDefaultDelayFrames = 96;

struct TestStageControl {
    // Module functions.
    std::atomic<int> init_calls{0};
    std::atomic<int> exit_calls{0};
    std::atomic<int> cpu_calls{0};
    std::atomic<bool> init_result{true};
    std::atomic<int> init_throws{kThrowsNothing};
    std::atomic<int> init_sleep_ms{0};
    std::atomic<bool> print_exit{false};    // the module exit writes "module exit <n>" to stderr
    std::atomic<bool> cpu_supported{true};  // otherwise "avx2" is missing

    // Stage creation.
    std::atomic<int> processor_calls{0};
    std::atomic<int> stages_calls{0};
    std::atomic<int> processor_result{kMakeStage};
    std::atomic<int> stages_result{kMakeStage};

    // Stages.
    std::atomic<int> stages_made{0};
    std::atomic<int> stages_alive{0};
    std::atomic<int> calls_while_dying{0};  // operations a stage received once its destruction began
    std::atomic<int> destroy_sleep_ms{0};
    std::atomic<int> slow_operation{-1};  // a StageOperation that takes slow_ms, -1 for none
    std::atomic<int> slow_ms{0};
    std::atomic<int> destroyed_while_busy{0};            // stages destroyed while an operation ran in them
    std::atomic<int> delay_frames{kDefaultDelayFrames};  // the audio delay of stages built from now on
    std::atomic<int> delay_numerator{kDefaultDelayFrames};
    std::atomic<int> delay_denominator{48000};
    std::atomic<int> throwing_operation{-1};  // a StageOperation, -1 for none
    std::atomic<int> throw_kind{kThrowsStandard};
    std::atomic<bool> active_state{true};
    std::atomic<bool> operating{true};
    std::atomic<bool> has_embedder{true};
    std::atomic<int> close_result{0};
    std::atomic<int> forced_state{0};
    std::atomic<int> calls[kRoleCount][kOperationCount] = {};
    std::atomic<const void*> context[kRoleCount] = {};  // the provider each role was given last

    int Calls(StageRole role, StageOperation operation) const { return calls[role][operation].load(); }
    void Reset();
};

TestStageControl& Control();

// Throws what `kind` names.
[[noreturn]] void ThrowAs(int kind);

class TestStage final : public quorvel::ProcessingEngine {
public:
    TestStage(StageRole role, uint32_t frames);
    ~TestStage() override;

    void Process(const float* input, float* output) override;
    void ProcessAlt(const float* const input[2], float* const output[2]) override;
    void SetContext(std::shared_ptr<quorvel::CPreset_Provider> provider) override;
    void OnStateLoaded() override;
    void OnSettingsChanged() override;
    void GetStatus() override;
    quorvel::DelayFraction GetEstimatedDelay() override;
    void OnMetadataChanged(quorvel::MetadataStore& store) override;
    bool GetActiveState() override;
    bool IsOperating() override;
    bool HasEmbedder() override;
    int CloseSession() override;
    void ForceState(int32_t state) override;

private:
    void Enter(StageOperation operation);
    float Delayed(float sample);

    StageRole role_;
    uint32_t frames_;
    std::atomic<bool> dying_{false};
    std::atomic<int> busy_{0};
    std::shared_ptr<quorvel::CPreset_Provider> provider_;
    // The delay line: interleaved samples, as many as the delay holds.
    std::vector<float> line_;
    std::size_t position_ = 0;
};

}  // namespace entries_test
