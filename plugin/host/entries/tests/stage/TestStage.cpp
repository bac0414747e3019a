/*
 * Stands in for the audio engine and the module functions that the plugin's entries call, with
 * behaviour that a test chooses. The factories build TestStage objects, and the operations of a
 * stage pass through Enter, which counts the call and can delay it or make it throw before the
 * stage does its own work. Settings and counters both live in the one object that Control returns,
 * so a test sets its wishes there before calling an entry and reads the effects there afterwards.
 * Settings are read when they are needed, except the audio delay, which a stage fixes at
 * construction.
 */
#include "TestStage.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "plugin/control/CloudProcessing.hpp"
#include "plugin/host/ProcessingModule.hpp"

namespace entries_test {

namespace {

// Covers handlers that pass what() on as a text without checking it for null.
struct NullTextException : std::exception {
    const char* what() const noexcept override { return nullptr; }
};

constexpr uint32_t kSupportedFrames[] = {8, 12, 16, 24, 32, 48, 64, 128, 240, 256};

void CheckFrames(uint32_t frames) {
    for (uint32_t supported : kSupportedFrames) {
        if (frames == supported) return;
    }
    throw std::runtime_error("CreateStages with unsupported IO Frame Count");
}

// The frame count is checked before the chosen result, so an unsupported count such as 100 throws
// even when the test asked for no stage.
std::unique_ptr<quorvel::ProcessingEngine> MakeStage(int result, StageRole role, uint32_t frames) {
    CheckFrames(frames);
    if (result == kFactoryThrows) throw std::runtime_error("stage factory failed");
    if (result == kMakeNoStage) return nullptr;
    return std::make_unique<TestStage>(role, frames);
}

}  // namespace

TestStageControl& Control() {
    static TestStageControl control;
    return control;
}

// Stores the fields one after another, so it is not atomic as a whole and belongs where no stage
// is in use. A stage still alive here would later bring stages_alive to -1. The values repeat the
// initialisers in the header, and a new field has to be added in both places.
void TestStageControl::Reset() {
    init_calls = 0;
    exit_calls = 0;
    cpu_calls = 0;
    init_result = true;
    init_throws = kThrowsNothing;
    init_sleep_ms = 0;
    print_exit = false;
    cpu_supported = true;
    processor_calls = 0;
    stages_calls = 0;
    processor_result = kMakeStage;
    stages_result = kMakeStage;
    stages_made = 0;
    stages_alive = 0;
    calls_while_dying = 0;
    destroy_sleep_ms = 0;
    slow_operation = -1;
    slow_ms = 0;
    destroyed_while_busy = 0;
    delay_frames = kDefaultDelayFrames;
    delay_numerator = kDefaultDelayFrames;
    delay_denominator = 48000;
    throwing_operation = -1;
    throw_kind = kThrowsStandard;
    active_state = true;
    operating = true;
    has_embedder = true;
    close_result = 0;
    forced_state = 0;
    for (auto& role : calls) {
        for (auto& count : role) count = 0;
    }
    for (auto& provider : context) provider = nullptr;
}

// The thrown int is not a std::exception, so only a catch-all or an int handler takes it.
// kThrowsNothing would land in the default case and throw as well, so callers must test for it
// first.
void ThrowAs(int kind) {
    switch (kind) {
        case kThrowsNullText:
            throw NullTextException();
        case kThrowsUnknown:
            throw 7;
        default:
            throw std::runtime_error("boom");
    }
}

// The line holds two samples per frame of delay: 96 frames need 192 floats, zeroed so that the
// output starts silent.
TestStage::TestStage(StageRole role, uint32_t frames)
    : role_(role), frames_(frames), line_(2 * static_cast<std::size_t>(Control().delay_frames.load()), 0.0f) {
    ++Control().stages_made;
    ++Control().stages_alive;
}

// dying_ is raised before the optional sleep, so a call that arrives during the sleep is counted
// in calls_while_dying. busy_ is non-zero only inside a slowed operation, so destroyed_while_busy
// needs slow_operation to be set.
TestStage::~TestStage() {
    dying_ = true;
    if (busy_.load() != 0) ++Control().destroyed_while_busy;
    if (const int wait = Control().destroy_sleep_ms.load(); wait > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    --Control().stages_alive;
}

// The order matters: the call is counted first, so operations that throw still appear in Calls. A
// test may slow and throw in the same operation; the throw then comes after the sleep, when busy_
// is back down.
void TestStage::Enter(StageOperation operation) {
    TestStageControl& control = Control();
    control.calls[role_][operation].fetch_add(1, std::memory_order_relaxed);
    if (dying_.load(std::memory_order_relaxed)) ++control.calls_while_dying;
    if (control.slow_operation.load(std::memory_order_relaxed) == operation) {
        ++busy_;
        std::this_thread::sleep_for(std::chrono::milliseconds(control.slow_ms.load()));
        --busy_;
    }
    if (control.throwing_operation.load(std::memory_order_relaxed) == operation) ThrowAs(control.throw_kind.load());
}

// A ring buffer: the slot at position_ holds the oldest sample, which is read before the new one
// replaces it. With 192 slots a sample comes out 192 calls later. An empty line means no delay and
// must return early, as there is no slot to index.
float TestStage::Delayed(float sample) {
    if (line_.empty()) return sample;
    const float out = line_[position_];
    line_[position_] = sample;
    position_ = position_ + 1 == line_.size() ? 0 : position_ + 1;
    return out;
}

void TestStage::Process(const float* input, float* output) {
    Enter(kProcess);
    for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(frames_); ++i) output[i] = Delayed(input[i]);
}

// Takes the channels alternately for each frame, the same order as the interleaved samples in
// Process, so both forms can share one delay line.
void TestStage::ProcessAlt(const float* const input[2], float* const output[2]) {
    Enter(kProcessAlt);
    for (std::size_t frame = 0; frame < frames_; ++frame) {
        for (int channel = 0; channel < 2; ++channel) output[channel][frame] = Delayed(input[channel][frame]);
    }
}

void TestStage::SetContext(std::shared_ptr<quorvel::CPreset_Provider> provider) {
    Enter(kSetContext);
    // The address has to be taken before the move below, which leaves provider empty. It is kept
    // for comparison and doesn't extend the provider's life.
    Control().context[role_] = provider.get();
    provider_ = std::move(provider);
}

void TestStage::OnStateLoaded() { Enter(kStateLoaded); }
void TestStage::OnSettingsChanged() { Enter(kSettingsChanged); }
void TestStage::GetStatus() { Enter(kGetStatus); }

quorvel::DelayFraction TestStage::GetEstimatedDelay() {
    Enter(kGetDelay);
    return {Control().delay_numerator.load(), Control().delay_denominator.load()};
}

void TestStage::OnMetadataChanged(quorvel::MetadataStore&) { Enter(kMetadataChanged); }

bool TestStage::GetActiveState() {
    Enter(kGetActiveState);
    return Control().active_state;
}

bool TestStage::IsOperating() {
    Enter(kIsOperating);
    return Control().operating;
}

bool TestStage::HasEmbedder() {
    Enter(kHasEmbedder);
    return Control().has_embedder;
}

int TestStage::CloseSession() {
    Enter(kCloseSession);
    return Control().close_result;
}

void TestStage::ForceState(int32_t state) {
    Enter(kForceState);
    Control().forced_state = state;
}

}  // namespace entries_test

namespace quorvel {

// The call is counted before the sleep, so overlapping calls would both show. A chosen exception
// takes precedence over init_result.
bool InitProcessingModule() {
    entries_test::TestStageControl& control = entries_test::Control();
    ++control.init_calls;
    if (const int wait = control.init_sleep_ms.load(); wait > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    if (const int kind = control.init_throws.load(); kind != entries_test::kThrowsNothing) entries_test::ThrowAs(kind);
    return control.init_result;
}

void ExitProcessingModule() {
    const int count = ++entries_test::Control().exit_calls;
    if (entries_test::Control().print_exit) std::fprintf(stderr, "module exit %d\n", count);
}

bool GetCpuFeatureNames(std::string& missing, std::string& notice) {
    ++entries_test::Control().cpu_calls;
    notice.clear();
    if (entries_test::Control().cpu_supported) return true;
    missing = "avx2";
    return false;
}

// The chunk size is set before the stage is made, so it stays set even if making the stage throws.
// AttachEngine receives a plain pointer, null for kMakeNoStage, while ownership goes to the
// caller.
std::unique_ptr<ProcessingEngine> CreateProcessor(CCloudProcessing& instance, uint32_t frames) {
    ++entries_test::Control().processor_calls;
    instance.SetProcessChunkFrames(frames);
    auto stage = entries_test::MakeStage(entries_test::Control().processor_result, entries_test::kFirstStage, frames);
    instance.AttachEngine(stage.get());
    return stage;
}

std::unique_ptr<ProcessingEngine> CreateStages(CCloudProcessing& instance, uint32_t frames) {
    ++entries_test::Control().stages_calls;
    (void)instance;
    return entries_test::MakeStage(entries_test::Control().stages_result, entries_test::kCreatedStage, frames);
}

}  // namespace quorvel
