#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/Frames.hpp"
#include "watermark/MaskingModel.hpp"

namespace {

using namespace AudioWM;
constexpr float kFs = 48000.0f;
constexpr int kBins = 513;
constexpr double kPi = 3.141592653589793;

MaskingModel MakeModel(float quality = 9.0f, std::int32_t preset = 0, bool fill = false, float low = 300.0f,
                       float high = 10000.0f) {
    MaskingModel m;
    m.Init(1024, fill, preset, kFs, low, high, quality, 15000.0f);
    return m;
}

using Spectrum = std::vector<Complex32f>;

// Spectra of sine-windowed frames of a signal, hop 512.
std::vector<Spectrum> Spectra(const std::vector<float>& signal, int blocks) {
    SpectralFrame frame(1);
    std::vector<Spectrum> out;
    for (int b = 0; b < blocks; ++b) {
        Spectrum x(kBins);
        frame.Forward(signal.data() + 512 * b, x.data());
        out.push_back(x);
    }
    return out;
}

// White noise of the given RMS plus a few steady tones (amplitude 0 for none).
std::vector<float> NoiseAndTones(int blocks, float noise, float tones, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> s(static_cast<std::size_t>(512 * (blocks + 1)));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const float t = static_cast<float>(i);
        s[i] = noise * normal(rng) +
               tones * (0.6f * std::sin(0.2f * t) + 0.2f * std::sin(0.731f * t) + 0.1f * std::sin(1.1f * t));
    }
    return s;
}

// What the model's state looks like from outside, for "nothing changed" checks.
struct Snapshot {
    float quality, second;
    std::int32_t k, lower, upper, preset;
    bool fill;
    std::vector<std::int32_t> widths;
    std::vector<float> peak, offset, smoothed, slow, thresholds, allowance;

    explicit Snapshot(const MaskingModel& m)
        : quality(m.GetQuality()),
          second(m.GetSecondQuality()),
          k(m.AnalysedBinCount()),
          lower(m.LowerBandBin()),
          upper(m.UpperBandBin()),
          preset(m.Preset()),
          fill(m.FillFlag()),
          widths(m.BandWidths()),
          peak(m.PeakFactors()),
          offset(m.OffsetFactors()),
          smoothed(m.SmoothedPower()),
          slow(m.SlowPower()),
          thresholds(m.Thresholds()),
          allowance(m.Allowance()) {}

    bool operator==(const Snapshot&) const = default;
};

TEST(MaskingModelTest, LayoutAt48kHz) {
    const MaskingModel m = MakeModel();
    EXPECT_EQ(m.AnalysedBinCount(), 321);
    EXPECT_EQ(m.MaximumLag(), 9);
    EXPECT_EQ(m.PeakHalfWidth(), 2);
    EXPECT_EQ(m.LowerBandBin(), 6);
    EXPECT_EQ(m.UpperBandBin(), 213);
    EXPECT_EQ(m.OnsetBins(), (std::array<std::int32_t, 6>{21, 43, 85, 128, 171, 213}));
    EXPECT_EQ(m.TonalityBins(), (std::array<std::int32_t, 3>{43, 128, 213}));
    EXPECT_FLOAT_EQ(m.PowerFloor(), std::pow(512.0f * 3.1622776e-6f, 2.0f));
    EXPECT_EQ(m.Allowance().size(), 513u);
    EXPECT_EQ(m.SmoothedPower(), std::vector<float>(321, m.PowerFloor()));

    // ERB bands laid from bin 0: the widths are those of an ERB scale
    // sampled at the band's first bin + 1, computed here in double precision.
    ASSERT_EQ(m.BandCount(), 39);
    const double binHz = 48000.0 / 1024.0;
    int e = 1;
    int covered = 0;
    for (int i = 0; i < m.BandCount(); ++i) {
        const int width = std::max(1, static_cast<int>((e * binHz / 9.265 + 24.7) / binHz + 0.5));
        const int h = std::min(321, e + width);
        EXPECT_EQ(m.BandWidths()[i], h - e) << i;
        EXPECT_NEAR(m.BandCentres()[i], (covered + (h - e - 1) * 0.5) * binHz, 1e-3) << i;
        covered += h - e;
        e = h;
    }
    EXPECT_EQ(covered, 320);  // bins 0 to K - 2
    for (int i = 0; i < 9; ++i) EXPECT_EQ(m.BandWidths()[i], 1);
    EXPECT_EQ(m.BandWidths()[9], 2);
    EXPECT_EQ(m.FindBand(0), std::make_pair(0, 1));
    EXPECT_EQ(m.FindBand(10), std::make_pair(9, 11));
    EXPECT_EQ(m.FindBand(1000), std::make_pair(-1, 320));

    // Threshold in quiet (Terhardt's curve, relative) and band weights.
    EXPECT_EQ(m.AbsoluteThresholds()[0], 1e10f);
    for (int i = 1; i < m.BandCount(); ++i) {
        const double f = m.BandCentres()[i] / 1000.0;
        const double db =
            3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) + 1e-3 * f * f * f * f;
        EXPECT_NEAR(m.AbsoluteThresholds()[i] / std::pow(10.0, db / 10.0), 1.0, 1e-5) << i;
    }
    EXPECT_FLOAT_EQ(m.BandWeights()[0], 1e-3f);  // p below -30 dB
    EXPECT_FLOAT_EQ(m.BandWeights()[38], 1.0f);  // p above 0 dB
    const double p10 = 24.0 * std::log10((m.BandCentres()[10] / 9.265 + 24.7) / binHz) - 26.0;
    EXPECT_NEAR(m.BandWeights()[10], std::pow(10.0, p10 / 10.0), 1e-7);
}

TEST(MaskingModelTest, PresetRows) {
    struct Row {
        std::int32_t preset, onset;
        bool count;
        float tau, u, base, numerator, offset;
    };
    const Row rows[] = {
        {1, 7, false, 0.012f, 0.01f, 0.25f, 0.031622775f, 0.12589255f},
        {2, 7, true, 0.012f, 0.01f, 0.25f, 0.019952621f, 0.19952624f},
        {0, 10, false, 0.008f, 0.1f, 0.15f, 0.031622775f, 0.12589255f},
        {3, 10, false, 0.008f, 0.1f, 0.15f, 0.031622775f, 0.12589255f},
        {-1, 10, false, 0.008f, 0.1f, 0.15f, 0.031622775f, 0.12589255f},
    };
    for (const Row& r : rows) {
        const MaskingModel m = MakeModel(10.0f, r.preset);
        EXPECT_EQ(m.OnsetThreshold(), r.onset) << r.preset;
        EXPECT_EQ(m.GetPeakCountFlag(), r.count) << r.preset;
        EXPECT_EQ(m.FastTimeConstant(), r.tau) << r.preset;
        EXPECT_EQ(m.UpwardSpread(), r.u) << r.preset;
        EXPECT_EQ(m.DownwardSpread(), 0.01f) << r.preset;
        EXPECT_EQ(m.TonalityBase(), r.base) << r.preset;
        EXPECT_EQ(m.GetPeakFactorNumerator(), r.numerator) << r.preset;
        EXPECT_EQ(m.GetOffsetFactorBase(), r.offset) << r.preset;
    }
}

TEST(MaskingModelTest, QualityScalesOffsetsAndPeakFactors) {
    MaskingModel m = MakeModel();
    // quality -> a = 10^((10 - q) * 0.3): 10 gives 1, 0 gives +30 dB, 12 gives -6 dB
    const std::pair<float, double> cases[] = {
        {10.0f, 1.0}, {0.0f, 1000.0}, {12.0f, std::pow(10.0, -0.6)}, {7.5f, std::pow(10.0, 0.75)}};
    for (const auto& [q, a] : cases) {
        m.SetQuality(q);
        EXPECT_EQ(m.GetQuality(), q);
        EXPECT_EQ(m.GetSecondQuality(), q);
        for (int i = 0; i < m.BandCount(); ++i) {
            EXPECT_NEAR(m.OffsetFactors()[i] / (m.GetOffsetFactorBase() * a), 1.0, 1e-6) << q;
            EXPECT_NEAR(m.PeakFactors()[i] * m.BandWeights()[i] * a / m.GetPeakFactorNumerator(), 1.0, 1e-6) << q;
        }
    }
    // The band-count form touches only the first bands.
    m.SetQuality(10.0f);
    const std::vector<float> before = m.OffsetFactors();
    m.SetQuality(5, 0.0f);
    EXPECT_NEAR(m.OffsetFactors()[4] / before[4], 1000.0, 1e-2);
    EXPECT_EQ(m.OffsetFactors()[5], before[5]);
    m.SetQuality(1000, 10.0f);  // a count beyond the bands is limited to them
    EXPECT_EQ(m.OffsetFactors(), before);
}

TEST(MaskingModelTest, QualityOutOfRangeThrowsAndChangesNothing) {
    MaskingModel m = MakeModel(8.0f);
    const std::vector<float> noise = NoiseAndTones(6, 0.05f, 0.2f, 4);
    for (Spectrum& x : Spectra(noise, 6)) m.Analyse(x.data(), nullptr, 2);
    const Snapshot before(m);

    const float bad[] = {-0.001f,
                         12.001f,
                         12.5f,
                         13.2f,
                         std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity()};
    for (float q : bad) {
        const auto expectRejected = [&](auto&& call, const char* what) {
            try {
                call();
                ADD_FAILURE() << what << " accepted quality " << q;
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Quality level not in allowed range") << what;
            }
            EXPECT_TRUE(Snapshot(m) == before) << what << " changed the model for quality " << q;
        };
        expectRejected([&] { m.SetQuality(q); }, "SetQuality");
        expectRejected([&] { m.SetQuality(3, q); }, "SetQuality(count)");
        // A failed Configure keeps the old edges, preset, layout and state.
        expectRejected([&] { m.Configure(true, 2, 1000.0f, 5000.0f, 12000.0f, q); }, "Configure");
        expectRejected([&] { m.Init(1024, true, 2, 44100.0f, 1000.0, 5000.0f, q, 12000.0f); }, "Init");
    }

    // The limits themselves are accepted; a good Configure does rebuild.
    m.SetQuality(0.0f);
    m.SetQuality(12.0f);
    m.Configure(true, 2, 1000.0f, 5000.0f, 15000.0f, 6.0f);
    EXPECT_EQ(m.LowerBandBin(), 21);
    EXPECT_EQ(m.UpperBandBin(), 107);
    EXPECT_TRUE(m.FillFlag());
    EXPECT_EQ(m.GetQuality(), 6.0f);
    EXPECT_EQ(m.SmoothedPower(), std::vector<float>(321, m.PowerFloor()));
}

TEST(MaskingModelTest, BadSetUpAndUseBeforeInit) {
    MaskingModel m;
    Spectrum x(kBins);
    EXPECT_THROW(m.Analyse(x.data(), nullptr, 2), std::logic_error);
    EXPECT_THROW(m.Configure(false, 0, 300.0f, 10000.0f, 15000.0f, 9.0f), std::logic_error);
    EXPECT_THROW(m.Init(1, false, 0, kFs, 300.0, 10000.0f, 9.0f, 15000.0f), std::invalid_argument);
    EXPECT_THROW(m.Init(1024, false, 0, 0.0f, 300.0, 10000.0f, 9.0f, 15000.0f), std::invalid_argument);
    EXPECT_THROW(m.Init(1024, false, 0, NAN, 300.0, 10000.0f, 9.0f, 15000.0f), std::invalid_argument);
    EXPECT_FALSE(m.IsConfigured());

    // Edges beyond the analysed bins, a low sample rate or a highest
    // frequency beyond Nyquist keep every index inside the spectrum.
    struct Case {
        float fs, low, high, top;
    };
    const Case cases[] = {{kFs, 300.0f, 20000.0f, 15000.0f},
                          {16000.0f, 300.0f, 10000.0f, 15000.0f},
                          {kFs, -50.0f, NAN, 30000.0f},
                          {kFs, 300.0f, 10000.0f, 0.0f}};
    for (const Case& c : cases) {
        m.Init(1024, true, 2, c.fs, c.low, c.high, 9.0f, c.top);
        EXPECT_LE(m.AnalysedBinCount(), kBins);
        EXPECT_LE(m.UpperBandBin(), m.AnalysedBinCount());
        EXPECT_LE(m.LowerBandBin(), m.UpperBandBin());
        for (std::int32_t b : m.OnsetBins()) EXPECT_LE(b, kBins);
        const std::vector<float> signal = NoiseAndTones(3, 0.1f, 0.3f, 2);
        for (Spectrum& s : Spectra(signal, 3)) {
            for (float a : m.Analyse(s.data(), nullptr, 2)) ASSERT_TRUE(a >= 0.0f && a <= 3.1415927f);
        }
    }
}

TEST(MaskingModelTest, SilentBlockAllowanceAndQuietBinLift) {
    for (const bool fill : {false, true}) {
        MaskingModel m = MakeModel(9.0f, 0, fill);
        Spectrum x(kBins, Complex32f{0.0f, 0.0f});
        std::vector<float> thresholds;
        const std::vector<float>& allowance = m.Analyse(x.data(), &thresholds, 2);
        ASSERT_EQ(thresholds.size(), 321u);
        EXPECT_EQ(thresholds, m.Thresholds());
        for (int k = 0; k < 320; ++k) ASSERT_GT(thresholds[k], 0.0f) << k;
        EXPECT_EQ(thresholds[320], 0.0f);  // the bands cover bins 0 to K - 2

        // Without the lift the asin argument saturates: pi. The lift first
        // raises each bin to 0.5011872 T with phase 0, which leaves
        // 2 asin(0.5 / 0.5011872).
        const double lifted = 2.0 * std::asin(0.5 / 0.5011872);
        for (int k = 0; k < kBins; ++k) {
            if (k < 6 || k >= 213) {
                EXPECT_EQ(allowance[k], 0.0f) << k;
                EXPECT_EQ(x[k].re, 0.0f) << k;
            } else if (!fill) {
                EXPECT_FLOAT_EQ(allowance[k], 3.1415927f) << k;
                EXPECT_EQ(x[k].re, 0.0f) << k;
            } else {
                EXPECT_NEAR(allowance[k], lifted, 1e-5) << k;
                EXPECT_FLOAT_EQ(x[k].re, thresholds[k] * 0.5011872f) << k;
                EXPECT_EQ(x[k].im, 0.0f) << k;
            }
        }
    }
}

TEST(MaskingModelTest, LiftKeepsPhaseAndSetsTheLiftLevel) {
    MaskingModel plain = MakeModel(9.0f, 0, false);
    MaskingModel filled = MakeModel(9.0f, 0, true);
    const std::vector<float> signal = NoiseAndTones(6, 0.05f, 0.0f, 9);
    std::vector<Spectrum> blocks = Spectra(signal, 6);
    // Quiet holes with every phase in the marking band of the last block.
    for (int k = 20; k < 200; k += 3) {
        const double phase = 0.37 * k;
        blocks[5][k] = {static_cast<float>(1e-4 * std::cos(phase)), static_cast<float>(1e-4 * std::sin(phase))};
    }
    for (int b = 0; b < 6; ++b) {
        Spectrum a = blocks[b];
        Spectrum c = blocks[b];
        plain.Analyse(a.data(), nullptr, 2);
        const std::vector<float>& allowance = filled.Analyse(c.data(), nullptr, 2);
        if (b < 5) continue;
        const std::vector<float>& t = filled.Thresholds();
        int lifted = 0;
        for (int k = 0; k < kBins; ++k) {
            const std::complex<double> before(a[k].re, a[k].im);
            const std::complex<double> after(c[k].re, c[k].im);
            if (k >= 6 && k < 213 && std::abs(before) < t[k] * 0.5011872) {
                ++lifted;
                EXPECT_NEAR(std::abs(after) / (t[k] * 0.5011872), 1.0, 1e-5) << k;
                EXPECT_NEAR(std::arg(after / before), 0.0, 1e-5) << k;
                EXPECT_LE(allowance[k], 2.0 * std::asin(0.5 / 0.5011872) + 1e-5) << k;
            } else {
                EXPECT_EQ(after, before) << k;
            }
        }
        EXPECT_GE(lifted, 50);
    }
}

// Steady signals, after the two blocks that the start-up onset freezes. The
// tonal-peak attenuation judges a peak against the threshold in quiet with
// the quality-scaled offset factor, so a peak whose masker lies near that
// threshold (the first blocks after an onset, or very quiet tones) can be
// attenuated at one quality and not at a higher one: the allowance is then
// not monotonic. These signals keep every decision the same at all qualities.
TEST(MaskingModelTest, AllowanceNeverGrowsAsQualityRises) {
    struct Signal {
        float noise, tones;
    };
    const Signal signals[] = {{0.1f, 0.0f}, {0.03f, 0.5f}, {0.0f, 0.0f}};
    int seed = 1;
    for (const Signal& s : signals) {
        const std::vector<Spectrum> blocks = Spectra(NoiseAndTones(24, s.noise, s.tones, seed++), 24);
        for (const std::int32_t preset : {0, 1, 2}) {
            for (const std::int32_t channels : {2, 6}) {
                std::vector<std::vector<float>> previous;
                for (int step = 0; step <= 48; ++step) {
                    const float q = 0.25f * static_cast<float>(step);
                    MaskingModel m = MakeModel(q, preset, preset != 0);
                    std::vector<std::vector<float>> current;
                    for (Spectrum x : blocks) current.push_back(m.Analyse(x.data(), nullptr, channels));
                    for (std::size_t b = 3; b < blocks.size() && !previous.empty(); ++b) {
                        for (int k = 0; k < kBins; ++k) {
                            ASSERT_LE(current[b][k], previous[b][k] + 1e-5f)
                                << "quality " << q << " preset " << preset << " channels " << channels << " block " << b
                                << " bin " << k;
                        }
                    }
                    previous = std::move(current);
                }
            }
        }
    }
}

TEST(MaskingModelTest, OnsetFreezesTheMaskerForTwoBlocks) {
    // A steady spectrum of flat magnitude and scattered phases; then the 1 to
    // 2 kHz range jumps by a factor (power) and stays there.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> phase(-kPi, kPi);
    for (const float jump : {20.0f, 5.0f}) {
        MaskingModel m = MakeModel();
        std::vector<Spectrum> blocks;
        for (int b = 0; b < 10; ++b) {
            Spectrum x(kBins);
            for (int k = 0; k < kBins; ++k) {
                const double p = phase(rng);
                const double level = (b >= 5 && k >= 21 && k < 43) ? std::sqrt(jump) : 1.0;
                x[k] = {static_cast<float>(level * std::cos(p)), static_cast<float>(level * std::sin(p))};
            }
            blocks.push_back(x);
        }
        const double alpha = std::exp(-2.0 / (93.75 * 0.008));
        const bool onset = jump >= 10.0f;
        for (int b = 0; b < 10; ++b) {
            const std::vector<float> s = m.SmoothedPower();
            m.Analyse(blocks[b].data(), nullptr, 2);
            if (b < 4) continue;  // the start-up onset and its freeze
            const bool frozen = onset && (b == 5 || b == 6);
            EXPECT_EQ(m.OnsetFlag(), onset && b == 5) << b;
            EXPECT_EQ(m.PreviousOnsetFlag(), onset && b == 6) << b;
            for (int k = 0; k < 321; ++k) {
                const double p = std::norm(std::complex<double>(blocks[b][k].re, blocks[b][k].im));
                const double expected = alpha * s[k] + (1.0 - alpha) * (frozen ? m.PowerFloor() : p);
                ASSERT_NEAR(m.SmoothedPower()[k], expected, 1e-5 * expected + 1e-12) << "block " << b << " bin " << k;
            }
        }
    }
}

// The tonality step lowers every threshold by the strongest normalised
// autocorrelation of the spectrum across bins. Two spectra with the same
// magnitudes differ only there, so their thresholds differ by
// sqrt(g1 / g2) in every band; g is computed here in double precision.
TEST(MaskingModelTest, TonalSpectraLowerTheThreshold) {
    const auto tonality = [](const Spectrum& x, double base) {
        double g = 0.5 / base;
        for (const auto& [q0, q1] : {std::pair{43, 128}, std::pair{128, 213}}) {
            double energy = 0.0;
            for (int k = q0; k < q1; ++k) energy += std::norm(std::complex<double>(x[k].re, x[k].im));
            double r = base;
            for (int lag = 2; lag <= 9; ++lag) {
                std::complex<double> sum = 0.0;
                for (int k = q0; k + lag <= q1 - 1; ++k) {
                    sum += std::complex<double>(x[k].re, x[k].im) *
                           std::conj(std::complex<double>(x[k + lag].re, x[k + lag].im));
                }
                r = std::max(r, std::abs(sum) / (energy + 1.0));
            }
            g = std::min(g, r > 1.0 ? 0.5 : 0.5 / r);
        }
        return g;
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> phase(-kPi, kPi);
    Spectrum aligned(kBins), scattered(kBins);
    for (int k = 0; k < kBins; ++k) {
        const double p = phase(rng);
        aligned[k] = {1000.0f, 0.0f};
        scattered[k] = {static_cast<float>(1000.0 * std::cos(p)), static_cast<float>(1000.0 * std::sin(p))};
    }
    MaskingModel a = MakeModel(9.0f, 1);
    MaskingModel s = MakeModel(9.0f, 1);
    for (int b = 0; b < 8; ++b) {
        Spectrum x = aligned, y = scattered;
        a.Analyse(x.data(), nullptr, 2);
        s.Analyse(y.data(), nullptr, 2);
    }
    const double ga = tonality(aligned, 0.25);
    const double gs = tonality(scattered, 0.25);
    ASSERT_LT(ga, 0.6);  // nearly every lag correlates fully
    ASSERT_GT(gs, 1.0);
    for (int k = 0; k < 320; ++k) {
        EXPECT_NEAR(a.Thresholds()[k] / s.Thresholds()[k], std::sqrt(ga / gs), 1e-4) << k;
    }
}

// Slow power with a flat floor of 1 and a peak of `height` in the middle bin
// of each listed band; masker 1 everywhere.
struct PeakFixture {
    MaskingModel model;
    std::vector<float> slow, masker;
    std::vector<int> peaks;

    PeakFixture(std::int32_t preset, const std::vector<int>& bands, float height) : model(MakeModel(10.0f, preset)) {
        slow.assign(321, 1.0f);
        masker.assign(321, 1.0f);
        int start = 0;
        for (int i = 0; i < model.BandCount(); ++i) {
            if (std::find(bands.begin(), bands.end(), i) != bands.end()) {
                const int p = start + model.BandWidths()[i] / 2;
                slow[p] = height;
                peaks.push_back(p);
            }
            start += model.BandWidths()[i];
        }
        model.SetSlowPower(slow.data(), static_cast<std::int32_t>(slow.size()));
    }
};

TEST(MaskingModelTest, TonalPeaksAreAttenuatedByTheirBandFactor) {
    PeakFixture f(0, {20, 30}, 100.0f);
    EXPECT_EQ(f.model.SlowPower(), f.slow);
    f.model.AttenuateTonalPeaks(f.masker.data(), 2);
    const int bandOf[2] = {20, 30};
    for (int k = 0; k < 321; ++k) {
        float expected = 1.0f;
        for (int j = 0; j < 2; ++j) {
            if (std::abs(k - f.peaks[j]) <= 1) expected = f.model.PeakFactors()[bandOf[j]];
        }
        EXPECT_EQ(f.masker[k], expected) << k;
    }

    // A peak less than 7 dB above its neighbourhood, or a masker below the
    // threshold in quiet, is left alone.
    PeakFixture low(0, {20, 30}, 4.0f);
    low.model.AttenuateTonalPeaks(low.masker.data(), 2);
    EXPECT_EQ(low.masker, std::vector<float>(321, 1.0f));
    PeakFixture quiet(0, {20, 30}, 100.0f);
    std::vector<float> tiny(321, 1e-9f);
    quiet.model.AttenuateTonalPeaks(tiny.data(), 2);
    EXPECT_EQ(tiny, std::vector<float>(321, 1e-9f));
}

TEST(MaskingModelTest, PeakCountScalesTheWholeMasker) {
    // Preset 2 counts peaks standing 17 dB (0.01) or 20 dB (0.02 with more
    // than two channels) above their neighbourhood; enough of them scale
    // every masker value.
    std::vector<int> many, some;
    for (int i = 14; i < 38; ++i) many.push_back(i);  // 24 bands of three bins or more
    for (int i = 14; i < 26; ++i) some.push_back(i);  // 12
    struct Case {
        std::vector<int> bands;
        std::int32_t preset, channels;
        float scale;
    };
    const Case cases[] = {
        {many, 2, 2, 0.1f}, {many, 2, 6, 0.01f}, {some, 2, 6, 0.1f},
        {some, 2, 2, 1.0f}, {many, 0, 2, 1.0f},  // no counting without the flag
    };
    for (const Case& c : cases) {
        PeakFixture f(c.preset, c.bands, 1000.0f);
        f.model.AttenuateTonalPeaks(f.masker.data(), c.channels);
        for (int k = 0; k < 321; ++k) {
            const bool peak = std::any_of(f.peaks.begin(), f.peaks.end(), [&](int p) { return std::abs(k - p) <= 1; });
            if (peak) continue;
            ASSERT_FLOAT_EQ(f.masker[k], c.scale) << "bands " << c.bands.size() << " channels " << c.channels;
        }
    }
}

TEST(MaskingModelTest, ThresholdOutputReusesItsCapacity) {
    MaskingModel m = MakeModel();
    std::vector<float> out(600, -1.0f);
    const float* data = out.data();
    Spectrum x(kBins, Complex32f{1.0f, 0.0f});
    m.Analyse(x.data(), &out, 2);
    EXPECT_EQ(out.size(), 321u);
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out, m.Thresholds());
}

}  // namespace
