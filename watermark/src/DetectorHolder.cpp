/*
 * Owns one detector, cyclic or third generation by payload scheme, together with the audio history
 * it reads and a second history used with several layers. CreateDetector comes first, then
 * Configure, then the reference spectra and BuildReferences; spectra sent before Configure are
 * dropped. For each block, FeedInput mixes the chosen channels onto the histories, DetectBlock
 * runs the detector on them, and ConsumeSamples trims the front and lets the detector align what
 * is left. The configured and active flags decide which calls reach the detector, and queries fall
 * back to fixed values when it cannot answer.
 */
#include "watermark/DetectorHolder.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "watermark/DetectorCyclic.hpp"
#include "watermark/DetectorThirdGen.hpp"
#include "watermark/MathHelpers.hpp"

namespace AudioWM {

// Takes the largest power of two not above half the sample rate divided by the high edge. At 48000
// Hz with an edge of 5000 the ratio is 4.8, h is 4 and i ends at 2, so a nonzero payload scheme
// gets 4, while scheme 0 gets at most 2.
std::int32_t DetectorDecimation(float sampleRate, float highEdge, std::int32_t payloadScheme) {
    // The negated comparisons also catch NaN, which a plain "<= 0" test would let through.
    if (!(sampleRate > 0.0f) || !(highEdge > 0.0f)) {
        return 1;
    }
    const double ratio = 0.5 * static_cast<double>(sampleRate) / static_cast<double>(highEdge);
    // The cap keeps the conversion to 32 bits defined when a tiny edge makes the ratio huge.
    auto h = static_cast<std::uint32_t>(std::min(ratio, 4294967295.0));
    std::int32_t i = 0;
    while (h > 1) {
        h >>= 1;
        ++i;
    }
    if (payloadScheme != 0) {
        // The shift stops at 30 because 1 << 31 does not fit a signed 32-bit result.
        return std::int32_t{1} << std::min(i, 30);
    }
    return i > 0 ? 2 : 1;
}

DetectorHolder::DetectorHolder() { helper_.Init(); }

// The detector was handed helper_ in Configure, so it goes before the helper is released.
DetectorHolder::~DetectorHolder() {
    DestroyDetector();
    helper_.Release();
}

// thirdGen_ and cyclic_ are plain pointers into the object detector_ owns, so they must be cleared
// together with it. Both flags drop too, which makes the forwarding calls do nothing until the
// next Configure.
void DetectorHolder::DestroyDetector() {
    detector_.reset();
    thirdGen_ = nullptr;
    cyclic_ = nullptr;
    active_ = false;
    configured_ = false;
}

void DetectorHolder::CreateDetector(std::int32_t decimation, bool debug, std::int32_t detectionLength,
                                    const SignalParams& params, std::int32_t cyclicArg1, std::int32_t cyclicArg2,
                                    std::int32_t channels) {
    DestroyDetector();
    // Check the geometry before anything is resized, so that a rejected
    // configuration leaves the holder as it was (without a detector).
    DetectorGeometry::Make(decimation, params.symbolLength, params.correlationLength, params.overlap);

    historyStart_ = params.overlap;
    keepSecond_ = params.layerCount > 1;
    if (keepSecond_) {
        // The second history starts longer than the first: with symbol length 8192, overlap 1024
        // and correlation length 2048 it is 16384 + 1024 - 2048 = 15360 samples, against 1024.
        history2Start_ = 2 * params.symbolLength + params.overlap - params.correlationLength;
    } else {
        history2Start_ = 0;
    }
    // Steady state: the start length plus a correlation frame and a block;
    // alignments insert or remove up to a block more.
    const std::size_t steady = static_cast<std::size_t>(std::max(historyStart_, 0)) +
                               static_cast<std::size_t>(std::max(params.correlationLength, 0)) + 2048;
    history_.Reserve(steady);
    history_.Resize(static_cast<std::size_t>(std::max(historyStart_, 0)));
    if (keepSecond_) {
        history2_.Reserve(static_cast<std::size_t>(std::max(history2Start_, 0)) + steady);
        history2_.Resize(static_cast<std::size_t>(std::max(history2Start_, 0)));
    }
    channelScratch_.assign(2048, 0.0f);

    if (IsCyclicScheme(params.payloadScheme)) {
        auto made = std::make_unique<DetectorCyclic>(decimation, debug, detectionLength, params, cyclicArg1, cyclicArg2,
                                                     channels);
        // The typed pointer is taken before the move; the object itself stays where it is, so the
        // pointer remains valid for as long as detector_ holds it.
        cyclic_ = made.get();
        detector_ = std::move(made);
    } else {
        auto made = std::make_unique<DetectorThirdGen>(decimation, params.symbolLength, params.correlationLength,
                                                       params.overlap, debug);
        thirdGen_ = made.get();
        detector_ = std::move(made);
    }
}

void DetectorHolder::Configure(const SignalParams& params, bool activeFlag, float sampleRate) {
    if (!detector_) {
        return;
    }
    detector_->Configure(params, helper_, sampleRate);
    active_ = activeFlag;
    // Set only after the detector's own Configure has returned, so an exception on a first
    // configuration leaves the holder unconfigured.
    configured_ = true;
}

void DetectorHolder::AddReferenceSpectrum(const Complex32f* entries, std::int32_t count) {
    if (configured_ && detector_) {
        detector_->AddReferenceSpectrum(entries, count);
    }
}

void DetectorHolder::ReserveReferenceSpectra(std::size_t total) {
    if (configured_ && detector_) {
        detector_->ReserveReferenceSpectra(total);
    }
}

void DetectorHolder::UseReferenceSpectra(const Complex32f* entries, std::size_t count) {
    if (configured_ && detector_) {
        detector_->UseReferenceSpectra(entries, count);
    }
}

void DetectorHolder::BuildReferences(bool flag, std::int32_t bins, std::int32_t frames, std::int32_t rows) {
    if (flag && configured_ && detector_) {
        detector_->BuildReferences(bins, frames, rows);
    }
    // Lent patterns never outlive this call (added ones stay when nothing
    // was built).
    if (detector_ && detector_->lentSpectra != nullptr) {
        detector_->ReleaseReferenceSpectra();
    }
}

// Appends one block of interleaved audio to the histories, summing every channel whose mask bit is
// set. The histories grow by count even if the mask selects no channel, so their timing does not
// depend on the mask.
void DetectorHolder::FeedInput(const float* input, std::int32_t channels, std::int32_t count,
                               std::uint32_t channelMask) {
    if (!configured_ || count <= 0 || channels <= 0 || input == nullptr) {
        return;
    }
    const std::size_t n = static_cast<std::size_t>(count);
    if (channelScratch_.size() < n) {
        channelScratch_.resize(n);  // only for blocks longer than configured
    }
    float* tail = history_.GrowBack(n);
    float* tail2 = keepSecond_ ? history2_.GrowBack(n) : nullptr;
    // The mask has 32 bits, so later channels cannot be selected, and shifting by 32 or more would
    // be undefined.
    for (std::int32_t c = 0; c < channels && c < 32; ++c) {
        if ((channelMask & (1u << static_cast<std::uint32_t>(c))) == 0) {
            continue;
        }
        int produced = 0;
        int phase = 0;
        // Keeping one sample in every "channels", from offset c, picks out one channel: with two
        // channels and a count of 512, c = 1 reads input[1], input[3] up to input[1023].
        const KernelStatus st =
            zirb_ippsSampleDown_32f(input + c, count * channels, channelScratch_.data(), &produced, channels, &phase);
        if (st < 0 || produced != count) {
            throw std::runtime_error("detector input: channel extraction failed");
        }
        zirb_ippsAdd_32f_I(channelScratch_.data(), tail, count);
        if (tail2 != nullptr) {
            zirb_ippsAdd_32f_I(channelScratch_.data(), tail2, count);
        }
    }
}

// The helper's block is opened and closed even without a usable detector, which keeps its block
// bookkeeping in step. Readiness is updated while inactive as well, and before detection, since
// the detector's own step depends on it.
void DetectorHolder::DetectBlock(std::int32_t block) {
    helper_.BeginBlock();
    if (configured_ && detector_) {
        detector_->UpdateReady(history_);
        if (active_) {
            detector_->DetectBlock(block, history_, history2_);
        }
    }
    helper_.EndBlock();
}

// A positive count removes samples from the front, a negative one inserts that many zeros there.
// The histories change first, because the detector then updates its positions and aligns against
// the already shifted buffer. Returns the detector's alignment result, or 0 when it is not
// configured.
std::int32_t DetectorHolder::ConsumeSamples(std::int32_t count, std::int32_t target) {
    if (count >= 0) {
        if (history_.Size() >= count) {
            history_.EraseFront(static_cast<std::size_t>(count));
            // The second history has its own length (longer with several
            // layers, empty with one): it is never trimmed past it.
            history2_.EraseFront(std::min(static_cast<std::size_t>(count), static_cast<std::size_t>(history2_.Size())));
        }
    } else {
        history_.InsertFrontZeros(static_cast<std::size_t>(-count));
        if (keepSecond_) {
            history2_.InsertFrontZeros(static_cast<std::size_t>(-count));
        }
    }
    if (configured_ && detector_) {
        detector_->ConsumeSamples(count, history_);
        return detector_->AlignBuffer(target, history_);
    }
    return 0;
}

// An unconfigured holder cannot become active. Switching off also resets the detector, so tracking
// from before the pause is not carried into the next activation.
void DetectorHolder::SetActive(bool flag) {
    active_ = configured_ && flag;
    if (configured_ && !flag && detector_) {
        detector_->Reset();
    }
    helper_.SetHistoryLength(active_);
}

// Brings the histories back to their starting lengths, filled with zeros, but keeps the detector
// and both flags, so no new Configure is needed.
void DetectorHolder::Restart() {
    if (detector_) {
        detector_->Restart();
    }
    history_.AssignZeros(static_cast<std::size_t>(std::max(historyStart_, 0)));
    if (keepSecond_) {
        history2_.AssignZeros(static_cast<std::size_t>(std::max(history2Start_, 0)));
    }
}

// Without a detector there is nothing to wait for, so the answer is true.
bool DetectorHolder::IsReady() const { return detector_ ? detector_->ready : true; }

std::int32_t DetectorHolder::LayerCount() const { return detector_ ? detector_->LayerCount() : 1; }

std::int32_t DetectorHolder::DetectedSamplePosition() {
    return (configured_ && detector_) ? detector_->DetectedSamplePosition() : 0;
}

bool DetectorHolder::ResyncRequest() const { return (configured_ && detector_) ? detector_->ResyncRequest() : false; }

void DetectorHolder::SetResyncRequest(bool value) {
    if (configured_ && detector_) {
        detector_->SetResyncRequest(value);
    }
}

bool DetectorHolder::IsSyncing() const { return detector_ ? detector_->IsSyncing() : false; }

std::int32_t DetectorHolder::BlockPhase(std::int32_t flag, std::int32_t value) {
    return detector_ ? detector_->BlockPhase(flag, value) : 0;
}

bool DetectorHolder::HasPresence() const { return (active_ && detector_) ? detector_->HasPresence() : false; }

std::int32_t DetectorHolder::CurrentLayer() const { return (active_ && detector_) ? detector_->LayerToWatermark() : 0; }

std::int32_t DetectorHolder::LastDecidedLayer() const { return (active_ && detector_) ? detector_->DecidedLayer() : 0; }

// Defaults to true when inactive, as PayloadFlag does, whereas HasPresence defaults to false;
// callers must not treat these as the same question.
bool DetectorHolder::PresenceFlag() const { return (active_ && detector_) ? detector_->WatermarkNowPresence() : true; }

bool DetectorHolder::PayloadFlag() const { return (active_ && detector_) ? detector_->WatermarkNowPayload() : true; }

std::int32_t DetectorHolder::HopSamples() const { return detector_ ? detector_->HopSamples() : 0; }

std::vector<bool>& DetectorHolder::AppendTestValid(std::vector<bool>& bits) const {
    if (configured_ && detector_) {
        bits.push_back(detector_->testIsValid);
    }
    return bits;
}

// Negative while the history is still shorter than one hop.
std::int32_t DetectorHolder::HistoryBeyondHop() const { return history_.Size() - HopSamples(); }

std::int32_t DetectorHolder::ExcessSamples() { return detector_ ? detector_->ExcessSamples(history_) : 0; }

// Each call appends exactly one element to each of the three vectors, so they stay parallel; an
// inactive holder contributes the entry (0, -1) with a positive sign. The probability depends only
// on the detector's kind and is 0 for a cyclic one.
void DetectorHolder::DetectionReport(std::vector<std::pair<std::int32_t, std::int32_t>>& entries,
                                     std::vector<bool>& peakSigns, std::vector<float>& probabilities) const {
    if (active_ && detector_) {
        bool positive = true;
        entries.push_back(detector_->ReportEntry(positive));
        peakSigns.push_back(positive);
    } else {
        entries.emplace_back(0, -1);
        peakSigns.push_back(true);
    }
    probabilities.push_back(thirdGen_ != nullptr ? thirdGen_->Q7Probability() : 0.0f);
}

}  // namespace AudioWM
