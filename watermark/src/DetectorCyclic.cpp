/*
 * Searches the whitened input for a cyclically repeating synchronisation row and keeps hold of it,
 * for signals with one or several layers. DetectBlock advances the position and, when a test is
 * due, runs Test: correlate the period, let Judge weigh the result against earlier candidates,
 * refine, and let Track settle the full rate offset. ConsumeSamples moves the stored positions
 * when input is dropped, so that later tests still compare like with like. Configure and then
 * BuildReferences must come before detection, as they supply the front end and the patterns it
 * correlates against.
 */
#include "watermark/DetectorCyclic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "watermark/BandCorrelator.hpp"
#include "watermark/CircCorrelator.hpp"
#include "watermark/DetectionHelper.hpp"
#include "watermark/MathHelpers.hpp"

namespace AudioWM {

namespace {

// The column order has to match the argument order in WriteDebugRow. The line end is missing on
// purpose, since Configure writes it.
constexpr const char* kHeaderOneLayer =
    "SyncingOnGoing\ttestIsValid\tS0\tidToErase\toffset\toffset_refined\tstrength\tblockNum\tIsPeakPositive\t"
    "ConfirmOffset\tRefineOffsetCurr";
constexpr const char* kHeaderLayers =
    "counter\tSyncingOnGoing\ttestIsValid\tS0\tidToErase\toffset\toffset_refined\tstrength\tblockNum\t"
    "IsPeakPositive\tmLayerToWatermark\tmWatermarkNowPresence\tWatermarkNowPayload\tAnomalyType2\t"
    "CounterSyncLayer1\tNextSyncPositionCounter\tWatermarkNotAuthorizedCountDown";

}  // namespace

// Accepts lags of either sign whose size lies within 2 percent of cyclicStep around 3072. For a
// step of 512 that is 10.24, so 3062 to 3082 match and 3083 does not.
bool SecondLayerLagMatches(std::int32_t lag, std::int32_t cyclicStep) {
    return cyclicStep > 0 &&
           std::fabs(static_cast<float>(std::abs(lag) - 3072)) / static_cast<float>(cyclicStep) < 0.02f;
}

DetectorCyclic::DetectorCyclic(std::int32_t decimationFactor, bool debugFlag, std::int32_t detectionLength,
                               const SignalParams& params, std::int32_t cyclicArg1, std::int32_t cyclicArg2,
                               std::int32_t channels)
    : Detector(
          DetectorGeometry::Make(decimationFactor, params.symbolLength, params.correlationLength, params.overlap)) {
    const bool several = params.layerCount > 1;
    decimation = decimationFactor;
    overlap = params.overlap / decimationFactor;
    periodLength = patternLength = params.symbolLength / decimationFactor;
    debug = debugFlag;
    // Limited to 1 to 4: TestDue uses it as a divisor, and ShiftCorrelationInput uses it as the
    // number of frames whose samples stay in the cyclic buffer.
    testInterval = static_cast<std::int32_t>(std::min(
        static_cast<std::uint32_t>(params.symbolLength) / static_cast<std::uint32_t>(params.correlationLength), 4u));
    if (testInterval < 1) {
        testInterval = 1;
    }
    // Both sizes are odd, so the window has a middle entry for the peak, and both hold the 9
    // entries CorrelatePeriod asks for.
    peakWindow.assign(several ? static_cast<std::size_t>(4 * windowHalf + 1) : 17u, 0.0f);
    // One more than the capacity, because AppendCandidate adds the new entry before it removes the
    // oldest; this avoids a reallocation.
    candidates.reserve(static_cast<std::size_t>(candidateCapacity) + 1);
    correlationInput.assign(static_cast<std::size_t>(patternLength), 0.0f);
    peakTracker.Configure(several ? 32 : 8, several);
    peakTracker.confirmed = several;
    cyclicStep = static_cast<std::int32_t>(static_cast<std::uint32_t>(detectionLength) /
                                           static_cast<std::uint32_t>(decimationFactor));
    activity.Init(params, channels, params.symbolLength / params.correlationLength);
    analyser.Configure(params.layerCount, cyclicArg2, cyclicArg1, params.symbolLength, geometry_.blocksPerHop);
    if (params.correlationLength == 0 && !several) {
        presence = 0.0f;
    }
    IsPeakPositive = true;
    // Comes last because it clears the tracker and the analyser, which have just been configured.
    Reset();
}

DetectorCyclic::~DetectorCyclic() = default;

void DetectorCyclic::Configure(const SignalParams& params, DetectionHelper& detectionHelper, float sampleRate) {
    MakeFrontEnd(params, detectionHelper, sampleRate);
    if (debug) {
        OpenDebugFile(SeveralLayers() ? kHeaderLayers : kHeaderOneLayer);
        // Opening the file may fail; debug output is then skipped and detection carries on without
        // it.
        if (debugFile_ != nullptr) {
            if (SeveralLayers()) {
                analyser.EnsureLog();
            }
            std::fputs("\n", debugFile_);
        }
    }
    frames_.reserve(static_cast<std::size_t>(geometry_.frameLength) * 4 + 4096);
}

// First frame of the row used for synchronisation: the largest power of two among the rows, times
// the frames per period. With 40 patterns and k 4 there are 10 rows, so row 8 and frame 32. It is
// 0 until a front end and patterns exist.
std::int32_t DetectorCyclic::PeriodStartFrame() const {
    if (!frontEnd) {
        return 0;
    }
    const std::int32_t k = geometry_.framesPerPeriod;
    const std::int32_t rows = frontEnd->GetCorrelator()->PatternCount(0) / k;
    return rows > 0 ? k * (std::int32_t{1} << FloorLog2(rows)) : 0;
}

// Builds three reference sets from the stored spectra: set 0 with decimated frames of each row,
// set 1 with full rate frames of the synchronisation row, and set 2 with whole periods for cyclic
// correlation. References added since the previous PrepareReferences go into the next set, so the
// order matters. Too few spectra or sizes of zero leave everything unchanged.
void DetectorCyclic::BuildReferences(std::int32_t bins, std::int32_t frames, std::int32_t rows) {
    const std::int32_t collected = rows + 1;
    if (!frontEnd || bins <= 0 || frames <= 0 || rows <= 0 ||
        ReferenceSpectraCount() < static_cast<std::size_t>(bins) * frames * collected) {
        return;
    }
    const std::int32_t d = decimation;
    const std::int32_t n = geometry_.frameLength;
    const std::int32_t o = geometry_.overlap;
    const std::int32_t l = patternLength;
    const std::int32_t syncRow = std::int32_t{1} << FloorLog2(rows);
    const std::size_t rowSize = static_cast<std::size_t>(bins) * frames;
    auto rowSignal = [&](std::int32_t r, bool decimated, std::vector<float>& out) {
        frontEnd->SynthesiseFromSpectra(out, ReferenceSpectraData() + rowSize * r, bins, frames, decimated, false);
        // Only ever lengthens the signal, so a short synthesis still has the l samples from which
        // the period tail is taken.
        out.resize(std::max(out.size(), static_cast<std::size_t>(l) * (decimated ? 1 : d)), 0.0f);
    };
    std::vector<float> signal;
    std::vector<float> extended;
    rowSignal(syncRow, true, signal);
    // The rows in set 0 are preceded by the tail of the synchronisation row, not by their own.
    const std::vector<float> leadIn(signal.begin() + (l - o), signal.begin() + l);

    for (std::int32_t r = 0; r < collected; ++r) {
        rowSignal(r, true, signal);
        AddPeriodFrames(leadIn.data(), leadIn.size(), signal, 1, extended);
    }
    frontEnd->PrepareReferences({1.0}, 0, false);

    // Without decimation set 0 already has full rate, and FullRatePeak then uses set 0 instead.
    if (d > 1) {
        rowSignal(syncRow, false, signal);
        const std::size_t fl = static_cast<std::size_t>(l) * d;
        const std::size_t od = static_cast<std::size_t>(o) * d;
        AddPeriodFrames(signal.data() + (fl - od), od, signal, d, extended);
        frontEnd->PrepareReferences({static_cast<double>(d)}, 1, false);
    }

    // Number of whole frames in a period: l 4096, d 8 and n 1024 give 32 / 8 = 4.
    const std::int32_t factor = (l * d / n) / d;
    const std::int32_t first = SeveralLayers() ? 0 : syncRow;
    const std::int32_t last = SeveralLayers() ? collected - 1 : syncRow;
    for (std::int32_t r = first; r <= last; ++r) {
        rowSignal(r, true, signal);
        // Here a row is preceded by its own tail, because in cyclic correlation the period follows
        // itself. Cut to factor * n, the buffer is one period that begins o samples early when l
        // is a multiple of n.
        extended.assign(signal.begin() + (l - o), signal.begin() + l);
        extended.insert(extended.end(), signal.begin(), signal.end());
        extended.resize(static_cast<std::size_t>(factor) * n, 0.0f);
        frontEnd->AddReference(extended.data(), factor);
    }
    frontEnd->PrepareReferences({static_cast<double>(factor)}, 2, true);

    // The row synthesis above reads the spectra, so they can be given up only after the last set
    // is prepared. A second call needs them supplied again.
    ReleaseReferenceSpectra();
    S0 = PeriodStartFrame();
    const std::int32_t patterns = frontEnd->GetCorrelator()->PatternCount(0);
    // Sized for the larger of the two column counts CyclicRefine can meet, so that its loop
    // normally needs no allocation.
    columnPeaks_.assign(static_cast<std::size_t>(std::max(patterns, collected)), 0.0f);
    columnLags_.assign(columnPeaks_.size(), 0);
}

void DetectorCyclic::Reset() {
    ResetTestState();
    ClearTracking();
    analyser.Reset();
}

// Forgets peaks and candidates but keeps the synchronisation flags, score and miss count. That is
// why Judge and ConsumeSamples can call it while synchronised.
void DetectorCyclic::ClearTracking() {
    ClearPeaksAndCandidates();
    RefineOffsetCurr = false;
}

// Leaves missCount alone: Judge clears it for a strong peak and only lowers it for a weaker
// confirmation.
void DetectorCyclic::EnterSync() {
    score = 0;
    testIsValid = SyncingOnGoing = true;
    testCount = 0;
    activity.Clear();
}

// With one layer, or once synchronised, a test runs at the start of a hop and, while the last one
// was not valid, also at multiples of testInterval: with 8 blocks per hop and interval 4, at
// blocks 0 and 4. Several layers without synchronisation wait for a full hop since hopMark.
bool DetectorCyclic::TestDue() const {
    if (!SeveralLayers() || SyncingOnGoing) {
        return blockNum == 0 ||
               (!testIsValid && static_cast<std::uint32_t>(blockNum) % static_cast<std::uint32_t>(testInterval) == 0);
    }
    return static_cast<std::uint32_t>(analyser.hopCounter - analyser.hopMark) >=
           static_cast<std::uint32_t>(geometry_.blocksPerHop);
}

void DetectorCyclic::DetectBlock(std::int32_t, HistoryBuffer& history, HistoryBuffer& history2) {
    RefineOffsetCurr = false;
    // Has to precede TestDue, since a finished hop must first become block 0 of the next frame.
    SetPeriodAndAdvance(periodLength, S0);
    if (ready) {
        if (TestDue()) {
            Test(history, history2);
        }
        // idToErase keeps its previous value after an invalid test, whereas syncPosition falls to
        // -1 when there is no position to report.
        if (testIsValid) {
            idToErase = HopToBlock(periodLength, frameCounter, eraseAddOne);
        }
        syncPosition = (testIsValid || (SeveralLayers() && SyncingOnGoing)) ? HopToBlock(periodLength, S0, 0) : -1;
        if (!SeveralLayers()) {
            presence = IsSyncing() ? 1.0f : 0.0f;
        } else if (activity.IsActive()) {
            // Smooths towards 1 on valid blocks and loses a quarter otherwise, so 1 falls to 0.75,
            // 0.5625 and 0.42 in three blocks. Without activity the value is held, so silence does
            // not count against the mark.
            presence = testIsValid ? (1.0f - presenceWeight) + presenceWeight * presence : presence * 0.75f;
        }
    }
    if (helper != nullptr) {
        helper->AddBlockEntry(RefineOffsetCurr ? 1 : 0);
    }
    if (debug && debugFile_ != nullptr) {
        WriteDebugRow();
    }
    if (SeveralLayers()) {
        LayerBookkeeping();
    }
}

// Counts blocks of 512 samples at a fixed 48000 Hz, whatever rate Configure was given: 375 blocks
// are 4 seconds.
float DetectorCyclic::ProcessedSeconds() const {
    return static_cast<float>(512.0 * static_cast<double>(analyser.blockCounter) / 48000.0);
}

void DetectorCyclic::WriteDebugRow() {
    if (!SeveralLayers()) {
        std::fprintf(debugFile_, "%d\t%d\t%d\t%d\t%d\t%d\t%lf\t%d\t%d\t%d\t%d\n", SyncingOnGoing ? 1 : 0,
                     testIsValid ? 1 : 0, S0, idToErase, offset, offset_refined, static_cast<double>(strength),
                     blockNum, IsPeakPositive ? 1 : 0, ConfirmOffset ? 1 : 0, RefineOffsetCurr ? 1 : 0);
    } else {
        std::fprintf(debugFile_, "%.3lf\t%d\t%d\t%d\t%d\t%d\t%d\t%lf\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n",
                     512.0 * static_cast<double>(analyser.blockCounter) / 48000.0, SyncingOnGoing ? 1 : 0,
                     testIsValid ? 1 : 0, S0, idToErase, offset, offset_refined, static_cast<double>(strength),
                     blockNum, IsPeakPositive ? 1 : 0, analyser.mLayerToWatermark,
                     analyser.mWatermarkNowPresence ? 1 : 0, analyser.WatermarkNowPayload ? 1 : 0,
                     analyser.AnomalyType2, static_cast<int>(analyser.CounterSyncLayer1),
                     analyser.NextSyncPositionCounter, analyser.WatermarkNotAuthorizedCountDown);
    }
    // Flushed after each row so that the rows written so far survive an abnormal end.
    std::fflush(debugFile_);
}

void DetectorCyclic::LayerBookkeeping() {
    if (analyser.mLayerToWatermark != layerOfLastCount) {
        layerOfLastCount = analyser.mLayerToWatermark;
        // -1 means that no time is held, so of several layer changes in a row only the first one
        // is timed.
        if (layerTime == -1.0f) {
            layerTime = ProcessedSeconds();
        }
        layerBlocks = (analyser.mWatermarkNowPresence || analyser.WatermarkNowPayload) ? 1 : 0;
    } else if (analyser.mWatermarkNowPresence || analyser.WatermarkNowPayload) {
        // Once more than 36 flagged blocks have been counted on the same layer, the switch is
        // taken as settled. Blocks without either flag pause the count and do not restart it.
        if (layerBlocks > 36 && layerTime >= 0.0f) {
            layerSwitchSeen = false;
            layerTime = -1.0f;
        }
        layerBlocks += 1;
    }
}

void DetectorCyclic::Test(HistoryBuffer& history, HistoryBuffer& history2) {
    if (!WhitenHistory(history)) {
        return;
    }
    analyser.BeginHop();
    // Taken before Judge changes the flag; comparing the two shows whether this test is the one
    // that gained synchronisation.
    const bool wasSyncing = SyncingOnGoing;

    float energy = 0.0f;
    const Result result = CorrelatePeriod(true, energy);
    const std::int32_t l = patternLength;
    const std::int32_t k = geometry_.framesPerPeriod;
    const std::int32_t p0 = PeriodStartFrame();
    bool found = energy != 0.0f || !SeveralLayers();
    if (SeveralLayers()) {
        found = activity.Update(history.Data(), history.Size(), found);
    }
    // Judge must run before the refinement, because it decides whether there is synchronisation
    // and moves S0, from which CyclicRefine works out how much of the frame to blank.
    testIsValid = Judge(result, found, activity.LayerMode());

    refinementRan_ = false;
    if (SyncingOnGoing) {
        lastRefinement_ = CyclicRefine(frames_, 0, 0);
        refinementRan_ = true;
    } else {
        lastRefinedFrame = -1;
        lastRefinedSeparation = 0.0f;
    }
    bool newly = SyncingOnGoing && !wasSyncing;
    // After a layer switch under held synchronisation, the offset is decided afresh as on first
    // entry, provided the tracker counts as confirmed.
    if (SyncingOnGoing && wasSyncing && layerSwitchSeen) {
        newly = peakTracker.confirmed;
    }
    // Precedes RefinementCheck, which overwrites offset; Track has to see the value that Judge
    // adopted.
    Track(result, newly, history);
    if (SyncingOnGoing && refinementRan_) {
        const bool accepted = RefinementCheck(lastRefinement_);
        testIsValid = testIsValid && accepted;
    }
    analyser.RecordHop(SyncingOnGoing ? S0 : (strongPeak ? S0 : -1), frameCounter, testIsValid);

    if (SyncingOnGoing && SeveralLayers() && (analyser.statsEnabled || analyser.CounterSyncLayer1 < 0) &&
        analyser.IsPeriodAligned(k)) {
        frontEnd->Whiten(frames2_, history2.Data(), history2.Size(), false, true, false);
        const auto total = static_cast<std::int32_t>(frames2_.size());
        // Walks the second history one period at a time and stops at the first hit: a clear peak
        // in the row after the synchronisation row, at the expected lag. The analyser is then
        // seeded with the hops that follow it; with three periods and a hit in the second, that is
        // k * 1.
        for (std::int32_t s = 0; s + l <= total; s += l) {
            const Refinement r = CyclicRefine(frames2_, static_cast<std::size_t>(s), 2);
            if (r.separation > 5.5f && r.column == p0 / k + 1 && SecondLayerLagMatches(r.lag, cyclicStep)) {
                analyser.SeedHistory(k * ((total - l - s) / l), k, p0 + k);
                break;
            }
        }
    }
    FinishTest(k, p0);
}

void DetectorCyclic::FinishTest(std::int32_t k, std::int32_t p0) {
    analyser.Update(testIsValid, SyncingOnGoing, k, p0, geometry_.blocksPerHop, 512, patternLength * decimation,
                    presence);
    // With one layer a nonzero refined offset withdraws the result, but only after the analyser
    // has seen the test as valid. The result thus stands only when the offset is 0.
    if (!SeveralLayers() && testIsValid && std::abs(offset_refined) >= 1) {
        testIsValid = false;
        analyser.WatermarkNowPayload = false;
    }
}

// Compares the new position with the stored ones and then stores it. votes is counted before
// storing and without weights; support is counted afterwards with weights, so it includes the new
// entry and is at least 1. Judge must have set strongPeak already, as it is stored with the entry.
void DetectorCyclic::Vote(const DetectorPosition& candidate, bool above, std::int32_t& votes, bool& voteValid,
                          std::int32_t& support) {
    const std::int32_t tolerance = SeveralLayers() ? 3 : 8 / decimation;
    const std::int32_t l = patternLength;
    const std::int32_t position = CandidatePosition(candidate.S0, candidate.blockNum, candidate.offset);
    float average = 0.0f;
    votes = CountNear(position, candidates, tolerance, l, false, average);
    // Neighbours that lie half a sample or more to one side suggest a drifting offset, so Track is
    // switched on again.
    if (std::fabs(average) >= 0.5f && candidate.strength > threshold) {
        ConfirmOffset = true;
    }
    voteValid = votes > 0;
    const auto stored = static_cast<std::int32_t>(candidates.size());
    // Only a full list with dissenting entries can hold a rival position. The vote is then refused
    // if the rival has support above 7, the new position has more than 5 and they lie at least two
    // tolerances apart, measured the short way round the period.
    if (SyncingOnGoing && votes < stored && stored == candidateCapacity) {
        std::int32_t bestSupport = -1;
        std::int32_t bestPosition = 0;
        for (const auto& e : candidates) {
            float ignored = 0.0f;
            const std::int32_t s = CountNear(e.position, candidates, tolerance, l, true, ignored);
            // The >= lets a later entry win a tie, so the more recent of two equal rivals is
            // compared.
            if (e.position != position && s >= bestSupport) {
                bestSupport = s;
                bestPosition = e.position;
            }
        }
        AppendCandidate(candidates, {position, above, strongPeak}, candidateCapacity);
        float ignored = 0.0f;
        support = CountNear(position, candidates, tolerance, l, true, ignored);
        std::int32_t distance = bestPosition - position;
        if (l > 0) {
            distance %= l;
            if (distance > l / 2) {
                distance -= l;
            } else if (distance < -l / 2) {
                distance += l;
            }
        }
        if (bestSupport > 7 && support > 5 && std::abs(distance) >= 2 * tolerance) {
            voteValid = false;
        }
        return;
    }
    AppendCandidate(candidates, {position, above, strongPeak}, candidateCapacity);
    float ignored = 0.0f;
    support = CountNear(position, candidates, tolerance, l, true, ignored);
}

// Updates the synchronisation state from one correlation result and returns whether the test
// counts as valid. Holding synchronisation takes less evidence than gaining it, and misses are
// tolerated up to a limit.
bool DetectorCyclic::Judge(const Result& result, bool found, std::int32_t layerMode) {
    const std::int32_t k = geometry_.framesPerPeriod;
    const std::int32_t j = geometry_.blocksPerHop;
    const float t = threshold;
    // With one layer, k 4, interval 4 and j 8 this is 4 + 0 = 4. A first strong peak scores 4 with
    // no votes and is not enough; a second at the same place reaches 8 + 1 and synchronises.
    const std::int32_t decision = SeveralLayers() ? 13 : k + std::max(testInterval + 1 - j, 0);
    const bool above = result.strength > t;
    strongPeak = result.strength > t + 2.0f;
    strength = result.strength;
    DetectorPosition candidate = BasePosition();
    candidate.offset = LagToFrame(result.lag, result.frame, candidate, true, 1);
    candidate.strength = result.strength;
    // Read before Vote, which adds an entry and would make this true in any case.
    const bool heldBefore = !candidates.empty();
    std::int32_t votes = 0;
    bool voteValid = false;
    std::int32_t support = 0;
    Vote(candidate, above, votes, voteValid, support);
    std::int32_t limit = k / 2;
    if (SeveralLayers()) {
        limit = analyser.layerCount / 2 > analyser.mLayerToWatermark ? 12 : 40;
    }

    if (SyncingOnGoing) {
        analyser.mWatermarkNowPresence = false;
        if (voteValid || strongPeak || support > 6) {
            // Good evidence that no earlier candidate shares means the mark has moved, so the old
            // history is dropped before synchronisation is renewed.
            if (!voteValid && heldBefore) {
                analyser.ForceReset();
                layerSwitchSeen = true;
                ClearTracking();
            }
            EnterSync();
            if (strongPeak) {
                missCount = 0;
                Adopt(candidate);
            } else {
                missCount = std::max(missCount - votes, 0);
                if (SeveralLayers() && layerSwitchSeen && support > 6) {
                    Adopt(candidate);
                }
            }
        } else {
            // Misses count only while there is something to correlate; otherwise the activity
            // tracker is ticked and the miss count stands still.
            if (found) {
                missCount += layerMode;
            } else {
                activity.Tick();
            }
            SyncingOnGoing = limit >= missCount;
            if (!SyncingOnGoing) {
                analyser.Arm();
            }
        }
        // True also for a missed test, as long as the miss count stays within the limit.
        return SyncingOnGoing;
    }

    // After a long search without success the collected peaks are discarded once, so old ones do
    // not take part in a later decision.
    if (testCount == 230) {
        peakTracker.Clear();
        peakTracker.confirmed = peakTracker.mergeNeighbours;
    }
    testCount += 1;
    const bool w = std::fabs(result.strength) > 0.0f && voteValid;
    if (!w && !above) {
        analyser.mWatermarkNowPresence = presence < 0.56f && (presence < 0.3f || result.strength < 5.5f);
        score = std::max(score - 2, 0);
        Adopt(candidate);
        return false;
    }
    bool synchronise = false;
    if (!SeveralLayers()) {
        if (strongPeak) {
            score += 4;
        } else if (above) {
            score += 2;
        }
        // Votes alone never synchronise. A mark made with another key repeats
        // every symbol period as ours does, so its weak correlation with our
        // synchronisation row (strength about 4, the noise maximum over a
        // period of lags, never above the threshold) peaks at the same phase
        // of the period test after test; its votes then pass the decision
        // within seconds. Our own mark correlates far above the threshold
        // (above 10 on every test), so requiring the deciding test to be
        // above it costs no lock.
        synchronise = above && static_cast<std::uint32_t>(score + votes) > static_cast<std::uint32_t>(decision);
    } else {
        score = support;
        // A weak new entry adds exactly 1 to the votes, so a spread above 1 shows that some entry
        // carried extra weight. support cannot be below votes, which keeps the unsigned difference
        // from wrapping.
        const auto spread = static_cast<std::uint32_t>(support - votes);
        analyser.mWatermarkNowPresence = !(strongPeak || (w && above));
        if (support > 3 && spread > 1u && votes > 1) {
            analyser.mWatermarkNowPresence = false;
        }
        synchronise = support > decision || (support == decision && votes > 4 && spread > 1u);
    }
    if (synchronise) {
        analyser.ResetTracking();
        EnterSync();
        analyser.InvalidateLayer();
        missCount = 0;
    }
    ConfirmOffset = true;
    Adopt(candidate);
    return SyncingOnGoing;
}

// Finds the best matching column besides the synchronisation patterns and how far it stands out
// from the rest. Mode 0 compares one frame with the frames in set 0, mode 2 a whole period with
// the rows in set 2. In mode 0 the caller's frames are modified, so they must already have been
// copied into the cyclic buffer.
DetectorCyclic::Refinement DetectorCyclic::CyclicRefine(std::vector<float>& frames, std::size_t start,
                                                        std::int32_t mode) {
    Refinement out;
    CircCorrelator& corr = *frontEnd->GetCorrelator();
    const std::int32_t n = geometry_.frameLength;
    const std::int32_t k = geometry_.framesPerPeriod;
    const std::int32_t j = geometry_.blocksPerHop;
    const std::int32_t b = geometry_.blockLength;
    const std::int32_t l = patternLength;
    const std::int32_t p0 = PeriodStartFrame();
    std::int32_t count = 0;
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::int32_t skipFrom = 0;
    std::int32_t skipTo = 0;
    std::int32_t group = 1;
    std::int32_t length = n;
    if (mode == 0) {
        count = corr.PatternCount(0);
        lo = -(n / 4) - 1;
        hi = n / 4 + 1;
        skipFrom = p0;
        skipTo = p0 + k;
        group = k;
        // Blanks up to half of the frame near the start of a period and less as the period
        // advances. With n 1024 and b 64, a is 8: three blocks in, (8 - 3) * 64 = 320 samples are
        // zeroed, and from eight blocks on none.
        const std::int32_t a = (n / b) / 2;
        const std::int32_t p = HopToBlock(periodLength, S0, 0);
        const std::int32_t clear = std::clamp((a - std::min(a, p - j * p0)) * b, 0, n);
        std::fill(frames.begin() + static_cast<std::ptrdiff_t>(start),
                  frames.begin() + static_cast<std::ptrdiff_t>(start) + clear, 0.0f);
    } else {
        count = corr.PatternCount(0) / k;
        lo = -(l / 2);
        hi = l / 2;
        skipFrom = p0 / k;
        skipTo = skipFrom + 1;
        length = l;
        count = std::min(count, corr.PatternCount(2));
    }
    // With too little input the default result is returned and no column is searched.
    if (count <= 0 || frames.size() < start + static_cast<std::size_t>(length)) {
        return out;
    }
    if (columnPeaks_.size() < static_cast<std::size_t>(count)) {
        columnPeaks_.resize(static_cast<std::size_t>(count));  // only when the references changed
        columnLags_.resize(static_cast<std::size_t>(count));
    }
    corr.Reset();
    corr.PrepareInput(frames.data() + start, length, mode, 0, false, false);
    float energy = 0.0f;
    for (std::int32_t i = 0; i < count; ++i) {
        columnPeaks_[static_cast<std::size_t>(i)] = 0.0f;
        columnLags_[static_cast<std::size_t>(i)] = 0;
        // The synchronisation patterns are left at 0, since they would otherwise be the best match
        // and hide the one sought.
        if (i >= skipFrom && i < skipTo) {
            continue;
        }
        std::int32_t lag = 0;
        float value = 0.0f;
        std::int32_t globalLag = 0;
        float globalValue = 0.0f;
        // Mode 0 reads the peak within the lags, mode 2 the global one; the
        // other is not searched.
        const bool global = mode != 0;
        corr.FindPeak(i, lo, hi, &lag, value, global ? &globalLag : nullptr, global ? &globalValue : nullptr, nullptr,
                      &energy, mode, nullptr, 0, false);
        columnPeaks_[static_cast<std::size_t>(i)] = global ? globalValue : value;
        columnLags_[static_cast<std::size_t>(i)] = global ? globalLag : lag;
    }
    const float sd = std::sqrt(energy / static_cast<float>((hi - lo + 1) * count));
    std::int32_t best = 0;
    for (std::int32_t i = 1; i < count; ++i) {
        if (std::fabs(columnPeaks_[static_cast<std::size_t>(i)]) >
            std::fabs(columnPeaks_[static_cast<std::size_t>(best)])) {
            best = i;
        }
    }
    const std::int32_t bestLag = columnLags_[static_cast<std::size_t>(best)];
    std::int32_t neighbour = best;
    if (cyclicStep > 0) {
        const float q = static_cast<float>(bestLag) / static_cast<float>(cyclicStep);
        // A lag of at least three quarters of a step counts as a shift by one column: step 256 and
        // lag 200 give 0.78 + 0.25, so h is 1. That column sees the same mark and must not serve
        // as runner-up. It has to lie in the same row; with group 1, as in mode 2, none qualifies.
        const auto h = static_cast<std::int32_t>(q >= 0.0f ? q + 0.25f : q - 0.25f);
        if (h != 0 && best - h >= 0 &&
            static_cast<std::uint32_t>(best - h) / static_cast<std::uint32_t>(group) ==
                static_cast<std::uint32_t>(best) / static_cast<std::uint32_t>(group)) {
            neighbour = best - h;
        }
    }
    float runner = 0.0f;
    for (std::int32_t i = 1; i < count; ++i) {
        if (i == best || i == neighbour) {
            continue;
        }
        runner = std::max(runner, std::fabs(columnPeaks_[static_cast<std::size_t>(i)]));
    }
    out.column = best;
    out.lag = bestLag;
    // The lead over the runner-up in units of sd, so it does not depend on level; 0 when there was
    // no energy.
    out.separation = sd > 0.0f ? (std::fabs(columnPeaks_[static_cast<std::size_t>(best)]) - runner) / sd : 0.0f;
    return out;
}

// Turns the refined lag into a frame and block, accepts it if it falls close to a multiple of
// cyclicStep, and returns whether the test may remain valid.
bool DetectorCyclic::RefinementCheck(const Refinement& r) {
    const std::int32_t k = geometry_.framesPerPeriod;
    const std::int32_t j = geometry_.blocksPerHop;
    const std::int32_t b = geometry_.blockLength;
    DetectorPosition candidate = BasePosition();
    const std::int32_t residual = LagToFrame(r.lag, r.column, candidate, false, 1);
    candidate.offset = residual;
    const float limitS = SeveralLayers() ? 1.0f : 0.5f;
    const bool above = std::fabs(r.separation) > limitS;
    // Only the distance to the nearest multiple of cyclicStep matters here: with step 512, a
    // residual of 510 is -2 and passes for several layers, while one layer tolerates 1.
    const std::int32_t q = cyclicStep > 0 ? CenteredMod(residual, cyclicStep) : residual;
    if (q != 0 && above) {
        ConfirmOffset = true;
    }
    const std::int32_t smallBound = SeveralLayers() ? 3 : 1;
    const bool small = above && std::abs(q) <= smallBound;
    std::int32_t c = 0;
    // True when this frame directly follows the previously refined one within a period. Such a run
    // lowers missCount by 1 and lets a strong predecessor carry a rejected result.
    const bool tell = S0 % k != 0 && candidate.frameCounter == lastRefinedFrame + 1;
    bool accept = false;
    bool result = false;
    if (tell && lastRefinedFrame > 0) {
        c = 1;
        accept = small;
        result = lastRefinedSeparation > limitS + 0.5f;
    } else {
        accept = small;
    }
    if (accept) {
        if (candidate.blockNum == blockNum && std::abs(residual) <= smallBound) {
            eraseAddOne = 0;
        } else if (cyclicStep > 0) {
            // Rounds the exact position in the frame to whole cyclic steps, given in blocks. With
            // b 64, step 512, block 7 and residual 20, 684 / 512 is 1, so 8 blocks are added.
            const auto num = static_cast<std::uint32_t>(b * candidate.blockNum + cyclicStep / 2 - residual);
            eraseAddOne = static_cast<std::int32_t>(static_cast<std::uint32_t>(cyclicStep / b) *
                                                    (num / static_cast<std::uint32_t>(cyclicStep)));
        }
        offset = q;
        analyser.CheckConsistency(candidate.S0, candidate.frameCounter, 512, j, k, patternLength * decimation, c);
        // Must come before lastRefinedFrame is updated, as the analyser is given the previous
        // frame.
        if (tell) {
            analyser.SetLastMark(lastRefinedFrame);
        }
        frameCounter = candidate.frameCounter;
        strength = r.separation;
        lastRefinedFrame = frameCounter;
        lastRefinedSeparation = r.separation;
        result = true;
    } else {
        // The analyser may confirm the rejected position as the next
        // synchronisation; either way (or with the preliminary result of a
        // strong previous refinement) the frame counter follows the
        // candidate and the check reports the position as valid.
        analyser.CheckNextSync(candidate.S0, candidate.frameCounter, j, k, PeriodStartFrame(), result);
        strength = r.separation;
        if (result) {
            frameCounter = candidate.frameCounter;
        }
        // With several layers even a rejected refinement is remembered, so the next test can still
        // continue the run.
        if (SeveralLayers() && r.separation >= 0.1f) {
            lastRefinedFrame = candidate.frameCounter;
            lastRefinedSeparation = r.separation;
        } else {
            lastRefinedFrame = -1;
            lastRefinedSeparation = 0.0f;
        }
    }
    if (c > 0 && missCount != 0) {
        missCount = std::max(missCount - c, 0);
    }
    return result;
}

// term is set only when FullRatePeak succeeds. The sign dropped from strength survives in
// peak.positive.
bool DetectorCyclic::FullRatePeakCheck(const Result& result, HistoryBuffer& history, OffsetCandidate& peak) {
    float term = 0.0f;
    if (!FullRatePeak(result, history, peak, term)) {
        return false;
    }
    // This detector keeps the peak's correlation value in the window and its
    // size in the candidate.
    float& centre = peakWindow[peakWindow.size() / 2];
    centre = centre * term;
    peak.strength = std::fabs(peak.strength);
    return true;
}

// Settles offset_refined, the full rate offset within a 512 sample block, from the coarse offset x
// and the peaks gathered over several tests. It rests while ConfirmOffset is false; a disagreement
// found by Vote or RefinementCheck wakes it again.
void DetectorCyclic::Track(const Result& result, bool newly, HistoryBuffer& history) {
    if (!ConfirmOffset) {
        return;
    }
    const std::int32_t wide = WideOffsetTolerance();
    const bool several = SeveralLayers();
    std::int32_t x = 0;
    WrapDistance(0, offset * decimation, 512, x, 0);
    std::int32_t need = several ? 2 : 1;
    OffsetCandidate work;
    work.position = x;
    work.positive = IsPeakPositive;
    OffsetCandidate peak;
    bool found = false;

    const bool quiet = helper != nullptr && helper->IsHistoryQuiet();
    const bool runCheck = (quiet && result.above) || (several && (score > 0 || newly));
    if (runCheck) {
        found = FullRatePeakCheck(result, history, peak);
        // The last entry is the one Vote stored in this same test. The list can be empty if Judge
        // has cleared it since, hence the check.
        if (found && several && !candidates.empty() && peak.strength > 6.0f) {
            candidates.back().strong = true;
            if (peak.strength > 8.0f) {
                candidates.back().stronger = true;
            }
        }
    }
    auto push = [&]() {
        if (found) {
            peakTracker.Push(peak, 512);
        }
    };
    auto decide = [&]() {
        peakTracker.Vote(work, peak, 512, OffsetTolerance(), true, false, need);
        offset_refined = peak.position;
        IsPeakPositive = peak.positive;
    };
    // Tries the position the full rate peak implies: S0 and blockNum move first, and the rest goes
    // to the vote. Too little agreement restores the saved position and leaves offset_refined
    // alone. With need 1 a single vote is adopted, but ConfirmOffset stays set until level 2, so
    // later tests go on checking.
    auto rederive = [&]() {
        const DetectorPosition saved = BasePosition();
        DetectorPosition base = saved;
        OffsetCandidate moved = peak;
        moved.position = LagToFrame(peak.position, result.frame, base, true, decimation);
        S0 = base.S0;
        blockNum = base.blockNum;
        peakTracker.Push(moved, 512);
        OffsetCandidate out;
        const std::int32_t level = peakTracker.Vote(work, out, 512, wide, false, several, need);
        ConfirmOffset = level < 2;
        if (level < need) {
            Adopt(saved);
        } else {
            offset_refined = out.position;
            IsPeakPositive = out.positive;
        }
    };
    // Without a usable peak the present offset is kept if it agrees with x, and replaced by x only
    // when x itself is far from 0.
    auto keepRule = [&](bool far) {
        if (Within(x, offset_refined, wide)) {
            return;
        }
        if (far) {
            offset_refined = x;
        }
    };
    auto nearFar = [&](bool far) {
        if (!found) {
            keepRule(far);
            return;
        }
        if (Within(x, peak.position, wide) && !Within(x, offset_refined, wide) && far) {
            offset_refined = x;
        } else {
            rederive();
        }
    };

    // During the search peaks are only gathered, so that votes are at hand when synchronisation is
    // gained.
    if (!SyncingOnGoing) {
        push();
        if (newly) {
            decide();
        }
        return;
    }
    if (newly) {
        push();
        decide();
        return;
    }
    // The frame refinement and the period correlation agree on the lag, so the coarse position is
    // confirmed twice and the full rate peak may be followed directly.
    const bool match = refinementRan_ && lastRefinement_.separation > 0.5f && lastRefinement_.lag == result.lag;
    const bool pending = analyser.IsWatermarkNow() && several;
    const bool farX = std::abs(x) > wide;
    if (match) {
        if (pending) {
            if (!farX) {
                push();
                return;
            }
            nearFar(farX);
        } else if (!found) {
            keepRule(farX);
        } else if (farX) {
            nearFar(farX);
        } else {
            // A peak within one decimated sample of x that still lies at least one such step from
            // 0 needs only one vote.
            if (std::abs(x - peak.position) < decimation && std::abs(peak.position) >= decimation) {
                need = 1;
            }
            x = peak.position;
            work.position = x;
            rederive();
        }
        return;
    }
    if (farX) {
        if (found) {
            nearFar(true);
        } else {
            keepRule(true);
        }
    } else if (pending) {
        push();
    } else if (found) {
        rederive();
    }
}

// Call this when count full rate samples leave the history, so that S0, blockNum, the candidates
// and the cyclic buffer stay aligned with it. The return value is count in any case; if more is
// asked for than the buffer holds, no state changes.
std::int32_t DetectorCyclic::ConsumeSamples(std::int32_t count, HistoryBuffer& history) {
    const std::int32_t d = decimation;
    const std::int32_t b = count / d;
    if (b > SelectBuffer(history).Size()) {
        return count;
    }
    const std::int32_t k = geometry_.framesPerPeriod;
    const std::int32_t j = geometry_.blocksPerHop;
    const std::int32_t bl = geometry_.blockLength;
    const std::int32_t l = patternLength;
    if (SeveralLayers()) {
        // Distance from whole blocks: a count of 500 is -12. Beyond windowHalf + 2 the analyser's
        // hop history no longer fits and is restarted.
        const std::int32_t f = CenteredMod(count, 512);
        if (f != 0 && std::abs(f) > windowHalf + 2) {
            analyser.Restart();
        }
    }
    const std::int32_t p0 = PeriodStartFrame();
    const std::int32_t start = p0 * j * bl;
    const std::int32_t span = k * j * bl;
    MoveCandidates(b);
    const std::int32_t oldS0 = S0;
    const std::int32_t oldBlock = blockNum;
    // Frame, block and offset are joined into one position, moved by b, wrapped into the period
    // and split again, with rounding to the nearest block.
    const std::int32_t pos = start + PositiveMod(CandidatePosition(S0, blockNum, offset) + b - start, span);
    const auto t = static_cast<std::int32_t>(std::floor(static_cast<double>(pos) / bl + 0.5));
    S0 = t / j;
    blockNum = t % j;
    // Blocks moved within the period: from block 3 to block 5 of the same frame gives 2. Whole
    // periods drop out through the modulo.
    const std::int32_t advance = PositiveMod((S0 - p0) * j + blockNum + k * j - (oldS0 - p0) * j - oldBlock, k * j);
    analyser.AdvanceHops(advance, blockNum != 0);
    // Rounding can land on the period's end: with p0 4, k 4, j 8 and bl 64, position 4090 becomes
    // block 64 and frame 8, which is frame 4 again.
    if (S0 >= p0 + k) {
        S0 -= k;
    }

    ShiftCorrelationInput(count, b);

    // A count other than one block is taken to have removed the refined offset, so both offsets
    // restart at 0 and the stored peaks and candidates are shifted to match.
    if (count != 512) {
        const std::int32_t shift = offset_refined;
        offset_refined = 0;
        offset = 0;
        if (shift != 0) {
            const std::int32_t p = CandidatePosition(S0, blockNum, offset);
            std::int32_t c = 0;
            if (!candidates.empty()) {
                float average = 0.0f;
                // Tolerance 0 counts the entries at exactly the newest position, itself included.
                c = CountNear(candidates.back().position, candidates, 0, l, false, average);
            }
            if (std::abs(shift) > 8 && std::abs(shift) != 42) {
                ClearTracking();
                return count;
            }
            peakTracker.Shift(shift, 512);
            if (!SeveralLayers()) {
                candidates.clear();
                // One layer keeps only the number of agreeing votes: c plain entries are placed at
                // the new position, so the next test finds the same agreement there.
                for (std::int32_t i = 0; i < c && i < candidateCapacity; ++i) {
                    candidates.push_back({p, false, false});
                }
            } else {
                for (auto& e : candidates) {
                    // Candidate positions are in decimated samples, so with d 8 a shift of 8 moves
                    // them by 1 and a shift of 5 not at all.
                    e.position -= shift / d;
                }
            }
        }
    }
    return count;
}

}  // namespace AudioWM
