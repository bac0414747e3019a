/*
 * Finds and follows a periodic watermark by correlating whitened audio with reference patterns
 * built from spectra. BuildReferences must run before detection, as it fixes the frame numbering
 * that the positions use. On each block DetectBlock decides whether a test is due; Test correlates
 * a whole period, Judge turns the peak into a lock or a miss, Track settles the full-rate offset,
 * and Refine rechecks a single frame against all rows. ConsumeSamples then moves every remembered
 * position along with the audio. Candidates, score, miss count and the confirmed place carry over
 * between tests, while a small probability model is fed from the same peak strengths.
 */
#include "watermark/DetectorThirdGen.hpp"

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

// The columns must keep the order of the values in WriteDebugRow; Configure and WriteDebugRow add
// the last, optional column under the same condition.
constexpr const char* kHeader =
    "SyncingOnGoing\ttestIsValid\tS0\tidToErase\toffset\toffset_refined\tstrength\tblockNum\tIsPeakPositive\t"
    "ConfirmOffset\tRefineOffsetCurr";

}  // namespace

// --- Q7 model ------------------------------------------------------------------

Q7Model::Q7Model() {
    singleLogs.reserve(2);
    windowLogs.reserve(static_cast<std::size_t>(windowLength) + 1);
}

// Configure sets the weight to three times a quality difference, so the model runs only if that
// difference exceeds one third in either direction. A difference of 1 gives weight 3.
bool Q7Model::Enabled() const { return std::fabs(weight) > 1.0f; }

void Q7Model::Clear() {
    probaEmbedAtLeastQ7 = 0.0f;
    singleProbability = 0.0f;
    singleLogs.clear();
    windowLogs.clear();
}

// Appends log10 of the magnitude to a list of at most "limit" entries, dropping the oldest, and
// returns the sum. A zero input gives minus infinity; because the sum is rebuilt each time, it
// recovers once that entry leaves, where a running sum would turn into NaN.
float Q7Model::PushLog(std::vector<float>& list, std::int32_t limit, float x) {
    if (static_cast<std::int32_t>(list.size()) >= limit && !list.empty()) {
        list.erase(list.begin());
    }
    list.push_back(std::log10(std::fabs(x)));
    float sum = 0.0f;
    for (float v : list) {
        sum += v;
    }
    return sum;
}

// Measures how far the summed logs lie above a line that rises with the number of entries, clamped
// to 0..1. With slope 0.5 and intercept 1, logs 0.9, 1.0 and 1.0 give 2.9 - 2.5 = 0.4. A newest
// entry above the one-entry line, here 1.5, gives 1 at once.
float Q7Model::Probability(const std::vector<float>& list, float sum, float slope, float intercept) {
    if (list.empty()) {
        return 0.0f;
    }
    if (list.back() > slope + intercept) {
        return 1.0f;
    }
    const float v = sum - (slope * static_cast<float>(list.size()) + intercept);
    if (v >= 1.0f) {
        return 1.0f;
    }
    return std::max(v, 0.0f);
}

void Q7Model::SingleUpdate(float strength) {
    if (!Enabled()) {
        return;
    }
    const float s = PushLog(singleLogs, 1, strength);
    if (weight > 0.0f) {
        singleProbability = Probability(singleLogs, s, singleSlope, singleIntercept);
    } else {
        // With a negative weight the test is reversed: a weak peak, whose log lies below the
        // limit, counts as full evidence.
        singleProbability = stepLimit > singleLogs.back() ? 1.0f : 0.0f;
    }
}

void Q7Model::WindowUpdate(float normalisedPeak) {
    float p = singleProbability;
    if (Enabled()) {
        const float s = PushLog(windowLogs, windowLength, normalisedPeak);
        if (weight > 0.0f && p < 1.0f) {
            p = std::max(p, Probability(windowLogs, s, windowSlope, windowIntercept));
        }
    }
    // The stored value is scaled by the weight, so it can leave 0..1 or be negative: weight 3 with
    // p = 0.4 gives 1.2.
    probaEmbedAtLeastQ7 = weight * p;
}

// --- detector ---------------------------------------------------------------------

DetectorThirdGen::DetectorThirdGen(std::int32_t decimationFactor, std::int32_t symbolLength,
                                   std::int32_t correlationLength, std::int32_t overlapLength, bool debugFlag)
    : Detector(DetectorGeometry::Make(decimationFactor, symbolLength, correlationLength, overlapLength)) {
    decimation = decimationFactor;
    overlap = overlapLength / decimationFactor;
    periodLength = patternLength = symbolLength / decimationFactor;
    debug = debugFlag;
    // Blocks between tests while not locked: the symbol length in correlation frames, held to
    // 1..4. A symbol of 8192 with frames of 4096 gives 2, with frames of 1024 it gives 4.
    testInterval = static_cast<std::int32_t>(
        std::min(static_cast<std::uint32_t>(symbolLength) / static_cast<std::uint32_t>(correlationLength), 4u));
    if (testInterval < 1) {
        testInterval = 1;  // a symbol shorter than a correlation frame: test on every block
    }
    if (correlationLength == 0) {
        presence = 0.0f;
    }
    peakWindow.assign(17, 0.0f);
    correlationInput.assign(static_cast<std::size_t>(patternLength), 0.0f);
    candidates.reserve(static_cast<std::size_t>(candidateCapacity) + 1);
    IsPeakPositive = true;
    Reset();
}

DetectorThirdGen::~DetectorThirdGen() = default;

void DetectorThirdGen::Configure(const SignalParams& params, DetectionHelper& detectionHelper, float sampleRate) {
    MakeFrontEnd(params, detectionHelper, sampleRate);
    q7.weight = params.secondQuality > 0.0f ? 3.0f * (params.effectiveQuality - params.secondQuality) : 0.0f;
    if (debug) {
        std::string header = kHeader;
        if (q7.Enabled()) {
            header += "\tprobaEmbedAtLeastQ7";
        }
        header += "\n";
        OpenDebugFile(header.c_str());
    }
    // Scratch of a test: the decimated whitening of a history (a frame and a
    // few blocks, reserved generously).
    frames_.reserve(static_cast<std::size_t>(geometry_.frameLength) * 4 + 4096);
}

// First frame of the last complete period among the patterns of set 0, which is where the
// synchronisation row sits. With 26 patterns and 8 frames per period, 26 / 8 = 3 and the result is
// 8 * 2 = 16; a single period or less gives 0.
std::int32_t DetectorThirdGen::PeriodStartFrame() const {
    if (!frontEnd) {
        return 0;
    }
    const std::int32_t c = frontEnd->GetCorrelator()->PatternCount(0);
    const std::int32_t k = geometry_.framesPerPeriod;
    return c / k > 0 ? k * (c / k - 1) : 0;
}

// Builds three pattern sets from the spectra: every row decimated (0), the last row at full rate
// when decimating (1), and the last row as one long decimated stretch (2). The size check ensures
// that every row read below lies inside the stored spectra.
void DetectorThirdGen::BuildReferences(std::int32_t bins, std::int32_t frames, std::int32_t rows) {
    if (!frontEnd || bins <= 0 || frames <= 0 || rows <= 0 ||
        ReferenceSpectraCount() < static_cast<std::size_t>(bins) * frames * rows) {
        return;
    }
    const std::int32_t d = decimation;
    const std::int32_t n = geometry_.frameLength;
    const std::int32_t o = geometry_.overlap;
    const std::int32_t l = patternLength;
    const std::size_t rowSize = static_cast<std::size_t>(bins) * frames;
    auto rowSignal = [&](std::int32_t r, bool decimated, std::vector<float>& out) {
        frontEnd->SynthesiseFromSpectra(out, ReferenceSpectraData() + rowSize * r, bins, frames, decimated, true);
    };
    // Signal of `row` preceded by its lead-in, sized to `length`.
    std::vector<float> last;
    rowSignal(rows - 1, true, last);
    last.resize(std::max<std::size_t>(last.size(), static_cast<std::size_t>(l)), 0.0f);
    // The last overlap samples of the synchronisation row, used as lead-in to every row. The cut
    // is measured from the period length, not the vector's end, since the synthesised row may be
    // longer.
    const std::vector<float> leadIn(last.begin() + (l - o), last.begin() + l);

    std::vector<float> signal;
    std::vector<float> extended;
    for (std::int32_t r = 0; r < rows; ++r) {
        rowSignal(r, true, signal);
        AddPeriodFrames(leadIn.data(), leadIn.size(), signal, 1, extended);
    }
    frontEnd->PrepareReferences({1.0}, 0, false);

    if (d >= 2) {
        rowSignal(rows - 1, false, fullRateRow_);
        const std::size_t fl = static_cast<std::size_t>(l) * d;
        fullRateRow_.resize(std::max(fullRateRow_.size(), fl), 0.0f);
        const std::size_t od = static_cast<std::size_t>(o) * d;
        AddPeriodFrames(fullRateRow_.data() + (fl - od), od, fullRateRow_, d, extended);
        frontEnd->PrepareReferences({static_cast<double>(d)}, 1, false);
        // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
        std::vector<float>().swap(fullRateRow_);
    }

    const std::int32_t factor = (l * d / n) / d;
    extended.assign(leadIn.begin(), leadIn.end());
    extended.insert(extended.end(), last.begin(), last.end());
    // Lead-in plus row is cut or padded to a whole number of frames: with l = 4096, d = 2 and n =
    // 1024 the factor is 8 / 2 = 4, giving 4096 samples.
    extended.resize(static_cast<std::size_t>(factor) * n, 0.0f);
    frontEnd->AddReference(extended.data(), factor);
    frontEnd->PrepareReferences({static_cast<double>(factor)}, 2, false);

    // Only now may the spectra go, as each row synthesis above reads them. S0 is set afterwards
    // because the pattern count it depends on did not exist before.
    ReleaseReferenceSpectra();
    S0 = PeriodStartFrame();
}

// Goes further than ClearTracking by also forgetting the confirmed lock, so after a Reset a weak
// peak can no longer relock on votes alone.
void DetectorThirdGen::Reset() {
    ResetTestState();
    lockConfirmed = false;
    confirmedPosition = 0;
    ClearTracking();
    RefineOffsetCurr = false;
    q7.Clear();
}

void DetectorThirdGen::ClearTracking() {
    ClearPeaksAndCandidates();
    q7.Clear();
}

// Used for a first lock and for every hit while locked; clearing the miss count is what keeps a
// lock alive.
void DetectorThirdGen::EnterSync() {
    testIsValid = SyncingOnGoing = true;
    missCount = score = 0;
}

void DetectorThirdGen::DetectBlock(std::int32_t, HistoryBuffer& history, HistoryBuffer&) {
    RefineOffsetCurr = false;
    SetPeriodAndAdvance(periodLength, S0);
    const auto k = static_cast<std::uint32_t>(geometry_.framesPerPeriod);
    // Keeps the number of whole periods already counted and replaces the place within the period
    // by that of S0. With k = 8, start 16, S0 = 19 and a counter of 21, this is 3 + 16 = 19.
    frameCounter =
        (S0 - PeriodStartFrame()) + static_cast<std::int32_t>(static_cast<std::uint32_t>(frameCounter) / k * k);
    if (ready) {
        DetectionStep(history);
    }
    presence = IsSyncing() ? 1.0f : 0.0f;
    if (helper != nullptr) {
        helper->AddBlockEntry(RefineOffsetCurr ? 1 : 0);
    }
    if (debug && debugFile_ != nullptr) {
        WriteDebugRow();
    }
}

void DetectorThirdGen::WriteDebugRow() {
    std::fprintf(debugFile_, "%d\t%d\t%d\t%d\t%d\t%d\t%lf\t%d\t%d\t%d\t%d", SyncingOnGoing ? 1 : 0, testIsValid ? 1 : 0,
                 S0, idToErase, offset, offset_refined, static_cast<double>(strength), blockNum, IsPeakPositive ? 1 : 0,
                 ConfirmOffset ? 1 : 0, RefineOffsetCurr ? 1 : 0);
    if (q7.Enabled()) {
        std::fprintf(debugFile_, "\t%lf", static_cast<double>(q7.probaEmbedAtLeastQ7));
    }
    std::fputs("\n", debugFile_);
    // Flushing per row keeps the rows written so far on disk if the process stops early.
    std::fflush(debugFile_);
}

// A valid lock is tested only at block 0 of a hop and merely reports its position on the other
// blocks. Otherwise a test runs when the block number is a multiple of testInterval: blocks 0, 4,
// 8 for an interval of 4.
void DetectorThirdGen::DetectionStep(HistoryBuffer& history) {
    if (testIsValid && blockNum != 0) {
        idToErase = HopToBlock(periodLength, frameCounter, 0);
        syncPosition = -1;
        return;
    }
    if (!testIsValid && static_cast<std::uint32_t>(blockNum) % static_cast<std::uint32_t>(testInterval) != 0) {
        return;
    }
    Test(history);
    if (testIsValid) {
        idToErase = HopToBlock(periodLength, frameCounter, 0);
        syncPosition = -1;
    }
}

void DetectorThirdGen::Test(HistoryBuffer& history) {
    if (!WhitenHistory(history)) {
        return;
    }
    // Must be read before Judge, which may change the flag; comparing the two tells a new lock
    // from a continuing one.
    const bool wasSyncing = SyncingOnGoing;

    // Period correlation against the whole synchronisation row.
    float energy = 0.0f;
    const Result result = CorrelatePeriod(false, energy);

    testIsValid = Judge(result);
    Track(result, SyncingOnGoing && !wasSyncing, history);
    if (SyncingOnGoing) {
        // Track has just updated offset_refined, so a test counts as valid only if the audio
        // already sits exactly on the block grid.
        testIsValid = offset_refined == 0;
        // A continuing lock is refined on every test, a new one only when the helper keeps no long
        // history. Refine runs last because it zeroes part of frames_ and overwrites strength.
        if (wasSyncing || (helper != nullptr && !helper->HasLongHistory() && SyncingOnGoing)) {
            const bool refined = Refine();
            testIsValid = testIsValid && refined;
        } else {
            lastRefinedFrame = -1;
            lastRefinedSeparation = 0.0f;
        }
    } else {
        testIsValid = false;
        lastRefinedFrame = -1;
        lastRefinedSeparation = 0.0f;
    }
}

// Turns one correlation peak into a decision and returns whether the detector is locked
// afterwards. Earlier candidates near the same place count as votes, next to a score that grows
// with strong peaks. While locked, the same votes merely keep the lock alive.
bool DetectorThirdGen::Judge(const Result& result) {
    const float t = threshold;
    const bool above = result.strength > t;
    strength = result.strength;
    DetectorPosition candidate = BasePosition();
    candidate.offset = LagToFrame(result.lag, result.frame, candidate, true, 1);
    const std::int32_t l = patternLength;
    float average = 0.0f;
    const std::int32_t position = CandidatePosition(candidate.S0, candidate.blockNum, candidate.offset);
    // Counted before the new candidate is appended, so a peak does not vote for itself. The
    // tolerance is 8 full-rate samples, which is 2 at a decimation of 4.
    const std::int32_t votes = CountNear(position, candidates, 8 / decimation, l, false, average);
    if (std::fabs(average) >= 0.5f && result.strength > t) {
        ConfirmOffset = true;
    }
    const bool heldBefore = !candidates.empty();
    AppendCandidate(candidates, {position, false, false}, candidateCapacity);
    const std::int32_t k = geometry_.framesPerPeriod;

    if (SyncingOnGoing) {
        if (votes > 0 && std::fabs(result.strength) > 0.0f) {
            EnterSync();
            if (result.strength > t + 2.0f) {
                Adopt(candidate);
            }
        } else if (result.strength > t + 2.0f) {
            // A strong peak that no candidate supports means the mark has moved: the old history
            // is dropped and the lock jumps to the new place instead of waiting for misses.
            if (heldBefore) {
                ClearTracking();
            }
            EnterSync();
            Adopt(candidate);
        } else {
            missCount += 1;
            // The lock survives a quarter period of misses in a row: with k = 16 four are
            // tolerated and the fifth ends it.
            SyncingOnGoing = static_cast<std::uint32_t>(missCount) <= static_cast<std::uint32_t>(k / 4);
        }
        ConfirmLock(result, position);
        q7.SingleUpdate(result.strength);
        return SyncingOnGoing;
    }

    // Votes with a peak below the threshold leave the score alone; only a peak with neither votes
    // nor strength lowers it, by 2 and not below 0.
    if (votes > 0 && std::fabs(result.strength) > 0.0f) {
        if (result.strength > t + 2.0f) {
            score += 4;
        } else if (above) {
            score += 2;
        }
    } else if (above) {
        score += result.strength > t + 2.0f ? 4 : 2;
    } else {
        score = std::max(score - 2, 0);
        q7.Clear();
        Adopt(candidate);
        return false;
    }
    const std::int32_t j = geometry_.blocksPerHop;
    // With testInterval 4, j = 8 and k = 16 this is 0 + 8. Two strong peaks at one place score 4 +
    // 4, and the vote from the first makes 9, which passes; a single one, with 4, does not.
    const std::int32_t decision = std::max(testInterval + 1 - j, 0) + k / 2;
    // Votes alone lock only at the place of a lock held above the threshold
    // (a relock). Under music, another key's mark can give a weak peak
    // (strength about 4: the largest of a period of lags, never above the
    // threshold) at one lag for ten tests in a row, whose votes pass the
    // decision; so can a chance peak of unmarked noise, about once in four
    // hours. Our own mark is above the threshold on a first lock, but after
    // a lost lock (an interruption, a passage that hides it) it may come
    // back on weak peaks alone where it was; such relocks stay. After a lock
    // the core realigns its frames by less than a block, so our mark moves
    // by at most B decimated samples. The place is the whole position on
    // the period: the lag alone (within a hop) would let a chance peak in
    // any hop of the period relock.
    const bool relock = lockConfirmed && std::abs(PeriodDistance(position, confirmedPosition)) <= geometry_.blockLength;
    if ((above || relock) && static_cast<std::uint32_t>(score + votes) > static_cast<std::uint32_t>(decision)) {
        EnterSync();
    }
    ConfirmLock(result, position);
    ConfirmOffset = true;
    q7.SingleUpdate(result.strength);
    Adopt(candidate);
    return SyncingOnGoing;
}

// Only peaks above the threshold move the confirmed place, so a relock gained on weak votes cannot
// shift the place that later relocks are compared with.
void DetectorThirdGen::ConfirmLock(const Result& result, std::int32_t position) {
    if (SyncingOnGoing && result.strength > threshold) {
        lockConfirmed = true;
        confirmedPosition = position;
    }
}

std::int32_t DetectorThirdGen::PeriodSpan() const {
    return geometry_.framesPerPeriod * geometry_.blocksPerHop * geometry_.blockLength;
}

// Signed shortest way round the period. With a span of 16384, 100 against 16300 gives 184, and the
// reverse gives 16200, which is past half the span and becomes -184.
std::int32_t DetectorThirdGen::PeriodDistance(std::int32_t a, std::int32_t b) const {
    const std::int32_t span = PeriodSpan();
    const std::int32_t d = PositiveMod(a - b, span);
    return d > span / 2 ? d - span : d;
}

void DetectorThirdGen::Decide(const OffsetCandidate& work, OffsetCandidate& peak) {
    peakTracker.Vote(work, peak, 512, OffsetTolerance(), true, false, 1);
    offset_refined = peak.position;
    IsPeakPositive = peak.positive;
}

// Keeps offset_refined, the offset in full-rate samples within a 512-sample block. It works only
// while ConfirmOffset is set. When the helper reports a quiet history and the peak is above
// threshold, a full-rate peak search and votes over past peaks decide; otherwise the coarse offset
// is used.
void DetectorThirdGen::Track(const Result& result, bool newlySynced, HistoryBuffer& history) {
    if (!ConfirmOffset) {
        return;
    }
    const std::int32_t wide = WideOffsetTolerance();
    std::int32_t x = 0;
    WrapDistance(0, offset * decimation, 512, x, 0);
    OffsetCandidate work;
    work.position = x;
    work.positive = IsPeakPositive;
    OffsetCandidate peak;
    const bool valid = testIsValid;
    const bool far = std::abs(x) > wide;
    // The held offset gives way only if the coarse one disagrees with it and is also clearly away
    // from zero, so small jitter around an aligned position changes nothing.
    auto keepRule = [&]() {
        if (Within(x, offset_refined, wide)) {
            return;
        }
        if (far) {
            offset_refined = x;
        }
    };

    if (helper != nullptr && helper->IsHistoryQuiet() && result.above) {
        const bool found = FullRatePeakCheck(result, history, peak);
        if (!valid) {
            if (found) {
                peakTracker.Push(peak, 512);
            }
            if (newlySynced) {
                Decide(work, peak);
            }
        } else if (newlySynced) {
            if (found) {
                // Pushed before Decide so that the fresh peak takes part in the vote.
                peakTracker.Push(peak, 512);
            }
            Decide(work, peak);
        } else if (found) {
            // The full-rate peak and the coarse offset agree with each other but not with the held
            // value, so the coarse one replaces it without a vote.
            if (Within(x, peak.position, wide) && !Within(x, offset_refined, wide) && far) {
                offset_refined = x;
                return;
            }
            DetectorPosition base = BasePosition();
            peak.position = LagToFrame(peak.position, result.frame, base, true, decimation);
            S0 = base.S0;
            blockNum = base.blockNum;
            peakTracker.Push(peak, 512);
            OffsetCandidate out;
            const std::int32_t level = peakTracker.Vote(work, out, 512, wide, false, false, 1);
            if (level > 0) {
                offset_refined = out.position;
                IsPeakPositive = out.positive;
            }
            // Full-rate checks go on until the vote reaches level 2; after that Track returns at
            // its first test until Judge or Refine sets the flag again.
            ConfirmOffset = level < 2;
        } else {
            keepRule();
        }
        return;
    }
    if (valid && newlySynced) {
        Decide(work, peak);
    } else if (valid) {
        keepRule();
    } else if (newlySynced) {
        Decide(work, peak);
    }
}

bool DetectorThirdGen::FullRatePeakCheck(const Result& result, HistoryBuffer& history, OffsetCandidate& peak) {
    float term = 0.0f;
    return FullRatePeak(result, history, peak, term);
}

// Compares the current frame with the pattern at the same place of the period in every row. It
// accepts the position if the best row stands out, falls in the same block and is at most one
// decimated sample off. A single failure directly after a clear success is forgiven.
bool DetectorThirdGen::Refine() {
    CircCorrelator& corr = *frontEnd->GetCorrelator();
    const std::int32_t n = geometry_.frameLength;
    const std::int32_t k = geometry_.framesPerPeriod;
    const std::int32_t j = geometry_.blocksPerHop;
    const std::int32_t b = geometry_.blockLength;
    const std::int32_t p0 = PeriodStartFrame();
    const std::int32_t rows = corr.PatternCount(0) / k;
    if (rows <= 0) {
        return false;
    }
    // Place of the frame within the period, wrapping at its end: with p0 = 32, k = 16, S0 = 47 and
    // a nonzero block number, 47 + 1 - 32 = 16 becomes 0.
    std::int32_t f0 = S0 + (blockNum != 0 ? 1 : 0) - p0;
    if (f0 >= k) {
        f0 = 0;
    }
    // Blocks of the frame that precede the synchronisation period are cleared.
    const std::int32_t a = (n / b) / 2;
    const std::int32_t p = HopToBlock(periodLength, S0, 0);
    // With n = 1024 and b = 128, a is 4 blocks; one block into the period, (4 - 1) * 128 = 384
    // samples are zeroed, and from four blocks on none. The clamp keeps the fill within the frame.
    const std::int32_t clear = std::clamp((a - std::min(a, p - j * p0)) * b, 0, n);
    std::fill(frames_.begin(), frames_.begin() + clear, 0.0f);
    corr.Reset();
    corr.PrepareInput(frames_.data(), n, 0, 0, false, false);

    float energy = 0.0f;
    float best = 0.0f;
    std::int32_t bestLag = 0;
    std::int32_t bestIndex = f0;
    float runner = 0.0f;
    bool first = true;
    for (std::int32_t i = 0; i < rows; ++i) {
        std::int32_t lag = 0;
        float value = 0.0f;
        // Only the peak within the lags counts here: no global search.
        corr.FindPeak(f0 + i * k, 0, n / 2, &lag, value, nullptr, nullptr, nullptr, &energy, 0, nullptr, 0, false);
        if (first) {
            best = value;
            bestLag = lag;
            bestIndex = f0 + i * k;
            // The first row is taken whatever its value, so best and its index refer to a real row
            // even if all correlations are zero.
            first = false;
        } else if (std::fabs(value) > std::fabs(best)) {
            if (std::fabs(best) > runner) {
                runner = std::fabs(best);
            }
            best = value;
            bestLag = lag;
            bestIndex = f0 + i * k;
        } else if (std::fabs(best) > runner) {
            runner = std::max(runner, std::fabs(value));
        }
    }
    // Root mean square over the n / 2 + 1 lags of all rows, 513 * 3 = 1539 values for n = 1024 and
    // 3 rows. The separation is the lead of the best peak over the runner-up in these units, and a
    // silent frame yields 0 instead of a division by zero.
    const float sd = std::sqrt(energy / static_cast<float>((n / 2 + 1) * rows));
    const float separation = sd > 0.0f ? (std::fabs(best) - runner) / sd : 0.0f;
    q7.WindowUpdate(sd > 0.0f ? best / sd : 0.0f);

    DetectorPosition candidate = BasePosition();
    const std::int32_t residual = LagToFrame(bestLag, bestIndex, candidate, false, 1);
    const bool ok = std::fabs(separation) > 0.5f && candidate.blockNum == blockNum;
    const bool small = ok && residual >= -1 && residual <= 1;
    // True when the previous frame of the same period was accepted with a separation above 1. A
    // failure below sets lastRefinedFrame to -1, so a second failure in a row finds this false.
    const bool prev = static_cast<std::uint32_t>(lastRefinedFrame + 1) % static_cast<std::uint32_t>(k) != 0 &&
                      frameCounter == lastRefinedFrame + 1 && lastRefinedFrame > 0 && lastRefinedSeparation > 1.0f;
    bool accept = false;
    bool result = prev;
    if (candidate.frameCounter == S0 || bestIndex < p0) {
        if (ok && residual != 0) {
            // A clear peak off its expected place makes Track look at the offset again on the next
            // test.
            ConfirmOffset = true;
        }
        accept = small;
        result = small ? true : prev;
    }
    if (accept) {
        frameCounter = candidate.frameCounter;
        strength = separation;
        offset = residual;
        blockNum = candidate.blockNum;
        lastRefinedFrame = frameCounter;
        lastRefinedSeparation = separation;
        return true;
    }
    lastRefinedFrame = -1;
    lastRefinedSeparation = 0.0f;
    strength = separation;
    return result;
}

// Moves the tracking state along after count full-rate samples have left the front of the history,
// or entered it if count is negative. Returns count unchanged in every case.
std::int32_t DetectorThirdGen::ConsumeSamples(std::int32_t count, HistoryBuffer& history) {
    const std::int32_t d = decimation;
    const std::int32_t b = count / d;
    if (b > SelectBuffer(history).Size()) {
        return count;
    }
    const std::int32_t l = patternLength;
    MoveCandidates(b);
    // The confirmed place moves with the samples as the candidates do.
    const std::int32_t start = PeriodStartFrame() * geometry_.blocksPerHop * geometry_.blockLength;
    // Wraps within the last period, not from zero: with start 32768 and span 16384, moving 49100
    // by 128 gives 32768 + 76 = 32844.
    confirmedPosition = start + PositiveMod(b + confirmedPosition - start, PeriodSpan());
    const std::int32_t blocks = (count - offset_refined) / 512;
    // Stepping one block at a time lets AdvanceHop handle the end of a hop at each step, even when
    // several blocks pass at once.
    for (std::int32_t i = 0; i < blocks; ++i) {
        blockNum += 1;
        AdvanceHop(S0, blockNum);
    }
    const std::int32_t r = (count - offset_refined) % 512;

    ShiftCorrelationInput(count, b);

    // A count other than 512 means the audio was realigned. With offset_refined = -4 and a count
    // of 508, one whole block passes, the remainder is 0 and the new offset is 0, a shift of -4.
    if (count != 512) {
        const std::int32_t shift = offset_refined - r;
        offset_refined = r;
        offset = r / d;
        if (shift != 0) {
            const std::int32_t p = CandidatePosition(S0, blockNum, offset);
            std::int32_t c = 0;
            if (!candidates.empty()) {
                float average = 0.0f;
                // Tolerance 0 counts the candidates exactly at the newest position. Only those are
                // put back below, at the corrected position, so their votes survive the
                // realignment while the others are dropped.
                c = CountNear(candidates.back().position, candidates, 0, l, false, average);
                candidates.clear();
            }
            // A shift beyond 8 samples is too large to be a fine correction, so the old peaks and
            // candidates are discarded instead of being moved.
            if (std::abs(shift) > 8) {
                ClearTracking();
                return count;
            }
            peakTracker.Shift(shift, 512);
            for (std::int32_t i = 0; i < c && i < candidateCapacity; ++i) {
                candidates.push_back({p, false, false});
            }
        }
    }
    return count;
}

}  // namespace AudioWM
