/*
 * Queues audio blocks with the symbol and layer of each and turns them into marked audio by
 * overlap-add of half frames. ProcessBlock drives it: it appends one block and, once a whole frame
 * is queued and the detector is ready, works out the marks, has MarkFrame process the front frame
 * and copies a finished block back over the caller's. While the detector is syncing,
 * AlignToDetection may first move samples between input_ and output_ to shift the block grid.
 * MarkFrame takes one block, one symbol and one layer off the queue fronts, so the three queues
 * must stay in step.
 */
#include "watermark/MarkingScheduler.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "watermark/DetectorHolder.hpp"
#include "watermark/MathHelpers.hpp"

namespace AudioWM {

namespace {

// Upper frequency of the masking model's analysis, Hz.
constexpr float kMaskingTopFrequency = 15000.0f;
// Queue capacity reserved at construction: the frame, the backlog of blocks
// that arrive before the detector is ready, and an alignment's move.
constexpr std::size_t kQueueReserve = 64 * 512;

// A count past the end empties the vector instead of erasing beyond it. The remaining elements
// move down, so pointers into a queue must be fetched again afterwards.
template <typename T>
void PopFront(std::vector<T>& v, std::size_t n) {
    n = std::min(n, v.size());
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

MarkingScheduler::MarkingScheduler(const SignalParams& params, float sampleRate)
    : params_(params),
      sampleRate_(sampleRate),
      frame_(1),
      pilotEnabled_(params.pilotType != 0 && params.pilotStrength > 0.0f),
      quietBinFill_(params.quietBinFill),
      classifierEnabled_(params.classifierEnabled),
      holdInUse_(params.correlationLength > 0) {
    // Init has to come before Setup, because Setup calls masking_.Configure, which throws on a
    // model that was never initialised.
    masking_.Init(kFrameLength, quietBinFill_, params.maskingPreset, sampleRate, params.lowBandEdge,
                  params.highBandEdge, params.effectiveQuality, kMaskingTopFrequency);
    input_.reserve(kQueueReserve);
    output_.reserve(kQueueReserve);
    previousHalf_.reserve(kBlockLength);
    hold_.assign(kBlockLength, 0.0f);
    spectrum_.assign(kFrameLength / 2 + 1, Complex32f{0.0f, 0.0f});
    timeFrame_.assign(kFrameLength, 0.0f);
    thresholds_.reserve(kFrameLength / 2 + 1);
    symbols_.reserve(kQueueReserve / kBlockLength);
    layers_.reserve(kQueueReserve / kBlockLength);
    const std::size_t layerCount = holdInUse_ ? 2 : 1;
    records_.reserve(layerCount);
    gains_.reserve(layerCount);
    validBits_.reserve(32);
    entries_.reserve(32);
    tablePositions_.reserve(32);
    peakSigns_.reserve(32);
    probabilities_.reserve(32);
    Setup();
}

// Returns queues, gates and models to their starting state, built from params_. Both gates start
// open, so the first gated frame is judged on its own peak alone.
void MarkingScheduler::Setup() {
    input_.clear();
    output_.clear();
    previousHalf_.clear();
    heldLength_ = 0;
    symbols_.clear();
    layers_.clear();
    gateBelow_ = true;
    gateBoth_ = true;
    currentLayer_ = 0;
    std::fill(spectrum_.begin(), spectrum_.end(), Complex32f{0.0f, 0.0f});
    std::fill(timeFrame_.begin(), timeFrame_.end(), 0.0f);
    // Configure rebuilds the model, which also drops its smoothed spectra and onset memory.
    masking_.Configure(quietBinFill_, params_.maskingPreset, params_.lowBandEdge, params_.highBandEdge,
                       kMaskingTopFrequency, params_.effectiveQuality);
    classifier_.Init(kFrameLength, static_cast<std::int32_t>(sampleRate_));
    pilots_.Init(kFrameLength, params_.pilotType, sampleRate_, params_.pilotStrength, params_.effectiveQuality);
    layerGains_.assign(holdInUse_ ? 2 : 1, 1.0f);
}

void MarkingScheduler::Restart() { Setup(); }

// Queued audio and symbols are left alone, so new settings apply from the next marked frame on.
// The masking model, however, restarts its smoothing from the floor.
void MarkingScheduler::ApplySignalParams(const SignalParams& params) {
    // Everything that may throw runs first, on copies or atomically.
    PilotTones pilots = pilots_;
    pilots.SelectTones(params.pilotType, params.pilotStrength, params.effectiveQuality);
    const float oldQuality = params_.effectiveQuality;
    const float newQuality = params.effectiveQuality;
    std::vector<float> gains;
    gains.reserve(layerGains_.size());
    if (holdInUse_) {
        // Worked example: going from quality 10 to 8 gives a lift of 0.5, so the first gain is (8
        // - 10.5) * 3 = -7.5 dB and the last one -6 dB. When quality rises the lift is 0 and both
        // gains are equal.
        const float lift = std::max(0.0f, (oldQuality - newQuality) * 0.25f);
        gains.push_back(DbToLinear((newQuality - (lift + oldQuality)) * 3.0f));
    }
    gains.push_back(DbToLinear(3.0f * (newQuality - oldQuality)));
    masking_.Configure(params.quietBinFill, params.maskingPreset, params.lowBandEdge, params.highBandEdge,
                       kMaskingTopFrequency, newQuality);

    pilots_ = std::move(pilots);
    layerGains_ = std::move(gains);
    quietBinFill_ = params.quietBinFill;
    classifierEnabled_ = params.classifierEnabled;
    pilotEnabled_ = params.pilotType != 0 && params.pilotStrength > 0.0f;
    // The number of layer gains was fixed at construction from correlationLength through
    // holdInUse_, so the value used then is kept whatever the new parameters say.
    const std::int32_t builtCorrelationLength = params_.correlationLength;
    params_ = params;
    params_.correlationLength = builtCorrelationLength;
}

// Gating is active only for thresholds below 1.0. ProcessBlock then lets a frame be marked only if
// the peaks of its front block and of the front block before it are both under the threshold.
void MarkingScheduler::SetPeakThreshold(float threshold) {
    peakThreshold_ = threshold;
    peakGating_ = threshold < 1.0f;
}

void MarkingScheduler::Hold(const float* block) {
    std::copy(block, block + kBlockLength, hold_.begin());
    heldLength_ = kBlockLength;
}

// Both queues must grow together, since ProcessBlock reads their fronts as one pair.
void MarkingScheduler::QueueSymbol(const PatternPositions& positions, std::int32_t layer) {
    symbols_.push_back(positions);
    layers_.push_back(layer);
}

// Returns how many symbols were dropped. The audio in input_ stays queued, so the next symbol
// added pairs with the oldest waiting block.
std::int32_t MarkingScheduler::ClearSymbolQueue() {
    const auto n = static_cast<std::int32_t>(symbols_.size());
    symbols_.clear();
    layers_.clear();
    return n;
}

// Returns true only when block has been overwritten with finished audio; otherwise the caller's
// samples are untouched. Marks at most one frame per call, so blocks that piled up before the
// detector was ready stay queued as a lasting delay. marked is written only once a frame is queued
// and the detector is ready.
bool MarkingScheduler::ProcessBlock(DetectorHolder& holder, LayerTable& table, const PatternPositions& positions,
                                    std::int32_t& marked, float* block, std::ostream* debug, bool maskBit,
                                    std::int32_t channels, std::int32_t layer) {
    bool result = false;
    const bool syncing = holder.IsSyncing();
    records_.assign(static_cast<std::size_t>(table.LayerCount()), PatternPositions{0, -1});
    currentLayer_ = holder.CurrentLayer();
    input_.insert(input_.end(), block, block + kBlockLength);
    symbols_.push_back(positions);
    layers_.push_back(layer);
    // Uses the symbol at the front, which belongs to the oldest queued block, and not the one just
    // passed in.
    std::uint32_t marks = table.SetPatternLayerPositions(symbols_.front(), records_, maskBit);
    const bool ready = input_.size() >= static_cast<std::size_t>(kFrameLength) && holder.IsReady();
    if (debug != nullptr) *debug << " lastIn: " << input_.size();
    if (ready) {
        if (peakGating_) {
            float peak = 0.0f;
            for (std::int32_t i = 0; i < kBlockLength; ++i) peak = std::max(peak, std::fabs(input_[i]));
            const bool below = peak < peakThreshold_;
            // Needs the previous value of gateBelow_, so it must run before that is overwritten.
            // One loud block therefore closes the gate for two frames: its own and the next.
            gateBoth_ = below && gateBelow_;
            gateBelow_ = below;
        }
        marked = kBlockLength;
        validBits_.clear();
        entries_.clear();
        peakSigns_.clear();
        probabilities_.clear();
        signBits_ = 0;
        if (syncing && (maskBit || holder.LayerCount() > 1)) {
            if (holder.BlockPhase(InputLength(), 0) > 0) {
                AlignToDetection(holder, marked, debug);
                holder.SetResyncRequest(true);
            }
            holder.AppendTestValid(validBits_);
            holder.DetectionReport(entries_, peakSigns_, probabilities_);
            std::uint32_t valid = 0;
            // Packs one flag per entry into a 32-bit mask, bit t for entry t; entries from 32 on
            // are ignored.
            for (std::size_t t = 0; t < validBits_.size() && t < 32; ++t)
                if (validBits_[t]) valid |= 1u << t;
            for (std::size_t t = 0; t < peakSigns_.size() && t < 32; ++t)
                if (peakSigns_[t]) signBits_ |= 1u << t;
            tablePositions_.clear();
            for (const auto& e : entries_) tablePositions_.push_back({e.first, e.second});
            marks |= table.SetSignLayerPositions(valid, tablePositions_, records_);
        }
        const bool p = holder.HasPresence();
        bool q = true;
        bool r = false;
        if (holder.LayerCount() > 1) {
            if (holder.PresenceFlag() || holder.PayloadFlag()) {
                q = holder.PresenceFlag();
                r = (!layers_.empty() && layers_.front() == currentLayer_) &&
                    (holder.PayloadFlag() || currentLayer_ == 0);
            } else {
                // With several layers and neither flag raised, the marks are cleared but the frame
                // still runs through MarkFrame, so the output does not break off.
                q = false;
                r = false;
                marks = 0;
            }
        }
        if (debug != nullptr)
            for (const PatternPositions& rec : records_) *debug << " Marking with " << rec.primary;
        // A forward alignment passes samples through; the frame is marked
        // only while a whole frame is still queued (never read past the
        // queue).
        if (input_.size() >= static_cast<std::size_t>(kFrameLength)) {
            MarkFrame(table, p, marks, channels, q, r, debug);
        }
        if (debug != nullptr) *debug << " doneBuffer: " << output_.size();
        // Can fail after a forward alignment that left less than a frame in input_: only the
        // passed samples are in output_, and they wait there for a later call.
        if (output_.size() >= static_cast<std::size_t>(kBlockLength)) {
            std::copy(output_.begin(), output_.begin() + kBlockLength, block);
            PopFront(output_, kBlockLength);
            result = true;
        }
    }
    if (debug != nullptr) *debug << "\n";
    return result;
}

void MarkingScheduler::MarkFrame(LayerTable& table, bool p, std::uint32_t marks, std::int32_t channels, bool q, bool r,
                                 std::ostream* debug) {
    gains_.assign(layerGains_.size(), 0.0f);
    frame_.Forward(input_.data(), spectrum_.data());
    // Analyse may lift quiet bins in spectrum_ itself, so the classifier and the marking below see
    // the changed spectrum. It also fills thresholds_, which the pilots need later. The returned
    // reference is valid until the model is used again.
    const std::vector<float>& allowance = masking_.Analyse(spectrum_.data(), &thresholds_, channels);
    const float quality = masking_.GetQuality();
    float classGain = 1.0f;
    if (classifierEnabled_) classGain = classifier_.Update(spectrum_.data()) * 0.5f + 1.0f;
    const auto layers = static_cast<std::int32_t>(gains_.size());
    for (std::int32_t i = 0; i < layers; ++i) {
        // Gains are combined in dB, so the table's adjustment and the class gain add up. A
        // classifier value of 1 gives a class gain of 1.5, a value of 0 leaves the gain alone.
        float g = LinearToDb(layerGains_[static_cast<std::size_t>(i)]);
        if (i < table.LayerCount()) table.AdjustSignLayerGain(i, probabilities_, g, quality);
        g += LinearToDb(classGain);
        gains_[static_cast<std::size_t>(i)] = DbToLinear(g);
    }
    // With the gate closed the frame skips marking but is still transformed back and
    // overlap-added, which keeps the audio continuous.
    if (gateBoth_ && table.LayerCount() > 0) {
        MarkSpectrum(table, signBits_, gains_.data(), records_.data(), marks, spectrum_.data(), quality,
                     allowance.data(), p, q, r);
    }
    frame_.Inverse(spectrum_.data(), timeFrame_.data());
    if (pilotEnabled_) pilots_.AddToFrame(timeFrame_.data(), thresholds_.data(), !p && marks != 0 && gateBoth_);
    if (previousHalf_.empty()) {
        if (debug != nullptr) *debug << " lastMarked isEmpty";
        const float* w = frame_.GetWindow();
        // After a start or an alignment there is no earlier frame to overlap with. The input
        // weighted by the squared second half of the window, once for analysis and once for
        // synthesis, takes the place of that frame's unmarked tail.
        for (std::int32_t i = 0; i < kBlockLength; ++i) {
            const float wi = w[kBlockLength + i];
            previousHalf_.push_back(input_[static_cast<std::size_t>(i)] * wi * wi);
        }
    }
    const std::size_t at = output_.size();
    output_.resize(at + kBlockLength);
    zirb_ippsAdd_32f(timeFrame_.data(), previousHalf_.data(), output_.data() + at, kBlockLength);
    // The second half waits for the next frame, whose first half completes it; input_ then
    // advances by one block only, so successive frames overlap.
    previousHalf_.assign(timeFrame_.begin() + kBlockLength, timeFrame_.end());
    PopFront(input_, kBlockLength);
    if (!symbols_.empty()) PopFront(symbols_, 1);
    if (!layers_.empty()) PopFront(layers_, 1);
}

// Moves the grid so that the next frame starts where the detector's phase says. If a block were
// 512 samples, a phase of 112 would give d = 400: with more than 400 samples in output_ those are
// taken back and marked is 112, otherwise 112 samples are passed on and marked is 624.
void MarkingScheduler::AlignToDetection(DetectorHolder& holder, std::int32_t& marked, std::ostream* debug) {
    const std::int32_t phase = holder.BlockPhase(InputLength(), 0);
    const std::int32_t d = kBlockLength - phase;
    if (static_cast<std::size_t>(d) < output_.size()) {
        // Move back: the last d output samples are marked again on the new grid.
        marked = phase;
        if (debug != nullptr) *debug << " Skipping -" << d;
        // The samples must be copied before output_ is shortened, and go in front of input_
        // because they are older than anything queued there.
        input_.insert(input_.begin(), output_.end() - d, output_.end());
        output_.resize(output_.size() - static_cast<std::size_t>(d));
    } else {
        // Move forward: ph samples pass through unmarked.
        if (debug != nullptr) *debug << " Skipping +" << phase;
        marked = kBlockLength + phase;
        const std::size_t n = std::min(static_cast<std::size_t>(std::max(phase, 0)), input_.size());
        output_.insert(output_.end(), input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
        PopFront(input_, n);
    }
    // The stored half belongs to the old grid; clearing it makes MarkFrame build a fresh one from
    // the shifted input.
    previousHalf_.clear();
}

}  // namespace AudioWM
