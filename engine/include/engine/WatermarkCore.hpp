#pragma once

// The layer embedder's view of the watermark core: one object per layer,
// used only by the embedding thread once it runs. The production form drives
// the core's aspm_emb_ boundary; tests put a core of their own behind it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace AudioWM {

class ConfigParams;

class IWatermarkCore {
public:
    virtual ~IWatermarkCore() = default;

    // Interleaved samples of one block (channels x 512).
    virtual std::int32_t GetBlockSize() const = 0;
    // True when a new packet starts with the next block.
    virtual bool IsPayloadDue() = 0;
    // Detection of a watermark already present; 0 or -1. status in: non-zero
    // asks for resynchronisation; out: 0..3 (see CoreBoundary.hpp).
    virtual std::int32_t Analyse(const float* input, std::int32_t count, std::int32_t* status, std::int32_t* position,
                                 std::int32_t* offset) = 0;
    // Marks one block into `output` (block size floats); writes how many
    // samples it produced (fewer while the core's delay fills). 0 or -1.
    virtual std::int32_t Synthesise(const float* input, std::int32_t count, float* output, std::int32_t* produced) = 0;
    virtual std::int32_t SetPayload(std::int32_t count, const std::uint8_t* bits, bool firstPart, bool resync) = 0;
    virtual std::int32_t StartMarking() = 0;
    virtual std::int32_t StopMarking() = 0;
    virtual std::int32_t Reset() = 0;
    // Payload lengths of the identifier part and of the time-code part.
    virtual std::int32_t GetPayloadSize() const = 0;
    virtual std::int32_t GetPayloadSize2() const = 0;
    // The detector's current watermark layer.
    virtual std::int32_t GetLayerOffset() const = 0;
};

// Builds and configures a core for a layer configuration whose consistency
// step has run. Reports each failing step through `alarm` (text, kind) and
// returns null then; `*payloadFailed` tells whether the payload construction
// failed (rather than the core's configuration).
using CoreFactory = std::function<std::unique_ptr<IWatermarkCore>(
    ConfigParams& config, const std::function<void(const char*, std::int32_t)>& alarm, bool* payloadFailed)>;

// The production core over the aspm_emb_ boundary, and its version text.
CoreFactory DefaultCoreFactory();
std::string CoreVersionText();

std::unique_ptr<IWatermarkCore> CreateAspmCore(ConfigParams& config,
                                               const std::function<void(const char*, std::int32_t)>& alarm,
                                               bool* payloadFailed);

// Payload part sizes: unsplit, the first part carries every bit; split, the
// first part carries the identifier bits padded up with the extra bits to
// whole symbols and the second part the rest.
struct PayloadPartSizes {
    std::int32_t first = 0;
    std::int32_t second = 0;
    bool unsplit = true;
};
PayloadPartSizes ComputePayloadPartSizes(const ConfigParams& config);

}  // namespace AudioWM
