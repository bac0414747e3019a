#include "plugin/control/CloudProcessing.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "plugin/host/Logging.hpp"

namespace quorvel {

namespace {

// Flush-to-zero (0x8000) and denormals-are-zero (0x0040): denormal samples
// would slow the audio path by orders of magnitude.
constexpr unsigned kDenormalBits = 0x8040;

// More than this since the last refresh lets the next one reach the engine.
constexpr int64_t kRefreshInterval = 15'999'999;  // ns

}  // namespace

int64_t SteadyClockNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CCloudProcessing::CCloudProcessing(bool file_mode, const Parameters& parameters)
    : file_mode_(file_mode), named_record_(*this, "dummy", &record_queues_[0]), state_store_(*this, parameters) {
    for (const auto& [key, value] : parameters.Values()) parameters_.Set(key, value);

    const std::optional<std::string> header = parameters.Find("LOG_HEADER");
    log_header_ = header ? *header : std::string(ThreadLogContext::Get());

    _mm_setcsr(_mm_getcsr() | kDenormalBits);

    if (const auto path = parameters_.Find("STATE_FILENAME"); path && !path->empty()) {
        state_store_.SetStatePath(*path);
    }
    if (const auto path = parameters_.Find("STATE_ONAIR"); path && !path->empty()) state_store_.SetOnairPath(*path);
    if (parameters_.GetBool("STATE_RO").value_or(false)) state_store_.SetReadOnly(true);
}

CCloudProcessing::~CCloudProcessing() {
    // A host that deletes the instance without stopping its update activity
    // must not have a watch or event handler run into a half-destroyed one.
    EndUpdateActivity();
    for (AuxOutput& output : aux_outputs_) output.ReleaseBuffer();
}

void CCloudProcessing::ProcessAudio(const float* input, float* output) {
    CheckAudioRate();
    if (ProcessingEngine* engine = Engine()) {
        engine->Process(input, output);
    } else {
        std::copy_n(input, 2 * static_cast<std::size_t>(FramesPerChunk()), output);
    }
}

void CCloudProcessing::ProcessAudio2(const float* const input[2], float* const output[2]) {
    CheckAudioRate();
    if (ProcessingEngine* engine = Engine()) {
        engine->ProcessAlt(input, output);
    } else {
        for (int channel = 0; channel < 2; ++channel) std::copy_n(input[channel], FramesPerChunk(), output[channel]);
    }
}

void CCloudProcessing::SetPresetProvider(std::shared_ptr<CPreset_Provider> provider) {
    state_store_.SetProvider(provider);
    if (ProcessingEngine* engine = Engine()) engine->SetContext(std::move(provider));
}

void CCloudProcessing::NotifyEngineStateLoaded() {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (ProcessingEngine* engine = Engine()) engine->OnStateLoaded();
}

void CCloudProcessing::NotifyEngineSettingsChanged() {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (ProcessingEngine* engine = Engine()) engine->OnSettingsChanged();
}

void CCloudProcessing::RefreshEngineStatus(bool force) {
    const int64_t now = clock_();
    if (force) {
        last_status_refresh_.store(now);
    } else {
        int64_t last = last_status_refresh_.load();
        if (now - last <= kRefreshInterval) return;
        // Of two threads that both found the window over, one refreshes.
        if (!last_status_refresh_.compare_exchange_strong(last, now)) return;
    }
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (ProcessingEngine* engine = Engine()) engine->GetStatus();
}

}  // namespace quorvel
