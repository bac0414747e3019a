#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/SignalClassifier.hpp"

namespace {

using namespace AudioWM;
constexpr int kBins = 513;
using Spectrum = std::vector<Complex32f>;
using Edges = std::array<std::int32_t, 7>;

// A block whose six classifier bands carry the given energies, spread evenly
// over each band's bins with scattered phases. The energy is what the
// classifier divides by N^2 afterwards.
Spectrum BandSpectrum(const Edges& edges, const std::array<double, 6>& energy, std::mt19937& rng) {
    Spectrum x(kBins, Complex32f{0.0f, 0.0f});
    for (int b = 0; b < 6; ++b) {
        const int width = edges[b + 1] - edges[b];
        const double magnitude = std::sqrt(energy[b] / width);
        for (int k = edges[b]; k < edges[b + 1]; ++k) {
            const double phase = static_cast<double>(rng()) / 4294967296.0 * 6.283185307179586;
            x[k] = {static_cast<float>(magnitude * std::cos(phase)), static_cast<float>(magnitude * std::sin(phase))};
        }
    }
    return x;
}

// Per-band gains typical of a bright, steady signal (a probability of the
// first class around 0.1 to 0.2) and of a flat one (about 0).
constexpr std::array<double, 6> kBright = {0.03, 1.5, 43.0, 190.0, 200.0, 950.0};
constexpr std::array<double, 6> kFlat = {3.0, 17.0, 43.0, 21.0, 22.0, 106.0};  // white
// Speech-like: strong low bands, every few blocks a pause.
Spectrum Speechy(const Edges& e, int block, std::mt19937& rng) {
    const double level = (block / 3) % 2 ? 1e-4 : 1.0;
    std::array<double, 6> g = {100 * level, 900 * level, 100 * level, level, 0.09 * level, 0.01 * level};
    return BandSpectrum(e, g, rng);
}

// The features and the class model recomputed in double precision from a
// plain list of the last 32 blocks' band energies.
struct Reference {
    std::deque<std::array<double, 6>> history =
        std::deque<std::array<double, 6>>(32, {1e-10, 1e-10, 1e-10, 1e-10, 1e-10, 1e-10});

    std::array<double, 7> Push(const Edges& edges, const Spectrum& x) {
        std::array<double, 6> h{};
        for (int b = 0; b < 6; ++b) {
            double sum = 0.0;
            for (int k = edges[b]; k < edges[b + 1]; ++k) sum += std::norm(std::complex<double>(x[k].re, x[k].im));
            h[b] = sum / (1024.0 * 1024.0) + 1e-10;
        }
        history.pop_front();
        history.push_back(h);
        double mean = 0.0;
        for (const auto& row : history) mean += std::accumulate(row.begin(), row.end(), 0.0);
        mean /= 192.0;
        std::array<double, 7> f{};
        std::vector<double> blockMean;
        for (const auto& row : history) {
            double s = 0.0;
            for (int b = 0; b < 6; ++b) {
                const double d = 10.0 * std::log10(row[b] / mean);
                f[b] += d / 32.0;
                s += d;
            }
            blockMean.push_back(s / 6.0);
        }
        const double avg = std::accumulate(blockMean.begin(), blockMean.end(), 0.0) / 32.0;
        double var = 0.0;
        for (double g : blockMean) var += (g - avg) * (g - avg);
        f[6] = std::sqrt(var / 31.0);
        return f;
    }
};

double ReferenceProbability(const std::array<double, 7>& features) {
    const double mu[7] = {-4.0739193, 0.16359885, -7.1910286, -16.290552, -21.31327, -18.145056, 4.2427893};
    const double w[3][7] = {
        {0.06261577, 0.08582313, -0.01656592, -0.1627937, 0.17327088, 0.040210504, 0.16082247},
        {0.008570709, -0.031377256, -0.059827127, 0.023836212, 0.23463427, -0.22757775, -0.046472456},
        {0.04103312, -0.057070963, 0.0038184118, -0.099623956, -0.020532513, 0.0027507627, -0.34490618}};
    const double mean[3][3] = {{-6.190528, -4.552387e-14, 1.0337771e-13},
                               {0.22249341, -0.070193484, -0.40499327},
                               {0.48880562, 0.07468385, 0.4309012}};
    const double offset[3] = {-2.9237323, -0.7178538, -0.77986217};
    const double logDet[3] = {-0.6113246, -0.23498164, -0.36354765};
    const double inv[3][3][3] = {{{0.6327107, 0.3613342, -0.060782623},
                                  {0.3613342, 2.1391172, 0.39352295},
                                  {-0.060782623, 0.39352295, 1.607714}},
                                 {{1.2431037, -0.25129488, -0.041976765},
                                  {-0.25129488, 0.9575637, 0.12530097},
                                  {-0.041976765, 0.12530097, 1.1386127}},
                                 {{1.0399671, 0.23351854, 0.15972628},
                                  {0.23351854, 1.1521223, -0.07056775},
                                  {0.15972628, -0.07056775, 1.2925941}}};
    double y[3] = {};
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 7; ++i) y[r] += w[r][i] * (features[i] - mu[i]);
    }
    double likelihood[3];
    for (int c = 0; c < 3; ++c) {
        double q = 0.0;
        for (int r = 0; r < 3; ++r) {
            for (int s = 0; s < 3; ++s) q += (y[r] - mean[c][r]) * inv[c][r][s] * (y[s] - mean[c][s]);
        }
        likelihood[c] = std::exp(-0.5 * q - 0.5 * logDet[c] + offset[c]);
    }
    return likelihood[0] / (likelihood[0] + likelihood[1] + likelihood[2] + 1e-10);
}

SignalClassifier MakeClassifier() {
    SignalClassifier c;
    c.Init(1024, 48000);
    return c;
}

TEST(SignalClassifierTest, BandEdgesAndSetUp) {
    const SignalClassifier c = MakeClassifier();
    EXPECT_EQ(c.BandEdges(), (Edges{1, 4, 21, 64, 85, 107, 213}));
    EXPECT_EQ(c.FilledCount(), 0u);
    EXPECT_EQ(c.MeanProbability(), 0.0f);

    SignalClassifier low;
    low.Init(1024, 16000);  // 10000 Hz lies beyond Nyquist: the top edge stops at the spectrum's end
    EXPECT_EQ(low.BandEdges(), (Edges{3, 13, 64, 192, 256, 320, 513}));
    Spectrum x(kBins, Complex32f{1.0f, 0.0f});
    EXPECT_NO_THROW(low.Update(x.data()));

    SignalClassifier unset;
    EXPECT_THROW(unset.Update(x.data()), std::logic_error);
    EXPECT_THROW(unset.Init(1, 48000), std::invalid_argument);
    EXPECT_THROW(unset.Init(1024, 0), std::invalid_argument);
    EXPECT_FALSE(unset.IsInitialised());
}

// Features and probability follow a double-precision reference block by
// block, from the first block (the history still holding 1e-10 entries)
// through a full history: equal energy in all six bands at a level that
// changes from block to block, speech-like blocks, then equal energy again.
TEST(SignalClassifierTest, FeaturesOnEqualBandEnergiesMatchAReference) {
    SignalClassifier c = MakeClassifier();
    Reference ref;
    std::mt19937 rng(7);
    double highest = 0.0;
    for (int block = 0; block < 120; ++block) {
        // equal band energies at a changing level, speech-like blocks, then
        // equal band energies at a steady level
        const double level = block < 40 ? std::pow(10.0, ((block * 7) % 5) * 0.6) : 1.0;
        std::array<double, 6> energy;
        energy.fill(1e4 * level);
        const Spectrum x =
            block >= 40 && block < 80 ? Speechy(c.BandEdges(), block, rng) : BandSpectrum(c.BandEdges(), energy, rng);
        c.ComputeFeatures(x.data());
        const std::array<double, 7> expected = ref.Push(c.BandEdges(), x);
        for (int i = 0; i < 7; ++i) {
            ASSERT_NEAR(c.Features()[i], expected[i], 2e-3 + 1e-5 * std::abs(expected[i]))
                << "block " << block << " feature " << i;
        }
        const double p = ReferenceProbability(expected);
        ASSERT_NEAR(c.ClassProbability(), p, 1e-4 + 1e-3 * p) << "block " << block;
        highest = std::max(highest, p);
    }
    EXPECT_GT(highest, 0.5);  // the model was seen away from 0
    // 32 steady blocks of equal band energy: every level is 0 dB, so are the
    // features, and the centred features are minus the model means.
    const std::array<float, 7> mu = {-4.0739193f, 0.16359885f, -7.1910286f, -16.290552f,
                                     -21.31327f,  -18.145056f, 4.2427893f};
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(c.Features()[i], -mu[i], 1e-4) << i;
}

TEST(SignalClassifierTest, WarmUpBlocksReturnZero) {
    // A speech-like signal gives a high probability from the first blocks on,
    // yet blocks 1 to 15 return exactly 0 and leave the history alone.
    SignalClassifier c = MakeClassifier();
    SignalClassifier shadow = MakeClassifier();  // the same blocks, unsmoothed
    std::mt19937 rng(3);
    for (int block = 1; block <= 16; ++block) {
        const Spectrum x = Speechy(c.BandEdges(), block, rng);
        const float p = shadow.Evaluate(x.data());
        const float out = c.Update(x.data());
        EXPECT_EQ(c.FilledCount(), static_cast<std::uint32_t>(block));
        if (block <= 15) {
            EXPECT_EQ(out, 0.0f) << block;
            EXPECT_EQ(c.MeanProbability(), 0.0f) << block;
        } else {
            // Block 16 compares p with the mean of 64 zeros.
            ASSERT_GT(p, 0.0f);
            EXPECT_FLOAT_EQ(out, p / 32.0f);
            EXPECT_FLOAT_EQ(c.MeanProbability(), p / 64.0f);
        }
    }
    for (int block = 17; block < 60; ++block) c.Update(Speechy(c.BandEdges(), block, rng).data());
    EXPECT_EQ(c.FilledCount(), 32u);  // saturates
}

TEST(SignalClassifierTest, SmoothingRisesSlowlyAndFallsAtOnce) {
    SignalClassifier c = MakeClassifier();
    SignalClassifier shadow = MakeClassifier();
    std::deque<double> history(64, 0.0);
    std::mt19937 rng(5), rngShadow(5);
    int rises = 0, falls = 0;
    std::vector<float> out(161, 0.0f), raw(161, 0.0f);
    for (int block = 1; block <= 160; ++block) {
        // bright for 60 blocks, then white: the probability drops to about 0
        // once the white blocks fill the energy history
        const auto& gains = block <= 60 ? kBright : kFlat;
        const Spectrum x = BandSpectrum(c.BandEdges(), gains, rng);
        const Spectrum y = BandSpectrum(shadow.BandEdges(), gains, rngShadow);
        const float p = shadow.Evaluate(y.data());  // the same blocks, the same p
        const float mean = c.MeanProbability();
        out[block] = c.Update(x.data());
        raw[block] = p;
        if (block <= 15) continue;
        history.pop_front();
        history.push_back(p);
        if (p > mean) {
            ++rises;
            ASSERT_FLOAT_EQ(out[block], mean + (p - mean) * 0.03125f) << block;
            ASSERT_LT(out[block], p) << block;
        } else {
            ++falls;
            ASSERT_EQ(out[block], p) << block;  // exactly, at once
        }
        ASSERT_NEAR(c.MeanProbability(), std::accumulate(history.begin(), history.end(), 0.0) / 64.0, 1e-6);
    }
    EXPECT_GT(rises, 30);
    EXPECT_GT(falls, 30);
    // Rising: a steady raw value of about 0.19 is approached by 1/32 of the
    // distance to the mean per block.
    EXPECT_GT(raw[40], 0.1f);
    EXPECT_EQ(raw[60], raw[40]);
    EXPECT_LT(out[40], 0.2f * raw[40]);
    EXPECT_GT(out[50], out[40]);
    EXPECT_GT(out[60], out[50]);
    EXPECT_LT(out[60], 0.5f * raw[60]);
    for (int block = 80; block <= 160; ++block) EXPECT_LT(out[block], 1e-3f) << block;
}

TEST(SignalClassifierTest, PushProbabilityKeepsTheLast64) {
    SignalClassifier c = MakeClassifier();
    for (int i = 0; i < 64; ++i) c.PushProbability(1.0f);
    EXPECT_FLOAT_EQ(c.MeanProbability(), 1.0f);
    for (int i = 0; i < 16; ++i) c.PushProbability(0.0f);
    EXPECT_FLOAT_EQ(c.MeanProbability(), 0.75f);
    // A long run does not drift.
    for (int i = 0; i < 100000; ++i) c.PushProbability(0.1f * static_cast<float>(i % 10));
    double expected = 0.0;
    for (int i = 100000 - 64; i < 100000; ++i) expected += 0.1f * static_cast<float>(i % 10);
    EXPECT_NEAR(c.MeanProbability(), expected / 64.0, 1e-6);
}

}  // namespace
