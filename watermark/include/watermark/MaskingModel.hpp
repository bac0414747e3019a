#pragma once

// Psycho-acoustic masking model of one channel. For every frame spectrum it
// answers, bin by bin inside the marking band, how far the marking may turn
// the bin's phase without the change becoming audible (the phase allowance,
// radians), and it produces the masked threshold amplitude of every analysed
// bin (used for the pilot-tone level).
//
// The model works on ERB-wide bands up to the highest analysed frequency
// (15000 Hz in the core), smooths the signal power with a fast time constant
// that is interrupted at onsets, spreads band powers towards neighbouring
// bands, lowers the threshold for tonal signals and scales everything with
// the quality level (0 to 12; a higher quality gives a weaker watermark).
//
// Every buffer is sized at configuration: Analyse allocates nothing. One
// model serves one thread.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

struct Complex32f;

namespace AudioWM {

class MaskingModel {
public:
    // Lowest and highest accepted quality level.
    static constexpr float kMinQuality = 0.0f;
    static constexpr float kMaxQuality = 12.0f;
    // Fraction of the threshold amplitude a quiet bin is lifted to (-6 dB).
    static constexpr float kLiftFactor = 0.5011872f;

    // An empty model; Init must run before Configure or Analyse.
    MaskingModel() = default;

    // Stores the transform length N, the sample rate and the fixed constants,
    // then configures the model (see Configure). The marking scheduler passes
    // N = 1024, its quiet-bin fill flag, masking preset, band edges (Hz) and
    // effective quality, the sample rate and 15000 Hz.
    // Throws std::invalid_argument for N below 2 or a sample rate that is not
    // above 0, and std::logic_error "Quality level not in allowed range" for
    // a quality outside 0 to 12 (NaN included). On any exception the model is
    // left exactly as it was.
    void Init(std::int32_t transformLength, bool fill, std::int32_t preset, float sampleRate, double lowerEdge,
              float upperEdge, float quality, float highestFrequency);

    // Recomputes every derived value for the stored N and sample rate: band
    // layout, onset and tonality bins, the preset row, absolute thresholds,
    // band weights and quality factors; resets the smoothed powers to the
    // power floor, the onset state and the allowance. Preset 1 and 2 select
    // their own rows, any other value the default row.
    // The quality is checked before anything changes: a quality outside 0 to
    // 12 throws std::logic_error "Quality level not in allowed range" and
    // leaves the model as it was (also on allocation failure). Throws
    // std::logic_error when Init has not run.
    void Configure(bool fill, std::int32_t preset, float lowerEdge, float upperEdge, float highestFrequency,
                   float quality);

    // Stores the quality (both copies) and recomputes the per-band peak
    // attenuation factors and threshold offset factors, a = 10^((10 - q) * 0.3):
    // peak factor = numerator / (band weight * a), offset factor = base * a.
    // The first form updates the first min(bandCount, BandCount()) bands.
    // A quality outside 0 to 12 (or NaN) throws std::logic_error "Quality
    // level not in allowed range" and changes nothing.
    void SetQuality(std::int32_t bandCount, float quality);
    void SetQuality(float quality);

    // Analyses one block spectrum of N/2 + 1 bins and returns the phase
    // allowance (N/2 + 1 values, radians, 0 outside the marking band). With
    // the fill flag set, every bin of the marking band whose magnitude is below
    // kLiftFactor times its threshold amplitude T is first set, in place, to
    // that magnitude with its own phase (phase 0 for a bin of exactly 0), so
    // that it can carry a phase change; its allowance is then
    // 2 asin(0.5 / kLiftFactor).
    // When `thresholds` is given it receives the K threshold amplitudes (its
    // capacity is reused: no allocation once it has held K values); the bands
    // cover bins 0 to K - 2, so the last amplitude is 0. The returned list
    // belongs to the model and is overwritten by the next call.
    // `channelCount` selects the tonal-peak count limits (up to 2 or more).
    // Throws std::logic_error when Init has not run.
    const std::vector<float>& Analyse(Complex32f* spectrum, std::vector<float>* thresholds, std::int32_t channelCount);

    // Attenuates tonal peaks of the masker copy `masker` (K values), judged on
    // the slow power; part of Analyse.
    void AttenuateTonalPeaks(float* masker, std::int32_t channelCount) const;

    // The first band whose cumulative width (bands 0 to that band) reaches
    // `bin`, with that cumulative width; {-1, total width} when none does.
    std::pair<std::int32_t, std::int32_t> FindBand(std::int32_t bin) const;

    // Copies min(n, K) values into the slow power.
    void SetSlowPower(const float* values, std::int32_t n);

    float GetQuality() const { return quality_; }
    float GetSecondQuality() const { return qualityCopy_; }
    float GetSampleRate() const { return sampleRate_; }
    std::int32_t GetTransformLength() const { return transformLength_; }
    bool GetPeakCountFlag() const { return peakCount_; }
    float GetPeakFactorNumerator() const { return peakNumerator_; }
    float GetOffsetFactorBase() const { return offsetBase_; }

    // Layout and state, for inspection.
    bool IsConfigured() const { return transformLength_ > 0; }
    std::int32_t AnalysedBinCount() const { return binCount_; }
    std::int32_t BandCount() const { return static_cast<std::int32_t>(widths_.size()); }
    std::int32_t LowerBandBin() const { return lowerBin_; }
    std::int32_t UpperBandBin() const { return upperBin_; }
    std::int32_t MaximumLag() const { return maxLag_; }
    std::int32_t PeakHalfWidth() const { return peakHalfWidth_; }
    std::int32_t OnsetThreshold() const { return onsetThreshold_; }
    bool FillFlag() const { return fill_; }
    std::int32_t Preset() const { return preset_; }
    float PowerFloor() const { return powerFloor_; }
    float FastTimeConstant() const { return fastTau_; }
    float UpwardSpread() const { return upSpread_; }
    float DownwardSpread() const { return downSpread_; }
    float TonalityBase() const { return tonalityBase_; }
    const std::array<std::int32_t, 6>& OnsetBins() const { return onsetBins_; }
    const std::array<std::int32_t, 3>& TonalityBins() const { return tonalityBins_; }
    bool OnsetFlag() const { return onset_ != 0; }
    bool PreviousOnsetFlag() const { return previousOnset_ != 0; }
    const std::vector<std::int32_t>& BandWidths() const { return widths_; }
    const std::vector<float>& BandCentres() const { return centres_; }
    const std::vector<float>& AbsoluteThresholds() const { return absolute_; }
    const std::vector<float>& BandWeights() const { return weights_; }
    const std::vector<float>& PeakFactors() const { return peakFactors_; }
    const std::vector<float>& OffsetFactors() const { return offsetFactors_; }
    const std::vector<float>& SmoothedPower() const { return smoothed_; }
    const std::vector<float>& SlowPower() const { return slow_; }
    const std::vector<float>& Thresholds() const { return thresholds_; }
    const std::vector<float>& Allowance() const { return allowance_; }

private:
    static void CheckQuality(float quality);
    void Build(bool fill, std::int32_t preset, float lowerEdge, float upperEdge, float highestFrequency, float quality);
    void BuildBands();
    void ComputeAbsoluteThresholds();
    void ComputeBandWeights();
    float Tonality(const Complex32f* spectrum) const;

    // Set by Init.
    float sampleRate_ = 0.0f;
    std::int32_t transformLength_ = 0;  // 0: not initialised
    float powerFloor_ = 0.0f;           // (N * 0.5 * 3.1622776e-6)^2: the power of a -110 dB full-scale sine
    float slowTau_ = 0.1f;              // seconds
    float peakMinRatio_ = 0.19952623f;  // -7 dB: a peak stands this far above its neighbourhood
    std::int32_t peakHalfWidth_ = 0;    // bins, about 100 Hz

    // Set by Configure.
    std::int32_t binCount_ = 0;  // K
    float lowerEdge_ = 0.0f;
    float upperEdge_ = 0.0f;
    std::int32_t lowerBin_ = 0;  // marking band [lowerBin_, upperBin_), within [0, K]
    std::int32_t upperBin_ = 0;
    std::array<std::int32_t, 6> onsetBins_{};     // 1, 2, 4, 6, 8, 10 kHz
    std::array<std::int32_t, 3> tonalityBins_{};  // 2, 6, 10 kHz
    std::int32_t onsetThreshold_ = 10;
    std::array<float, 5> previousEnergy_{};
    std::int32_t previousOnset_ = 0;
    std::int32_t onset_ = 0;
    std::int32_t maxLag_ = 0;
    bool fill_ = false;
    std::int32_t preset_ = 0;
    bool peakCount_ = false;
    float fastTau_ = 0.008f;  // seconds
    float upSpread_ = 0.1f;
    float downSpread_ = 0.01f;
    float tonalityBase_ = 0.15f;
    float peakNumerator_ = 0.031622775f;
    float offsetBase_ = 0.12589255f;
    float quality_ = 0.0f;
    float qualityCopy_ = 0.0f;

    // Per band.
    std::vector<std::int32_t> widths_;  // bins; band i starts at starts_[i], band 0 at bin 0
    std::vector<std::int32_t> starts_;
    std::vector<float> centres_;  // Hz
    std::vector<float> inverseWidths_;
    std::vector<float> absolute_;  // threshold in quiet, relative to the power floor
    std::vector<float> weights_;
    std::vector<float> peakFactors_;
    std::vector<float> offsetFactors_;
    std::array<float, 9> upPowers_{};  // u^0 .. u^8 and v^0 .. v^8 of the neighbour combination
    std::array<float, 9> downPowers_{};

    // Per-block state and scratch, sized at configuration.
    std::vector<float> smoothed_;    // S, K values
    std::vector<float> slow_;        // L, K values
    std::vector<float> thresholds_;  // T, K values
    std::vector<float> allowance_;   // N/2 + 1 values
    std::vector<float> power_;       // |X|^2, N/2 + 1 values
    std::vector<float> masker_;      // C, the peak-attenuated copy of S
    std::vector<float> work_;        // K values
    std::vector<float> bandPower_;   // per band
    std::vector<float> spread_;      // per band
    std::vector<float> bandThreshold_;
    // The spectrum's real and imaginary parts apart, for the tonality's lag
    // sums; N/2 + 1 values and room for one vector past the end.
    mutable std::vector<float> splitRe_;
    mutable std::vector<float> splitIm_;
};

}  // namespace AudioWM
