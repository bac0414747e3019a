#pragma once

// The core's holder of the watermark detector: creates the detector for the
// layer (third-generation, or cyclic for the cyclic payload scheme), feeds
// it the summed input channels, runs it once per analysed block and answers
// the core's and the marking scheduler's questions with neutral values when
// there is no (configured, active) detector.
//
// Used only by the embedding thread; no locking. Allocation happens in
// CreateDetector, Configure and the reference set-up; the per-block calls
// (FeedInput, DetectBlock, ConsumeSamples) allocate nothing afterwards.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/DetectionHelper.hpp"
#include "watermark/Detector.hpp"
#include "watermark/HistoryBuffer.hpp"
#include "watermark/SignalParams.hpp"

namespace AudioWM {

class DetectorThirdGen;
class DetectorCyclic;

// Decimation of the detector input for a band whose upper edge is
// `highEdge` Hz: h := trunc(0.5 x rate / edge), i := halvings of h until it
// is at most 1; 2^i for a payload scheme other than 0, else 2 when i > 0
// and 1 when i = 0. A non-positive edge or rate gives 1.
std::int32_t DetectorDecimation(float sampleRate, float highEdge, std::int32_t payloadScheme);

class DetectorHolder {
public:
    DetectorHolder();
    ~DetectorHolder();
    DetectorHolder(const DetectorHolder&) = delete;
    DetectorHolder& operator=(const DetectorHolder&) = delete;

    // Sizes the histories and makes the detector (the previous one is
    // destroyed and detection switched off first): cyclic for payload scheme
    // 2, else third-generation. detectionLength is the cyclic step (cyclic
    // scheme) or the symbol length. Throws std::invalid_argument, leaving no
    // detector, for a geometry the position arithmetic cannot handle (see
    // DetectorGeometry); allocation failures propagate.
    void CreateDetector(std::int32_t decimation, bool debug, std::int32_t detectionLength, const SignalParams& params,
                        std::int32_t cyclicArg1, std::int32_t cyclicArg2, std::int32_t channels);
    // Configures the detector (no-op without one); detection then runs when
    // `activeFlag`.
    void Configure(const SignalParams& params, bool activeFlag, float sampleRate);
    // One detection pattern (count bins of one frame), forwarded when
    // configured. The core calls it for every symbol row and frame, rows
    // outermost.
    void AddReferenceSpectrum(const Complex32f* entries, std::int32_t count);
    // Room for `total` reference-spectrum entries before they are added, so
    // that adding them copies each once (forwarded when configured).
    void ReserveReferenceSpectra(std::size_t total);
    // All detection patterns at once, rows outermost, read in place by the
    // next BuildReferences instead of added one by one (forwarded when
    // configured). They must stay valid until BuildReferences returns.
    void UseReferenceSpectra(const Complex32f* entries, std::size_t count);
    // Once after all patterns; forwarded only when `flag` (payload scheme not
    // 0) and configured. Lent patterns are forgotten afterwards in any case.
    void BuildReferences(bool flag, std::int32_t bins, std::int32_t frames, std::int32_t rows);

    // Adds the channels whose mask bit is set (count samples each, from the
    // interleaved input) to the new tail of the histories.
    void FeedInput(const float* input, std::int32_t channels, std::int32_t count, std::uint32_t channelMask);
    void DetectBlock(std::int32_t block);
    // The core consumed count samples (negative: -count samples are to be
    // re-read); target is the number of samples it wants the history to hold
    // beyond the overlap. Returns the detector's alignment (0 without one).
    std::int32_t ConsumeSamples(std::int32_t count, std::int32_t target);
    void SetActive(bool flag);
    void Restart();

    // --- queries with their neutral answers ---------------------------------
    bool IsReady() const;
    std::int32_t LayerCount() const;
    std::int32_t DetectedSamplePosition();
    bool ResyncRequest() const;
    void SetResyncRequest(bool value);
    bool IsSyncing() const;
    std::int32_t BlockPhase(std::int32_t flag, std::int32_t value);
    bool HasPresence() const;
    std::int32_t CurrentLayer() const;
    std::int32_t LastDecidedLayer() const;
    bool PresenceFlag() const;
    bool PayloadFlag() const;
    std::int32_t HopSamples() const;
    std::vector<bool>& AppendTestValid(std::vector<bool>& bits) const;
    // No caller in the system.
    std::int32_t HistoryBeyondHop() const;
    std::int32_t ExcessSamples();

    // One entry (idToErase, syncPosition), the peak sign and the Q7
    // probability of the third-generation detector (0 otherwise).
    void DetectionReport(std::vector<std::pair<std::int32_t, std::int32_t>>& entries, std::vector<bool>& peakSigns,
                         std::vector<float>& probabilities) const;

    Detector* GetDetector() { return detector_.get(); }
    DetectorThirdGen* ThirdGen() { return thirdGen_; }
    DetectorCyclic* Cyclic() { return cyclic_; }
    bool IsActive() const { return active_; }
    bool IsConfigured() const { return configured_; }
    const HistoryBuffer& History() const { return history_; }
    const HistoryBuffer& History2() const { return history2_; }
    DetectionHelper& Helper() { return helper_; }

private:
    void DestroyDetector();

    DetectorThirdGen* thirdGen_ = nullptr;
    DetectorCyclic* cyclic_ = nullptr;
    std::unique_ptr<Detector> detector_;
    bool active_ = false;
    bool configured_ = false;
    HistoryBuffer history_;   // sum of the selected channels, full rate, oldest first
    HistoryBuffer history2_;  // the same samples, kept only with several layers
    DetectionHelper helper_;
    std::int32_t historyStart_ = 0;
    std::int32_t history2Start_ = 0;
    bool keepSecond_ = false;
    std::vector<float> channelScratch_;  // one de-interleaved channel
};

}  // namespace AudioWM
