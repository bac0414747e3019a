#pragma once

// Activity level of the watermark band of an audio buffer: the mean magnitude
// of the band's spectrum with outliers clipped, scaled down by 1000 unless raw
// values are asked for, and replaced by a small fixed value (5e-6) when the
// band looks like noise (many small peaks, almost no outliers). The detectors'
// activity monitor averages these levels over time.

#include <cstdint>
#include <vector>

#include "watermark/FilterSettings.hpp"
#include "watermark/SignalParams.hpp"

class RealFft;

namespace AudioWM {

class BandActivityAnalyser {
public:
    // Level reported before any analysis and by a disabled analyser.
    static constexpr float kInitialLevel = 1e-4f;
    // Level reported for a band that looks like noise.
    static constexpr float kNoiseLevel = 5e-6f;
    // Magnitudes are handed to the caller only for bands up to this many bins.
    static constexpr std::int32_t kMaxMagnitudeBins = 4096;

    BandActivityAnalyser() = default;
    ~BandActivityAnalyser();
    BandActivityAnalyser(const BandActivityAnalyser&) = delete;
    BandActivityAnalyser& operator=(const BandActivityAnalyser&) = delete;
    BandActivityAnalyser(BandActivityAnalyser&& other) noexcept;
    BandActivityAnalyser& operator=(BandActivityAnalyser&& other) noexcept;

    // Sets the analyser up; everything a later Analyse needs is allocated
    // here. The analyser is enabled when the settings' flag A is set and their
    // enable count is not 0; a disabled analyser allocates nothing and keeps
    // its level at kInitialLevel.
    //
    // divisor: the decimation of the analysed signal; the taper length is
    // 512 / divisor, the transform length the settings' length value /
    // divisor, and the level is divided by it when it is not 1.
    // transform: used (not owned) when transformLength equals the transform
    // length; otherwise the analyser makes and owns its own.
    // rangeFactor scales the band edges (the signal parameters' edges, in Hz,
    // over the settings' sample rate). raw: no division by 1000 and no
    // divisor gain on the magnitudes.
    //
    // Throws std::invalid_argument when enabled with a divisor below 1 or
    // a transform length below 2, and std::logic_error when the transform
    // cannot be made. A failed call leaves the analyser as Destroy leaves it.
    // Settings and parameters are read here only.
    void Init(const FilterSettings& settings, const SignalParams& params, RealFft* transform,
              std::int32_t transformLength, std::int32_t divisor, double rangeFactor, std::int32_t raw);

    // Measures count samples; the level is read with Level() afterwards.
    // Samples beyond the transform length are not analysed (the tapers still
    // sit at both ends of the count samples); a shorter buffer is padded with
    // zeros. The flag does not affect the level. Optional outputs: the count
    // windowed samples, the band magnitudes (bands of up to kMaxMagnitudeBins
    // bins) and the spectrum (transform length + 2 floats, CCS packing;
    // written instead of the analyser's own spectrum, and only when the pilot
    // type is 0). Nothing is allocated unless an output must grow. Does
    // nothing when disabled, for null samples or a count of 0 or below.
    void Analyse(const float* samples, std::int32_t count, bool flag, std::vector<float>* windowed = nullptr,
                 std::vector<float>* magnitudes = nullptr, std::vector<float>* spectrum = nullptr);

    float Level() const { return level_; }
    bool IsEnabled() const { return enabled_; }
    // The analyser's spectrum (CCS packing); writes its complex value count,
    // transform length / 2 + 1. Null and 0 when disabled.
    const float* GetSpectrum(std::int32_t* count) const;
    // Frees the buffers and the own transform; the analyser is then disabled
    // and its level back at kInitialLevel.
    void Destroy();

    std::int32_t TaperLength() const { return taperLength_; }
    std::int32_t TransformLength() const { return transformLength_; }
    std::int32_t LowerBin() const { return lowerBin_; }
    std::int32_t UpperBin() const { return upperBin_; }

private:
    void MoveFrom(BandActivityAnalyser& other) noexcept;

    bool enabled_ = false;
    bool pilot_ = false;  // the signal parameters' pilot type is not 0
    std::int32_t taperLength_ = 0;
    std::int32_t transformLength_ = 0;
    RealFft* transform_ = nullptr;
    bool externalTransform_ = false;
    std::int32_t lowerBin_ = 0;
    std::int32_t upperBin_ = 0;
    std::vector<float> risingTaper_;
    std::vector<float> fallingTaper_;  // empty without a pilot tone: the rising one mirrored
    std::vector<float> spectrum_;      // transform length + 2 floats
    std::vector<float> windowed_;      // transform length floats, zero padded
    std::int32_t divisor_ = 1;
    std::int32_t raw_ = 0;
    float level_ = kInitialLevel;
};

}  // namespace AudioWM
