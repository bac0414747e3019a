#pragma once

// Per-channel marking of the core: queues the channel's blocks, and whenever
// a whole analysis frame of 1024 samples is held, marks it in the spectral
// domain (masking model, classifier gain, phase marking, pilot tones),
// overlap-adds it into the output queue and returns the oldest 512 marked
// samples. Decides block by block whether the frame is marked at all (peak
// gate, layer selection) and realigns its frame grid to a watermark that the
// detector finds in the input.
//
// Every buffer is sized at construction; a block allocates nothing once the
// queues have reached their working size. Serves the embedding thread only.

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/Frames.hpp"
#include "watermark/LayerTable.hpp"
#include "watermark/MaskingModel.hpp"
#include "watermark/SignalClassifier.hpp"
#include "watermark/SignalParams.hpp"

namespace AudioWM {

class DetectorHolder;

class MarkingScheduler {
public:
    static constexpr std::int32_t kBlockLength = 512;
    static constexpr std::int32_t kFrameLength = 1024;

    MarkingScheduler(const SignalParams& params, float sampleRate);
    // Each channel gets a scheduler of its own, built from the same
    // parameters (which gives the same state as a copy).
    MarkingScheduler(const MarkingScheduler&) = delete;
    MarkingScheduler& operator=(const MarkingScheduler&) = delete;

    // Queues the channel's 512 new samples in `block` with the pattern
    // positions and layer index of the block, marks a frame when one is ready
    // and returns true when `block` now holds an output block. `marked`
    // receives how many input samples the detector may consume (512, or the
    // alignment's count), and is left alone when no frame was ready. Only
    // channel 0 gets a debug sink.
    bool ProcessBlock(DetectorHolder& holder, LayerTable& table, const PatternPositions& positions,
                      std::int32_t& marked, float* block, std::ostream* debug, bool maskBit, std::int32_t channels,
                      std::int32_t layer);
    // Realigns the frame grid to the detected symbol grid's phase.
    void AlignToDetection(DetectorHolder& holder, std::int32_t& marked, std::ostream* debug);

    // Peak gating is on for a threshold below 1.
    void SetPeakThreshold(float threshold);

    std::int32_t InputLength() const { return static_cast<std::int32_t>(input_.size()); }
    std::int32_t OutputLength() const { return static_cast<std::int32_t>(output_.size()) + heldLength_; }
    std::int32_t QueuedSymbols() const { return static_cast<std::int32_t>(symbols_.size()); }
    bool HoldInUse() const { return holdInUse_; }
    std::int32_t HeldLength() const { return heldLength_; }
    // The held block (its length becomes 0; the samples stay readable until
    // the next hold).
    const float* TakeHeld() {
        heldLength_ = 0;
        return hold_.data();
    }
    // Copies a block into the hold.
    void Hold(const float* block);

    void QueueSymbol(const PatternPositions& positions, std::int32_t layer);
    // Empties the symbol and layer queues; returns how many entries were held.
    std::int32_t ClearSymbolQueue();
    void ClearInput() { input_.clear(); }
    // Back to the state of a new scheduler built from the same parameters
    // (queues, hold, overlap, gate, masking, classifier and pilot state); the
    // peak threshold stays.
    void Restart();
    std::int32_t BlockLength() const { return kBlockLength; }

    // Re-applies a changed parameter set: quiet-bin fill, classifier and
    // pilot-tone switches, the masking model (reconfigured at 15000 Hz), the
    // pilot tones, and the layer gains from the old and the new effective
    // quality. The number of layer gains stays what the scheduler was built
    // with (so does the correlation length kept with the parameters), as the
    // per-block lists are sized by it. A quality the masking model refuses
    // throws std::logic_error and leaves the scheduler as it was.
    void ApplySignalParams(const SignalParams& params);
    // Layer index of the oldest queued block; 0 when none is queued.
    std::int32_t FrontLayer() const { return layers_.empty() ? 0 : layers_.front(); }
    float GetSampleRate() const { return masking_.GetSampleRate(); }
    // Sets the masking model's quality (std::logic_error outside 0 to 12).
    void SetQuality(float quality) { masking_.SetQuality(quality); }

    // For inspection.
    const std::vector<float>& LayerGains() const { return layerGains_; }
    bool PeakGateBelow() const { return gateBelow_; }
    bool PeakGateBoth() const { return gateBoth_; }
    const PilotTones& Pilots() const { return pilots_; }
    bool PilotsEnabled() const { return pilotEnabled_; }

private:
    void MarkFrame(LayerTable& table, bool p, std::uint32_t marks, std::int32_t channels, bool q, bool r,
                   std::ostream* debug);
    // Everything a new scheduler starts with, but the peak threshold.
    void Setup();

    SignalParams params_;
    float sampleRate_;
    MaskingModel masking_;
    SpectralFrame frame_;
    std::vector<float> previousHalf_;
    std::vector<float> input_;
    std::vector<float> output_;
    std::vector<float> hold_;
    std::int32_t heldLength_ = 0;
    std::vector<PatternPositions> symbols_;
    bool pilotEnabled_;
    bool quietBinFill_;
    PilotTones pilots_;
    bool gateBelow_ = true;
    bool gateBoth_ = true;
    float peakThreshold_ = 1.0f;
    bool peakGating_ = false;
    std::int32_t currentLayer_ = 0;
    std::vector<Complex32f> spectrum_;
    std::vector<float> timeFrame_;
    SignalClassifier classifier_;
    bool classifierEnabled_;
    std::vector<float> layerGains_;
    bool holdInUse_;
    std::vector<std::int32_t> layers_;

    // Per-block working lists, sized once.
    std::vector<PatternPositions> records_;
    std::vector<float> gains_;
    std::vector<float> thresholds_;
    std::vector<bool> validBits_;
    std::vector<std::pair<std::int32_t, std::int32_t>> entries_;
    std::vector<PatternPositions> tablePositions_;
    std::vector<bool> peakSigns_;
    std::vector<float> probabilities_;
    std::uint32_t signBits_ = 0;
};

}  // namespace AudioWM
