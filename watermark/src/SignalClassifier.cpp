/*
 * Estimates, block by block, how likely a spectrum belongs to the first of two signal classes.
 * ComputeFeatures stores the band energies of the block in a ring and derives level features from
 * the whole ring; ClassProbability scores these with a fixed Gaussian model. Update adds a warm-up
 * and damps rises against the mean of past probabilities. Init must come first, since it sets the
 * band edges and clears both rings, and blocks must arrive in order because each result depends on
 * earlier ones.
 */
#include "watermark/SignalClassifier.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/KernelSlots.hpp"

namespace AudioWM {

namespace {

constexpr float kEnergyFloor = 1e-10f;
constexpr int kClasses = 3;
constexpr int kProjected = 3;
using Features = std::array<float, SignalClassifier::kFeatures>;

// The three-class Gaussian model: feature means, the projection onto three
// discriminant axes, and per class its mean, offset, log-determinant and
// inverse covariance on those axes.
constexpr Features kFeatureMean = {-4.0739193f, 0.16359885f, -7.1910286f, -16.290552f,
                                   -21.31327f,  -18.145056f, 4.2427893f};
constexpr std::array<Features, kProjected> kProjection = {{
    {0.06261577f, 0.08582313f, -0.01656592f, -0.1627937f, 0.17327088f, 0.040210504f, 0.16082247f},
    {0.008570709f, -0.031377256f, -0.059827127f, 0.023836212f, 0.23463427f, -0.22757775f, -0.046472456f},
    {0.04103312f, -0.057070963f, 0.0038184118f, -0.099623956f, -0.020532513f, 0.0027507627f, -0.34490618f},
}};
constexpr float kClassMean[kClasses][kProjected] = {
    {-6.190528f, -4.552387e-14f, 1.0337771e-13f},
    {0.22249341f, -0.070193484f, -0.40499327f},
    {0.48880562f, 0.07468385f, 0.4309012f},
};
constexpr float kClassOffset[kClasses] = {-2.9237323f, -0.7178538f, -0.77986217f};
constexpr float kClassLogDet[kClasses] = {-0.6113246f, -0.23498164f, -0.36354765f};
constexpr float kInverseCovariance[kClasses][kProjected][kProjected] = {
    {{0.6327107f, 0.3613342f, -0.060782623f},
     {0.3613342f, 2.1391172f, 0.39352295f},
     {-0.060782623f, 0.39352295f, 1.607714f}},
    {{1.2431037f, -0.25129488f, -0.041976765f},
     {-0.25129488f, 0.9575637f, 0.12530097f},
     {-0.041976765f, 0.12530097f, 1.1386127f}},
    {{1.0399671f, 0.23351854f, 0.15972628f},
     {0.23351854f, 1.1521223f, -0.07056775f},
     {0.15972628f, -0.07056775f, 1.2925941f}},
};
// Class 0 counts for the first class, classes 1 and 2 for the other.
constexpr std::uint8_t kSlotOfClass[kClasses] = {1, 2, 2};

// An empty band gives 0 without calling the kernel.
float Sum(const float* x, std::int32_t n) {
    float s = 0.0f;
    if (n > 0) zirb_ippsSum_32f(x, n, &s, kHintAccurate);
    return s;
}

}  // namespace

// Arguments are checked and the power buffer is allocated before any member changes, so an
// exception leaves the earlier state intact.
void SignalClassifier::Init(std::int32_t transformLength, std::int32_t sampleRate) {
    if (transformLength < 2) throw std::invalid_argument("signal classifier: transform length below 2");
    if (sampleRate <= 0) throw std::invalid_argument("signal classifier: sample rate must be above 0");
    const std::int32_t spectrumBins = transformLength / 2 + 1;
    const float edgeFrequencies[kBands + 1] = {50.0f, 200.0f, 1000.0f, 3000.0f, 4000.0f, 5000.0f, 10000.0f};
    std::array<std::int32_t, kBands + 1> edges{};
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const float position =
            static_cast<float>(transformLength) * edgeFrequencies[i] / static_cast<float>(sampleRate) + 0.5f;
        // Rounds to the nearest bin: at length 1024 and 48000 Hz, 1000 Hz gives 21.33 + 0.5 and so
        // bin 21. Edges past the spectrum are capped, so at 8000 Hz both 5000 and 10000 Hz become
        // 513 and the band between them is empty.
        edges[i] = position >= static_cast<float>(spectrumBins) ? spectrumBins : static_cast<std::int32_t>(position);
    }
    std::vector<float> power(static_cast<std::size_t>(edges[kBands]), 0.0f);

    transformLength_ = transformLength;
    transformSquare_ = transformLength * transformLength;
    sampleRate_ = sampleRate;
    position_ = 0;
    edges_ = edges;
    features_.fill(0.0f);
    // Starting at the floor instead of zero keeps the logarithms finite while the ring is still
    // filling.
    energy_.fill(kEnergyFloor);
    level_.fill(0.0f);
    filled_ = 0;
    probability_.fill(0.0f);
    probabilityNext_ = 0;
    probabilitySum_ = 0.0f;
    power_ = std::move(power);
}

// x must hold at least edges_[kBands] bins. The features are left in features_ for
// ClassProbability.
void SignalClassifier::ComputeFeatures(const Complex32f* x) {
    if (!IsInitialised()) throw std::logic_error("signal classifier not initialised");
    const std::int32_t bins = edges_[kBands];
    if (bins > 0) zirb_ippsPowerSpectr_32fc(x, power_.data(), bins);
    const float square = static_cast<float>(transformSquare_);
    for (std::int32_t b = 0; b < kBands; ++b) {
        const float sum = Sum(power_.data() + edges_[b], edges_[b + 1] - edges_[b]);
        // Each band owns kHistory consecutive entries, and position_ selects the same column in
        // all of them. The floor keeps silent bands above zero.
        energy_[static_cast<std::size_t>(b * kHistory + position_)] = sum / square + kEnergyFloor;
    }
    position_ = (position_ + 1) % kHistory;
    // Counts blocks up to kHistory and then stays there, so it cannot wrap.
    filled_ = std::min<std::uint32_t>(filled_, kHistory - 1) + 1;

    // Levels are relative to the mean over all bands and blocks, so overall loudness largely
    // cancels out. An entry at twice the mean becomes 0.693 * 4.343, about 3.01 dB.
    const float mean = Sum(energy_.data(), kBands * kHistory) / static_cast<float>(kBands * kHistory);
    // Levels in dB: 10 log10 r = (10 / ln 10) ln r, the logarithms in one
    // vector call.
    for (std::size_t i = 0; i < level_.size(); ++i) level_[i] = energy_[i] / mean;
    if (!level_.empty()) ippsLn_32f_A21(level_.data(), level_.data(), static_cast<int>(level_.size()));
    for (float& level : level_) level *= 4.34294482f;
    // Means and spread do not depend on order, so the ring is read from index 0 without regard to
    // position_.
    for (std::int32_t b = 0; b < kBands; ++b) {
        float sum = 0.0f;
        for (std::int32_t j = 0; j < kHistory; ++j) sum += level_[static_cast<std::size_t>(b * kHistory + j)];
        features_[static_cast<std::size_t>(b)] = sum * 0.03125f;
    }
    // Spread of the per-block mean level over the history.
    std::array<float, kHistory> blockLevel{};
    float total = 0.0f;
    for (std::int32_t j = 0; j < kHistory; ++j) {
        float sum = 0.0f;
        for (std::int32_t b = 0; b < kBands; ++b) sum += level_[static_cast<std::size_t>(b * kHistory + j)];
        blockLevel[static_cast<std::size_t>(j)] = sum / static_cast<float>(kBands);
        total += blockLevel[static_cast<std::size_t>(j)];
    }
    const float average = total * 0.03125f;
    double deviation = 0.0;
    for (float g : blockLevel) deviation += static_cast<double>((g - average) * (g - average));
    features_[kBands] = static_cast<float>(std::sqrt(deviation / (kHistory - 1)));
}

// Subtracts the model means from features_ in place, so it may run only once after each
// ComputeFeatures; a second call would shift the features twice.
float SignalClassifier::ClassProbability() {
    for (std::size_t i = 0; i < features_.size(); ++i) features_[i] -= kFeatureMean[i];
    float y[kProjected] = {};
    for (int r = 0; r < kProjected; ++r) {
        float dot = 0.0f;
        for (std::size_t i = 0; i < features_.size(); ++i)
            dot += kProjection[static_cast<std::size_t>(r)][i] * features_[i];
        y[r] = dot;
    }
    float slot[3] = {0.0f, 0.0f, 0.0f};
    for (int c = 0; c < kClasses; ++c) {
        float d[kProjected];
        for (int r = 0; r < kProjected; ++r) d[r] = y[r] - kClassMean[c][r];
        // q is the squared distance from the class mean, weighted by the inverse covariance: d
        // times the matrix times d.
        float q = 0.0f;
        for (int r = 0; r < kProjected; ++r) {
            float row = 0.0f;
            for (int s = 0; s < kProjected; ++s) row += kInverseCovariance[c][r][s] * d[s];
            q += d[r] * row;
        }
        // Logarithm of the weighted Gaussian density. The constant factor shared by the three
        // classes is left out, as it cancels between them in the ratio below.
        const double exponent = -0.5 * q - 0.5 * kClassLogDet[c] + kClassOffset[c];
        slot[kSlotOfClass[c]] += static_cast<float>(std::exp(exponent));
    }
    // Far from every class both sums can underflow to zero; the small term then gives 0 instead of
    // 0 / 0.
    return slot[1] / (slot[1] + slot[2] + 1e-10f);
}

float SignalClassifier::Evaluate(const Complex32f* x) {
    ComputeFeatures(x);
    return ClassProbability();
}

// Divides by the full history length even while entries are still zero, so the mean starts low
// after Init and climbs gradually.
float SignalClassifier::MeanProbability() const { return probabilitySum_ / static_cast<float>(kProbabilityHistory); }

void SignalClassifier::PushProbability(float value) {
    probability_[static_cast<std::size_t>(probabilityNext_)] = value;
    probabilityNext_ = (probabilityNext_ + 1) % kProbabilityHistory;
    // Summed afresh, so that no rounding error builds up over a long run.
    float sum = 0.0f;
    for (float v : probability_) sum += v;
    probabilitySum_ = sum;
}

float SignalClassifier::Update(const Complex32f* x) {
    const float p = Evaluate(x);
    // Warm-up blocks still enter the energy ring but not the probability history. Since filled_
    // stops at kHistory, kWarmUpBlocks must be smaller than that or the result would stay 0.
    if (filled_ <= kWarmUpBlocks) return 0.0f;
    // Read before the push, so that p is compared with earlier blocks only.
    const float c = MeanProbability();
    PushProbability(p);
    return p > c ? c + (p - c) * 0.03125f : p;
}

}  // namespace AudioWM
