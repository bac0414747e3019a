#pragma once

// The engine that the control base drives: the watermark stage implements it.
// The control base calls the notifications and the status refresh with its
// control mutex held, the audio operations on the host's audio thread
// without any lock of its own.

#include <cstdint>
#include <memory>

namespace quorvel {

class CPreset_Provider;
class MetadataStore;

// A delay as a fraction of seconds; the denominator is positive.
struct DelayFraction {
    int32_t numerator = 0;
    int32_t denominator = 1;
};

class ProcessingEngine {
public:
    // One chunk of interleaved stereo frames.
    virtual void Process(const float* input, float* output) = 0;
    // One chunk as a left and a right buffer each way.
    virtual void ProcessAlt(const float* const input[2], float* const output[2]) = 0;
    // The instance's storage provider.
    virtual void SetContext(std::shared_ptr<CPreset_Provider> provider) = 0;
    // The instance's state was loaded.
    virtual void OnStateLoaded() { OnSettingsChanged(); }
    // settings.wm of the instance's state tree changed.
    virtual void OnSettingsChanged() = 0;
    // Brings vu.settings.wm of the instance's state tree up to date.
    virtual void GetStatus() = 0;
    // The delay between a chunk's input and its output; 0/1 while nothing runs.
    virtual DelayFraction GetEstimatedDelay() { return {}; }
    // The instance's metadata changed.
    virtual void OnMetadataChanged(MetadataStore& /*store*/) {}
    virtual ~ProcessingEngine() = default;

    // What the processing instance asks of its stage on the host's behalf.
    virtual bool GetActiveState() { return true; }
    virtual bool IsOperating() { return GetActiveState(); }
    virtual bool HasEmbedder() { return true; }
    // Finishes the embedder session when the host terminates the instance:
    // 0, or -1 when finishing failed.
    virtual int CloseSession() { return 0; }
    virtual void ForceState(int32_t /*state*/) {}
};

}  // namespace quorvel
