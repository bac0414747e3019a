#pragma once

// Per-block helper shared by the detectors of one detector holder: takes the
// full-rate spectrum of each input frame once and hands every attached
// detector's band to that detector's correlator, caches the whitened input
// of the block, and keeps a short history of per-block detection values.

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/KernelSlots.hpp"

namespace AudioWM {

class BandCorrelator;

class DetectionHelper {
public:
    std::int32_t sharedHistoryLength = 8;              // history length while shared detection is active
    std::vector<Complex32f> bandCopy;                  // the shared correlator's wide band of the frame
    std::vector<float> whitenedInput;                  // whitened input of the current block
    std::unique_ptr<BandCorrelator> sharedCorrelator;  // full rate, over the union of the attached bands
    std::int32_t sharedLength = 0;                     // full-rate frame length D x N
    std::int32_t unionLowBin = 20000;
    std::int32_t unionHighBin = 0;
    double unionWideLow = 20000.0;
    double unionWideHigh = 0.0;
    std::vector<std::int32_t> blockEntries;  // values added during the current block
    std::vector<std::int32_t> blockHistory;  // one value per closed block, oldest first
    std::int32_t historyLength = 8;          // limit of blockHistory
    bool skipBlock = false;
    bool phaseWindow = false;
    bool shared = false;
    std::int32_t sharedTransforms = 0;

    DetectionHelper();
    ~DetectionHelper();
    DetectionHelper(const DetectionHelper&) = delete;
    DetectionHelper& operator=(const DetectionHelper&) = delete;

    // Defaults.
    void Init();
    // Destroys the shared correlator and frees every list.
    void Release();
    // Widens the union band by the detector's correlator and (re)makes the
    // shared full-rate correlator over it. Errors of the correlator's set-up
    // propagate.
    void AttachDetector(std::int32_t decimation, BandCorrelator& detectorCorrelator, bool sharedFlag, float sampleRate);
    void SetHistoryLength(bool activeFlag);
    void BeginBlock();
    void EndBlock() {
        CloseBlock();
        BeginBlock();
    }
    void CloseBlock();
    void AddBlockEntry(std::uint8_t value);
    std::int32_t BlockValue() const;
    bool IsHistoryQuiet() const;
    bool HasLongHistory() const { return historyLength > 1; }
    // The whitened samples of `input` (count samples): whitened once per
    // block while a shared wide band has been taken, then served from the
    // cache.
    const std::vector<float>& WhitenedInput(BandCorrelator& detectorCorrelator, const float* input, std::int32_t count);
    // Gives the detector's correlator the wide band of the whitened input:
    // through the shared correlator's spectrum (one full-rate transform per
    // frame however many detectors share it), or directly.
    void PrepareDetectorInput(BandCorrelator& detectorCorrelator, const float* whitened, std::int32_t factor);

    // No caller in the system.
    void SkipBlock() { skipBlock = true; }
    void UpdatePhaseWindow(bool flag, std::int32_t position, std::int32_t symbolLength, std::int32_t blockLength,
                           std::int32_t blockIndex, std::int32_t offset);
    std::int32_t SharedHistoryLength() const { return sharedHistoryLength; }
    std::int32_t SharedTransforms() const { return sharedTransforms; }
};

}  // namespace AudioWM
