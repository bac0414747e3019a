// One stage of the polyphase sample-rate converter and the stream interfaces
// that connect stages to each other and to the converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace HDA {

/// Receiver of stream reports. A stage calls OnEvent with its stage number
/// when it needs input (pull mode) or holds a full output block (push mode);
/// a converter calls its sink with the user value.
class CEvent {
public:
    virtual void OnEvent(int32_t tag) = 0;
    virtual ~CEvent() = default;
};

/// Block-streaming control shared by a stage and the converter.
class IAsyncIO_1 {
public:
    virtual ~IAsyncIO_1() = default;
    /// Block size in frames; reallocates the blocks and resets.
    virtual void SetBlockSize(int32_t frames) = 0;
    virtual int32_t GetBlockSize() const = 0;
    /// Value passed in every report: the stage number of a stage, the user
    /// value of a converter.
    virtual void SetTag(int32_t tag) = 0;
    /// Connects the receiver of full output blocks (clears the pull peer).
    virtual void ConnectPushPeer(CEvent* peer) = 0;
    /// Connects the supplier of input blocks (clears the push peer).
    virtual void ConnectPullPeer(CEvent* peer) = 0;
    /// Takes `frames` frames from the input block (negative: a whole block)
    /// and runs.
    virtual void PushInput(int32_t frames) = 0;
    /// A stage: releases its full output block and runs on. A converter: its
    /// flush hook.
    virtual void Continue() = 0;
    /// Asks the pull peer for input until the output block is full.
    virtual void Fill() = 0;
    /// Hands full output blocks to the push peer.
    virtual void Flush() = 0;
    virtual void FlushOverridable() = 0;
    /// Hands on everything produced so far (the end of a stream).
    virtual void Drain() = 0;
    virtual void DrainAgain() = 0;
};

/// Block exchange: push one input block, pull one output block.
class IAsyncIO_2 {
public:
    virtual void PushInput(int32_t frames) = 0;
    /// The output block after filling it; `frames` receives its frame count.
    virtual const float* PullOutput(int32_t& frames) = 0;
    virtual ~IAsyncIO_2() = default;
};

/// The operations of a resampler stage beyond block streaming.
class IResamplerKernel_1 : public IAsyncIO_1 {
public:
    /// Back to the state of a new stage (default prototype, mode 11, ratio 1).
    virtual void ResetToDefaults() = 0;
    /// Empty history, position 0, input needed.
    virtual void Reset() = 0;
    virtual void SetChannels(int32_t channels) = 0;
    virtual int32_t GetChannels() const = 0;
    /// Interpolation between prototype phases: 1 exact rational steps (the
    /// step rounded to whole phases), 2 nearest phase below, 10 nearest
    /// phase, 11 linear, 12 quadratic B-spline, 13 cubic B-spline; any other
    /// mode outputs zeros. Mode 1 needs a ratio below twice the phase count
    /// (a step of more than half a phase): this call, SetRatio and SetFilter
    /// throw std::invalid_argument for a combination outside it and change
    /// nothing.
    virtual void SetMode(int32_t mode) = 0;
    virtual int32_t GetMode() const = 0;
    /// Output rate / input rate; must be finite and within [1e-6, 1e6], and
    /// below twice the phase count in mode 1 (std::invalid_argument).
    virtual void SetRatio(double ratio) = 0;
    virtual double GetRatio() const = 0;
    /// Filter delay in input frames, or in output frames when the flag is set.
    virtual double GetDelay(bool inOutputFrames) const = 0;
    virtual void ClearExtraDelay() = 0;
    virtual void ClearExtraDelayAgain() = 0;
    /// Effective phase count P (at most the prototype's phase count).
    virtual int32_t GetPhaseCount() const = 0;
    /// Step per output frame in phases: whole part (frames x P + phase
    /// increment) and the whole part plus the fraction increment.
    virtual void GetStep(int64_t& wholePhases, double& phases) const = 0;
    /// Relative cost of one output frame (prototype taps per phase, times the
    /// number of phase sums the mode needs).
    virtual double GetCost() const = 0;
    /// Re-sizes every buffer for the current filter, block size and channel
    /// count and resets; with `freeOnly` set it only frees them.
    virtual void ReallocateBuffers(bool freeOnly) = 0;
    virtual void Recompute() = 0;
    /// The input block, after handing a full output block to the push peer.
    virtual float* GetInputBlock() = 0;
    /// The output block after filling it through the pull peer; `frames`
    /// receives its frame count (0 while it is not full).
    virtual const float* GetOutputBlock(int32_t& frames) = 0;
};

/// Polyphase FIR interpolator: converts interleaved float frames by a ratio
/// with a low-pass prototype of `taps` coefficients designed for `phases`
/// phases. Works block by block; allocates only when the filter, block size
/// or channel count change.
class CResamplerKernel final : public IResamplerKernel_1, public IAsyncIO_2 {
public:
    /// Status bits.
    static constexpr int32_t kInputNeeded = 1;
    static constexpr int32_t kOutputFull = 2;
    /// Accepted geometry; the limits keep every index and size computation
    /// far from overflow.
    static constexpr int32_t kMaxBlockSize = 1 << 16;  // frames
    static constexpr int32_t kMaxChannels = 256;

    CResamplerKernel();
    ~CResamplerKernel() override;
    CResamplerKernel(const CResamplerKernel&) = delete;
    CResamplerKernel& operator=(const CResamplerKernel&) = delete;

    void SetBlockSize(int32_t frames) override;
    int32_t GetBlockSize() const override { return blockSize_; }
    void SetTag(int32_t stageNumber) override { stage_ = stageNumber; }
    void ConnectPushPeer(CEvent* peer) override;
    void ConnectPullPeer(CEvent* peer) override;
    void PushInput(int32_t frames) override;
    void Continue() override;
    void Fill() override;
    void Flush() override;
    void FlushOverridable() override { Flush(); }
    void Drain() override;
    void DrainAgain() override { Drain(); }
    void ResetToDefaults() override;
    void Reset() override;
    void SetChannels(int32_t channels) override;
    int32_t GetChannels() const override { return channels_; }
    void SetMode(int32_t mode) override;
    int32_t GetMode() const override { return mode_; }
    void SetRatio(double ratio) override;
    double GetRatio() const override { return ratio_; }
    double GetDelay(bool inOutputFrames) const override;
    void ClearExtraDelay() override { extraDelay_ = 0.0f; }
    void ClearExtraDelayAgain() override { extraDelay_ = 0.0f; }
    int32_t GetPhaseCount() const override { return P_; }
    void GetStep(int64_t& wholePhases, double& phases) const override;
    double GetCost() const override;
    void ReallocateBuffers(bool freeOnly) override;
    void Recompute() override;
    float* GetInputBlock() override;
    const float* GetOutputBlock(int32_t& frames) override;
    const float* PullOutput(int32_t& frames) override { return GetOutputBlock(frames); }

    /// Installs a prototype (not owned; it must outlive the stage). Throws
    /// std::invalid_argument for a null table, fewer than 1 tap or phase,
    /// more than 1 << 20 taps, or (in mode 1) too few phases for the ratio.
    void SetFilter(const float* coefficients, int32_t taps, int32_t phases);
    const float* GetCoefficients() const { return coefficients_; }
    int32_t GetTaps() const { return taps_; }
    int32_t GetPhases() const { return phases_; }
    int32_t GetStageNumber() const { return stage_; }
    int32_t GetStatus() const { return status_; }
    /// Position of the next output frame: input frame index relative to the
    /// current input block (negative values lie in the history), phase and
    /// fraction of a phase.
    void GetPosition(int32_t& index, int32_t& phase, double& fraction) const;
    /// Frames produced so far into the output block that is not yet full.
    int32_t GetProducedFrames() const { return produced_; }
    /// Number of input blocks taken so far (PushInput calls).
    uint64_t GetInputsTaken() const { return inputsTaken_; }

private:
    void InitDefaults();
    void Run();
    void ProduceFrame(int32_t c, int32_t b, double t, float* out);
    void PhaseSum(int32_t c, int32_t b, float* row) const;
    void DotProduct(const float* coefs, int32_t firstFrame, float* row) const;
    void BuildPhaseTable();
    float* HistoryFrame(int32_t frame) { return work_.data() + workPad_ + std::size_t(histLen_ + frame) * channels_; }
    const float* HistoryFrame(int32_t frame) const {
        return work_.data() + workPad_ + std::size_t(histLen_ + frame) * channels_;
    }

    // Streaming state.
    int32_t blockSize_ = 32;
    int32_t stage_ = 0;
    int32_t framesGiven_ = 0;
    int32_t outCapacity_ = 32;  // frames of the output block; while full, the frames it holds
    CEvent* pushPeer_ = nullptr;
    CEvent* pullPeer_ = nullptr;
    // History (histLen_ frames) followed directly by the input block
    // (blockSize_ frames), interleaved; workPad_ floats in front keep the
    // input block 16-byte aligned.
    std::vector<float> work_;
    std::size_t workPad_ = 0;
    std::vector<float> output_;
    int32_t status_ = 0;
    uint64_t inputsTaken_ = 0;  // counts PushInput calls, so Fill can tell a silent peer
    uint64_t continues_ = 0;    // counts Continue calls, so Flush can tell a silent peer

    // Filter state.
    double ratio_ = 1.0;
    int32_t channels_ = 2;
    int32_t mode_ = 11;
    const float* coefficients_ = nullptr;
    int32_t taps_ = 700;
    int32_t phases_ = 8;
    int32_t P_ = 0;
    int32_t index_ = 0;
    int32_t phase_ = 0;
    double fraction_ = 0.0;
    int32_t produced_ = 0;
    float extraDelay_ = 0.0f;
    int32_t histLen_ = 702;  // taps + 2 frames
    int32_t tapsPerPhase_ = 1;
    int32_t remainder_ = 0;   // (taps - 1) mod P
    int32_t stepFrames_ = 1;  // g
    int32_t stepPhases_ = 0;  // h
    double stepFraction_ = 0.0;
    // Prototype regrouped by phase: row b holds the tapsPerPhase_
    // coefficients that meet the samples c - tapsPerPhase_ + 1 .. c in time
    // order (leading zero for the phases with one tap fewer). Sized for
    // P = 1 at SetFilter, so ratio changes rebuild it without allocating.
    std::vector<float> phaseTable_;
    // Phase sums of up to four interpolation points and the result, one
    // float per channel each.
    std::vector<float> rows_;
};

}  // namespace HDA
