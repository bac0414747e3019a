/*
 * Checks BandActivityAnalyser against a slow double-precision model of its level, and against
 * fixed expectations for band edges, tapers, optional outputs, transform ownership, refused
 * set-ups and heap use. An AnalyserSetup drives both sides: MakeAnalyser hands it to Init,
 * ReferenceLevel works through the same fields, and Tones builds the signal that both are fed.
 * Init comes before Analyse, after which Level and GetSpectrum report on the buffer last measured.
 * The tests share no state, so their order does not matter.
 */
#include "watermark/BandActivityAnalyser.hpp"

#include <gtest/gtest.h>
#include <test_helpers/CountingAllocator.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "dsp/RealFft.hpp"

namespace {

using AudioWM::BandActivityAnalyser;
using AudioWM::FilterSettings;
using AudioWM::SignalParams;

// Lets unique_ptr release a transform through RealFft::Destroy, the counterpart of
// RealFft::Create, instead of plain delete.
struct FftDeleter {
    void operator()(RealFft* p) const { RealFft::Destroy(p); }
};

// The settings record as the detectors' activity monitor makes it.
FilterSettings EnabledSettings() { return FilterSettings(true); }

// The cases fill this by position, as in {4, 0, 1.0, 0}, so reordering the fields would change
// what they test without a compile error.
struct AnalyserSetup {
    std::int32_t divisor = 1;
    // Non-zero leaves magnitudes and level unscaled; zero brings in the gain and the division by
    // 1000 seen in ReferenceLevel.
    std::int32_t raw = 1;
    double rangeFactor = 1.0;
    std::int32_t pilotType = 0;
};

// The level worked out independently of the analyser: taper in double
// precision, a plain DFT of the band bins, the clipped mean, the peak count
// and the noise rule.
struct Reference {
    double level = 0.0;
    std::int32_t lower = 0;
    // One past the last band bin, so upper - lower is the number of bins measured, for example 853
    // - 25 = 828.
    std::int32_t upper = 0;
    std::int32_t peaks = 0;
    std::int32_t outliers = 0;
};

// A four-term cosine window of 2 * half points. Index 0 gives 0.00006 and index half gives 1, so
// indices below half rise and those from half to 2 * half - 1 fall.
double TaperValue(std::int32_t i, std::int32_t half) {
    const double w = 2.0 * M_PI * i / (2.0 * half);
    return 0.35875 - 0.48829 * std::cos(w) + 0.14128 * std::cos(2.0 * w) - 0.01168 * std::cos(3.0 * w);
}

Reference ReferenceLevel(const std::vector<float>& x, const AnalyserSetup& setup) {
    const FilterSettings settings = EnabledSettings();
    const SignalParams params;
    const std::int32_t d = setup.divisor;
    const std::int32_t length = settings.lengthValue / d;
    const std::int32_t taper = 512 / d;
    const auto n = static_cast<std::int32_t>(x.size());

    // Samples past the end of a short buffer stay zero. A buffer longer than the transform is cut,
    // yet its falling taper is still placed from the buffer's own end.
    std::vector<double> y(static_cast<std::size_t>(length), 0.0);
    for (std::int32_t i = 0; i < std::min(n, length); ++i) {
        double w = 1.0;
        // Testing the end first makes the falling taper win where the two overlap. With n = 300
        // and taper = 512, n - taper is -212, so the whole buffer falls and j starts at 212.
        if (i >= n - taper) {
            const std::int32_t j = i - (n - taper);
            // With a pilot tone the fall starts on the window's peak, otherwise one step below it.
            // For a taper of 512 the indices run from 512 to 1023 in the first case and from 511
            // down to 0 in the second.
            w = setup.pilotType != 0 ? TaperValue(taper + j, taper) : TaperValue(taper - 1 - j, taper);
        } else if (i < taper) {
            w = TaperValue(i, taper);
        }
        y[i] = x[i] * w;
    }

    Reference ref;
    const std::int32_t bins = length / 2 + 1;
    const double scale = 2.0 / settings.sampleRate * setup.rangeFactor * d;
    // Edges beyond the last bin stop there.
    ref.lower = static_cast<std::int32_t>(std::min<double>(bins, bins * (params.lowBandEdge * scale)));
    // The limit is applied while the value is still a double, before the cast truncates it. With
    // divisor 4 there are 513 bins and the upper edge works out at 855, so it becomes 513.
    ref.upper = static_cast<std::int32_t>(std::min<double>(bins, bins * (params.highBandEdge * scale)));
    // This multiplies power, so magnitudes grow by its root: divisor 4 gives 4 here and doubles
    // them. For divisor 1 the product is 0.25, and the maximum keeps it from shrinking them.
    const double gain = setup.raw != 0 ? 1.0 : std::max(1.0, (d * 0.5) * (d * 0.5));

    // One period is tabulated up front, because the plain DFT below needs about 828 * 4096 sine
    // and cosine values at divisor 1.
    std::vector<double> cosTable(static_cast<std::size_t>(length));
    std::vector<double> sinTable(static_cast<std::size_t>(length));
    for (std::int32_t i = 0; i < length; ++i) {
        cosTable[i] = std::cos(2.0 * M_PI * i / length);
        sinTable[i] = std::sin(2.0 * M_PI * i / length);
    }
    std::vector<double> m;
    for (std::int32_t k = ref.lower; k < ref.upper; ++k) {
        double re = 0.0;
        double im = 0.0;
        std::int64_t phase = 0;
        for (std::int32_t i = 0; i < length; ++i) {
            re += y[i] * cosTable[phase];
            im -= y[i] * sinTable[phase];
            // Equals k * i modulo length. The tables hold one full period, so wrapping keeps the
            // index in range without changing the value looked up.
            phase = (phase + k) % length;
        }
        m.push_back(std::sqrt((re * re + im * im) * gain));
    }
    // Held as a double so that peaks / count and outliers / count below are not integer divisions.
    // The band must hold at least one bin, or the mean is not a number.
    const auto count = static_cast<double>(m.size());
    double mean = 0.0;
    double power = 0.0;
    double largest = 0.0;
    for (double v : m) {
        mean += v;
        power += v * v;
        largest = std::max(largest, v);
    }
    mean /= count;
    // For nearly equal magnitudes rounding can push the variance slightly below zero; the maximum
    // keeps the square root defined.
    const double clip = mean + 3.0 * std::sqrt(std::max(0.0, power / count - mean * mean));
    double sum = 0.0;
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (double v : m) {
        // An outlier still counts towards the mean, but with the clip value, which limits how far
        // one strong tone can lift the level.
        sum += std::min(v, clip);
        ref.outliers += v > clip ? 1 : 0;
        // A peak is recognised one bin late, when the value drops again: for 1, 3, 2 the 3 is
        // counted on reaching the 2. The strict comparisons leave out flat tops, and the last bin
        // cannot count.
        if (previous > v && previous > beforePrevious && previous > 0.1 * largest) ++ref.peaks;
        beforePrevious = previous;
        previous = v;
    }
    ref.level = sum / count / (setup.raw != 0 ? 1.0 : 1000.0) / d;
    // Many peaks with hardly an outlier is taken as noise and replaces the measured level. Tones
    // on every 2nd bin put peaks at about 0.5 of the bins, over the 0.3 limit; every 4th bin gives
    // about 0.25 and stays under it.
    if (ref.peaks / count > 0.3 && ref.outliers / count < 0.005) ref.level = 5e-6;
    return ref;
}

// Equal-amplitude cosines at the centres of every `spacing`-th band bin of the
// transform (so equal band energies), random phases, plus an optional strong
// tone at `loudBin`.
std::vector<float> Tones(std::int32_t n, std::int32_t length, std::int32_t first, std::int32_t last,
                         std::int32_t spacing, double loudAmplitude = 0.0, std::int32_t loudBin = 0) {
    // The fixed seed makes repeated calls with the same arguments return the same signal. Without
    // the random phases the cosines would all peak together at sample 0.
    std::mt19937 gen(1234);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
    std::vector<double> acc(static_cast<std::size_t>(n), 0.0);
    for (std::int32_t k = first; k < last; k += spacing) {
        const double p = phase(gen);
        for (std::int32_t i = 0; i < n; ++i) acc[i] += 0.01 * std::cos(2.0 * M_PI * k * i / length + p);
    }
    if (loudAmplitude > 0.0) {
        for (std::int32_t i = 0; i < n; ++i) acc[i] += loudAmplitude * std::cos(2.0 * M_PI * loudBin * i / length);
    }
    return std::vector<float>(acc.begin(), acc.end());
}

// Passes no transform, so the analyser has to make its own. The pilot type travels inside
// SignalParams, while the other three settings are separate arguments of Init.
BandActivityAnalyser MakeAnalyser(const AnalyserSetup& setup) {
    SignalParams params;
    params.pilotType = setup.pilotType;
    BandActivityAnalyser analyser;
    analyser.Init(EnabledSettings(), params, nullptr, 0, setup.divisor, setup.rangeFactor, setup.raw);
    return analyser;
}

TEST(BandActivityAnalyserTest, LevelMatchesDoublePrecisionReference) {
    struct Case {
        const char* what;
        AnalyserSetup setup;
        std::int32_t n;
        std::int32_t spacing;
        double loud;
        bool noiseLike;
    };
    // Tones across the band of the default parameters (bins 25 to 853 of
    // 4096 with divisor 1).
    const Case cases[] = {
        {"equal energies every 4th bin, raw", {1, 1, 1.0, 0}, 4096, 4, 0.0, false},
        {"equal energies every 4th bin, scaled, divisor 4", {4, 0, 1.0, 0}, 1024, 4, 0.0, false},
        {"equal energies every 3rd bin with an outlier, short buffer", {1, 0, 1.0, 0}, 1500, 3, 0.5, false},
        {"equal energies every 5th bin, falling taper of the pilot tone", {2, 1, 1.0, 1}, 2048, 5, 0.0, false},
        {"equal energies every 2nd bin look like noise", {1, 1, 1.0, 0}, 4096, 2, 0.0, true},
        {"narrowed band", {1, 1, 0.5, 0}, 4096, 4, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BandActivityAnalyser analyser = MakeAnalyser(c.setup);
        const std::int32_t length = analyser.TransformLength();
        const std::int32_t lower = analyser.LowerBin();
        const std::int32_t upper = analyser.UpperBin();
        // The tones stay three bins inside both band edges, and the loud one, if there is one,
        // sits mid-band, at bin 439 for edges 25 and 853.
        const std::vector<float> x = Tones(c.n, length, lower + 3, upper - 3, c.spacing, c.loud, (lower + upper) / 2);
        const Reference ref = ReferenceLevel(x, c.setup);
        // Levels are comparable only over the same bins, so differing edges end the test here.
        ASSERT_EQ(analyser.LowerBin(), ref.lower);
        ASSERT_EQ(analyser.UpperBin(), ref.upper);
        // Confirms that the signal really triggers, or avoids, the noise rule as the case claims.
        // Exact comparison works because the reference assigns this same literal.
        ASSERT_EQ(ref.level == 5e-6, c.noiseLike) << "peaks " << ref.peaks << " outliers " << ref.outliers;
        if (c.loud > 0.0) {
            ASSERT_GT(ref.outliers, 0);
        }

        analyser.Analyse(x.data(), c.n, false);
        if (c.noiseLike) {
            EXPECT_EQ(analyser.Level(), BandActivityAnalyser::kNoiseLevel);
        } else {
            // The tolerance is relative, one part in ten thousand, since levels differ in scale
            // between raw and scaled cases.
            EXPECT_NEAR(analyser.Level(), ref.level, 1e-4 * ref.level);
        }
    }
}

TEST(BandActivityAnalyserTest, GeometryFollowsTheDivisorAndRangeFactor) {
    struct Case {
        AnalyserSetup setup;
        std::int32_t taper, length, lower, upper;
    };
    // lower = trunc((M/2 + 1) * 300 * 2 / 48000 * x * divisor), upper alike with 10000 Hz.
    const Case cases[] = {
        {{1, 1, 1.0, 0}, 512, 4096, 25, 853},
        {{2, 1, 1.0, 0}, 256, 2048, 25, 854},
        {{4, 1, 1.0, 0}, 128, 1024, 25, 513},  // the upper edge stops at the last bin
        {{1, 1, 0.5, 0}, 512, 4096, 12, 426},
        {{1, 1, 3.0, 0}, 512, 4096, 76, 2049},  // the upper edge stops at the last bin
    };
    for (const Case& c : cases) {
        const BandActivityAnalyser analyser = MakeAnalyser(c.setup);
        EXPECT_TRUE(analyser.IsEnabled());
        EXPECT_EQ(analyser.TaperLength(), c.taper);
        EXPECT_EQ(analyser.TransformLength(), c.length);
        EXPECT_EQ(analyser.LowerBin(), c.lower);
        EXPECT_EQ(analyser.UpperBin(), c.upper);
        EXPECT_EQ(analyser.Level(), BandActivityAnalyser::kInitialLevel);
        std::int32_t count = 0;
        // The spectrum buffer exists straight after Init, before a first Analyse, and its count is
        // in complex bins.
        EXPECT_NE(analyser.GetSpectrum(&count), nullptr);
        EXPECT_EQ(count, c.length / 2 + 1);
    }
}

// Either a clear flag or a zero enableCount is enough to disable the analyser. Init then succeeds,
// and Analyse leaves the level alone.
TEST(BandActivityAnalyserTest, DisabledAnalyserKeepsItsInitialLevel) {
    FilterSettings plain;  // flag A clear
    FilterSettings noCount(true);
    noCount.enableCount = 0;
    const std::vector<float> x = Tones(4096, 4096, 30, 840, 4);
    for (const FilterSettings* settings : {&plain, &noCount}) {
        BandActivityAnalyser analyser;
        analyser.Init(*settings, SignalParams(), nullptr, 0, 1, 1.0, 1);
        EXPECT_FALSE(analyser.IsEnabled());
        EXPECT_EQ(analyser.TransformLength(), 0);
        analyser.Analyse(x.data(), 4096, false);
        EXPECT_EQ(analyser.Level(), BandActivityAnalyser::kInitialLevel);
        // Starts at -1 so that the check for 0 proves GetSpectrum writes the count even when it
        // returns null.
        std::int32_t count = -1;
        EXPECT_EQ(analyser.GetSpectrum(&count), nullptr);
        EXPECT_EQ(count, 0);
    }
}

TEST(BandActivityAnalyserTest, SilenceAndEmptyInput) {
    BandActivityAnalyser analyser = MakeAnalyser({});
    const std::vector<float> zeros(4096, 0.0f);
    analyser.Analyse(zeros.data(), 4096, false);
    // Exactly zero rather than the noise level: equal magnitudes form no peaks under the strict
    // comparisons, so the noise rule does not apply.
    EXPECT_EQ(analyser.Level(), 0.0f);

    const std::vector<float> x = Tones(4096, 4096, 30, 840, 4);
    analyser.Analyse(x.data(), 4096, false);
    const float level = analyser.Level();
    EXPECT_GT(level, 0.0f);
    analyser.Analyse(nullptr, 4096, false);
    analyser.Analyse(x.data(), 0, false);
    EXPECT_EQ(analyser.Level(), level);  // nothing measured, nothing changed
}

TEST(BandActivityAnalyserTest, TapersAtBothEndsOfTheBuffer) {
    const std::vector<float> ones(2048, 1.0f);
    for (std::int32_t pilot : {0, 1}) {
        SCOPED_TRACE(pilot);
        BandActivityAnalyser analyser = MakeAnalyser({1, 1, 1.0, pilot});
        std::vector<float> y;
        analyser.Analyse(ones.data(), 2048, false, &y);
        ASSERT_EQ(y.size(), 2048u);
        const std::int32_t t = 512;
        for (std::int32_t i = 0; i < t; ++i) EXPECT_NEAR(y[i], TaperValue(i, t), 1e-6) << i;
        // Between the tapers samples must pass through unchanged, hence the exact comparison.
        for (std::int32_t i = t; i < 2048 - t; ++i) ASSERT_EQ(y[i], 1.0f) << i;
        for (std::int32_t j = 0; j < t; ++j) {
            // Without a pilot tone the rising taper mirrored; with one the
            // second half of the window.
            const double want = pilot == 0 ? TaperValue(t - 1 - j, t) : TaperValue(t + j, t);
            EXPECT_NEAR(y[2048 - t + j], want, 1e-6) << j;
        }
        if (pilot == 0) {
            // The mirrored taper ends on the window's index 0, the same value the buffer starts
            // with. The pilot variant ends on index 1023, so this does not hold there.
            EXPECT_EQ(y[2047], y[0]);
        }
    }

    // A buffer shorter than two tapers: the falling taper wins where they meet.
    BandActivityAnalyser analyser = MakeAnalyser({});
    // Here 300 samples are fewer than even one taper of 512, so the buffer starts 212 steps into
    // the fall and ends on index 0.
    std::vector<float> y;
    analyser.Analyse(ones.data(), 300, false, &y);
    ASSERT_EQ(y.size(), 300u);
    for (std::int32_t i = 0; i < 300; ++i) EXPECT_NEAR(y[i], TaperValue(511 - (i + 212), 512), 1e-6) << i;
}

TEST(BandActivityAnalyserTest, OptionalOutputs) {
    BandActivityAnalyser analyser = MakeAnalyser({});
    const std::vector<float> x = Tones(4096, 4096, 30, 840, 4);
    std::vector<float> magnitudes;
    std::vector<float> spectrum;
    analyser.Analyse(x.data(), 4096, true, nullptr, &magnitudes, &spectrum);
    ASSERT_EQ(magnitudes.size(), 828u);
    // Real and imaginary parts alternate, so the 2049 bins take 4098 floats.
    ASSERT_EQ(spectrum.size(), 4098u);
    const float level = analyser.Level();
    // The magnitudes are those of the spectrum's band bins.
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        const float re = spectrum[2 * (k + 25)];
        const float im = spectrum[2 * (k + 25) + 1];
        EXPECT_FLOAT_EQ(magnitudes[k], std::sqrt(re * re + im * im));
    }
    analyser.Analyse(x.data(), 4096, false);
    EXPECT_EQ(analyser.Level(), level);
    std::int32_t count = 0;
    const float* own = analyser.GetSpectrum(&count);
    ASSERT_EQ(count, 2049);
    // The copy handed out earlier must match the analyser's own buffer bit for bit, though the
    // third argument differed between the two calls.
    for (std::int32_t i = 0; i < 2 * count; ++i) ASSERT_EQ(own[i], spectrum[i]) << i;

    // With a pilot tone the spectrum stays in the analyser.
    BandActivityAnalyser pilot = MakeAnalyser({1, 1, 1.0, 1});
    std::vector<float> untouched;
    pilot.Analyse(x.data(), 4096, false, nullptr, nullptr, &untouched);
    EXPECT_TRUE(untouched.empty());
}

// The transform is owned by the test and outlives the analysers, which are destroyed at the end of
// each loop pass.
TEST(BandActivityAnalyserTest, SuppliedTransformIsUsedAndNotFreed) {
    std::unique_ptr<RealFft, FftDeleter> fft(RealFft::Create(4096));
    const std::vector<float> x = Tones(4096, 4096, 30, 840, 4);
    float levelOwn = 0.0f;
    {
        BandActivityAnalyser own = MakeAnalyser({});
        own.Analyse(x.data(), 4096, false);
        levelOwn = own.Level();
    }
    for (std::int32_t length : {4096, 1024}) {  // 1024: not the analyser's length, it makes its own
        BandActivityAnalyser analyser;
        analyser.Init(EnabledSettings(), SignalParams(), fft.get(), length, 1, 1.0, 1);
        analyser.Analyse(x.data(), 4096, false);
        EXPECT_EQ(analyser.Level(), levelOwn);
    }
    // Still usable after the analysers are gone (ASan catches a double free).
    std::vector<float> out(4098);
    RealFft::Forward(fft.get(), 4096, x.data(), out.data());
}

// Starts from a working analyser to show that a failed Init does not leave the earlier set-up
// active.
TEST(BandActivityAnalyserTest, BadSetUpIsRefusedAndLeavesTheAnalyserDisabled) {
    BandActivityAnalyser analyser = MakeAnalyser({});
    ASSERT_TRUE(analyser.IsEnabled());
    EXPECT_THROW(analyser.Init(EnabledSettings(), SignalParams(), nullptr, 0, 0, 1.0, 1), std::invalid_argument);
    EXPECT_FALSE(analyser.IsEnabled());
    EXPECT_EQ(analyser.Level(), BandActivityAnalyser::kInitialLevel);

    FilterSettings tiny(true);
    // Integer division makes this 3 / 2 = 1, a transform length that Init refuses.
    tiny.lengthValue = 3;
    EXPECT_THROW(analyser.Init(tiny, SignalParams(), nullptr, 0, 2, 1.0, 1), std::invalid_argument);
    // A divisor of 0 is harmless while disabled.
    EXPECT_NO_THROW(analyser.Init(FilterSettings(), SignalParams(), nullptr, 0, 0, 1.0, 1));
}

TEST(BandActivityAnalyserTest, AnalyseAllocatesNothingOnceInitialised) {
    // The counter sees allocations (the replacement is the one in use).
    std::unique_ptr<std::vector<int>> probe;
    {
        test_helpers::AllocationCounter counter;
        probe = std::make_unique<std::vector<int>>(10);
        // The vector object and its ten-element buffer account for the two allocations. Without
        // this check, a counter that saw nothing would let the zero count below pass.
        ASSERT_GE(counter.Count(), 2);
    }
    probe.reset();

    BandActivityAnalyser analyser = MakeAnalyser({2, 0, 1.0, 0});
    const std::vector<float> x = Tones(1024, 2048, 15, 420, 4);
    std::vector<float> magnitudes;
    // Done before counting starts, because growing the empty list allocates; later calls of the
    // same size can reuse its capacity.
    analyser.Analyse(x.data(), 1024, false, nullptr, &magnitudes);  // sizes the caller's list
    {
        test_helpers::AllocationCounter counter;
        for (int i = 0; i < 50; ++i) {
            analyser.Analyse(x.data(), 1024, false);
            analyser.Analyse(x.data(), 1024, false, nullptr, &magnitudes);
        }
        EXPECT_EQ(counter.Count(), 0);
    }
    EXPECT_GT(analyser.Level(), 0.0f);
}

}  // namespace
