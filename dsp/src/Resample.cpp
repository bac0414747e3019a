#include "dsp/Resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "dsp/ResampleFilters.hpp"

namespace HDA {

namespace {

// Fine ratios beyond this range would drive the variable stage outside the
// range a stage accepts.
constexpr double kMinFineRatio = 1e-4;
constexpr double kMaxFineRatio = 1e4;

// Planning: the ratios (at least 1) that the fixed stages realise, and for
// each the stage pairs (a, b), each a stage of ratio a / b for a conversion
// downwards; (0, 0) is no stage.
constexpr double kPlanRatios[11] = {1.0,
                                    1.08843537414966,
                                    1.3333333333333333,
                                    1.378125,
                                    1.4512471655328798,
                                    1.5,
                                    1.8375,
                                    2.0,
                                    2.17687074829932,
                                    2.75625,
                                    3.0};

struct Pair {
    int32_t a;
    int32_t b;
};

constexpr Pair kPlanPairs[11][3] = {
    {{0, 0}, {0, 0}, {0, 0}},     {{0, 0}, {21, 20}, {21, 24}},   {{18, 24}, {0, 0}, {0, 0}},
    {{0, 0}, {16, 21}, {20, 21}}, {{18, 24}, {21, 20}, {21, 24}}, {{16, 24}, {0, 0}, {0, 0}},
    {{0, 0}, {24, 21}, {10, 21}}, {{12, 24}, {0, 0}, {0, 0}},     {{12, 24}, {21, 20}, {21, 24}},
    {{0, 0}, {16, 21}, {10, 21}}, {{8, 24}, {0, 0}, {0, 0}},
};

constexpr double kStandardRates[15] = {8000,  11025, 12000, 16000, 22050,  24000,  32000, 44100,
                                       48000, 64000, 88200, 96000, 128000, 176400, 192000};

// Below this lower rate of a stage (Hz) the wide-band prototype is chosen.
constexpr double kWideBandRateLimit = 38000.0;

const ResamplerFilter& FilterOrDefault(int32_t index) {
    const auto& table = ResamplerFilterTable();
    if (index > 0 && index < int32_t(table.size()) && table[size_t(index)] != nullptr) return *table[size_t(index)];
    return DefaultResamplerPrototype();
}

}  // namespace

CResample::CResample() { BuildDefault(); }

CResample::CResample(Deferred) noexcept : stageCount_(0) {}

void CResample::BuildDefault() {
    stageCount_ = 1;
    CreateStages();
    AllocateBlocks();
    // Quality 1 without a planning ratio: the fine ratio plans the cascade
    // (one stage of ratio 1), which also resets it.
    SetFineRatio(1.0);
}

CResample::~CResample() = default;

void CResample::CreateStages() {
    for (int32_t i = 0; i < kMaxStages; ++i) {
        auto stage = std::make_unique<CResamplerKernel>();
        stage->SetTag(i + 1);
        // New stages take the converter's geometry: the converter moves whole
        // blocks of block size x channels floats between them.
        stage->SetBlockSize(blockSize_);
        stage->SetChannels(channels_);
        stages_[size_t(i)] = std::move(stage);
        filterIndex_[size_t(i)] = 0;
    }
    WireStages();
}

void CResample::WireStages() {
    for (auto& stage : stages_) {
        if (pushSink_ != nullptr)
            stage->ConnectPushPeer(this);
        else
            stage->ConnectPullPeer(this);
    }
}

void CResample::AllocateBlocks() {
    const size_t n = size_t(blockSize_) * size_t(channels_);
    inputBlock_.assign(n, 0.0f);
    outputBlock_.assign(n, 0.0f);
    Reset();
}

void CResample::SetChannels(int32_t channels) {
    EnsureStages();
    if (channels < 1 || channels > CResamplerKernel::kMaxChannels)
        throw std::invalid_argument("CResample::SetChannels: channel count out of range");
    channels_ = channels;
    AllocateBlocks();
    for (auto& stage : stages_) stage->SetChannels(channels);
}

void CResample::SetBlockSize(int32_t frames) {
    EnsureStages();
    if (frames < 1 || frames > CResamplerKernel::kMaxBlockSize)
        throw std::invalid_argument("CResample::SetBlockSize: block size out of range");
    blockSize_ = frames;
    AllocateBlocks();
    for (auto& stage : stages_) stage->SetBlockSize(frames);
}

void CResample::SetQuality(int32_t quality) {
    EnsureStages();
    quality_ = quality;
    // Blocks between stages are always floats; the flag is kept for callers
    // that ask which sample width a quality requests.
    sampleWidthFlag_ = (quality != 6);
    CreateStages();
    PlanStages();
}

void CResample::SetRatio(double ratio) {
    EnsureStages();
    planningRatio_ = (ratio > 0.0 && std::isfinite(ratio)) ? ratio : 0.0;
    PlanStages();
    UpdateLastStageRatio();
}

void CResample::SetFineRatio(double ratio) {
    EnsureStages();
    if (ratio > 0.0 && !(ratio >= kMinFineRatio && ratio <= kMaxFineRatio))
        throw std::invalid_argument("CResample::SetFineRatio: ratio must lie in [1e-4, 1e4]");
    conversionRatio_ = ratio;
    if (!(planningRatio_ > 0.0)) PlanStages();
    UpdateLastStageRatio();
}

double CResample::EffectiveConversionRatio() const {
    return conversionRatio_ > 0.0 ? conversionRatio_ : 1.0;  // also replaces NaN
}

void CResample::UpdateLastStageRatio() {
    const double conv = EffectiveConversionRatio();
    if (quality_ == 0) {
        stages_[size_t(stageCount_ - 1)]->SetRatio(conv);
        return;
    }
    if (activeStageCount_ == 0) return;
    stages_[size_t(activeStageCount_ - 1)]->SetRatio(nominalRatio_ * conv / std::fabs(planningRatio_));
}

void CResample::PlanStages() {
    const double conv = EffectiveConversionRatio();
    const bool planned = planningRatio_ > 0.0;
    const double r = planned ? planningRatio_ : conv;

    if (quality_ == 0) {
        // No planning: one stage with its default prototype converts by the
        // conversion ratio.
        stageCount_ = 1;
        stages_[0]->SetRatio(conv);
        return;
    }

    double v = r < 1.0 ? 1.0 / r : r;
    Pair pairs[4] = {};
    int32_t powerOfTwo = 0;
    if (v >= 2.0) {
        v *= 0.5;
        powerOfTwo = 12;
        if (v >= 2.0) {
            v *= 0.5;
            powerOfTwo = 6;
            if (v >= 2.0) {
                v *= 0.5;
                powerOfTwo = 3;
            }
        }
        pairs[0] = {powerOfTwo, 24};
    }
    int32_t best = 0;
    double bestDistance = std::min(std::fabs(v - kPlanRatios[0]), 1e6);
    for (int32_t i = 1; i < 11; ++i) {
        const double d = std::fabs(v - kPlanRatios[i]);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    double remainder = v / kPlanRatios[best];
    for (int32_t i = 0; i < 3; ++i) pairs[i + 1] = kPlanPairs[best][i];
    if (best == 5 && powerOfTwo != 0) {
        // 1.5 x 2^k is one stage of 24 / (2 x 24 / 2^k / 3).
        pairs[0] = {2 * powerOfTwo / 3, 24};
        pairs[1] = pairs[2] = pairs[3] = Pair{0, 0};
    }
    if (r > 1.0) {
        // Upwards: the same stages in reverse order, each inverted.
        std::reverse(pairs, pairs + 4);
        for (Pair& p : pairs) std::swap(p.a, p.b);
    } else {
        remainder = 1.0 / remainder;
    }
    Pair list[kMaxStages];
    int32_t count = 0;
    for (const Pair& p : pairs)
        if (p.a != 0 && p.b != 0) list[count++] = p;
    if (count == 0) list[count++] = {24, 24};
    int32_t active = count;
    if (planned || std::fabs(remainder - 1.0) >= 1e-16) {
        // A variable stage that converts far down would spread its prototype
        // over few phases; give the variation a stage of its own.
        if (float(list[count - 1].a) / float(list[count - 1].b) < 0.85f && count < kMaxStages) {
            list[count++] = {24, 24};
            active = count;
        }
    } else {
        active = 0;  // exact: no variable stage
    }
    double product = 1.0;
    for (int32_t i = 0; i < count; ++i) product *= double(list[i].a) / double(list[i].b);
    planningRatio_ = planned ? product : -product;
    activeStageCount_ = active;
    stageCount_ = count;
    Reset();
    for (int32_t i = 0; i < count; ++i) {
        CResamplerKernel& stage = *stages_[size_t(i)];
        stage.Reset();
        const double nominal = double(list[i].a) / double(list[i].b);
        const bool variable = active != 0 && i == active - 1;
        if (variable) {
            nominalRatio_ = nominal;
            stage.SetRatio(nominal * conv / std::fabs(planningRatio_));
            // A cascade with a variable stage runs at quality 1 from here on.
            quality_ = 1;
            stage.SetMode(10);
        } else {
            stage.SetRatio(nominal);
            stage.SetMode(1);
        }
        // A fixed stage steps a whole number of phases per output frame, which
        // realises a / b exactly only when the prototype has max(a, b) phases:
        // stages of 21ths take the 21-phase prototypes (24 phases would turn
        // 21/20 into 24/23).
        SelectStageFilter(i, !variable && std::max(list[i].a, list[i].b) == 21);
    }
}

void CResample::SelectStageFilter(int32_t i, bool in21Phases) {
    double rate = 0.0;
    if (inputRate_ != 0.0)
        rate = inputRate_;
    else if (outputRate_ != 0.0)
        rate = outputRate_ / EffectiveConversionRatio();
    for (int32_t j = 0; j < i; ++j) rate *= stages_[size_t(j)]->GetRatio();
    const double own = stages_[size_t(i)]->GetRatio();
    if (own < 1.0) rate *= own;  // the lower of the stage's two rates
    // Every planned quality uses the designed prototypes (qualities other
    // than 1 and 2 have no prototypes of their own).
    int32_t index = rate > kWideBandRateLimit ? 14 : 12;
    if (in21Phases) index += 1;
    const ResamplerFilter& f = *ResamplerFilterTable()[size_t(index)];
    filterIndex_[size_t(i)] = index;
    stages_[size_t(i)]->SetFilter(f.coefficients, f.taps, f.phases);
}

void CResample::Reset() {
    EnsureStages();
    for (auto& stage : stages_) stage->Reset();
    std::fill(inputBlock_.begin(), inputBlock_.end(), 0.0f);
    std::fill(outputBlock_.begin(), outputBlock_.end(), 0.0f);
    inputPtr_ = nullptr;
    consumed_ = 0;
    given_ = 0;
    if (pending_ > 0) FlushHook();
    pending_ = 0;
    outputFrames_ = 0;
}

void CResample::ConnectPushPeer(CEvent* sink) {
    EnsureStages();
    pushSink_ = sink;
    pullSink_ = nullptr;
    WireStages();
}

void CResample::ConnectPullPeer(CEvent* sink) {
    EnsureStages();
    pullSink_ = sink;
    pushSink_ = nullptr;
    WireStages();
}

void CResample::OnEvent(int32_t n) {
    if (n < 1 || n > stageCount_) return;
    const size_t ch = size_t(channels_);
    CResamplerKernel& stage = *stages_[size_t(n - 1)];
    if (pushSink_ != nullptr && !inProcess_) {
        // Stage n holds a full output block: hand it on, then let stage n run on.
        int32_t k = 0;
        const float* block = stage.GetOutputBlock(k);
        if (n < stageCount_) {
            CResamplerKernel& next = *stages_[size_t(n)];
            std::memcpy(next.GetInputBlock(), block, size_t(k) * ch * sizeof(float));
            next.PushInput(k);
        } else {
            std::memcpy(outputBlock_.data(), block, size_t(k) * ch * sizeof(float));
            outputFrames_ = k;
            pushSink_->OnEvent(userValue_);
        }
        stage.Continue();
        return;
    }
    // Pull: stage n needs input.
    if (n == 1) {
        if (inProcess_) {
            const int32_t k = std::min(blockSize_, given_ - consumed_);
            if (k > 0)
                std::memcpy(stage.GetInputBlock(), inputPtr_ + size_t(consumed_) * ch, size_t(k) * ch * sizeof(float));
            consumed_ += k;
            // Once the caller's input is used up, empty blocks make every
            // stage hand on what it has produced so far.
            stage.PushInput(k);
            return;
        }
        if (pullSink_ != nullptr) {
            const uint64_t before = stage.GetInputsTaken();
            pullSink_->OnEvent(userValue_);
            // The sink answers with PushInput; a sink with nothing to give
            // must not leave the cascade waiting.
            if (stage.GetInputsTaken() == before) stage.PushInput(0);
            return;
        }
        stage.PushInput(0);
        return;
    }
    CResamplerKernel& previous = *stages_[size_t(n - 2)];
    int32_t k = 0;
    const float* block = previous.GetOutputBlock(k);
    std::memcpy(stage.GetInputBlock(), block, size_t(k) * ch * sizeof(float));
    stage.PushInput(k);
    previous.Continue();
}

void CResample::PushInput(int32_t frames) {
    EnsureStages();
    if (frames < 0 || frames > blockSize_) frames = blockSize_;
    CResamplerKernel& first = *stages_[0];
    std::memcpy(first.GetInputBlock(), inputBlock_.data(), size_t(frames) * size_t(channels_) * sizeof(float));
    first.PushInput(frames);
}

const float* CResample::PullOutput(int32_t& frames) {
    EnsureStages();
    CResamplerKernel& last = *stages_[size_t(stageCount_ - 1)];
    int32_t k = 0;
    const float* block = last.GetOutputBlock(k);
    std::memcpy(outputBlock_.data(), block, size_t(k) * size_t(channels_) * sizeof(float));
    last.Continue();
    frames = k;
    outputFrames_ = k;
    return outputBlock_.data();
}

void CResample::Fill() {
    EnsureStages();
    stages_[size_t(stageCount_ - 1)]->Fill();
}

void CResample::Flush() {
    EnsureStages();
    for (int32_t i = 0; i < stageCount_; ++i) stages_[size_t(i)]->Flush();
}

void CResample::Drain() {
    EnsureStages();
    for (int32_t i = 0; i < stageCount_; ++i) stages_[size_t(i)]->Drain();
}

int32_t CResample::Process(const float* input, float* output, int32_t inputFrames, int32_t capacity) {
    EnsureStages();
    if (capacity < 0) throw std::invalid_argument("CResample::Process: negative output capacity");
    if (inputFrames > 0 && input == nullptr) throw std::invalid_argument("CResample::Process: null input");
    if (capacity > 0 && output == nullptr) throw std::invalid_argument("CResample::Process: null output");
    const size_t ch = size_t(channels_);
    inputPtr_ = input;
    consumed_ = 0;
    given_ = std::max(inputFrames, 0);
    for (auto& stage : stages_) stage->ConnectPullPeer(this);

    int32_t written = 0;
    if (pending_ > 0) {
        const int32_t k = std::min(pending_, capacity);
        if (k > 0) std::memcpy(output, outputBlock_.data(), size_t(k) * ch * sizeof(float));
        written = k;
        pending_ -= k;
        std::memmove(outputBlock_.data(), outputBlock_.data() + size_t(k) * ch, size_t(pending_) * ch * sizeof(float));
    }
    // While frames are still pending, nothing of this input is taken.
    if (pending_ == 0) {
        inProcess_ = true;
        for (;;) {
            int32_t k = 0;
            PullOutput(k);
            if (k == 0) break;
            const int32_t take = std::min(k, capacity - written);
            if (take > 0)
                std::memcpy(output + size_t(written) * ch, outputBlock_.data(), size_t(take) * ch * sizeof(float));
            written += take;
            if (take < k) {
                pending_ = k - take;
                std::memmove(outputBlock_.data(), outputBlock_.data() + size_t(take) * ch,
                             size_t(pending_) * ch * sizeof(float));
                break;
            }
        }
        inProcess_ = false;
    }
    inputPtr_ = nullptr;
    outputFrames_ = pending_;
    if (pushSink_ != nullptr) WireStages();
    // Frames are left pending only once the output is full: `written` is then
    // the capacity, which is also the result when no input was given.
    if (pending_ > 0 && consumed_ < given_) return consumed_ - given_;
    return written;
}

const float* CResample::GetOutputBlock(int32_t& frames) const {
    frames = outputFrames_;
    return outputBlock_.data();
}

void CResample::CheckStage(int32_t stage) const {
    if (stage < 1 || stage > kMaxStages) throw std::out_of_range("CResample: stage number out of range");
}

int32_t CResample::GetStageFilterIndex(int32_t stage) const {
    CheckStage(stage);
    return filterIndex_[size_t(stage - 1)];
}

const CResamplerKernel& CResample::GetStage(int32_t stage) const {
    CheckStage(stage);
    if (!HasStages()) throw std::logic_error("CResample: the converter has no stages yet");
    return *stages_[size_t(stage - 1)];
}

void CResample::SetInputRate(double rate) {
    EnsureStages();
    inputRate_ = rate;
    outputRate_ = 0.0;
}

void CResample::SetOutputRate(double rate) {
    EnsureStages();
    outputRate_ = rate;
    inputRate_ = 0.0;
}

double CResample::GetOutputRate() const {
    return inputRate_ != 0.0 ? inputRate_ * EffectiveConversionRatio() : outputRate_;
}

void CResample::SetStageMode(int32_t stage, int32_t mode) {
    EnsureStages();
    CheckStage(stage);
    stages_[size_t(stage - 1)]->SetMode(mode);
}

int32_t CResample::GetStageMode(int32_t stage) const { return GetStage(stage).GetMode(); }

void CResample::ClearExtraDelay() {
    EnsureStages();
    for (auto& stage : stages_) stage->ClearExtraDelay();
}

double CResample::GetStopbandLevel() const {
    double level = -1e20;
    for (int32_t i = 0; i < stageCount_; ++i)
        level = std::max(level, double(FilterOrDefault(filterIndex_[size_t(i)]).stopbandLevelDb));
    return level;
}

double CResample::GetPassbandEdge() const {
    double c = std::max(1.0, inputRate_ * 0.5);
    double edge = std::numeric_limits<double>::infinity();
    for (int32_t i = 0; i < stageCount_; ++i) {
        const CResamplerKernel& stage = *stages_[size_t(i)];
        const ResamplerFilter& f = FilterOrDefault(filterIndex_[size_t(i)]);
        edge = std::min(edge, double(f.passbandEdge) * stage.GetPhaseCount() / double(stage.GetPhases()) * c);
        c *= stage.GetRatio();
    }
    return edge;
}

double CResample::GetDelay(bool inOutputFrames) const {
    double delay = 0.0;
    double before = 1.0;  // product of the ratios of the earlier stages
    for (int32_t i = 0; i < stageCount_; ++i) {
        const CResamplerKernel& stage = *stages_[size_t(i)];
        delay += stage.GetDelay(false) / before;
        before *= stage.GetRatio();
    }
    // In output frames: the input-frame delay times the conversion ratio.
    return inOutputFrames ? delay * before : delay;
}

double CResample::GetCost() const {
    double cost = 0.0;
    double before = 1.0;
    for (int32_t i = 0; i < stageCount_; ++i) {
        const CResamplerKernel& stage = *stages_[size_t(i)];
        double c = stage.GetCost();
        if (stage.GetRatio() >= 1.0) c *= stage.GetRatio();
        cost += c * before;
        before *= stage.GetRatio();
    }
    const double conv = EffectiveConversionRatio();
    return conv > 1.0 ? cost / conv : cost;
}

double CResample::NearestStandardRate(double rate) {
    int32_t best = 0;
    double distance = std::fabs(rate - kStandardRates[0]);
    for (int32_t i = 1; i < 15; ++i) {
        const double d = std::fabs(rate - kStandardRates[i]);
        if (d < distance) {
            distance = d;
            best = i;
        }
    }
    return distance >= 1e6 ? 0.0 : kStandardRates[best];
}

}  // namespace HDA
