#pragma once

// Base of the detectors that look for a watermark already present in the
// input: common state, the hop clock and the position arithmetic shared by
// the third-generation and the cyclic detector. The holder (DetectorHolder)
// creates, feeds and queries the detector; this header knows nothing of the
// concrete detectors.
//
// Symbols (decimated means at the detector's reduced sample rate):
//   D decimation, B = 512 / D decimated samples per processing block,
//   L pattern period (symbol length / D), N correlation frame length,
//   O overlap of consecutive frames, H = N - O hop, K = (L + O - N) / H + 1
//   frames per period, J = H / B blocks per hop.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/AnomalyAnalyser.hpp"
#include "watermark/DelayLine.hpp"
#include "watermark/HistoryBuffer.hpp"
#include "watermark/OffsetHistory.hpp"
#include "watermark/SignalParams.hpp"

namespace AudioWM {

class BandCorrelator;
class DetectionHelper;

// Geometry of a detector, checked once at construction.
struct DetectorGeometry {
    std::int32_t decimation = 1;       // D
    std::int32_t blockLength = 512;    // B
    std::int32_t period = 0;           // L
    std::int32_t frameLength = 0;      // N
    std::int32_t overlap = 0;          // O
    std::int32_t hop = 0;              // H
    std::int32_t framesPerPeriod = 0;  // K
    std::int32_t blocksPerHop = 0;     // J

    // Throws std::invalid_argument "detector geometry out of range" unless
    // 1 <= D <= 512, N > O >= 0, H >= B and L >= H (all divisions of the
    // position arithmetic then have non-zero divisors).
    static DetectorGeometry Make(std::int32_t decimation, std::int32_t symbolLength, std::int32_t correlationLength,
                                 std::int32_t overlap);
};

// An entry of the detectors' candidate list: a position and two flags
// (strong, stronger).
struct CandidateEntry {
    std::int32_t position = 0;
    bool strong = false;
    bool stronger = false;
};

// Position of a detection on the detector's hop clock.
struct DetectorPosition {
    std::int32_t S0 = 0;
    std::int32_t frameCounter = 0;
    float strength = 0.0f;
    std::int32_t offset = 0;
    std::int32_t blockNum = 0;
};

class Detector {
public:
    // Result of the period correlation.
    struct Result {
        std::int32_t frame = 0;
        std::int32_t lag = 0;
        bool above = false;
        float strength = 0.0f;
    };

    // Fields in declaration order (the debug columns print several of them).
    std::int32_t decimation = 1;  // D
    std::int32_t overlap = 0;     // O
    std::int32_t S0 = 0;          // reference frame of the current hop, in [P0, P0 + K)
    std::int32_t frameCounter = 0;
    float strength = 0.0f;
    std::int32_t offset = 0;    // coarse offset, decimated samples
    std::int32_t blockNum = 0;  // blocks consumed since the last hop
    bool ready = false;         // the history holds a correlation frame
    bool testIsValid = false;
    bool SyncingOnGoing = false;
    float presence = 1.0f;
    float presenceWeight = 0.5f;
    std::int32_t idToErase = 0;
    std::int32_t syncPosition = -1;
    bool IsPeakPositive = true;
    std::unique_ptr<BandCorrelator> frontEnd;
    std::int32_t periodLength = 0;  // L
    bool strongPeak = false;
    AnomalyAnalyser analyser;

    // State of both detectors' period correlation, voting and tracking.
    std::vector<Complex32f> referenceSpectra;  // collected until BuildReferences
    // Spectra lent by UseReferenceSpectra, read in place of the collected ones.
    const Complex32f* lentSpectra = nullptr;
    std::size_t lentSpectraCount = 0;
    std::int32_t patternLength = 0;  // L
    std::int32_t missCount = 0;
    std::int32_t score = 0;
    float threshold = 6.8f;           // T
    std::int32_t offset_refined = 0;  // refined offset of the period start, input samples
    bool ConfirmOffset = true;
    std::int32_t lastRefinedFrame = -1;
    float lastRefinedSeparation = 0.0f;
    std::vector<float> peakWindow;  // values around the last peak
    DetectionHelper* helper = nullptr;
    std::vector<CandidateEntry> candidates;
    bool debug = false;
    bool RefineOffsetCurr = false;
    std::int32_t testInterval = 1;  // M
    std::int32_t candidateCapacity = 16;
    DelayLine correlationInput;  // L decimated samples
    OffsetHistory peakTracker;

    virtual ~Detector();
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    // The reference spectra BuildReferences reads: the lent ones, else those
    // added.
    const Complex32f* ReferenceSpectraData() const {
        return lentSpectra != nullptr ? lentSpectra : referenceSpectra.data();
    }
    std::size_t ReferenceSpectraCount() const {
        return lentSpectra != nullptr ? lentSpectraCount : referenceSpectra.size();
    }

    // Per-block detection step.
    virtual void DetectBlock(std::int32_t block, HistoryBuffer& history, HistoryBuffer& history2) = 0;
    virtual HistoryBuffer& SelectBuffer(HistoryBuffer& history) = 0;
    // Makes the front end and attaches it to the holder's helper; opens the
    // debug file when asked for.
    virtual void Configure(const SignalParams& params, DetectionHelper& helper, float sampleRate) = 0;
    // Appends reference spectra for BuildReferences (null or empty: ignored).
    void AddReferenceSpectrum(const Complex32f* entries, std::int32_t count);
    void ReserveReferenceSpectra(std::size_t total) { referenceSpectra.reserve(total); }
    // Lends count entries, laid out as the added spectra would be, for the
    // next BuildReferences to read in place instead of a copy; they must stay
    // valid until ReleaseReferenceSpectra. Replaces any added spectra.
    void UseReferenceSpectra(const Complex32f* entries, std::size_t count);
    // Forgets the lent spectra and frees the added ones.
    void ReleaseReferenceSpectra();
    virtual void BuildReferences(std::int32_t bins, std::int32_t frames, std::int32_t rows) = 0;
    // The core removed count samples from the front of the history.
    virtual std::int32_t ConsumeSamples(std::int32_t count, HistoryBuffer& history) = 0;
    virtual void Reset() = 0;
    // Reset, and the correlation input cleared.
    void Restart();
    // Phase of the detected symbol grid within a processing block, [0, 512).
    std::int32_t BlockPhase(std::int32_t flag, std::int32_t value);
    virtual std::int32_t PeriodStartFrame() const = 0;
    virtual std::int32_t SampleStride() const = 0;

    // --- shared arithmetic ------------------------------------------------
    std::int32_t BlockLengthDecimated() const { return 512 / decimation; }
    std::int32_t Decimation() const { return decimation; }
    void UpdateReady(const HistoryBuffer& history);
    std::int32_t BlocksPerHop() const { return geometry_.blocksPerHop; }
    std::int32_t FramesPerPeriod() const { return geometry_.framesPerPeriod; }
    const DetectorGeometry& Geometry() const { return geometry_; }
    // Hop clock: when count reaches J, S steps (back to the period start at
    // the end of a period) and count returns to 0.
    void AdvanceHop(std::int32_t& s, std::int32_t& count);
    void SetPeriodAndAdvance(std::int32_t period, std::int32_t& s);
    std::int32_t DetectedSamplePosition();
    std::int32_t HopToBlock(std::int32_t period, std::int32_t hop, std::int32_t addOne) const;
    std::int32_t ExcessSamples(HistoryBuffer& buffer);
    std::int32_t HopSamples() const;
    std::int32_t AlignBuffer(std::int32_t target, HistoryBuffer& buffer);
    bool IsSyncing() const;
    bool HasPresence() const { return presence >= 0.5f; }
    std::pair<std::int32_t, std::int32_t> ReportEntry(bool& isPeakPositive) const {
        isPeakPositive = IsPeakPositive;
        return {idToErase, syncPosition};
    }
    std::int32_t LayerCount() const { return analyser.layerCount; }
    std::int32_t LayerToWatermark() const { return analyser.mLayerToWatermark; }
    std::int32_t DecidedLayer() const { return analyser.decidedLayer; }
    bool WatermarkNowPresence() const { return analyser.mWatermarkNowPresence; }
    bool WatermarkNowPayload() const { return analyser.WatermarkNowPayload; }
    bool ResyncRequest() const { return analyser.resyncRequest; }
    void SetResyncRequest(bool value) { analyser.resyncRequest = value; }

    // No caller in the system.
    void SetPosition(std::int32_t s, std::int32_t block, std::int32_t off, float str);
    std::int32_t RefinedOffset(bool& flag) const;

protected:
    explicit Detector(const DetectorGeometry& geometry);

    // Position helpers of both detectors (decimated samples).
    std::int32_t CandidatePosition(std::int32_t s, std::int32_t block, std::int32_t off) const {
        return geometry_.blockLength * (s * geometry_.blocksPerHop + block) - off;
    }
    DetectorPosition BasePosition() const { return {S0, frameCounter, strength, offset, blockNum}; }
    void Adopt(const DetectorPosition& p) {
        S0 = p.S0;
        frameCounter = p.frameCounter;
        strength = p.strength;
        offset = p.offset;
        blockNum = p.blockNum;
    }
    // Converts a correlation lag found at reference frame `frame` into a
    // frame (stored in target.S0 when intoS0, else in target.frameCounter)
    // and a block within the hop (target.blockNum); returns the residual lag
    // in samples of the scale (scale 1: decimated, scale D: full rate).
    std::int32_t LagToFrame(std::int32_t lag, std::int32_t frame, DetectorPosition& target, bool intoS0,
                            std::int32_t scale) const;

    // Band bin of an edge for the decimated 1024 / D point frame, at most 512 / D + 1.
    static std::int32_t EdgeBin(float edge, float rate, std::int32_t d);
    // Whether a and b lie within `tolerance` of each other on a 512 circle.
    static bool Within(std::int32_t a, std::int32_t b, std::int32_t tolerance);

    // Largest e with 2^e <= v (0 for v <= 1).
    static std::int32_t FloorLog2(std::int32_t v);

    // Makes the whitening front end for the band of `params` and attaches it
    // to the holder's helper.
    void MakeFrontEnd(const SignalParams& params, DetectionHelper& detectionHelper, float sampleRate);
    // The start of Reset shared by both detectors: test, score and offsets.
    void ResetTestState();
    // The start of ClearTracking shared by both detectors: the peak tracker
    // and the candidate list.
    void ClearPeaksAndCandidates();
    // ConsumeSamples: the candidate positions moved by b decimated samples,
    // folded into the period.
    void MoveCandidates(std::int32_t b);
    // ConsumeSamples: the correlation input cleared (count not whole blocks)
    // or rotated by the consumed blocks, its stale tail cleared.
    void ShiftCorrelationInput(std::int32_t count, std::int32_t b);

    // A test's first step: the history whitened and decimated into frames_;
    // false when there is no front end or less than a correlation frame.
    bool WhitenHistory(HistoryBuffer& history);
    // The period correlation of the first frame of frames_ against the
    // synchronisation row (cyclic: the cyclic input and, with several layers,
    // the row of the largest power of two), converted into a frame and a
    // residual lag; energy := the correlation energy (0: no peak).
    Result CorrelatePeriod(bool cyclic, float& energy);
    // The full-rate check of a found period start: the peak near the
    // result's frame at full rate, classified 1 (z above 5), 2 (above 6) or 3
    // (clearly above the rest of the window). peak.strength := z (signed),
    // the window's centre := z, term := the normalisation. False: no peak.
    bool FullRatePeak(const Result& result, HistoryBuffer& history, OffsetCandidate& peak, float& term);
    // Appends as references at `scale` the K frames of a period: `signal`
    // after `leadLength` lead-in samples, zero-padded to the frames' span.
    void AddPeriodFrames(const float* leadIn, std::size_t leadLength, const std::vector<float>& signal,
                         std::int32_t scale, std::vector<float>& extended);

    std::vector<float> frames_;  // whitened, decimated history of a test

    // Debug file "detectionG3.txt" in the working directory; opened only when
    // the debug flag is set. Failure to open is silent.
    void OpenDebugFile(const char* header);
    std::FILE* debugFile_ = nullptr;

    DetectorGeometry geometry_;
};

// Support of `position` among the entries within `tolerance` (folded by
// `period`): 1 per entry (weighted: 2 for a strong entry, 4 for a stronger
// one, which also counts as strong); plus (strong + 1) when more than one
// strong entry was found. average := mean folded distance (0 when none).
std::int32_t CountNear(std::int32_t position, const std::vector<CandidateEntry>& list, std::int32_t tolerance,
                       std::int32_t period, bool weighted, float& average);

// Appends to a candidate list of at most `capacity` entries, dropping the
// oldest (the list is reserved for capacity + 1 entries: no allocation).
void AppendCandidate(std::vector<CandidateEntry>& list, const CandidateEntry& entry, std::int32_t capacity);

}  // namespace AudioWM
