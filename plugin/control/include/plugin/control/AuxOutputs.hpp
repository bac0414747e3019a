#pragma once

// Auxiliary audio outputs: named sample buffers an instance may offer beside
// its main output, which the host can list, activate by name and read. The
// instance's list comes from CCloudProcessing::CollectAuxOutputs; this
// system's instances offer none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace quorvel {

class AuxOutput {
public:
    struct FreeSamples {
        void operator()(float* samples) const { std::free(samples); }
    };

    std::string name;  // what activation requests name (exact, case-sensitive)
    std::string label;
    uint32_t sample_rate = 0;  // samples a second; 0: no buffer
    uint32_t channels = 0;     // interleaved
    // One chunk at the output's rate, 64-byte aligned. A copy of the record
    // shares the samples; they are freed with the last record holding them.
    std::shared_ptr<float[]> buffer;
    bool active = false;
    std::weak_ptr<void> source;  // whoever supplied the output; carried along only

    // (Re)allocates the buffer, zero-filled: channels times the frames that
    // one chunk of `max_frames` at `host_rate` makes at the output's rate.
    // A rate that makes no whole number of frames gets no buffer and an
    // ERROR line.
    void Setup(uint32_t max_frames, int32_t host_rate);
    void ReleaseBuffer();
    // Samples in the buffer (all channels); 0 without one.
    std::size_t BufferSamples() const { return buffer ? buffer_samples_ : 0; }

private:
    std::size_t buffer_samples_ = 0;
};

}  // namespace quorvel
