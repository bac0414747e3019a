#pragma once

// Detector of a watermark already present in the input, for every payload
// scheme except the cyclic one. Once per processing block it correlates the
// decimated, whitened sum of the input channels against reference patterns
// built from the layer's own detection patterns, decides whether a
// watermark of this layer is present, locks on to its symbol period with the
// patterns of the synchronisation row (the last symbol row), finds the
// symbol row that matches best at the current frame and refines the position
// to the sample. The result is published in the base fields.
//
// Per block only counters advance; the correlations run every `testInterval`
// blocks before synchronisation and once per hop afterwards. Nothing is
// allocated per block once the references are built.

#include <cstdint>
#include <vector>

#include "watermark/Detector.hpp"
#include "watermark/OffsetHistory.hpp"

namespace AudioWM {

// Optional estimate that the present watermark was embedded at a quality of
// at least 7 ("probaEmbedAtLeastQ7"), reported with each detection.
struct Q7Model {
    std::int32_t windowLength = 7;
    float windowSlope = 0.94166660f;
    float windowIntercept = 0.25833330f;
    float singleSlope = 1.1666660f;
    float singleIntercept = 0.13333300f;
    float stepLimit = 1.09f;
    float weight = 0.0f;
    float probaEmbedAtLeastQ7 = 0.0f;
    float singleProbability = 0.0f;
    std::vector<float> singleLogs;  // at most 1 value
    std::vector<float> windowLogs;  // at most windowLength values

    Q7Model();
    bool Enabled() const;
    void Clear();
    // Appends log10|x| (dropping the oldest at `limit`); returns the sum.
    static float PushLog(std::vector<float>& list, std::int32_t limit, float x);
    static float Probability(const std::vector<float>& list, float sum, float slope, float intercept);
    void SingleUpdate(float strength);
    void WindowUpdate(float normalisedPeak);
};

class DetectorThirdGen : public Detector {
public:
    Q7Model q7;
    // A lock has been held with a test above the threshold since the last
    // Reset, the last such test at `confirmedPosition` (decimated samples on
    // the period, as the candidates, moved with the consumed samples as they
    // are): only within a block of there may votes alone lock again.
    bool lockConfirmed = false;
    std::int32_t confirmedPosition = 0;

    // Throws std::invalid_argument for a geometry out of range.
    DetectorThirdGen(std::int32_t decimation, std::int32_t symbolLength, std::int32_t correlationLength,
                     std::int32_t overlap, bool debugFlag);
    ~DetectorThirdGen() override;

    void DetectBlock(std::int32_t block, HistoryBuffer& history, HistoryBuffer& history2) override;
    HistoryBuffer& SelectBuffer(HistoryBuffer& history) override { return history; }
    void Configure(const SignalParams& params, DetectionHelper& detectionHelper, float sampleRate) override;
    void BuildReferences(std::int32_t bins, std::int32_t frames, std::int32_t rows) override;
    std::int32_t ConsumeSamples(std::int32_t count, HistoryBuffer& history) override;
    void Reset() override;
    std::int32_t PeriodStartFrame() const override;
    std::int32_t SampleStride() const override { return 1; }

    float Q7Probability() const { return q7.probaEmbedAtLeastQ7; }

    // The decision on one period correlation (votes, score, synchronisation,
    // the weak-test count against its losing limit); returns whether the
    // detector is synchronised. Exposed so it can be exercised on its own.
    bool Judge(const Result& result);

private:
    void DetectionStep(HistoryBuffer& history);
    void Test(HistoryBuffer& history);
    void ConfirmLock(const Result& result, std::int32_t position);
    // Decimated samples of one period of the candidates' positions, and the
    // distance a - b folded into it (-span / 2, span / 2].
    std::int32_t PeriodSpan() const;
    std::int32_t PeriodDistance(std::int32_t a, std::int32_t b) const;
    void Track(const Result& result, bool newlySynced, HistoryBuffer& history);
    bool FullRatePeakCheck(const Result& result, HistoryBuffer& history, OffsetCandidate& peak);
    void Decide(const OffsetCandidate& work, OffsetCandidate& peak);
    bool Refine();
    void ClearTracking();
    void EnterSync();
    void WriteDebugRow();

    std::vector<float> fullRateRow_;  // scratch of BuildReferences
};

}  // namespace AudioWM
