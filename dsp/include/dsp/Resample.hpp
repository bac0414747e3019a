// Polyphase sample-rate converter: a cascade of up to four resampler stages.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/ResampleKernel.hpp"

namespace HDA {

/// Event side of a converter: the stages report to it.
class CEventResampler : public CEvent {
public:
    ~CEventResampler() override = default;
};

/// Streaming side of a converter.
class IAsyncIO : public IAsyncIO_1, public IAsyncIO_2 {
public:
    ~IAsyncIO() override = default;
};

/// Converts interleaved float audio by an arbitrary ratio (output rate /
/// input rate). A large ratio is split into fixed stages with small rational
/// ratios and one variable last stage that absorbs the remainder, so that a
/// drifting fine ratio only retunes the last stage.
///
/// Typical use: SetChannels, SetBlockSize, SetQuality, SetRatio (the planning
/// ratio), SetFineRatio (the exact ratio), Reset, then Process any number of
/// times. Setters that size buffers allocate; Process never does.
///
/// Errors: setters throw std::invalid_argument for a channel count outside
/// 1..256, a block size outside 1..65536 or a fine ratio outside
/// [1e-4, 1e4] (the object is left unchanged). A ratio that is not above 0
/// (or not a number) means "none" for SetRatio and 1.0 for SetFineRatio.
/// Process throws std::invalid_argument for null buffers with a positive
/// count or a negative capacity.
class CResample final : public CEventResampler, public IAsyncIO {
public:
    static constexpr int32_t kMaxStages = 4;

    /// Tag of the deferred constructor.
    struct Deferred {};

    CResample();
    /// Builds nothing: until the first setter or conversion the converter
    /// answers as an empty cascade (no stages, no blocks) and GetStage throws
    /// std::logic_error. That first call builds the cascade exactly as the
    /// default constructor does and then goes on as usual.
    explicit CResample(Deferred) noexcept;
    /// Returns its argument.
    static CResample* Identity(CResample* converter) { return converter; }
    CResample(const CResample&) = delete;
    CResample& operator=(const CResample&) = delete;

    /// Report of stage n (1 to the stage count; other numbers are ignored).
    /// Push mode: hands stage n's full output block to stage n + 1, or the
    /// last stage's to the push sink. Pull mode: feeds stage n with input.
    void OnEvent(int32_t stage) override;
    ~CResample() override;
    /// False only for a deferred converter that nothing has used yet.
    bool HasStages() const { return stages_[0] != nullptr; }
    virtual int32_t GetStageCount() const { return stageCount_; }
    void SetBlockSize(int32_t frames) override;
    int32_t GetBlockSize() const override { return blockSize_; }
    /// Sets the user value handed to the sinks with each report.
    void SetTag(int32_t userValue) override {
        EnsureStages();
        userValue_ = userValue;
    }
    /// Connects the receiver of converted blocks; every stage hands its full
    /// output on at once (push mode). Clears the pull sink.
    void ConnectPushPeer(CEvent* sink) override;
    virtual CEvent* GetPushSink() const { return pushSink_; }
    /// Connects the supplier of input (pull mode): asked through OnEvent when
    /// the converter needs input outside Process; it answers with PushInput.
    /// Clears the push sink.
    void ConnectPullPeer(CEvent* sink) override;
    virtual CEvent* GetPullSink() const { return pullSink_; }
    /// The converter's input block (block size x channels floats).
    virtual float* GetInputBlock() { return inputBlock_.data(); }
    /// Converts `frames` frames of the input block (negative: a whole block).
    /// Used in push mode, or by a pull sink answering a request.
    void PushInput(int32_t frames) override;
    /// Lets the last stage fill its output block, copies it into the
    /// converter's output block and lets the stage continue.
    const float* PullOutput(int32_t& frames) override;
    /// Called by Reset when converted frames were still pending; empty.
    virtual void FlushHook() {}
    void Continue() override {
        EnsureStages();
        FlushHook();
    }
    void Fill() override;
    void Flush() override;
    void FlushOverridable() override { Flush(); }
    /// Hands on everything the stages hold in partial blocks.
    void Drain() override;
    void DrainAgain() override { Drain(); }

    void SetChannels(int32_t channels);
    int32_t GetChannels() const { return channels_; }
    /// 0: a single stage with the default prototype and no planning; any other
    /// value: a planned cascade with the designed prototypes. Re-creates the
    /// stages, discarding earlier stage settings. A planning that ends with
    /// a variable stage sets the quality to 1.
    void SetQuality(int32_t quality);
    int32_t GetQuality() const { return quality_; }
    /// Planning ratio (0 or below: none).
    void SetRatio(double ratio);
    /// After planning: the product of the planned stage ratios, negated when
    /// the caller set no planning ratio.
    double GetRatio() const { return planningRatio_; }
    /// The exact conversion ratio.
    void SetFineRatio(double ratio);
    double GetFineRatio() const { return conversionRatio_; }
    void Reset();
    /// Converts `inputFrames` interleaved frames into at most `capacity`
    /// output frames. Returns the frames written; or, when the output filled
    /// up before all input was taken, minus the number of trailing input
    /// frames not consumed (the output then holds `capacity` frames; pass the
    /// rest again). Frames beyond the capacity are kept and returned first by
    /// the next call.
    int32_t Process(const float* input, float* output, int32_t inputFrames, int32_t capacity);

    /// The output block and its frame count (the block last handed to the
    /// push sink, or frames still pending from Process).
    const float* GetOutputBlock(int32_t& frames) const;
    int32_t GetUserValue() const { return userValue_; }
    int32_t GetActiveStageCount() const { return activeStageCount_; }
    double GetNominalRatio() const { return nominalRatio_; }
    /// Prototype index of stage n (1 to 4) in ResamplerFilterTable, 0 for none.
    int32_t GetStageFilterIndex(int32_t stage) const;
    /// Stage n (1 to 4), read-only: the converter keeps every stage's block
    /// size and channel count equal to its own. std::out_of_range for another
    /// number, std::logic_error before a deferred converter has its stages.
    const CResamplerKernel& GetStage(int32_t stage) const;
    bool UsesWideSamples() const { return !sampleWidthFlag_; }

    void SetInputRate(double rate);
    void SetOutputRate(double rate);
    double GetInputRate() const { return inputRate_; }
    /// Input rate x conversion ratio, or the output rate when no input rate is set.
    double GetOutputRate() const;
    /// Interpolation mode of stage n (1 to 4, std::out_of_range otherwise).
    /// The stage refuses mode 1 at a ratio of twice its phase count or more
    /// (std::invalid_argument).
    void SetStageMode(int32_t stage, int32_t mode);
    int32_t GetStageMode(int32_t stage) const;
    void ClearExtraDelay();

    /// Highest stop-band level (dB) among the stages in use, not below -1e20.
    double GetStopbandLevel() const;
    /// Narrowest pass-band edge of the cascade in Hz (a fraction of 1 when no
    /// input rate is known).
    double GetPassbandEdge() const;
    /// Delay of the cascade in input frames, or in output frames with the flag.
    double GetDelay(bool inOutputFrames) const;
    /// Relative cost per input frame.
    double GetCost() const;
    /// Nearest standard rate; 0 when it is 1,000,000 Hz or more away.
    static double NearestStandardRate(double rate);

private:
    // Builds the default cascade of a deferred converter on its first use.
    void EnsureStages() {
        if (!HasStages()) BuildDefault();
    }
    void BuildDefault();
    void CreateStages();
    void PlanStages();
    void SelectStageFilter(int32_t i, bool in21Phases);
    void UpdateLastStageRatio();
    void AllocateBlocks();
    void WireStages();
    double EffectiveConversionRatio() const;
    void CheckStage(int32_t stage) const;

    std::vector<float> inputBlock_;
    std::vector<float> outputBlock_;
    CEvent* pushSink_ = nullptr;
    CEvent* pullSink_ = nullptr;
    int32_t userValue_ = 0;
    int32_t stageCount_ = 1;
    int32_t blockSize_ = 32;
    int32_t channels_ = 2;
    int32_t quality_ = 1;
    double conversionRatio_ = 1.0;
    double planningRatio_ = 0.0;
    int32_t activeStageCount_ = 0;
    double nominalRatio_ = 1.0;
    double inputRate_ = 0.0;
    double outputRate_ = 0.0;
    std::array<std::unique_ptr<CResamplerKernel>, kMaxStages> stages_;
    bool sampleWidthFlag_ = true;
    std::array<int32_t, kMaxStages> filterIndex_{};
    // Conversion state of Process.
    const float* inputPtr_ = nullptr;
    int32_t consumed_ = 0;
    int32_t given_ = 0;
    int32_t pending_ = 0;  // frames at the front of the output block
    bool inProcess_ = false;
    int32_t outputFrames_ = 0;  // frames in the output block after a push report
};

}  // namespace HDA
