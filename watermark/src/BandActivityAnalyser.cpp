/*
 * Measures how strong a signal is inside one frequency band. Init derives the tapers, the bin
 * range and the transform from the settings. Analyse then windows a block of samples, transforms
 * it and reduces the band's magnitudes to a single level, replaced by a fixed noise level when the
 * spectrum is full of peaks but has hardly any outliers. The transform is either borrowed from the
 * caller or owned, and a flag kept beside the pointer decides whether Destroy releases it. Until
 * Init has enabled the analyser, Analyse returns at once and GetSpectrum gives null.
 */
#include "watermark/BandActivityAnalyser.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/RealFft.hpp"

namespace AudioWM {

namespace {

// A band edge as a bin index, truncated and kept within [0, limit]; a NaN
// edge (a sample rate of 0) gives bin 0.
std::int32_t BandBin(double value, std::int32_t limit) {
    if (!(value > 0.0)) return 0;
    if (value >= static_cast<double>(limit)) return limit;
    return static_cast<std::int32_t>(value);  // truncation
}

// Four-term Blackman-Harris window of length 2 * half at index i, in single
// precision.
float BlackmanHarris(std::int32_t i, std::int32_t half) {
    const float w = 2.0f * 3.14159265358979f * static_cast<float>(i) / static_cast<float>(2 * half);
    return 0.35875f - 0.48829f * std::cos(w) + 0.14128f * std::cos(2.0f * w) - 0.01168f * std::cos(3.0f * w);
}

}  // namespace

BandActivityAnalyser::~BandActivityAnalyser() { Destroy(); }

BandActivityAnalyser::BandActivityAnalyser(BandActivityAnalyser&& other) noexcept { MoveFrom(other); }

BandActivityAnalyser& BandActivityAnalyser::operator=(BandActivityAnalyser&& other) noexcept {
    // Without this test a self-move would release the transform and empty the buffers before they
    // could be moved.
    if (this != &other) {
        Destroy();
        MoveFrom(other);
    }
    return *this;
}

// Takes over the transform without releasing one already held here, so an object in use has to go
// through Destroy first, as the assignment does.
void BandActivityAnalyser::MoveFrom(BandActivityAnalyser& other) noexcept {
    enabled_ = other.enabled_;
    pilot_ = other.pilot_;
    taperLength_ = other.taperLength_;
    transformLength_ = other.transformLength_;
    transform_ = other.transform_;
    externalTransform_ = other.externalTransform_;
    lowerBin_ = other.lowerBin_;
    upperBin_ = other.upperBin_;
    risingTaper_ = std::move(other.risingTaper_);
    fallingTaper_ = std::move(other.fallingTaper_);
    spectrum_ = std::move(other.spectrum_);
    windowed_ = std::move(other.windowed_);
    divisor_ = other.divisor_;
    raw_ = other.raw_;
    level_ = other.level_;
    // Cleared before other.Destroy(), which would otherwise release an owned transform that this
    // object now holds.
    other.transform_ = nullptr;
    other.Destroy();
}

void BandActivityAnalyser::Init(const FilterSettings& settings, const SignalParams& params, RealFft* transform,
                                std::int32_t transformLength, std::int32_t divisor, double rangeFactor,
                                std::int32_t raw) {
    // Built apart and moved in at the end; a throw leaves this one as Destroy
    // leaves it, never half set up.
    Destroy();
    BandActivityAnalyser fresh;
    // When this is false the divisor is not checked and no buffers are made; only the plain values
    // are carried over.
    fresh.enabled_ = settings.flagA && settings.GetEnableCount() != 0;
    fresh.pilot_ = params.pilotType != 0;
    fresh.divisor_ = divisor;
    fresh.raw_ = raw;
    if (fresh.enabled_) {
        if (divisor < 1) throw std::invalid_argument("band activity analyser: divisor below 1");
        // The taper shrinks with the divisor to span the same stretch of time: 512 samples at
        // divisor 1, 128 at 4. Above 512 it is 0 and no sample is tapered.
        const std::int32_t taper = 512 / divisor;
        const std::int32_t length = settings.lengthValue / divisor;
        if (length < 2) throw std::invalid_argument("band activity analyser: transform length below 2");
        fresh.taperLength_ = taper;
        fresh.transformLength_ = length;

        const std::int32_t bins = length / 2 + 1;
        const double scale = 2.0 / settings.sampleRate * rangeFactor * static_cast<double>(divisor);
        // Edges are scaled so that half the sample rate, divided by divisor and rangeFactor, lands
        // on bins. At 48000 Hz, divisor 4, factor 1 and length 1024, an edge of 3000 gives 513 *
        // 0.5 = 256.5, so bin 256. The upper bin is exclusive and may equal bins.
        fresh.lowerBin_ = BandBin(bins * (static_cast<double>(params.lowBandEdge) * scale), bins);
        fresh.upperBin_ = BandBin(bins * (static_cast<double>(params.highBandEdge) * scale), bins);

        fresh.risingTaper_.resize(static_cast<std::size_t>(taper));
        for (std::int32_t i = 0; i < taper; ++i) fresh.risingTaper_[i] = BlackmanHarris(i, taper);
        if (fresh.pilot_) {
            fresh.fallingTaper_.resize(static_cast<std::size_t>(taper));
            // The second half of the same window, starting at its peak of 1. Without a pilot it
            // stays empty, which tells Analyse to mirror the rising half instead.
            for (std::int32_t i = 0; i < taper; ++i) fresh.fallingTaper_[i] = BlackmanHarris(taper + i, taper);
        }
        fresh.spectrum_.assign(static_cast<std::size_t>(length) + 2, 0.0f);
        fresh.windowed_.assign(static_cast<std::size_t>(length), 0.0f);

        // A borrowed transform is taken only if its length fits exactly. The caller still owns it
        // and must keep it alive while this analyser uses it.
        if (transform != nullptr && transformLength == length) {
            fresh.transform_ = transform;
            fresh.externalTransform_ = true;
        } else {
            fresh.transform_ = RealFft::Create(length);
        }
    }
    *this = std::move(fresh);
}

void BandActivityAnalyser::Analyse(const float* samples, std::int32_t count, bool /*flag*/,
                                   std::vector<float>* windowed, std::vector<float>* magnitudes,
                                   std::vector<float>* spectrum) {
    // On this return the level and the caller's vectors keep their earlier contents.
    if (!enabled_ || samples == nullptr || count <= 0) return;
    const std::int32_t length = transformLength_;
    const std::int32_t taper = taperLength_;

    // The rising taper covers the first samples, the falling one (or the
    // rising one mirrored) the last; where they overlap the falling one wins.
    const std::int32_t tailStart = count - taper;
    auto windowAt = [&](std::int32_t i) {
        const float x = samples[i];
        if (i >= tailStart) {
            const std::int32_t j = i - tailStart;
            return x * (fallingTaper_.empty() ? risingTaper_[taper - 1 - j] : fallingTaper_[j]);
        }
        return i < taper ? x * risingTaper_[i] : x;
    };

    // The transform sees at most length samples and a shorter block is padded with zeros, whereas
    // the optional windowed copy covers all count samples.
    const std::int32_t used = std::min(count, length);
    for (std::int32_t i = 0; i < used; ++i) windowed_[i] = windowAt(i);
    std::fill(windowed_.begin() + used, windowed_.end(), 0.0f);
    if (windowed != nullptr) {
        windowed->resize(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) (*windowed)[i] = windowAt(i);
    }

    float* dst = spectrum_.data();
    // With a pilot the result always goes to spectrum_ and the caller's vector is left untouched.
    // Otherwise a caller's vector receives it and spectrum_, which GetSpectrum hands out, keeps
    // its previous contents.
    if (spectrum != nullptr && !pilot_) {
        spectrum->assign(static_cast<std::size_t>(length) + 2, 0.0f);
        dst = spectrum->data();
    }
    RealFft::Forward(transform_, length, windowed_.data(), dst);

    // Applied to the power, so magnitudes grow by divisor / 2: divisor 8 gives a gain of 16 and
    // magnitudes 4 times as large. Divisors 1 and 2 change nothing.
    const float gain =
        raw_ != 0 ? 1.0f
                  : std::max(1.0f, (static_cast<float>(divisor_) * 0.5f) * (static_cast<float>(divisor_) * 0.5f));
    auto magnitudeAt = [&](std::int32_t k) {
        const float re = dst[2 * k];
        const float im = dst[2 * k + 1];
        return (re * re + im * im) * gain;  // squared magnitude
    };

    const std::int32_t bins = upperBin_ - lowerBin_;
    // A band wider than the limit leaves the caller's vector as it was; an inverted band empties
    // it.
    const bool giveMagnitudes = magnitudes != nullptr && bins <= kMaxMagnitudeBins;
    if (giveMagnitudes) magnitudes->resize(static_cast<std::size_t>(std::max(bins, 0)));
    double sumMagnitude = 0.0;
    double sumPower = 0.0;
    float largest = 0.0f;
    for (std::int32_t k = 0; k < bins; ++k) {
        const float power = magnitudeAt(lowerBin_ + k);
        const float m = std::sqrt(power);
        sumMagnitude += m;
        sumPower += power;
        largest = std::max(largest, m);
        if (giveMagnitudes) (*magnitudes)[k] = m;
    }

    level_ = 0.0f;
    // Covers a silent band and an empty one, so the divisions by bins below never see zero.
    if (!(largest > 0.0f)) return;

    const double mean = sumMagnitude / bins;
    const double deviation = std::sqrt(std::max(0.0, sumPower / bins - mean * mean));
    // Limits what a few strong bins add to the level. With 99 bins at 1 and one at 101, the mean
    // is 2, the deviation about 9.95 and the clip about 31.8, so the level before scaling is about
    // 1.31 instead of 2.
    const double clip = mean + 3.0 * deviation;
    const double peakFloor = 0.1 * static_cast<double>(largest);
    double clipped = 0.0;
    std::int32_t outliers = 0;
    std::int32_t peaks = 0;
    float previous = 0.0f;
    float beforePrevious = 0.0f;
    for (std::int32_t k = 0; k < bins; ++k) {
        const float m = std::sqrt(magnitudeAt(lowerBin_ + k));
        if (m > clip) {
            ++outliers;
            clipped += clip;
        } else {
            clipped += m;
        }
        // Tests the bin before the current one: it must exceed both neighbours strictly and a
        // tenth of the largest. The first bin can count, since its left neighbour is taken as 0;
        // the last cannot.
        if (previous > m && previous > beforePrevious && previous > peakFloor) ++peaks;
        beforePrevious = previous;
        previous = m;
    }

    float level = static_cast<float>(clipped / bins);
    if (raw_ == 0) level /= 1000.0f;
    if (divisor_ != 1) level /= static_cast<float>(divisor_);
    // With 200 bins this needs at least 61 peaks and no outlier. The noise level replaces the
    // scaled value, so it is not divided itself.
    if (static_cast<double>(peaks) / bins > 0.3 && static_cast<double>(outliers) / bins < 0.005) level = kNoiseLevel;
    level_ = level;
}

// The count is in complex bins, each stored as two floats: length 1024 gives 513 bins in 1026
// floats. The pointer holds only until the next Init, Destroy or move.
const float* BandActivityAnalyser::GetSpectrum(std::int32_t* count) const {
    if (count != nullptr) *count = enabled_ ? transformLength_ / 2 + 1 : 0;
    return enabled_ ? spectrum_.data() : nullptr;
}

void BandActivityAnalyser::Destroy() {
    if (!externalTransform_) RealFft::Destroy(transform_);
    transform_ = nullptr;
    externalTransform_ = false;
    enabled_ = false;
    pilot_ = false;
    taperLength_ = 0;
    transformLength_ = 0;
    lowerBin_ = 0;
    upperBin_ = 0;
    risingTaper_ = {};
    fallingTaper_ = {};
    spectrum_ = {};
    windowed_ = {};
    divisor_ = 1;
    raw_ = 0;
    level_ = kInitialLevel;
}

}  // namespace AudioWM
