#include "plugin/control/AuxOutputs.hpp"

#include <cstring>
#include <new>

#include "plugin/control/CloudProcessing.hpp"
#include "plugin/host/Logging.hpp"

namespace quorvel {

namespace {

// The host reads the buffers with vector loads.
constexpr std::size_t kBufferAlignment = 64;

}  // namespace

void AuxOutput::Setup(uint32_t max_frames, int32_t host_rate) {
    ReleaseBuffer();
    if (sample_rate == 0) return;
    // In 32 bits, as the host computes it. A host rate of 0 or below would
    // divide by zero: no ratio fits it.
    const uint32_t n = sample_rate * max_frames;
    const uint32_t rate = host_rate > 0 ? static_cast<uint32_t>(host_rate) : 0;
    const uint32_t frames = rate != 0 ? n / rate : 0;
    if (rate == 0 || frames * rate != n) {
        QUORVEL_LOG(ERROR, "Bad auxiliary output sample rate ratio " << sample_rate << "/" << host_rate);
        return;
    }
    const std::size_t samples = static_cast<std::size_t>(channels) * frames;
    const std::size_t bytes = samples * sizeof(float);
    // aligned_alloc wants a multiple of the alignment, and a size above 0.
    const std::size_t rounded = (bytes / kBufferAlignment + 1) * kBufferAlignment;
    void* memory = std::aligned_alloc(kBufferAlignment, rounded);
    if (memory == nullptr) throw std::bad_alloc();
    std::memset(memory, 0, rounded);
    buffer.reset(static_cast<float*>(memory), FreeSamples{});
    buffer_samples_ = samples;
}

void AuxOutput::ReleaseBuffer() {
    buffer.reset();
    buffer_samples_ = 0;
}

void CCloudProcessing::BuildAuxOutputs(uint32_t max_frames, int32_t host_rate) {
    std::vector<AuxOutput> outputs = CollectAuxOutputs();
    for (AuxOutput& output : aux_outputs_) output.ReleaseBuffer();
    aux_outputs_ = std::move(outputs);
    for (AuxOutput& output : aux_outputs_) output.Setup(max_frames, host_rate);
}

bool CCloudProcessing::ActivateAuxiliaryAudioID(const std::string& name, bool active) {
    for (AuxOutput& output : aux_outputs_) {
        if (output.name == name) {
            output.active = active;
            return true;
        }
    }
    return false;
}

bool CCloudProcessing::IsActivatedAuxiliaryAudioID(const std::string& name) const {
    for (const AuxOutput& output : aux_outputs_) {
        if (output.name == name) return output.active;
    }
    return false;
}

}  // namespace quorvel
