/*
 * Computes, block by block, how far each spectrum bin may be turned without rising above a masking
 * threshold. Init and Configure build a complete model aside through Build, which lays out the
 * bands and resets the history. Analyse then smooths the power spectrum over time, weakens tonal
 * peaks, sums it into bands, spreads it to neighbours and scales it by Tonality and the quality
 * factors. The resulting per-bin thresholds become angles. Because the smoothed spectra and onset
 * energies carry over between calls, Analyse must see the blocks of one stream in order.
 */
#include "watermark/MaskingModel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/KernelSlots.hpp"

namespace AudioWM {

namespace {

constexpr float kEpsilon = 2.220446e-16f;
// Neighbour bands on each side that contribute to a band's threshold.
constexpr std::int32_t kNeighbours = 8;

// trunc(x) limited to [0, limit]; NaN gives 0. Keeps every bin index derived
// from the edges inside the spectrum, whatever the edges and sample rate.
std::int32_t ToBin(double x, std::int32_t limit) {
    if (!(x > 0.0)) return 0;
    if (x >= static_cast<double>(limit)) return limit;
    return static_cast<std::int32_t>(x);
}

// Kernel sums skip empty ranges (the kernels reject a length below 1).
float Sum(const float* x, std::int32_t n) {
    float s = 0.0f;
    if (n > 0) zirb_ippsSum_32f(x, n, &s, kHintAccurate);
    return s;
}

// The constants that differ between presets; presets other than 1 and 2 get the default row.
struct PresetRow {
    std::int32_t onsetThreshold;
    bool peakCount;
    float fastTau;
    float upSpread;
    float tonalityBase;
    float peakNumerator;
    float offsetBase;
};

PresetRow RowOf(std::int32_t preset) {
    switch (preset) {
        case 1:
            return {7, false, 0.012f, 0.01f, 0.25f, 0.031622775f, 0.12589255f};
        case 2:
            return {7, true, 0.012f, 0.01f, 0.25f, 0.019952621f, 0.19952624f};
        default:
            return {10, false, 0.008f, 0.1f, 0.15f, 0.031622775f, 0.12589255f};
    }
}

}  // namespace

// Written as a negated range test so that NaN is rejected too.
void MaskingModel::CheckQuality(float quality) {
    if (!(quality >= kMinQuality && quality <= kMaxQuality)) {
        throw std::logic_error("Quality level not in allowed range");
    }
}

// Stores the values that depend only on transform length and sample rate, which Configure later
// copies over unchanged.
void MaskingModel::Init(std::int32_t transformLength, bool fill, std::int32_t preset, float sampleRate,
                        double lowerEdge, float upperEdge, float quality, float highestFrequency) {
    if (transformLength < 2) throw std::invalid_argument("masking model: transform length below 2");
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate)) {
        throw std::invalid_argument("masking model: sample rate must be above 0");
    }
    CheckQuality(quality);
    MaskingModel next;
    next.transformLength_ = transformLength;
    next.sampleRate_ = sampleRate;
    // The floor follows the transform length, since bin amplitudes grow with it. For 1024 points
    // the amplitude is 512 * 3.16e-6 = 0.00162 and the power floor about 2.6e-6.
    const float amplitude = static_cast<float>(transformLength) * 0.5f * 3.1622776e-6f;
    next.powerFloor_ = amplitude * amplitude;
    next.slowTau_ = 0.1f;
    next.peakMinRatio_ = 0.19952623f;
    // 100 Hz expressed in bins and rounded: 1024 points at 48 kHz give 2.13, so 2 bins on each
    // side of a peak.
    next.peakHalfWidth_ = ToBin(static_cast<double>(static_cast<float>(transformLength) * 100.0f / sampleRate) + 0.5,
                                transformLength / 2 + 1);
    next.Build(fill, preset, static_cast<float>(lowerEdge), upperEdge, highestFrequency, quality);
    *this = std::move(next);
}

void MaskingModel::Configure(bool fill, std::int32_t preset, float lowerEdge, float upperEdge, float highestFrequency,
                             float quality) {
    if (!IsConfigured()) throw std::logic_error("masking model not initialised");
    CheckQuality(quality);
    // Built aside and swapped in, so that a failure leaves this model whole.
    MaskingModel next;
    next.transformLength_ = transformLength_;
    next.sampleRate_ = sampleRate_;
    next.powerFloor_ = powerFloor_;
    next.slowTau_ = slowTau_;
    next.peakMinRatio_ = peakMinRatio_;
    next.peakHalfWidth_ = peakHalfWidth_;
    next.Build(fill, preset, lowerEdge, upperEdge, highestFrequency, quality);
    *this = std::move(next);
}

// Expects transformLength_, sampleRate_, the floor and the peak constants to be set already. The
// order matters: bins first, then bands, then the per-band tables, and the quality factors last,
// as they divide by the band weights.
void MaskingModel::Build(bool fill, std::int32_t preset, float lowerEdge, float upperEdge, float highestFrequency,
                         float quality) {
    const std::int32_t n = transformLength_;
    const float fs = sampleRate_;
    const float nf = static_cast<float>(n);
    const std::int32_t spectrumBins = n / 2 + 1;

    lowerEdge_ = lowerEdge;
    upperEdge_ = upperEdge;
    preset_ = preset;
    fill_ = fill;

    // Never more analysed bins than the spectrum holds.
    binCount_ = ToBin(static_cast<double>(highestFrequency * nf / fs) + 0.5 + 1.0, spectrumBins);
    lowerBin_ = ToBin(lowerEdge * nf / fs + 0.5f, binCount_);
    // Never below lowerBin_, so crossed edges give an empty range and Analyse leaves every
    // allowance at 0.
    upperBin_ = std::max(lowerBin_, ToBin(upperEdge * nf / fs + 0.5f, binCount_));
    const float onsetFrequencies[6] = {1000.0f, 2000.0f, 4000.0f, 6000.0f, 8000.0f, 10000.0f};
    for (std::size_t i = 0; i < onsetBins_.size(); ++i) {
        // With 1024 points at 48 kHz the edges land on bins 21, 43, 85, 128, 171 and 213. Edges
        // above the spectrum collapse onto its end and leave empty ranges.
        onsetBins_[i] = ToBin(static_cast<double>(onsetFrequencies[i] * nf / fs) + 0.5, spectrumBins);
    }
    previousEnergy_.fill(1.0f);

    const PresetRow row = RowOf(preset);
    onsetThreshold_ = row.onsetThreshold;
    peakCount_ = row.peakCount;
    fastTau_ = row.fastTau;
    upSpread_ = row.upSpread;
    tonalityBase_ = row.tonalityBase;
    peakNumerator_ = row.peakNumerator;
    offsetBase_ = row.offsetBase;
    downSpread_ = 0.01f;
    previousOnset_ = 0;
    onset_ = 0;
    // Tonality looks at two ranges only, 2 to 6 kHz and 6 to 10 kHz.
    tonalityBins_ = {onsetBins_[1], onsetBins_[3], onsetBins_[5]};
    // The largest spacing Tonality compares, 380 Hz plus one bin: 8.1 + 1.5 gives 9 for 1024
    // points at 48 kHz, the value its vector path expects.
    maxLag_ = ToBin(static_cast<double>(nf * 380.0f / fs) + 0.5 + 1.0, spectrumBins);

    BuildBands();
    const std::size_t bands = widths_.size();
    inverseWidths_.resize(bands);
    for (std::size_t i = 0; i < bands; ++i) inverseWidths_[i] = 1.0f / static_cast<float>(widths_[i]);
    ComputeAbsoluteThresholds();
    ComputeBandWeights();
    // Entry j is the spreading factor to the power j, so a distance of three bands at 0.1 gives
    // 0.001. Analyse indexes these by band distance up to kNeighbours.
    for (std::size_t j = 0; j < upPowers_.size(); ++j) {
        upPowers_[j] = j == 0 ? 1.0f : upPowers_[j - 1] * upSpread_;
        downPowers_[j] = j == 0 ? 1.0f : downPowers_[j - 1] * downSpread_;
    }

    const std::size_t k = static_cast<std::size_t>(binCount_);
    // Starting at the floor rather than 0 lets the smoothing begin as if silence had come before.
    smoothed_.assign(k, powerFloor_);
    slow_.assign(k, powerFloor_);
    thresholds_.assign(k, 0.0f);
    masker_.assign(k, 0.0f);
    work_.assign(k, 0.0f);
    // Bins outside the band between the edges are not written again, so they keep an allowance of
    // 0.
    allowance_.assign(static_cast<std::size_t>(spectrumBins), 0.0f);
    power_.assign(static_cast<std::size_t>(spectrumBins), 0.0f);
    splitRe_.assign(static_cast<std::size_t>(spectrumBins) + 16, 0.0f);
    splitIm_.assign(static_cast<std::size_t>(spectrumBins) + 16, 0.0f);
    bandPower_.assign(bands, 0.0f);
    spread_.assign(bands, 0.0f);
    bandThreshold_.assign(bands, 0.0f);
    peakFactors_.assign(bands, 0.0f);
    offsetFactors_.assign(bands, 0.0f);

    SetQuality(BandCount(), quality);
}

// Cuts the analysed bins into bands about one ERB wide, at least one bin each; the last is clipped
// at binCount_. starts_ counts from 0 while e counts from 1, so a band covers bins e - 1 to h - 2
// and its centre is the mean of those two. The last analysed bin falls in no band: its threshold
// stays 0, and so does its allowance.
void MaskingModel::BuildBands() {
    widths_.clear();
    starts_.clear();
    centres_.clear();
    const std::int32_t k = binCount_;
    // One bin or none leaves no bands at all; the loops over bands then do nothing.
    if (k <= 1) return;
    const float fs = sampleRate_;
    const float nf = static_cast<float>(transformLength_);
    std::int32_t e = 1;
    std::int32_t start = 0;
    for (;;) {
        // ERB width at the frequency of bin e, in bins.
        const float erb = (static_cast<float>(e) * fs / nf / 9.265f + 24.7f) * nf / fs;
        const std::int32_t width = std::max(1, static_cast<std::int32_t>(static_cast<double>(erb) + 0.5));
        const std::int32_t h = std::min(k, e + width);
        widths_.push_back(h - e);
        starts_.push_back(start);
        start += h - e;
        centres_.push_back(static_cast<float>(e + h - 3) * 0.5f * fs / nf);
        if (h >= k) break;
        e = h;
    }
}

// Threshold in quiet per band by the well-known approximation with f in kHz, kept as a power ratio
// to be multiplied by the floor. At 1 kHz it gives about 3.4 dB, a ratio of 2.2.
void MaskingModel::ComputeAbsoluteThresholds() {
    absolute_.assign(widths_.size(), 1e10f);
    // Band 0 keeps 1e10 because it contains bin 0; with a width of one bin its centre is 0 Hz,
    // where the power of -0.8 has no finite value.
    for (std::size_t i = 1; i < absolute_.size(); ++i) {
        const double f = static_cast<double>(centres_[i]) / 1000.0;
        const double a =
            3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) + 0.001 * std::pow(f, 4);
        // The cap of 1e10 equals 100 dB, so the curve has no jump where it takes over.
        absolute_[i] = a > 100.0 ? 1e10f : static_cast<float>(std::pow(10.0, a / 10.0));
    }
}

// Narrow bands get less weight. The ERB in bins sets it: about 12.1 bins or more give 1, about
// 0.68 or fewer give 0.001, and both limits join the curve without a step. The weight is never 0,
// which the division in SetQuality relies on.
void MaskingModel::ComputeBandWeights() {
    weights_.assign(widths_.size(), 1.0f);
    const double binHz = static_cast<double>(sampleRate_) / transformLength_;
    for (std::size_t i = 0; i < weights_.size(); ++i) {
        const double p = 24.0 * std::log10((centres_[i] / 9.265 + 24.7) / binHz) - 26.0;
        weights_[i] = p > 0.0 ? 1.0f : (p < -30.0 ? 1e-3f : static_cast<float>(std::pow(10.0, p / 10.0)));
    }
}

// Each quality step is worth 3 dB: a is 1 at quality 10 and about 2 at 9, so lower quality raises
// the thresholds. The peak factor falls by the same a, which cancels in their product, so the
// share of an attenuated peak does not grow with lower quality. Only the first bandCount bands are
// updated, while the stored quality changes in any case; a rejected quality changes nothing.
void MaskingModel::SetQuality(std::int32_t bandCount, float quality) {
    CheckQuality(quality);
    quality_ = quality;
    qualityCopy_ = quality;
    const float a = static_cast<float>(std::pow(10.0, static_cast<double>((10.0f - quality) * 3.0f / 10.0f)));
    const std::int32_t count = std::clamp(bandCount, 0, BandCount());
    for (std::int32_t i = 0; i < count; ++i) {
        const std::size_t b = static_cast<std::size_t>(i);
        peakFactors_[b] = peakNumerator_ / (weights_[b] * a);
        offsetFactors_[b] = offsetBase_ * a;
    }
}

void MaskingModel::SetQuality(float quality) { SetQuality(BandCount(), quality); }

// Returns the first band whose running total of widths reaches bin, together with that total. With
// widths 1, 1, 2 a bin of 3 gives {2, 4}; past the last band the index is -1.
std::pair<std::int32_t, std::int32_t> MaskingModel::FindBand(std::int32_t bin) const {
    std::int32_t cumulative = 0;
    for (std::int32_t i = 0; i < BandCount(); ++i) {
        cumulative += widths_[static_cast<std::size_t>(i)];
        if (cumulative >= bin) return {i, cumulative};
    }
    return {-1, cumulative};
}

// Replaces the start of the slow spectrum that the peak search reads; bins beyond n keep their
// values, and the next Analyse decays all of them as usual.
void MaskingModel::SetSlowPower(const float* values, std::int32_t n) {
    const std::int32_t count = std::clamp(n, 0, binCount_);
    std::copy(values, values + count, slow_.begin());
}

namespace {

typedef float LagPair __attribute__((vector_size(16)));
// The reduced alignment permits loads from any float address, and may_alias permits reading a
// float array through a vector type.
typedef float LagPairAt __attribute__((vector_size(16), aligned(4), may_alias));

LagPair LoadPair(const float* p) { return *reinterpret_cast<const LagPairAt*>(p); }

// For the lags 2 .. 9 at once (a lane each, in two vectors of four): the
// sums over k of X_k conj(X_{k+lag}) for k from q0 while k + lag <= q1 - 1,
// each lane adding its terms in the order of k, as a loop over one lag
// would. re and im hold the spectrum's parts apart.
void LagSums(const float* re, const float* im, std::int32_t q0, std::int32_t q1, float* sumRe, float* sumIm) {
    LagPair re0{}, re1{}, im0{}, im1{};
    std::int32_t k = q0;
    // Every lane has a term while k + 9 <= q1 - 1.
    for (; k + 9 <= q1 - 1; ++k) {
        const float r = re[k], i = im[k];
        const LagPair aRe = {r, r, r, r};
        const LagPair aIm = {i, i, i, i};
        const LagPair bRe0 = LoadPair(re + k + 2), bRe1 = LoadPair(re + k + 6);
        const LagPair bIm0 = LoadPair(im + k + 2), bIm1 = LoadPair(im + k + 6);
        re0 += aRe * bRe0 + aIm * bIm0;
        re1 += aRe * bRe1 + aIm * bIm1;
        im0 += aIm * bRe0 - aRe * bIm0;
        im1 += aIm * bRe1 - aRe * bIm1;
    }
    for (int j = 0; j < 4; ++j) {
        sumRe[j] = re0[j];
        sumRe[j + 4] = re1[j];
        sumIm[j] = im0[j];
        sumIm[j + 4] = im1[j];
    }
    // The last terms of the shorter lags.
    for (; k + 2 <= q1 - 1; ++k) {
        for (std::int32_t lag = 2; lag <= 9 && k + lag <= q1 - 1; ++lag) {
            sumRe[lag - 2] += re[k] * re[k + lag] + im[k] * im[k + lag];
            sumIm[lag - 2] += im[k] * re[k + lag] - re[k] * im[k + lag];
        }
    }
}

}  // namespace

// Returns a factor from 0.5, for a spectrum that strongly repeats itself at some bin spacing, up
// to 0.5 / tonalityBase_, which is 2 for a base of 0.25. The range with the strongest repetition
// decides. power_ must already hold this block's power, and x must not have been lifted yet.
// Although const, it writes to the split buffers, so concurrent calls on one model would collide.
float MaskingModel::Tonality(const Complex32f* x) const {
    float g = 0.5f / tonalityBase_;
    for (std::size_t r = 0; r + 1 < tonalityBins_.size(); ++r) {
        const std::int32_t q0 = tonalityBins_[r];
        const std::int32_t q1 = tonalityBins_[r + 1];
        const float energy = Sum(power_.data() + q0, q1 - q0);
        float largest = tonalityBase_;
        float laneRe[8] = {}, laneIm[8] = {};
        // The lags of 48 kHz (2 .. 9) go eight at once.
        const bool lanes = maxLag_ == 9 && q0 >= 0 && q1 <= static_cast<std::int32_t>(splitRe_.size());
        if (lanes) {
            for (std::int32_t k = q0; k < q1; ++k) {
                splitRe_[static_cast<std::size_t>(k)] = x[k].re;
                splitIm_[static_cast<std::size_t>(k)] = x[k].im;
            }
            LagSums(splitRe_.data(), splitIm_.data(), q0, q1, laneRe, laneIm);
        }
        for (std::int32_t lag = 2; lag <= maxLag_; ++lag) {
            // sum of X_k conj(X_{k+lag}) for k + lag <= q1 - 1
            float re = 0.0f;
            float im = 0.0f;
            if (lanes) {
                re = laneRe[lag - 2];
                im = laneIm[lag - 2];
            } else {
                for (std::int32_t k = q0; k + lag <= q1 - 1; ++k) {
                    const Complex32f a = x[k];
                    const Complex32f b = x[k + lag];
                    re += a.re * b.re + a.im * b.im;
                    im += a.im * b.re - a.re * b.im;
                }
            }
            // The added 1 keeps a silent range from dividing 0 by 0; its correlation is then 0 and
            // the base applies.
            const float c = std::sqrt(re * re + im * im) / (energy + 1.0f);
            largest = std::max(largest, c);
        }
        g = std::min(g, largest > 1.0f ? 0.5f : 0.5f / largest);
    }
    return g;
}

// Looks for one peak per band in the slow spectrum, where steady tones stand out, and scales that
// bin and its two neighbours down in c. The first band is never searched.
void MaskingModel::AttenuateTonalPeaks(float* c, std::int32_t channelCount) const {
    const bool many = channelCount > 2;
    const std::int32_t lowLimit = many ? 10 : 15;
    const std::int32_t highLimit = many ? 16 : 15;
    const float scale = many ? 0.01f : 0.1f;
    const float countRatio = many ? 0.02f : 0.01f;
    std::int32_t counter = 0;
    const std::int32_t k = binCount_;
    const float* l = slow_.data();
    const std::int32_t bands = BandCount();
    if (bands == 0) return;
    std::int32_t b = widths_[0];
    for (std::int32_t i = 1; i < bands; ++i) {
        const std::size_t bi = static_cast<std::size_t>(i);
        const std::int32_t width = widths_[bi];
        // The top bands reach past K - 4: they hold no peak candidate.
        const std::int32_t hi = std::min(b + width - 1, k - 4);
        if (b > 1 && hi >= b) {
            float m = 0.0f;
            int index = 0;
            zirb_ippsMaxIndx_32f(l + b, hi - b + 1, &m, &index);
            const std::int32_t p = b + index;
            const std::int32_t lo = std::max(p - peakHalfWidth_, 0);
            const std::int32_t up = std::min(p + peakHalfWidth_, k - 1);
            // The candidate must matter beside the threshold in quiet and be a true local maximum,
            // since the largest value of a band can sit on its edge while the slope continues next
            // door.
            if (c[p] * offsetFactors_[bi] > absolute_[bi] * powerFloor_ && m > l[p - 1] && m > l[p + 1]) {
                float lowest = 0.0f;
                zirb_ippsMin_32f(l + lo, up - lo + 1, &lowest);
                // The lowest bin nearby must be under about a fifth of the peak, which separates a
                // narrow tone from a broad hump.
                if (peakMinRatio_ * m > lowest) {
                    if (peakCount_ && m * countRatio > lowest) ++counter;
                    c[p - 1] *= peakFactors_[bi];
                    c[p] *= peakFactors_[bi];
                    c[p + 1] *= peakFactors_[bi];
                }
            }
        }
        b += width;
    }
    // Many sharp peaks lower the whole masker. Up to two channels, 15 or more peaks scale it by
    // 0.1; above two channels 10 to 15 peaks give 0.1 and 16 or more give 0.01.
    if (peakCount_ && counter >= lowLimit && k > 0) {
        zirb_ippsMulC_32f_I(counter < highLimit ? 0.1f : scale, c, k);
    }
}

// x must hold all transformLength_ / 2 + 1 bins and may be changed by the lift. The returned
// vector belongs to the model and is overwritten by the next call.
const std::vector<float>& MaskingModel::Analyse(Complex32f* x, std::vector<float>* thresholdsOut,
                                                std::int32_t channelCount) {
    if (!IsConfigured()) throw std::logic_error("masking model not initialised");
    const std::int32_t spectrumBins = transformLength_ / 2 + 1;
    const std::int32_t k = binCount_;
    const float floor = powerFloor_;
    zirb_ippsPowerSpectr_32fc(x, power_.data(), spectrumBins);

    // Onsets: the energy of each range against its value one block earlier.
    std::array<float, 5> energy{};
    float total = 0.0f;
    for (std::size_t r = 0; r < energy.size(); ++r) {
        energy[r] = floor + Sum(power_.data() + onsetBins_[r], onsetBins_[r + 1] - onsetBins_[r]);
        total += energy[r];
    }
    float maxRatio = 0.0f;
    for (std::size_t r = 0; r < energy.size(); ++r) {
        // A small share of the total is mixed in, so a nearly empty range cannot report an onset
        // from tiny changes next to loud ones.
        const float e = energy[r] + 1e-5f * total;
        maxRatio = std::max(maxRatio, e / previousEnergy_[r]);
        previousEnergy_[r] = e;
    }
    // A range rising eightfold is an onset for presets 1 and 2, whose limit is 7, but not for the
    // default limit of 10.
    const bool rising = maxRatio >= static_cast<float>(onsetThreshold_);
    previousOnset_ = onset_;
    onset_ = rising ? 1 : 0;

    const double blocksPerSecond = static_cast<double>(sampleRate_) / (transformLength_ / 2);
    if (k > 0) {
        // Fast smoothing; at an onset and one block after it the masker
        // decays towards the floor instead of following the block, so that
        // pre-echo of the onset is not hidden under a masker it does not have.
        const float alpha = static_cast<float>(std::exp(-2.0 / (blocksPerSecond * fastTau_)));
        // The decay factor depends on the block rate: 93.75 blocks per second and a time constant
        // of 0.008 give exp(-2.67), so only about 7 % of the old value remains. The slow spectrum
        // keeps about 81 %.
        zirb_ippsMulC_32f_I(alpha, smoothed_.data(), k);
        if (previousOnset_ != 0 || rising) {
            zirb_ippsAddC_32f_I((1.0f - alpha) * floor, smoothed_.data(), k);
        } else {
            zirb_ippsMulC_32f(power_.data(), 1.0f - alpha, work_.data(), k);
            zirb_ippsAdd_32f_I(work_.data(), smoothed_.data(), k);
        }
        const float beta = static_cast<float>(std::exp(-2.0 / (blocksPerSecond * slowTau_)));
        zirb_ippsMulC_32f_I(beta, slow_.data(), k);
        zirb_ippsMulC_32f(power_.data(), 1.0f - beta, work_.data(), k);
        zirb_ippsAdd_32f_I(work_.data(), slow_.data(), k);
        // The peak attenuation works on this copy; done on smoothed_ it would build up from block
        // to block.
        std::copy(smoothed_.begin(), smoothed_.end(), masker_.begin());
    }
    AttenuateTonalPeaks(masker_.data(), channelCount);

    const std::int32_t bands = BandCount();
    for (std::int32_t i = 0; i < bands; ++i) {
        const std::size_t b = static_cast<std::size_t>(i);
        bandPower_[b] = Sum(masker_.data() + starts_[b], widths_[b]);
    }
    float acc = 0.0f;
    for (std::int32_t i = 0; i < bands; ++i) {
        // Upward pass: each band passes a fraction to the next, so with a factor of 0.1 a lone
        // power of 1 reaches the two bands above as 0.1 and 0.01. It overwrites spread_ and must
        // come before the downward pass, which adds to it.
        acc = acc * upSpread_ + bandPower_[static_cast<std::size_t>(i)];
        spread_[static_cast<std::size_t>(i)] = acc;
    }
    acc = 0.0f;
    for (std::int32_t i = bands - 1; i >= 0; --i) {
        const std::size_t b = static_cast<std::size_t>(i);
        acc *= downSpread_;
        spread_[b] += acc;
        acc += spread_[b];
    }

    const float g = Tonality(x);
    for (std::int32_t i = 0; i < bands; ++i) {
        const std::size_t b = static_cast<std::size_t>(i);
        const float masked = g * spread_[b] * offsetFactors_[b];
        const float quiet = absolute_[b] * floor;
        // Preset 1 takes the larger of the two thresholds, the others their sum. Either way the
        // result stays above 0, which the reciprocals below depend on.
        bandThreshold_[b] = preset_ == 1 ? std::max(quiet, masked) : masked + quiet;
    }

    for (std::int32_t i = 0; i < bands; ++i) {
        float inverse = 0.0f;
        const std::int32_t top = std::min(i + kNeighbours, bands - 1);
        for (std::int32_t j = i; j <= top; ++j) {
            // A mark placed in band i also spreads into its neighbours, so its power is limited by
            // all their thresholds together. The band's own term has factor 1, so the result never
            // exceeds its own threshold; with equal thresholds of 1 and factors 0.1 and 0.01 it is
            // about 0.89.
            inverse += upPowers_[static_cast<std::size_t>(j - i)] / bandThreshold_[static_cast<std::size_t>(j)];
        }
        for (std::int32_t j = std::max(i - kNeighbours, 0); j < i; ++j) {
            inverse += downPowers_[static_cast<std::size_t>(i - j)] / bandThreshold_[static_cast<std::size_t>(j)];
        }
        const std::size_t b = static_cast<std::size_t>(i);
        // Shares the band's power evenly among its bins; the root below turns it into an
        // amplitude.
        const float z = weights_[b] * (1.0f / inverse) * inverseWidths_[b];
        const float amplitude = std::sqrt(z);
        std::fill_n(thresholds_.begin() + starts_[b], widths_[b], amplitude);
    }

    // Quiet-bin lift, then the allowance: turning a bin of magnitude |X| by
    // the allowance moves it by 2 |X| sin(allowance / 2) = T / 2 at most.
    for (std::int32_t b = lowerBin_; b < upperBin_; ++b) {
        Complex32f& v = x[b];
        const float t = thresholds_[static_cast<std::size_t>(b)];
        float magnitude = std::sqrt(v.re * v.re + v.im * v.im);
        if (fill_ && magnitude < t * kLiftFactor) {
            // The bin keeps its phase and gets the lift level; a bin of
            // exactly zero takes phase 0.
            const float level = t * kLiftFactor;
            if (magnitude > 0.0f) {
                v.re = v.re / magnitude * level;
                v.im = v.im / magnitude * level;
            } else {
                v.re = level;
                v.im = 0.0f;
            }
            magnitude = level;
        }
        // Half the threshold over the magnitude, capped at 1 to stay within the arcsine's domain.
        // The small constant prevents a division by zero for empty bins.
        allowance_[static_cast<std::size_t>(b)] = std::min(0.5f * t / (kEpsilon + magnitude), 1.0f);
    }
    // The arcsines of the whole band in one vector call.
    if (upperBin_ > lowerBin_) {
        float* band = allowance_.data() + lowerBin_;
        const std::int32_t n = upperBin_ - lowerBin_;
        ippsAsin_32f_A21(band, band, n);
        // For a magnitude of 1 and a threshold of 0.4 the arcsine of 0.2 doubles to about 0.403
        // radians. Bins no larger than half their threshold end at pi, free to take any phase.
        for (std::int32_t k = 0; k < n; ++k) band[k] *= 2.0f;
    }

    // Copies binCount_ amplitudes, fewer than the spectrum has bins when the top frequency lies
    // below its end.
    if (thresholdsOut != nullptr) thresholdsOut->assign(thresholds_.begin(), thresholds_.end());
    return allowance_;
}

}  // namespace AudioWM
