#include "dsp/ResampleKernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "dsp/ResampleFilters.hpp"

namespace HDA {

namespace {

// Limits that keep every index and size computation far from overflow.
constexpr int32_t kMaxTaps = 1 << 20;
constexpr double kMinRatio = 1e-6;
constexpr double kMaxRatio = 1e6;

// The history and the input block live in a std::vector<float>; its storage
// comes from operator new, aligned for SSE loads.
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16, "buffers must be 16-byte aligned");

// Mode 1 rounds the step per output frame, P / ratio phases, to whole phases.
// At a ratio of twice the phase count or more (P is then the phase count) the
// step is half a phase or less and rounds to nothing, so the stage could only
// run at another ratio than the one asked for: the setters refuse it.
bool StepRoundsToNothing(int32_t mode, double ratio, int32_t phases) {
    return mode == 1 && double(phases) / ratio <= 0.5;
}

}  // namespace

CResamplerKernel::CResamplerKernel() { InitDefaults(); }

CResamplerKernel::~CResamplerKernel() = default;

void CResamplerKernel::InitDefaults() {
    status_ = 0;
    pushPeer_ = nullptr;
    pullPeer_ = nullptr;
    blockSize_ = 32;
    channels_ = 2;
    const ResamplerFilter& proto = DefaultResamplerPrototype();
    coefficients_ = proto.coefficients;
    taps_ = proto.taps;
    phases_ = proto.phases;
    histLen_ = taps_ + 2;
    mode_ = 11;
    ratio_ = 1.0;
    extraDelay_ = 0.0f;
    P_ = 0;
    index_ = 0;
    phase_ = 0;
    fraction_ = 0.0;
    ReallocateBuffers(false);
}

void CResamplerKernel::ResetToDefaults() { InitDefaults(); }

void CResamplerKernel::SetBlockSize(int32_t frames) {
    if (frames < 1 || frames > kMaxBlockSize)
        throw std::invalid_argument("CResamplerKernel::SetBlockSize: block size out of range");
    blockSize_ = frames;
    ReallocateBuffers(false);
}

void CResamplerKernel::SetChannels(int32_t channels) {
    if (channels < 1 || channels > kMaxChannels)
        throw std::invalid_argument("CResamplerKernel::SetChannels: channel count out of range");
    channels_ = channels;
    ReallocateBuffers(false);
}

void CResamplerKernel::SetFilter(const float* coefficients, int32_t taps, int32_t phases) {
    if (coefficients == nullptr || taps < 1 || taps > kMaxTaps || phases < 1 || phases > kMaxTaps)
        throw std::invalid_argument("CResamplerKernel::SetFilter: bad prototype");
    if (StepRoundsToNothing(mode_, ratio_, phases))
        throw std::invalid_argument("CResamplerKernel::SetFilter: mode 1 needs a ratio below twice the phase count");
    coefficients_ = coefficients;
    taps_ = taps;
    phases_ = phases;
    histLen_ = taps + 2;
    ReallocateBuffers(false);  // also recomputes and resets
}

void CResamplerKernel::SetMode(int32_t mode) {
    if (StepRoundsToNothing(mode, ratio_, phases_))
        throw std::invalid_argument("CResamplerKernel::SetMode: mode 1 needs a ratio below twice the phase count");
    mode_ = mode;
    Recompute();
}

void CResamplerKernel::SetRatio(double ratio) {
    if (!(ratio >= kMinRatio && ratio <= kMaxRatio))
        throw std::invalid_argument("CResamplerKernel::SetRatio: ratio must lie in [1e-6, 1e6]");
    if (StepRoundsToNothing(mode_, ratio, phases_))
        throw std::invalid_argument("CResamplerKernel::SetRatio: mode 1 needs a ratio below twice the phase count");
    ratio_ = ratio;
    Recompute();
}

void CResamplerKernel::ConnectPushPeer(CEvent* peer) {
    pushPeer_ = peer;
    pullPeer_ = nullptr;
}

void CResamplerKernel::ConnectPullPeer(CEvent* peer) {
    pullPeer_ = peer;
    pushPeer_ = nullptr;
}

void CResamplerKernel::ReallocateBuffers(bool freeOnly) {
    if (freeOnly) {
        std::vector<float>().swap(work_);
        std::vector<float>().swap(output_);
        std::vector<float>().swap(phaseTable_);
        std::vector<float>().swap(rows_);
        return;
    }
    const size_t ch = size_t(channels_);
    // Pad in front of the history so that the input block that follows it
    // starts on a 16-byte boundary (the vector itself is 16-byte aligned).
    workPad_ = (4 - (size_t(histLen_) * ch) % 4) % 4;
    work_.assign(workPad_ + (size_t(histLen_) + size_t(blockSize_)) * ch, 0.0f);
    output_.assign(size_t(blockSize_) * ch, 0.0f);
    // P rows of (taps - 1) / P + 1 coefficients never exceed taps + P - 1.
    phaseTable_.assign(size_t(taps_) + size_t(phases_), 0.0f);
    rows_.assign(5 * ch, 0.0f);
    Recompute();
    Reset();
}

void CResamplerKernel::Reset() {
    status_ = kInputNeeded;
    index_ = 0;
    phase_ = 0;
    fraction_ = 0.0;
    produced_ = 0;
    framesGiven_ = 0;
    outCapacity_ = blockSize_;
    std::fill(work_.begin(), work_.end(), 0.0f);
    std::fill(output_.begin(), output_.end(), 0.0f);
    std::fill(rows_.begin(), rows_.end(), 0.0f);
}

void CResamplerKernel::Recompute() {
    // Limited in floating point: phases x ratio can exceed the int32 range.
    const int32_t p = int32_t(std::clamp(std::floor(double(phases_) * ratio_ * 1.002), 1.0, double(phases_)));
    if (P_ > 0 && p != P_) {
        // Keep the position at the same point between two input frames.
        const double f = (double(phase_) + fraction_) / double(P_) * double(p);
        phase_ = int32_t(f);
        fraction_ = f - double(phase_);
        if (phase_ >= p) {
            phase_ = p - 1;
            fraction_ = 0.999999;
        }
    }
    P_ = p;
    const double s = double(P_) / ratio_;  // phases advanced per output frame
    const int64_t whole = int64_t(s);
    stepFrames_ = int32_t(whole / P_);
    stepPhases_ = int32_t(s - double(P_) * double(stepFrames_));
    stepFraction_ = s - double(P_) * double(stepFrames_) - double(stepPhases_);
    if (mode_ == 1) {
        if (stepFraction_ > 0.5) ++stepPhases_;
        // The setters refuse a ratio whose step rounds to nothing (see
        // StepRoundsToNothing); should one get through, advance one phase
        // rather than repeat one output frame for ever.
        if (stepFrames_ == 0 && stepPhases_ == 0) stepPhases_ = 1;
        if (stepPhases_ >= P_) {
            stepPhases_ = 0;
            ++stepFrames_;
        }
        stepFraction_ = 0.0;
        fraction_ = 0.0;
    }
    tapsPerPhase_ = (taps_ - 1) / P_ + 1;
    remainder_ = (taps_ - 1) % P_;
    BuildPhaseTable();
}

void CResamplerKernel::BuildPhaseTable() {
    if (phaseTable_.size() < size_t(P_) * size_t(tapsPerPhase_)) return;  // buffers freed
    for (int32_t b = 0; b < P_; ++b) {
        float* row = phaseTable_.data() + size_t(b) * size_t(tapsPerPhase_);
        const int32_t n = tapsPerPhase_ - (b > remainder_ ? 1 : 0);
        const int32_t lead = tapsPerPhase_ - n;
        // The oldest sample meets coefficient (remainder - b) mod P, each newer
        // one the coefficient P further on; the newest meets taps - 1 - b.
        const int32_t first = ((remainder_ - b) % P_ + P_) % P_;
        for (int32_t k = 0; k < lead; ++k) row[k] = 0.0f;
        for (int32_t k = 0; k < n; ++k) row[lead + k] = coefficients_[first + size_t(k) * P_];
    }
}

void CResamplerKernel::DotProduct(const float* coefs, int32_t firstFrame, float* row) const {
    const float* x = HistoryFrame(firstFrame);
    const int32_t n = tapsPerPhase_;
    if (channels_ == 1) {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        int32_t k = 0;
        for (; k + 4 <= n; k += 4) {
            s0 += coefs[k] * x[k];
            s1 += coefs[k + 1] * x[k + 1];
            s2 += coefs[k + 2] * x[k + 2];
            s3 += coefs[k + 3] * x[k + 3];
        }
        for (; k < n; ++k) s0 += coefs[k] * x[k];
        row[0] = (s0 + s1) + (s2 + s3);
    } else if (channels_ == 2) {
        float l0 = 0.0f, r0 = 0.0f, l1 = 0.0f, r1 = 0.0f;
        int32_t k = 0;
        for (; k + 2 <= n; k += 2) {
            l0 += coefs[k] * x[2 * k];
            r0 += coefs[k] * x[2 * k + 1];
            l1 += coefs[k + 1] * x[2 * k + 2];
            r1 += coefs[k + 1] * x[2 * k + 3];
        }
        for (; k < n; ++k) {
            l0 += coefs[k] * x[2 * k];
            r0 += coefs[k] * x[2 * k + 1];
        }
        row[0] = l0 + l1;
        row[1] = r0 + r1;
    } else {
        const size_t ch = size_t(channels_);
        for (size_t c = 0; c < ch; ++c) {
            float s = 0.0f;
            for (int32_t k = 0; k < n; ++k) s += coefs[k] * x[size_t(k) * ch + c];
            row[c] = s;
        }
    }
}

void CResamplerKernel::PhaseSum(int32_t c, int32_t b, float* row) const {
    while (b >= P_) {
        b -= P_;
        ++c;
    }
    while (b < 0) {
        b += P_;
        --c;
    }
    DotProduct(phaseTable_.data() + size_t(b) * size_t(tapsPerPhase_), c - tapsPerPhase_ + 1, row);
}

void CResamplerKernel::ProduceFrame(int32_t c, int32_t b, double t, float* out) {
    const size_t ch = size_t(channels_);
    float* r0 = rows_.data();
    float* r1 = r0 + ch;
    float* r2 = r1 + ch;
    float* r3 = r2 + ch;
    float* y = r3 + ch;
    const float tf = float(t);
    switch (mode_) {
        case 1:
        case 2:
            PhaseSum(c, b, y);
            break;
        case 10:
            PhaseSum(c, t < 0.5 ? b : b + 1, y);
            break;
        case 11:
            PhaseSum(c, b, r0);
            PhaseSum(c, b + 1, r1);
            for (size_t i = 0; i < ch; ++i) y[i] = (r1[i] - r0[i]) * tf + r0[i];
            break;
        case 12: {
            PhaseSum(c, b - 1, r0);
            PhaseSum(c, b, r1);
            PhaseSum(c, b + 1, r2);
            const float u = 1.0f - tf;
            const float w0 = 0.5f * u * u;
            const float w1 = tf + 0.5f - tf * tf;
            const float w2 = 0.5f * tf * tf;
            for (size_t i = 0; i < ch; ++i) y[i] = w0 * r0[i] + w1 * r1[i] + w2 * r2[i];
            break;
        }
        case 13: {
            PhaseSum(c, b - 2, r0);
            PhaseSum(c, b - 1, r1);
            PhaseSum(c, b, r2);
            PhaseSum(c, b + 1, r3);
            const float u = 1.0f - tf;
            const float v = 2.0f - tf;
            const float w = 1.0f + tf;
            const float w0 = u * u * u / 6.0f;
            const float w1 = v * v * v / 6.0f - 2.0f / 3.0f * u * u * u;
            const float w2 = w * w * w / 6.0f - 2.0f / 3.0f * tf * tf * tf;
            const float w3 = tf * tf * tf / 6.0f;
            for (size_t i = 0; i < ch; ++i) y[i] = w0 * r0[i] + w1 * r1[i] + w2 * r2[i] + w3 * r3[i];
            break;
        }
        default:
            std::fill(y, y + ch, 0.0f);
            break;
    }
    // Each phase of a prototype normalised to sum 1 over all its taps sums to
    // about 1 / P: scaling by P restores unit gain.
    const float gain = float(P_);
    for (size_t i = 0; i < ch; ++i) out[i] = y[i] * gain;
}

void CResamplerKernel::Run() {
    if (status_ & kOutputFull) return;  // the full block must be taken first
    const int32_t a = framesGiven_;
    if (a == 0 || output_.empty()) {
        // An empty block ends the current output block early: what has been
        // produced so far is handed on, and more input is needed. (A stage
        // whose buffers were freed behaves the same and produces nothing.)
        outCapacity_ = produced_;
        produced_ = 0;
        status_ = kInputNeeded | kOutputFull;
        return;
    }
    const size_t ch = size_t(channels_);
    // Stop one phase before the end of the block: the interpolating modes
    // read the phase after the position, which at phase P - 1 is the first
    // frame of the next block.
    const int64_t limit = int64_t(a) * P_ - 1;
    while (produced_ < outCapacity_ && int64_t(index_) * P_ + phase_ < limit) {
        ProduceFrame(index_, phase_, fraction_, output_.data() + size_t(produced_) * ch);
        ++produced_;
        index_ += stepFrames_;
        phase_ += stepPhases_;
        if (mode_ != 1) {
            fraction_ += stepFraction_;
            if (fraction_ >= 1.0) {
                fraction_ -= 1.0;
                ++phase_;
            }
        }
        while (phase_ >= P_) {
            phase_ -= P_;
            ++index_;
        }
    }
    status_ = 0;
    if (produced_ >= outCapacity_) {
        outCapacity_ = produced_;
        produced_ = 0;
        status_ |= kOutputFull;
    }
    if (int64_t(index_) * P_ + phase_ >= limit) {
        // The block is used up: rebase the position onto the next block and
        // keep the last taps + 2 frames of history-plus-block as history.
        index_ -= a;
        std::memmove(HistoryFrame(-histLen_), HistoryFrame(a - histLen_), size_t(histLen_) * ch * sizeof(float));
        status_ |= kInputNeeded;
    }
}

void CResamplerKernel::PushInput(int32_t frames) {
    if (frames < 0 || frames > blockSize_) frames = blockSize_;
    framesGiven_ = frames;
    status_ &= ~kInputNeeded;
    ++inputsTaken_;
    Run();
    if (pushPeer_ != nullptr) Flush();
}

void CResamplerKernel::Continue() {
    ++continues_;
    status_ &= ~kOutputFull;
    outCapacity_ = blockSize_;
    if (!(status_ & kInputNeeded)) Run();
}

void CResamplerKernel::Fill() {
    while (!(status_ & kOutputFull) && pullPeer_ != nullptr) {
        const uint64_t before = inputsTaken_;
        pullPeer_->OnEvent(stage_);
        if (inputsTaken_ == before) break;  // the peer had nothing to give
    }
}

void CResamplerKernel::Flush() {
    while ((status_ & kOutputFull) && pushPeer_ != nullptr) {
        const uint64_t before = continues_;
        pushPeer_->OnEvent(stage_);
        if (continues_ == before) break;  // the peer did not take the block
    }
}

void CResamplerKernel::Drain() {
    Flush();
    if ((status_ & kInputNeeded) && !(status_ & kOutputFull)) {
        framesGiven_ = 0;
        Run();
    }
    Flush();
}

float* CResamplerKernel::GetInputBlock() {
    if (pushPeer_ != nullptr) Flush();
    return HistoryFrame(0);
}

const float* CResamplerKernel::GetOutputBlock(int32_t& frames) {
    Fill();
    frames = (status_ & kOutputFull) ? outCapacity_ : 0;
    return output_.data();
}

double CResamplerKernel::GetDelay(bool inOutputFrames) const {
    const double d = double(taps_ - 1) * 0.5 / double(P_) + double(extraDelay_);
    return inOutputFrames ? d * ratio_ : d;
}

void CResamplerKernel::GetStep(int64_t& wholePhases, double& phases) const {
    wholePhases = int64_t(stepFrames_) * P_ + stepPhases_;
    phases = double(wholePhases) + stepFraction_;
}

double CResamplerKernel::GetCost() const {
    double factor = 1.0;
    if (mode_ == 11)
        factor = 2.0;
    else if (mode_ == 12)
        factor = 3.0;
    else if (mode_ == 13)
        factor = 4.0;
    return double(taps_) / double(phases_) * factor;
}

void CResamplerKernel::GetPosition(int32_t& index, int32_t& phase, double& fraction) const {
    index = index_;
    phase = phase_;
    fraction = fraction_;
}

}  // namespace HDA
