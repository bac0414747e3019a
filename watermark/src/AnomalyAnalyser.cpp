/*
 * Keeps a rotation of payload layers in step with the marks found in the signal. RecordHop fills
 * two parallel lists with one entry per hop, holding about one cycle; Stats takes votes over them
 * and sets an anchor, CounterSyncLayer1, from which HopsSinceSync and SplitHop derive the current
 * layer. Update runs at the end of a hop and takes statistics, sync loss, confirmation and
 * authorisation in that order, steered by NextSyncPositionCounter and its direction, countingDown.
 * Configure must set the cycle before several layers can be tracked. Contradictions are logged and
 * clear the state, so that the search for an anchor starts again.
 */
#include "watermark/AnomalyAnalyser.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace AudioWM {

namespace {

// (a + b) rem b, plus b when negative: a modulo b in [0, b), for b > 0.
std::int64_t PositiveMod64(std::int64_t a, std::int64_t b) {
    // The C++ remainder takes the sign of the dividend, so adding b once is not enough far below
    // zero: a = -13, b = 5 gives -3 here and 2 after the correction.
    const std::int64_t r = (a + b) % b;
    return r < 0 ? r + b : r;
}

// (a + b) rem b when it is at most b / 2, else that minus b (a negative
// remainder is kept as it is), for b > 0.
std::int64_t CenteredMod64(std::int64_t a, std::int64_t b) {
    // For b = 10, a = 7 gives -3 and a = 4 stays 4, so the result reads as a signed distance to
    // the nearest multiple.
    const std::int64_t r = (a + b) % b;
    return r <= b / 2 ? r : r - b;
}

// Brings a negative count into [0, period) by whole periods; a count that is
// not negative is kept. period > 0.
std::int64_t WrapNegative(std::int64_t n, std::int64_t period) { return n < 0 ? PositiveMod64(n, period) : n; }

void EraseFront(std::vector<std::int32_t>& list, std::size_t count) {
    // Clamped to the list size, because an iterator past the end would be undefined behaviour.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size())));
}

}  // namespace

// ---------------------------------------------------------------------------
// AnomalyLog

AnomalyLog::~AnomalyLog() {
    if (file_ != nullptr) std::fclose(file_);
}

void AnomalyLog::Log(std::int32_t type, std::int64_t value) {
    // A type outside the counter range is not counted but still gets its line in the file.
    if (type >= 0 && type < typeCount_) counters_[static_cast<std::size_t>(type)] += 1;
    if (file_ == nullptr) {
        // Opened at the first anomaly, in append mode so that earlier lines stay. When opening
        // fails the line is lost, the count is kept, and the next call tries again.
        file_ = std::fopen(kFileName, "a+");
        if (file_ == nullptr) return;
    }
    std::fprintf(file_, "%d\t%llu\n", static_cast<int>(type), static_cast<unsigned long long>(value));
    // Flushed per line so that the entry has left the process buffer if the program ends abruptly.
    std::fflush(file_);
}

std::int32_t AnomalyLog::Count(std::int32_t type) const {
    return type >= 0 && type < typeCount_ ? counters_[static_cast<std::size_t>(type)] : 0;
}

// ---------------------------------------------------------------------------
// Free helpers

std::int64_t HopsSinceSync(std::int64_t now, std::int64_t sync, std::int32_t blocksPerHop, std::int32_t period) {
    // These inputs give 0 hops rather than a division by zero; an anchor of 0 or below counts as
    // none here.
    if (sync <= 0 || blocksPerHop < 1 || period < 1) return 0;
    // Counts past the period are kept: now 100, sync 40 and 4 blocks per hop give 15 even for a
    // period of 12. Callers reduce the result themselves.
    return WrapNegative((now - sync) / blocksPerHop, period);
}

LayerHop SplitHop(std::int64_t x, std::int32_t period, std::int32_t layers) {
    if (period < 1 || layers < 1 || period / layers < 1) return {0, 0};
    // With a period of 96 hops and 3 layers a layer lasts 32 hops, so x = 136 falls on hop 40 of
    // the cycle: layer 1, hop 8.
    const std::int32_t layerHops = period / layers;
    const auto within = static_cast<std::int32_t>(x % period);
    return {within / layerHops, within % layerHops};
}

// ---------------------------------------------------------------------------
// Lifecycle

void AnomalyAnalyser::Init() {
    log.reset();
    decidedLayer = 0;
    mLayerToWatermark = 0;
    // A single layer needs no tracking, so presence starts out true; Configure clears it for
    // several layers.
    mWatermarkNowPresence = true;
    WatermarkNowPayload = false;
    phaseOffset = 0;
    resyncRequest = true;
    layerCount = 1;
    cycleHops = 0;
    tolerance = 0;
    hopPositions.clear();
    syncMarks.clear();
    NextSyncPositionCounter = 0;
    AnomalyType2 = 0;
    lateDecisions = 0;
    statsEnabled = false;
    armed = true;
    countingDown = false;
    // -1 stands for "no anchor yet" and is tested as a negative value throughout.
    CounterSyncLayer1 = -1;
    hopCounter = -1;
    hopMark = -1;
    blockCounter = 0;
    inconsistency = 0;
    agreements = 0;
    missedSyncs = 0;
    lastAuthorizedLayer = 0;
    hopsSinceCheck = 0;
    idleHop = false;
    WatermarkNotAuthorizedCountDown = 0;
    counts_.clear();
}

// Derives the cycle length in hops and checks it before any field changes. For example 2 cycles of
// 3 layers with 16384-sample symbols and 2 blocks per hop give 98304 / 1024 = 96 hops.
void AnomalyAnalyser::Configure(std::int32_t layers, std::int32_t v, std::int32_t cycles, std::int32_t symbolLength,
                                std::int32_t blocksPerHop) {
    if (blocksPerHop < 1) throw std::invalid_argument("anomaly analyser: blocks per hop must be at least 1");
    const std::int64_t hops =
        static_cast<std::int64_t>(cycles) * layers * symbolLength / (static_cast<std::int64_t>(blocksPerHop) * 512);
    if (hops > std::numeric_limits<std::int32_t>::max() || hops < std::numeric_limits<std::int32_t>::min()) {
        throw std::invalid_argument("anomaly analyser: the layer cycle does not fit 32 bits");
    }
    if (layers > 1) {
        // Every layer period and the layer step are moduli of the per-hop
        // arithmetic; a zero would never let a count wrap.
        if (hops < layers)
            throw std::invalid_argument("anomaly analyser: the layer cycle holds fewer hops than layers");
        // Two layers of 8192 samples give 16384 / 32768 = 0 and are refused; two of 16384 give a
        // step of 1.
        if (static_cast<std::int64_t>(symbolLength) * layers / 32768 < 1) {
            throw std::invalid_argument("anomaly analyser: the symbol length gives a layer step of 0");
        }
    }
    // Reserved apart and swapped in, so that a failure changes nothing.
    const std::size_t capacity = static_cast<std::size_t>(std::max<std::int64_t>(hops, 0)) + 1;
    std::vector<std::int32_t> positions;
    std::vector<std::int32_t> marks;
    std::vector<CountEntry> counts;
    // One more than the cycle, because RecordHop appends before it drops the oldest entry.
    positions.reserve(capacity);
    marks.reserve(capacity);
    counts.reserve(capacity);
    positions.assign(hopPositions.begin(), hopPositions.end());
    marks.assign(syncMarks.begin(), syncMarks.end());

    hopPositions.swap(positions);
    syncMarks.swap(marks);
    counts_.swap(counts);
    tolerance = v;
    layerCount = layers;
    cycleHops = static_cast<std::int32_t>(hops);
    if (layers > 1) {
        mWatermarkNowPresence = false;
        WatermarkNowPayload = false;
    }
}

// LogAnomaly discards anomalies until this has been called, and Init and Reset both drop the log,
// so it has to be called again after either.
void AnomalyAnalyser::EnsureLog() {
    if (!log) log = std::make_unique<AnomalyLog>();
}

void AnomalyAnalyser::Reset() {
    statsEnabled = false;
    countingDown = false;
    NextSyncPositionCounter = 0;
    blockCounter = 0;
    // The unguarded variants are used because the public ones do nothing for a single layer. The
    // layer count, cycle and tolerance survive.
    DoResetTracking();
    DoResetCounters();
    log.reset();
    // Has to follow DoResetTracking, which clears the presence flag that a single layer relies on.
    if (layerCount <= 1) mWatermarkNowPresence = true;
}

void AnomalyAnalyser::LogAnomaly(std::int32_t type) {
    if (log) log->Log(type, blockCounter);
}

// ---------------------------------------------------------------------------
// Resets

void AnomalyAnalyser::DoResetTracking() {
    // Forgets the recorded hops but keeps the anchor, the hop clock and the chosen layer, which
    // DoResetCounters clears. Neither of the two touches NextSyncPositionCounter, countingDown,
    // statsEnabled or blockCounter, so a caller that needs those changed sets them itself.
    hopPositions.clear();
    syncMarks.clear();
    resyncRequest = true;
    mWatermarkNowPresence = false;
    WatermarkNowPayload = false;
    armed = true;
    decidedLayer = 0;
    idleHop = false;
    WatermarkNotAuthorizedCountDown = 0;
    AnomalyType2 = 0;
    lateDecisions = 0;
    missedSyncs = 0;
}

void AnomalyAnalyser::DoResetCounters() {
    hopMark = -1;
    hopCounter = -1;
    CounterSyncLayer1 = -1;
    phaseOffset = 0;
    mLayerToWatermark = 0;
    inconsistency = 0;
    agreements = 0;
    hopsSinceCheck = 0;
    WatermarkNotAuthorizedCountDown = 0;
    lateDecisions = 0;
    missedSyncs = 0;
    lastAuthorizedLayer = 0;
}

void AnomalyAnalyser::ResetTracking() {
    if (SeveralLayers()) DoResetTracking();
}

void AnomalyAnalyser::ResetCounters() {
    if (SeveralLayers()) DoResetCounters();
}

void AnomalyAnalyser::InvalidateLayer() {
    // -1 is stronger than the 0 left by a counter reset: UpdateDecidedLayer refuses to work with
    // it and AdjustCount keeps the analyser armed.
    if (SeveralLayers()) mLayerToWatermark = -1;
}

void AnomalyAnalyser::ForceReset() {
    if (!SeveralLayers()) return;
    LogAnomaly(kAnomalyForcedReset);
    Restart();
}

void AnomalyAnalyser::Restart() {
    if (!SeveralLayers()) return;
    DoResetTracking();
    DoResetCounters();
    // Must come last, since DoResetCounters sets the layer to 0.
    InvalidateLayer();
}

// ---------------------------------------------------------------------------
// Hop bookkeeping

void AnomalyAnalyser::BeginHop() {
    if (!SeveralLayers()) return;
    hopMark = hopCounter;
    // An idle hop did not move the hop clock, so its entry is taken off both lists and the count
    // is raised by one again. Update clears idleHop, so this applies when AdvanceHops has set it
    // since the last Update.
    if (idleHop && !syncMarks.empty()) {
        hopPositions.pop_back();
        syncMarks.pop_back();
        NextSyncPositionCounter += 1;
    }
}

void AnomalyAnalyser::AdvanceHops(std::int32_t hops, bool keep) {
    // Zero hops with `keep` set is not idle, so BeginHop then leaves the last entry in place.
    idleHop = hops == 0 && !keep;
    if (hops > 0) {
        hopCounter += hops;
        blockCounter += hops;
    }
}

void AnomalyAnalyser::RecordHop(std::int32_t position, std::int32_t block, bool valid) {
    hopPositions.push_back(position);
    // A hop without a valid mark still takes a slot, marked -1: an entry's index stands for its
    // time, and the statistics depend on that spacing.
    syncMarks.push_back(valid ? block : -1);
    if (static_cast<std::int64_t>(syncMarks.size()) > cycleHops) {
        EraseFront(hopPositions, 1);
        EraseFront(syncMarks, 1);
    }
}

void AnomalyAnalyser::SetLastMark(std::int32_t block) {
    if (!SeveralLayers()) return;
    // Fills in a mark that was missing when the hop was recorded; one that is already there is not
    // overwritten.
    if (!syncMarks.empty() && syncMarks.back() == -1) syncMarks.back() = block;
}

void AnomalyAnalyser::Arm() {
    if (!SeveralLayers()) return;
    statsEnabled = true;
    mWatermarkNowPresence = true;
    WatermarkNowPayload = false;
    missedSyncs = 0;
    // A valid layer and anchor are kept, so arming in the middle of a rotation does not lose its
    // phase.
    if (mLayerToWatermark < 0 || CounterSyncLayer1 < 0) DoResetCounters();
}

bool AnomalyAnalyser::IsWatermarkNow() const {
    if (!SeveralLayers()) return false;
    if (mLayerToWatermark <= 0 || CounterSyncLayer1 < 0) return false;
    // A countdown is due exactly when it reaches 0, whereas the other direction means that the
    // layer's stretch is already running and holds for its whole length.
    return countingDown ? NextSyncPositionCounter == 0 : NextSyncPositionCounter >= 0;
}

// ---------------------------------------------------------------------------
// End of a hop

void AnomalyAnalyser::Update(bool testValid, bool syncing, std::int32_t framesPerPeriod, std::int32_t startFrame,
                             std::int32_t blocksPerHop, std::int32_t blockSamples, std::int32_t symbolLength,
                             float& presence) {
    const bool a = testValid;
    const std::int32_t K = framesPerPeriod;
    const std::int32_t J = blocksPerHop;
    // K and J become divisors further down, so values below 1 skip the whole step.
    if (SeveralLayers() && K >= 1 && J >= 1) {
        // Statistics and phase: whether they run, and with which test value.
        const std::int32_t n = NextSyncPositionCounter;
        // `t` selects how Stats judges the votes: true checks them against the present anchor,
        // false looks for an anchor by repetition alone. The cases are tried in order, so a count
        // of 0 for a layer not authorised last takes precedence over the armed state.
        bool run = false;
        bool t = false;
        if (n == 0 && mLayerToWatermark != lastAuthorizedLayer) {
            run = true;
            t = statsEnabled ? a : (a && !armed);
        } else if ((countingDown || n < 0) && !statsEnabled) {
            run = armed && !a;
            t = false;
        } else if (armed) {
            run = statsEnabled || !a;
            t = statsEnabled ? a : false;
        } else {
            run = a;
            t = true;
        }
        if (run) {
            // Stats goes first because it may move the anchor and the layer from which PhaseUpdate
            // computes the distance.
            Stats(t, startFrame, J, K, symbolLength);
            PhaseUpdate(t, syncing, J);
        }

        if (a) {
            const std::int32_t updated = UpdateDecidedLayer(J);
            // The clock has passed the layer being marked. More than 20 of these lower the votes
            // that Stats asks for from four to three.
            if (decidedLayer > mLayerToWatermark && updated != 0) {
                lateDecisions += 1;
                statsEnabled = true;
            }
        }

        hopsSinceCheck += 1;
        if (mLayerToWatermark > 0) {
            if (CounterSyncLayer1 < 0) {
                // A layer without an anchor cannot be placed in the cycle, so outside a sync phase
                // everything is dropped.
                if (!syncing) {
                    DoResetTracking();
                    DoResetCounters();
                }
            } else {
                // Runs before the count is looked at, because it can turn the direction round and
                // set a new count.
                CheckSyncLoss(presence);
                if (countingDown && NextSyncPositionCounter <= 0) {
                    // The true passed here decides only when no hop is recorded, for instance
                    // after CheckSyncLoss has just cleared the lists.
                    ConfirmSync(true, a, startFrame, K);
                } else {
                    bool p = false;
                    if (!countingDown) {
                        if (a && !armed && NextSyncPositionCounter > 0) {
                            // A valid test in the middle of a running stretch counts against the
                            // layer. `armed` is read after the call because the reset inside it
                            // sets the flag, which withholds the payload.
                            RetryLayer(blockSamples, !hopPositions.empty() && hopPositions.back() == startFrame);
                            p = countingDown ? false : !armed;
                        } else {
                            p = !armed;
                        }
                    }
                    WatermarkNowPayload = p;
                    // Lowered before CheckAuthorization, whose limits refer to the hops left after
                    // this one.
                    NextSyncPositionCounter = std::max(0, NextSyncPositionCounter - 1);
                    WatermarkNotAuthorizedCountDown = std::max(0, WatermarkNotAuthorizedCountDown - 1);
                    CheckAuthorization(a, startFrame, blockSamples);
                }
                if (WatermarkNowPayload && !hopPositions.empty()) CorrectOffset(startFrame, K, blockSamples, J);
            }
        }
    }
    idleHop = false;
}

// Returns 1 when the hop clock could name a layer and 0 when there is no anchor or valid layer, in
// which case decidedLayer keeps its old value.
std::int32_t AnomalyAnalyser::UpdateDecidedLayer(std::int32_t blocksPerHop) {
    if (!SeveralLayers() || mLayerToWatermark < 0 || CounterSyncLayer1 < 0) return 0;
    decidedLayer =
        SplitHop(HopsSinceSync(hopCounter, CounterSyncLayer1, blocksPerHop, cycleHops), cycleHops, layerCount).layer;
    return 1;
}

void AnomalyAnalyser::PhaseUpdate(bool t, bool syncing, std::int32_t blocksPerHop) {
    if (!SeveralLayers()) return;
    if (!(armed && syncing && CounterSyncLayer1 >= 0 && !t)) return;
    const std::int64_t x = HopsSinceSync(hopCounter, CounterSyncLayer1, blocksPerHop, cycleHops);
    const std::int32_t q = LayerHops();
    const std::int32_t h = SplitHop(x, cycleHops, layerCount).layer;
    decidedLayer = h;
    // Hops from now to the start of the chosen layer. With q = 32, x = 40 lies 8 hops into layer
    // 1, so layer 2 starts in 32 - 8 = 24; a start already passed comes out negative and
    // AdjustCount resolves it.
    NextSyncPositionCounter = AdjustCount(static_cast<std::int64_t>(q) * (mLayerToWatermark - h) - x % q);
}

// Turns a signed distance into a count and, as side effects, sets its direction and the armed
// flag. Callers must have set mLayerToWatermark and decidedLayer before.
std::int32_t AnomalyAnalyser::AdjustCount(std::int64_t n) {
    if (!SeveralLayers()) return static_cast<std::int32_t>(n);
    const std::int64_t P = cycleHops;
    const std::int64_t L = layerCount;
    const std::int64_t q = LayerHops();
    countingDown = true;
    if (mLayerToWatermark == lastAuthorizedLayer) {
        // For the layer authorised last, a start less than one layer back means it is still
        // running: with q = 32, n = -8 becomes 25 hops left, the present one included. Further
        // back, n = -40 in a cycle of 96 becomes a countdown of 56 to the next turn, unless the
        // last check is more than L - 1 layers old.
        if (-q < n || (L - 1) * q < hopsSinceCheck) {
            countingDown = n >= 0;
            if (n < 0) n += q + 1;
        } else {
            n += P;
        }
    } else {
        // For another layer the distance is folded into one layer period: -8 becomes 24 for q =
        // 32. If the clock is already inside that layer, this is the rest of its stretch, 25 with
        // the present hop.
        n = WrapNegative(n, q);
        if (mLayerToWatermark == decidedLayer) {
            if (n != 0) {
                n += 1;
                countingDown = false;
            }
        } else if (n == 0) {
            n = q;
        }
    }
    // Having a count ends the armed state, except while the layer is still -1.
    armed = mLayerToWatermark < 0;
    return static_cast<std::int32_t>(n);
}

void AnomalyAnalyser::CheckSyncLoss(float& presence) {
    // Only a latest hop without a position can signal a loss.
    if (!SeveralLayers() || hopPositions.empty() || hopPositions.back() != -1) return;
    const std::int32_t q = LayerHops();
    const std::int32_t n = NextSyncPositionCounter;
    // The last hop of a countdown reads 0, that of a running stretch 1, because AdjustCount
    // includes the present hop there.
    const std::int32_t e = countingDown ? 0 : 1;
    bool loss = false;
    if (mLayerToWatermark <= 1) {
        missedSyncs += 1;
        if (n % q == e) {
            loss = true;
        } else {
            // True when the low four bits of n are 0 to 3 or 13 to 15: for q = 32, n = 30 is a
            // loss and n = 24 is not.
            loss = n % q > 3 && std::abs((n & 15) - 8) > 4;
        }
    } else {
        missedSyncs += 1;
        if (n == e) {
            if (countingDown) {
                loss = true;
            } else {
                // The end of a later layer's stretch is expected, not a loss: the analyser counts
                // down the rest of the cycle, 96 - 32 = 64 hops, to the same layer's next turn.
                WatermarkNowPayload = true;
                countingDown = true;
                NextSyncPositionCounter = cycleHops - q;
            }
        }
    }
    if (!loss) return;
    DoResetTracking();
    if (mLayerToWatermark > 1) {
        // The anchor and hop clock stay, so a later layer can be placed again without a new
        // search. For layer 1 and below they are cleared too.
        mLayerToWatermark = 0;
        phaseOffset = 0;
        inconsistency = 0;
    } else {
        DoResetCounters();
        countingDown = true;
    }
    presence = 0.0f;
    // Set after DoResetTracking, which clears it.
    mWatermarkNowPresence = true;
}

void AnomalyAnalyser::ConfirmSync(bool p, bool testValid, std::int32_t startFrame, std::int32_t framesPerPeriod) {
    if (!SeveralLayers()) return;
    const std::int32_t q = LayerHops();
    const std::int32_t g = NextSyncPositionCounter;
    WatermarkNowPayload = false;
    // A recorded position overrides the caller's value: the sync is confirmed when the latest hop
    // sits at the start frame.
    if (!hopPositions.empty()) p = hopPositions.back() == startFrame;
    if (p || g < 0) {
        armed = false;
        const bool payload =
            mLayerToWatermark == lastAuthorizedLayer || layerCount == mLayerToWatermark + 1 || CounterSyncLayer1 < 0;
        WatermarkNowPayload = payload && !testValid;
        decidedLayer = mLayerToWatermark;
        if (testValid || g < 0) {
            AnomalyType2 = 1;
            if (g < 0) {
                DoResetTracking();
                DoResetCounters();
            }
        } else {
            AnomalyType2 = 0;
        }
        countingDown = false;
        // The new stretch is one layer long, shortened by twice the overrun: q = 32 and g = -3
        // give 26. It is written after the resets above, which leave the count alone.
        NextSyncPositionCounter = q + 2 * g;
        if (q + 2 * g < 0) resyncRequest = true;
        agreements = 0;
        return;
    }
    if (hopPositions.empty()) return;  // only when called with p clear and nothing recorded
    const std::int64_t x = static_cast<std::int64_t>(startFrame) + framesPerPeriod - hopPositions.back();
    // The one tolerated miss is a hop that ends exactly one frame before the next period while the
    // clock stands one hop past a layer start, such as start frame 0, K = 8 and last position 7.
    // The clock is then put back by one hop; anything else resets the tracking.
    if (x != 1 || x != PositiveMod64(blockCounter - CounterSyncLayer1, q)) {
        LogAnomaly(kAnomalySyncNotConfirmed);
        DoResetTracking();
        DoResetCounters();
    } else {
        hopCounter -= 1;
        NextSyncPositionCounter = 0;
        AnomalyType2 = 0;
        hopPositions.clear();
        syncMarks.clear();
    }
}

void AnomalyAnalyser::RetryLayer(std::int32_t /*blockSamples*/, bool matched) {
    if (!SeveralLayers()) return;
    // A matching position weighs 1 and any other 2, so 8 is reached after four to eight hops and
    // moves on to the next layer. The last layer has none to move to and is given until 12 before
    // the search restarts at layer 1.
    AnomalyType2 += matched ? 1 : 2;
    LogAnomaly(kAnomalyLayerRetry);
    if (AnomalyType2 < 8) return;
    if (mLayerToWatermark + 1 < layerCount) {
        mLayerToWatermark += 1;
        AnomalyType2 = 0;
        resyncRequest = true;
    } else if (AnomalyType2 > 11) {
        DoResetTracking();
        DoResetCounters();
        // Written after DoResetCounters, which sets the layer to 0.
        mLayerToWatermark = 1;
    }
}

void AnomalyAnalyser::CheckAuthorization(bool testValid, std::int32_t startFrame, std::int32_t /*blockSamples*/) {
    if (!SeveralLayers() || !WatermarkNowPayload) return;
    hopsSinceCheck = 0;
    lastAuthorizedLayer = mLayerToWatermark;
    // Stats holds the payload back through this countdown while a competing position is
    // unresolved.
    WatermarkNowPayload = WatermarkNotAuthorizedCountDown < 1 && !testValid;
    if (hopPositions.empty()) {
        // With no recorded hops the remaining count alone decides; when it has run out the
        // analyser is armed again.
        WatermarkNowPayload = NextSyncPositionCounter > 0;
        armed = NextSyncPositionCounter < 1;
        return;
    }
    if (hopPositions.back() != startFrame || NextSyncPositionCounter > 2) return;
    // The start frame came one or two hops before the count ran out, so count and signal disagree
    // and the tracking is dropped. At 0 they agree, and the analyser is only armed for the next
    // layer.
    if (NextSyncPositionCounter != 0) {
        LogAnomaly(kAnomalyAuthorization);
        DoResetTracking();
        DoResetCounters();
        NextSyncPositionCounter = 0;
    }
    WatermarkNowPayload = false;
    armed = true;
}

void AnomalyAnalyser::CorrectOffset(std::int32_t startFrame, std::int32_t framesPerPeriod, std::int32_t blockSamples,
                                    std::int32_t blocksPerHop) {
    if (!SeveralLayers() || framesPerPeriod < 1) return;
    const std::int64_t x = HopsSinceSync(hopCounter, CounterSyncLayer1, blocksPerHop, cycleHops) % LayerHops();
    phaseOffset = static_cast<std::int32_t>(x);
    if (x == 0 || hopPositions.empty()) return;
    const std::int64_t h = hopPositions.back();
    // Compares the frame expected from the clock with the one recorded. With K = 8, x = 11 and a
    // recorded frame 2 past the start, the deviation is 3 - 2 = 1, and the offset covers 11 - 1 =
    // 10 hops in samples.
    const std::int64_t deviation = x % framesPerPeriod - (h - startFrame);
    phaseOffset = static_cast<std::int32_t>((x - deviation) * blockSamples * blocksPerHop);
    // Without a recorded position the deviation proves nothing, so the tracking is kept. A real
    // drift clears the offset just computed through DoResetCounters.
    if (h != -1 && deviation != 0) {
        resyncRequest = true;
        LogAnomaly(kAnomalyOffsetDrift);
        DoResetTracking();
        DoResetCounters();
    }
}

// ---------------------------------------------------------------------------
// Synchronisation statistics

std::int32_t AnomalyAnalyser::CountUp(std::int64_t residue, std::int64_t position) {
    // One entry per pair of residue and position, found by a linear search in storage that
    // Configure has reserved.
    for (CountEntry& e : counts_) {
        if (e.residue == residue && e.position == position) return ++e.count;
    }
    counts_.push_back({residue, position, 1});
    return 1;
}

std::int32_t AnomalyAnalyser::PositionsOf(std::int64_t residue) const {
    // Counts distinct positions, not votes: a result of 1 means that no other position competes
    // for this residue.
    std::int32_t n = 0;
    for (const CountEntry& e : counts_) n += e.residue == residue ? 1 : 0;
    return n;
}

// Lets every recorded hop with a usable mark vote for a pair: the residue r gives the layer, the
// index s gives where in the lists that layer started. Pairs that repeat often enough may move the
// anchor, choose the layer and set the hop count.
void AnomalyAnalyser::Stats(bool t, std::int32_t startFrame, std::int32_t blocksPerHop, std::int32_t framesPerPeriod,
                            std::int32_t symbolLength) {
    const std::int64_t K = framesPerPeriod;
    const std::int64_t J = blocksPerHop;
    if (!SeveralLayers() || K < 1 || J < 1) return;
    const std::int64_t P = cycleHops;
    const std::int64_t q = LayerHops();
    const std::int64_t step = std::max<std::int64_t>(1, static_cast<std::int64_t>(symbolLength) * layerCount / 32768);
    const std::int32_t startLayer = mLayerToWatermark;
    std::int64_t rho = 0;
    std::int64_t x = HopsSinceSync(hopCounter, CounterSyncLayer1, blocksPerHop, cycleHops);
    counts_.clear();

    // Signed index: a re-anchor may drop the hops before the current one.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(syncMarks.size()); ++i) {
        const std::int64_t m = syncMarks[static_cast<std::size_t>(i)];
        if (m < 0) continue;
        const std::int64_t position = hopPositions[static_cast<std::size_t>(i)];
        std::int64_t r = m - position;
        // The mark must lie a whole positive number of steps past the position. With step 2 and K
        // = 8, a difference of 3 is skipped, 4 means layer index 2, and 8 wraps to 0, the first
        // layer.
        if (r <= 0 || r % step != 0) continue;
        r %= K;
        // Hops of one unbroken run agree on s: with start frame 3, position 5 at index 7 and
        // position 6 at index 8 both give 5.
        const std::int64_t s = i + startFrame - position;
        const std::int32_t count = CountUp(r, s);
        const auto recorded = static_cast<std::int64_t>(hopPositions.size());

        bool u = false;
        bool reanchor = false;
        if (t) {
            // Residue 0 marks the start of the cycle and is compared over the whole cycle; other
            // residues are compared within one layer period.
            const std::int64_t drift =
                CenteredMod64(hopCounter + J * (s - recorded) - CounterSyncLayer1, r > 0 ? q : P);
            // A position at least K off the anchor is ignored until it has four votes, so a few
            // stray marks cannot move the rotation.
            if (std::llabs(drift) >= K && count < 4) {
                u = false;
            } else if ((count > 2 && lateDecisions > 20) || count > 3 || (PositionsOf(r) == 1 && count > 1)) {
                // Accepted: four votes are enough, three after more than 20 late decisions, or two
                // if no other position competes. Any hold on the payload ends.
                WatermarkNotAuthorizedCountDown = 0;
                if (r == 0 || CounterSyncLayer1 < 0 || statsEnabled) reanchor = true;
                u = true;
            } else {
                if (r != 0) {
                    // An undecided vote for this layer or a later one holds the payload back.
                    // Update lowers the 4 to 3 before the check in the same hop, so a single hold
                    // lasts for this hop and the next two.
                    if (r / step >= mLayerToWatermark) WatermarkNotAuthorizedCountDown = 4;
                } else {
                    const bool g = PositionsOf(0) > 1;
                    statsEnabled = statsEnabled || g;
                    if (0 >= mLayerToWatermark || g) WatermarkNotAuthorizedCountDown = 4;
                }
                u = false;
            }
        } else {
            // Without an anchor to check against, four votes are needed, or three when residue 0
            // has a single position.
            const std::int32_t threshold = PositionsOf(0) == 1 ? 2 : 3;
            const bool g = count > threshold;
            // With an anchor in place a later layer may set the count but not move the anchor,
            // unless statistics are enabled.
            if (r != 0 && CounterSyncLayer1 >= 0 && !statsEnabled) {
                u = g;
            } else if (g) {
                reanchor = true;
                u = true;
            }
        }

        if (reanchor) {
            const std::int64_t period = J * P;
            const std::int64_t previous = CounterSyncLayer1;
            // Goes back from now to index s, then by the whole layers before this one. With J = 2,
            // hopCounter 200, 20 hops recorded, s = 5, layer index 1 and q = 32 this is 200 - 28 -
            // 64 = 108, which puts the present hop 46 hops into the cycle: layer 1, hop 14.
            CounterSyncLayer1 = WrapNegative(hopCounter - (recorded - s - 1) * J - (r / step) * q * J, period);
            x = HopsSinceSync(hopCounter, CounterSyncLayer1, blocksPerHop, cycleHops);
            // Compared by remainder, which keeps the sign: no anchor before
            // (-1) always differs from the new one, even from period - 1.
            if (previous % period != CounterSyncLayer1 % period) {
                resyncRequest = true;
                mLayerToWatermark = 1;
                rho = r;
                // With competing positions the hops before s belong to the rejected reading. They
                // are dropped, and marks with another residue are blanked so that they cannot vote
                // later.
                if (s > 0 && PositionsOf(r) > 1) {
                    const auto dropped =
                        static_cast<std::int64_t>(std::min<std::size_t>(static_cast<std::size_t>(s), syncMarks.size()));
                    EraseFront(hopPositions, static_cast<std::size_t>(dropped));
                    EraseFront(syncMarks, static_cast<std::size_t>(dropped));
                    for (std::size_t k = 0; k < syncMarks.size(); ++k) {
                        if (syncMarks[k] > 0 &&
                            PositiveMod64(static_cast<std::int64_t>(syncMarks[k]) - hopPositions[k], K) != r) {
                            syncMarks[k] = -1;
                        }
                    }
                    // The entries moved down by `dropped`, so the index follows them; -1 makes the
                    // loop go on at 0.
                    i = std::max<std::int64_t>(i - dropped, -1);
                }
            }
        }

        decidedLayer = SplitHop(x, cycleHops, layerCount).layer;
        // rho holds the highest residue accepted so far, so a later vote for an earlier layer does
        // not undo it.
        if (u && r >= rho) {
            std::int64_t delta = 0;
            if (mLayerToWatermark < r / step + 1 || statsEnabled) {
                mLayerToWatermark = static_cast<std::int32_t>(r / step + 1);
                delta = q;
                statsEnabled = statsEnabled && r != 0;
            } else {
                delta = (mLayerToWatermark - r / step) * q;
            }
            // Takes off the hops gone by since s: with delta = 32, s = 5 and 20 entries, 18 hops
            // are left of the 32.
            NextSyncPositionCounter = AdjustCount(delta + s - static_cast<std::int64_t>(syncMarks.size()) + 1);
            rho = r;
        }
    }
    if (mLayerToWatermark != startLayer) resyncRequest = true;
}

// ---------------------------------------------------------------------------
// Consistency of the recorded hops

std::int32_t AnomalyAnalyser::CountAligned(const std::vector<std::int32_t>& list, std::int64_t from, std::int64_t to,
                                           std::int32_t& bin, std::int32_t n) {
    // Counts list entries by value minus index modulo n, so an unbroken run shares one bin: 3, 4,
    // 5 at indices 0, 1, 2 all fall into bin 3 for n = 8. A `bin` of 0 or more asks for that bin's
    // count; a negative one asks for the largest, which is written back.
    if (n < 1) return 0;
    from = std::max<std::int64_t>(from, 0);
    to = std::min<std::int64_t>(to, static_cast<std::int64_t>(list.size()));
    auto binOf = [&](std::int64_t i) {
        return PositiveMod64(static_cast<std::int64_t>(list[static_cast<std::size_t>(i)]) + n - i, n);
    };
    auto countOf = [&](std::int64_t b) {
        std::int32_t c = 0;
        for (std::int64_t i = from; i < to; ++i) c += binOf(i) == b ? 1 : 0;
        return c;
    };
    if (bin >= 0) return bin < n ? countOf(bin) : 0;
    // First largest bin; bin 0 with a count of 0 for an empty range. A
    // quadratic count instead of a histogram: the lists hold one cycle of
    // hops, and nothing is allocated per hop.
    std::int64_t bestBin = 0;
    std::int32_t bestCount = 0;
    for (std::int64_t i = from; i < to; ++i) {
        const std::int64_t b = binOf(i);
        const std::int32_t c = countOf(b);
        if (c > bestCount || (c == bestCount && b < bestBin)) {
            bestCount = c;
            bestBin = b;
        }
    }
    bin = static_cast<std::int32_t>(bestBin);
    return bestCount;
}

void AnomalyAnalyser::CheckConsistency(std::int32_t position, std::int32_t offset, std::int32_t /*blockSamples*/,
                                       std::int32_t blocksPerHop, std::int32_t framesPerPeriod,
                                       std::int32_t symbolLength, std::int32_t& out) {
    const std::int32_t a = position;
    const std::int32_t b = offset;
    const std::int32_t K = framesPerPeriod;
    if (!SeveralLayers() || K < 1 || blocksPerHop < 1) return;
    // Only with exactly one full cycle recorded is the front entry the hop one cycle back, which
    // the comparisons rely on.
    if (static_cast<std::int64_t>(syncMarks.size()) != cycleHops || syncMarks.empty()) return;
    const std::int32_t h0 = hopPositions.front();
    const std::int32_t m0 = syncMarks.front();
    if (m0 == -1 && a == h0) return;

    if (a != h0) {
        std::int32_t largestBin = -1;
        const std::int32_t v = CountAligned(hopPositions, 0, 2 * static_cast<std::int64_t>(K), largestBin, K);
        // For a position of 256 or below the range that follows is empty, so w is 0 and the
        // restart cannot happen for K of 4 or more.
        std::int32_t givenBin = a - 256;
        const std::int32_t w =
            CountAligned(hopPositions, static_cast<std::int64_t>(cycleHops) - a + 256, cycleHops, givenBin, K);
        if (w >= K / 4 && K / 2 < v && largestBin != givenBin) {
            inconsistency = 4;
            LogAnomaly(kAnomalyInconsistentHops);
            Restart();
            // Restart has cleared the clock and the anchor, so the checks below would work on
            // values that no longer belong together.
            return;
        }
    }

    // The three cases below are alternatives: only the first that applies
    // runs. The tolerance covers the start of the layer period, whose
    // identifier symbols come back unchanged one cycle later: there the
    // frame must repeat the oldest mark. Past it the time code changes from
    // cycle to cycle, so a frame that differs from the mark one cycle back
    // is no fault; only a position a whole number of layers away from the
    // oldest is. Comparing the frames past the tolerance as well would count
    // every changed time-code frame as an inconsistency: the fourth resets
    // the tracking, and in the second cycle a following layer falls back to
    // no layer (-1) for hundreds of blocks, so no later stage could keep its
    // slot of the rotation.
    const std::int64_t q = LayerHops();
    const std::int64_t hopsSinceAnchor = (hopCounter - CounterSyncLayer1) / blocksPerHop;
    if (static_cast<std::int64_t>(K) * tolerance < hopsSinceAnchor % q) {
        if (b - h0 > 0 && PositiveMod64(static_cast<std::int64_t>(b) - h0, layerCount) == 0) {
            // Counts double, so two such hops in a row reach the limit of 4. `out` is written only
            // when a case applies: -1 for a contradiction, 2 for a repeated mark.
            inconsistency += 2;
            out = -1;
        }
    } else if (b != m0) {
        const std::int64_t step =
            std::max<std::int64_t>(1, static_cast<std::int64_t>(symbolLength) * layerCount / 32768);
        if (PositiveMod64(hopsSinceAnchor, q) >= K || PositiveMod64(static_cast<std::int64_t>(m0) - b, step) != 0) {
            inconsistency += 1;
            out = -1;
        } else {
            // A difference of whole steps at the start of a layer fits another layer's mark. The
            // fourth of these enables the statistics, which may then re-anchor.
            agreements += 1;
            if (agreements > 3) statsEnabled = true;
        }
    } else {
        inconsistency = 0;
        out = 2;
    }
    if (inconsistency > 3) {
        LogAnomaly(kAnomalyInconsistentHops);
        Restart();
    }
}

void AnomalyAnalyser::CheckNextSync(std::int32_t position, std::int32_t offset, std::int32_t blocksPerHop,
                                    std::int32_t framesPerPeriod, std::int32_t expectedFrame, bool& out) {
    if (!SeveralLayers() || blocksPerHop < 1) return;
    if (static_cast<std::int64_t>(syncMarks.size()) != cycleHops || syncMarks.empty()) return;
    const std::int64_t hopsSinceAnchor = (hopCounter - CounterSyncLayer1) / blocksPerHop;
    if (static_cast<std::int64_t>(framesPerPeriod) * tolerance < hopsSinceAnchor % LayerHops()) return;
    if (position != hopPositions.front()) return;
    // The test against -1 keeps two missing marks from passing as a match. `out` is only ever set
    // to true, so the caller has to clear it.
    if (syncMarks.front() == offset && syncMarks.front() != -1) {
        out = true;
    } else if (static_cast<std::int64_t>(framesPerPeriod) + expectedFrame !=
                   static_cast<std::int64_t>(hopPositions.front()) + 1 &&
               syncMarks.size() >= 2 && syncMarks[1] == static_cast<std::int64_t>(offset) + 1 && syncMarks[1] != -1) {
        // The entry after the oldest one also confirms: if it holds offset + 1, this hop lines up
        // with the one before it.
        out = true;
    }
}

bool AnomalyAnalyser::IsPeriodAligned(std::int32_t periodHops) const {
    if (!SeveralLayers() || periodHops < 1) return false;
    const auto c = static_cast<std::int64_t>(hopPositions.size());
    for (std::int64_t i = 1; i <= c; ++i) {
        const std::int32_t position = hopPositions[static_cast<std::size_t>(c - i)];
        if (position == -1) continue;
        // Projects the latest known position back to the start of the list. With a period of 8 and
        // position 7 in the last of 10 entries, b is 6 and 10 % 8 = 2 = 8 - 6: the next hop would
        // begin a new period.
        const std::int64_t b = PositiveMod64(position + i - c, periodHops);
        return c % periodHops == PositiveMod64(periodHops - b, periodHops) % periodHops;
    }
    return false;
}

void AnomalyAnalyser::SeedHistory(std::int32_t skip, std::int32_t count, std::int32_t start) {
    if (!SeveralLayers() || count < 1 || skip < 0) return;
    const std::int64_t a = skip;
    const std::int64_t b = count;
    const auto target = static_cast<std::size_t>(a + b);
    if (syncMarks.size() < target) {
        const std::size_t missing = target - syncMarks.size();
        hopPositions.insert(hopPositions.begin(), missing, -1);
        syncMarks.insert(syncMarks.begin(), missing, -1);
        // Padding shifts the indices, so all positions are rewritten, recorded ones included, as a
        // ramp from start - count to start - 1.
        for (std::size_t i = 0; i < hopPositions.size(); ++i) {
            hopPositions[i] = static_cast<std::int32_t>(start + static_cast<std::int64_t>(i) % b - b);
        }
    }
    const auto marks = static_cast<std::int64_t>(syncMarks.size());
    for (std::int64_t i = 0; i < std::min(marks, b); ++i) {
        const std::int64_t index = marks - a - 1 - i;
        if (index < 0) break;
        // With empty lists, skip 2, count 4 and start 8, the positions are 4, 5, 6, 7, 4, 5 and
        // the first four marks 8 to 11, each 4 past its position; the last two stay -1.
        syncMarks[static_cast<std::size_t>(index)] = static_cast<std::int32_t>(b + start - i - 1);
    }
}

}  // namespace AudioWM
