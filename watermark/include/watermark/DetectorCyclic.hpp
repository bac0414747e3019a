#pragma once

// Detector of a watermark already present in the input for the cyclic
// payload scheme (symbols are cyclic shifts of a pattern; the reference
// spectra carry one extra row, which serves as synchronisation row). It
// follows the third-generation detector (period correlation, candidate
// voting, full-rate peak check, peak tracking, refinement) with its own
// counters and thresholds, and, with several watermark layers, drives the
// anomaly analyser of the base and its own activity monitor to follow which
// layer is present and whether marking is allowed.
//
// Nothing is allocated per block once the references are built.

#include <cstdint>
#include <vector>

#include "watermark/ActivityMonitor.hpp"
#include "watermark/Detector.hpp"
#include "watermark/OffsetHistory.hpp"

namespace AudioWM {

// The second-layer scan's lag window: whether |lag| lies within 2 % of the
// cyclic step around 3072 decimated samples (false for a step below 1).
bool SecondLayerLagMatches(std::int32_t lag, std::int32_t cyclicStep);

class DetectorCyclic : public Detector {
public:
    // Outcome of one cyclic refinement.
    struct Refinement {
        std::int32_t column = 0;
        std::int32_t lag = 0;
        float separation = 0.0f;
    };

    std::int32_t eraseAddOne = 0;
    std::int32_t cyclicStep = 0;  // shift step of the cyclic symbols, decimated
    std::int32_t windowHalf = 8;
    std::int32_t testCount = 0;
    std::int32_t layerOfLastCount = 0;
    float layerTime = 0.0f;
    std::int32_t layerBlocks = 0;
    bool layerSwitchSeen = false;
    ActivityMonitor activity;

    // cyclicArg1 (cycles) and cyclicArg2 (tolerance) are handed to the
    // anomaly analyser. Throws std::invalid_argument for a geometry out of
    // range; the analyser's and monitor's set-up errors propagate.
    DetectorCyclic(std::int32_t decimation, bool debugFlag, std::int32_t detectionLength, const SignalParams& params,
                   std::int32_t cyclicArg1, std::int32_t cyclicArg2, std::int32_t channels);
    ~DetectorCyclic() override;

    void DetectBlock(std::int32_t block, HistoryBuffer& history, HistoryBuffer& history2) override;
    HistoryBuffer& SelectBuffer(HistoryBuffer& history) override { return history; }
    void Configure(const SignalParams& params, DetectionHelper& detectionHelper, float sampleRate) override;
    void BuildReferences(std::int32_t bins, std::int32_t frames, std::int32_t rows) override;
    std::int32_t ConsumeSamples(std::int32_t count, HistoryBuffer& history) override;
    void Reset() override;
    std::int32_t PeriodStartFrame() const override;
    std::int32_t SampleStride() const override { return 1; }

    bool SeveralLayers() const { return analyser.layerCount > 1; }
    // The test's final steps (the analyser's update, then the one-layer rule
    // that a valid test with a refined offset is not valid); exposed so the
    // rule can be exercised on its own.
    void FinishTest(std::int32_t k, std::int32_t p0);
    // The check of a cyclic refinement against the current position (moves
    // frameCounter, strength and the last refinement; true: the position
    // holds). Exposed so it can be exercised on its own.
    bool RefinementCheck(const Refinement& r);
    // The decision on one period correlation (votes, synchronisation, the
    // weak-test count against its losing limit, the test count); returns
    // the new testIsValid. Exposed so it can be exercised on its own.
    bool Judge(const Result& result, bool found, std::int32_t layerMode);

private:
    bool TestDue() const;
    void Test(HistoryBuffer& history, HistoryBuffer& history2);
    void Vote(const DetectorPosition& candidate, bool above, std::int32_t& votes, bool& voteValid,
              std::int32_t& support);
    void Track(const Result& result, bool newly, HistoryBuffer& history);
    bool FullRatePeakCheck(const Result& result, HistoryBuffer& history, OffsetCandidate& peak);
    Refinement CyclicRefine(std::vector<float>& frames, std::size_t start, std::int32_t mode);
    void ClearTracking();
    void EnterSync();
    void WriteDebugRow();
    void LayerBookkeeping();
    float ProcessedSeconds() const;

    std::vector<float> frames2_;
    std::vector<float> columnPeaks_;  // per pattern of a refinement
    std::vector<std::int32_t> columnLags_;
    Refinement lastRefinement_;
    bool refinementRan_ = false;
};

}  // namespace AudioWM
