/*
 * Checks a filter that gives the bins of a frequency band unit magnitude, keeps their phase and
 * zeroes the rest. Tests on single spectra call Whiten on 513 bins and compare magnitudes with
 * closed formulas for the plain, ramped and regularised forms. Tests on sample streams call Run
 * and compare its overlap-added output with a slow double-precision DFT in Reference. The settings
 * object is filled in before the filter is constructed from its address and stays alive as long as
 * the filter does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "NoiseSignals.hpp"
#include "watermark/ShapingFilter.hpp"

namespace {

using namespace AudioWM;
using namespace AudioWM::testing;
using cd = std::complex<double>;
constexpr double kPi = 3.141592653589793;

// Widens both parts to double first, so the test's own rounding does not use up tolerances as
// tight as 1e-6.
double Magnitude(Complex32f x) { return std::hypot(double(x.re), double(x.im)); }

// Band 300 - 10000 Hz at 48 kHz: bins [6, 213) of a 1024-point frame.
SignalParams Params() {
    SignalParams p;
    p.lowBandEdge = 300.0f;
    p.highBandEdge = 10000.0f;
    p.symbolLength = 16384;
    return p;
}

TEST(SpectralShapingFilterTest, Construction) {
    FilterSettings settings(true);
    SpectralShapingFilter plain(&settings, Params(), 1);
    // 300 / 48000 * 1024 is 6.4 and 10000 / 48000 * 1024 is 213.33; adding 0.5 and truncating
    // gives 6 and 213.
    EXPECT_EQ(plain.LowBin(), 6);
    EXPECT_EQ(plain.HighBin(), 213);
    EXPECT_EQ(plain.Flags(), 0);
    EXPECT_EQ(plain.RampSize(), 0);

    settings.rampEnabled = true;
    settings.regularisedMode = true;
    settings.sampleRate = 44100.0;
    SpectralShapingFilter flagged(&settings, Params(), 1);
    // The two switches together give 3, against 0 with both off.
    EXPECT_EQ(flagged.Flags(), 3);
    EXPECT_EQ(flagged.LowBin(), 7);     // trunc(300 / 44100 * 1024 + 0.5)
    EXPECT_EQ(flagged.HighBin(), 232);  // trunc(10000 / 44100 * 1024 + 0.5)

    SignalParams bad = Params();
    bad.symbolLength = 0;
    try {
        SpectralShapingFilter f(&settings, bad, 1);
        // Reached when the constructor fails to throw. The try block replaces EXPECT_THROW because
        // the message text is compared too.
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Length must be > 1");
    }
    EXPECT_THROW(SpectralShapingFilter(nullptr, Params(), 1), std::invalid_argument);
}

TEST(SpectralShapingFilterTest, DefaultSettingsGiveUnitBandWhateverModeAndStrength) {
    FilterSettings settings(true);  // the pattern generator's settings
    SpectralShapingFilter f(&settings, Params(), 1);
    for (std::int32_t mode : {0, 1, 3, 5}) {
        for (float strength : {0.3f, 1.0f}) {
            for (bool ramp : {false, true}) {
                std::vector<Complex32f> x = RandomSpectrum(513, 1u);
                // A bin without energy has no phase to keep; dividing it by its own magnitude
                // would give NaN, which ASSERT_NEAR rejects.
                x[100] = {0.0f, 0.0f};
                // With the ramp and regularisation switches off in the settings, the ramp
                // argument, mode and strength of the call must have no effect.
                f.Whiten(x.data(), 513, ramp, mode, false, strength);
                for (std::int32_t k = 0; k < 513; ++k) {
                    // The band is half open: bin 6 is kept, bin 213 is already zero.
                    const double expected = (k >= 6 && k < 213 && k != 100) ? 1.0 : 0.0;
                    ASSERT_NEAR(Magnitude(x[k]), expected, 1e-6) << mode << " " << k;
                }
            }
        }
    }
}

TEST(SpectralShapingFilterTest, RampWeighting) {
    FilterSettings settings(true);
    settings.rampEnabled = true;
    for (bool plainLoops : {false, true}) {
        // Both loop variants must meet the same expectations. The choice is made before the filter
        // is built.
        settings.SetPlainLoops(plainLoops);
        SpectralShapingFilter f(&settings, Params(), 1);
        const std::vector<Complex32f> in = RandomSpectrum(513, 2u);
        std::vector<Complex32f> x = in;
        f.Whiten(x.data(), 513, true, 3, false, 1.0f);
        EXPECT_EQ(f.RampSize(), 513);
        for (std::int32_t k = 6; k < 213; ++k) {
            // The weight grows linearly with the bin index over the whole spectrum, not over the
            // band: bin 100 gets 100 / 513, about 0.195.
            ASSERT_NEAR(Magnitude(x[k]), k / 513.0, 1e-6) << k;
            // phase kept
            ASSERT_NEAR(std::arg(cd(x[k].re, x[k].im)), std::arg(cd(in[k].re, in[k].im)), 1e-5) << k;
        }
        // Without the ramp flag the ramp switch alone does nothing.
        x = in;
        f.Whiten(x.data(), 513, false, 0, false, 1.0f);
        EXPECT_NEAR(Magnitude(x[100]), 1.0, 1e-6);
    }
}

TEST(SpectralShapingFilterTest, RegularisedNormalisation) {
    struct Case {
        std::int32_t mode;
        bool extended;
        // Constant under the root in m / sqrt(m * m + a * strength), the expected magnitude of a
        // bin of magnitude m.
        double a;
    };
    // Modes 1 and 2 have the same constant in both tables, mode 3 doubles from 5e-5 to 1e-4 with
    // the extended one, and modes 4 and 5 are tried with that one alone.
    const Case cases[] = {{1, false, 1e-5}, {2, false, 5e-5}, {3, false, 5e-5}, {1, true, 1e-5},
                          {2, true, 5e-5},  {3, true, 1e-4},  {4, true, 2e-4},  {5, true, 5e-4}};
    for (const Case& c : cases) {
        for (bool plainLoops : {false, true}) {
            FilterSettings settings(true);
            settings.regularisedMode = true;
            settings.extendedConstants = c.extended;
            settings.SetPlainLoops(plainLoops);
            SpectralShapingFilter f(&settings, Params(), 1);
            std::vector<Complex32f> x = RandomSpectrum(513, 3u);
            // The constant shows in weak bins: with a * strength = 2.5e-5, magnitude 1 still gives
            // about 0.99999, while magnitude 0.005 gives 0.707.
            for (std::int32_t k = 6; k < 213; k += 3) x[k] = {x[k].re * 1e-3f, x[k].im * 1e-3f};  // weak bins
            x[50] = {0.0f, 0.0f};
            const std::vector<Complex32f> in = x;
            const float strength = 0.5f;
            f.Whiten(x.data(), 513, false, c.mode, false, strength);
            for (std::int32_t k = 0; k < 513; ++k) {
                double expected = 0.0;
                if (k >= 6 && k < 213) {
                    const double m = Magnitude(in[k]);
                    expected = m / std::sqrt(m * m + c.a * strength);
                }
                // The tolerance is relative, 1e-5 of the expected value, with a floor of 1e-7 so
                // that bins expected to be zero or tiny still have some room.
                ASSERT_NEAR(Magnitude(x[k]), expected, 1e-5 * std::max(expected, 1e-2)) << c.mode << " " << k;
            }
            EXPECT_EQ(Magnitude(x[50]), 0.0);
        }
    }

    // The split switch: from bin 96 on the strength is raised by sqrt(2).
    FilterSettings settings(true);
    settings.regularisedMode = true;
    settings.splitRegularisation = true;
    SpectralShapingFilter f(&settings, Params(), 1);
    std::vector<Complex32f> x(513, Complex32f{0.003f, 0.004f});  // magnitude 0.005
    f.Whiten(x.data(), 513, false, 3, false, 0.5f);
    // Both terms under the root are 25e-6 here, so bin 95 comes out at about 0.7071; the raised
    // strength in the next check lowers bin 96 to about 0.6436.
    EXPECT_NEAR(Magnitude(x[95]), 0.005 / std::sqrt(25e-6 + 5e-5 * 0.5), 1e-6);
    EXPECT_NEAR(Magnitude(x[96]), 0.005 / std::sqrt(25e-6 + 5e-5 * 0.5 * 1.4142135), 1e-6);
    // ... and a zero strength leaves zero bins zero.
    std::vector<Complex32f> zero(513, Complex32f{0.0f, 0.0f});
    // Without strength the denominator of a zero bin is zero as well, so the filter has to avoid 0
    // / 0; a NaN would fail the comparison below.
    f.Whiten(zero.data(), 513, false, 3, false, 0.0f);
    for (const Complex32f& v : zero) EXPECT_EQ(Magnitude(v), 0.0);
}

// The filter computed directly: per frame a double-precision DFT of the
// windowed samples, unit magnitude over [lo, hi) of the first `used` bins, an
// inverse of the synthesis length, the synthesis window, overlap-add.
std::vector<double> Reference(const std::vector<float>& in, int n, int length, int hop, int c, int lo, int hi,
                              const float* wa, const float* ws) {
    // Counts frames that overlap by half. With n 3000, length 1024 and hop 512 this is 2 + 2 = 4
    // frames, the last one ending at sample 2560.
    const int frames = (n - hop) / length + n / length;
    const int outFrame = length / c;
    // A synthesis frame spans two output hops, so frames + 1 hops hold the last frame exactly.
    std::vector<double> out(static_cast<std::size_t>((frames + 1) * hop / c), 0.0);
    for (int k = 0; k < frames; ++k) {
        std::vector<cd> bins(static_cast<std::size_t>(outFrame / 2 + 1));
        // The second bound drops bins the shorter output frame cannot hold; bins not visited stay
        // zero.
        for (int q = lo; q < hi && q <= outFrame / 2; ++q) {
            cd x = 0;
            for (int m = 0; m < length; ++m) {
                x += double(in[k * hop + m]) * wa[m] * std::polar(1.0, -2.0 * kPi * q * m / length);
            }
            bins[q] = x / std::abs(x);
        }
        for (int m = 0; m < outFrame; ++m) {
            // The first and the last bin occur once in the full spectrum, and the last one
            // alternates in sign from sample to sample.
            double v = bins[0].real() + bins[outFrame / 2].real() * ((m % 2) ? -1.0 : 1.0);
            // Each inner bin also stands for its mirrored conjugate, hence twice the real part.
            for (int q = 1; q < outFrame / 2; ++q)
                v += 2.0 * (bins[q] * std::polar(1.0, 2.0 * kPi * q * m / outFrame)).real();
            out[static_cast<std::size_t>(k * hop / c + m)] += v / outFrame * ws[m];
        }
    }
    return out;
}

TEST(SpectralShapingFilterTest, RunMatchesDirectReference) {
    FilterSettings settings(true);
    struct Case {
        std::int32_t a, h, c;
        bool doubled, ramp;
        std::int32_t n;
    };
    // The generator's call (h 1024, c 1, ramp flag), the plain one, a
    // decimated output and the doubled frames.
    for (const Case& k : {Case{1, 1024, 1, false, true, 3000}, Case{1, 1024, 1, false, false, 2048},
                          Case{2, 1024, 2, false, false, 2600}, Case{1, 256, 1, true, false, 1300}}) {
        SpectralShapingFilter f(&settings, Params(), k.a);
        const std::vector<float> in = Noise(static_cast<std::size_t>(k.n), 4u);
        std::vector<float> out;
        f.Run(in.data(), out, k.ramp, k.h, k.c, 1.0f, k.n, 3, k.doubled);
        // Both layouts overlap by half: h 1024 gives length 1024 and hop 512, while doubled frames
        // with h 256 give length 512 and hop 256.
        const int length = k.doubled ? 2 * k.h : k.h;
        const int hop = k.doubled ? k.h : k.h / 2;
        const int scale = k.doubled ? 2 : 1;
        SpectralFrame analysis(1024 / length), synthesis(1024 / (length / k.c));
        // For doubled frames the band becomes [12, 426), which Reference cuts off at bin 256, the
        // last one of a 512-sample frame.
        const std::vector<double> ref =
            Reference(in, k.n, length, hop, k.c, 6 * scale, 213 * scale, analysis.GetWindow(), synthesis.GetWindow());
        ASSERT_EQ(out.size(), ref.size()) << k.h << " " << k.c;
        for (std::size_t m = 0; m < out.size(); ++m) ASSERT_NEAR(out[m], ref[m], 3e-5) << k.h << " " << k.c << " " << m;
    }

    // Fewer samples than one hop: no frames, hop / c zeros.
    SpectralShapingFilter f(&settings, Params(), 2);
    // With h 1024 the hop is 512, so 400 samples give (400 - 512) / 1024 = 0 frames by truncation.
    // The seven ones in the output must be replaced, not appended to.
    const std::vector<float> in = Noise(400, 5u);
    std::vector<float> out(7, 1.0f);
    f.Run(in.data(), out, false, 1024, 2, 1.0f, 400, 3, false);
    EXPECT_EQ(out, std::vector<float>(256, 0.0f));
}

TEST(SpectralShapingFilterTest, RunRejectsFramesItCannotServe) {
    FilterSettings settings(true);
    // Built with 1 as the last argument; the decimated case of RunMatchesDirectReference passes 2
    // and makes the h 1024, c 2 call that throws here.
    SpectralShapingFilter f(&settings, Params(), 1);
    const std::vector<float> in(8192, 0.0f);
    std::vector<float> out;
    EXPECT_THROW(f.Run(in.data(), out, false, 1024, 2, 1.0f, 4096, 3, false),
                 std::invalid_argument);  // 512-sample synthesis needed
    EXPECT_THROW(f.Run(in.data(), out, false, 1024, 1, 1.0f, 4096, 3, true), std::invalid_argument);  // 2048 samples
    EXPECT_THROW(f.Run(in.data(), out, false, 768, 1, 1.0f, 4096, 3, false), std::invalid_argument);
    EXPECT_THROW(f.Run(in.data(), out, false, 1024, 0, 1.0f, 4096, 3, false), std::invalid_argument);
    EXPECT_THROW(f.Run(in.data(), out, false, 1024, 1, 1.0f, -1, 3, false), std::invalid_argument);
}

}  // namespace
