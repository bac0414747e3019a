/*
 * Tests the whitening, overlap-add synthesis and reference correlation of BandCorrelator, mostly
 * by recomputing the expected samples in double precision with a plain DFT. Make builds a
 * configured object, the tests push noise or hand-written bins through it, and InverseDft turns
 * the expected bins back into samples. The correlation test goes one layer down: patterns are
 * added and prepared into rows, then the CircCorrelator behind the object is searched for the lag
 * of a shifted pattern. Each test builds its own objects, so no state passes between them.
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
#include "watermark/BandCorrelator.hpp"
#include "watermark/CorrelationPeak.hpp"

namespace {

using namespace AudioWM;
using namespace AudioWM::testing;
using cd = std::complex<double>;
constexpr double kPi = 3.141592653589793;

float Magnitude(Complex32f x) { return std::hypot(x.re, x.im); }

// The band is given twice: lo and hi as bins for whitening, and 300 and 10000 over 48000 as
// fractions of the sample rate for the correlator.
std::unique_ptr<BandCorrelator> Make(std::int32_t length, std::int32_t decimation, std::int32_t lo, std::int32_t hi) {
    auto b = std::make_unique<BandCorrelator>();
    b->Init(length, decimation, lo, hi, static_cast<std::uint32_t>(decimation), 300.0 / 48000, 10000.0 / 48000, 1u);
    return b;
}

// Inverse of bins [0, n/2] of an n-point real spectrum (imaginary parts of
// bins 0 and n/2 ignored), divided by n, in double precision.
std::vector<double> InverseDft(const std::vector<cd>& bins, int n) {
    std::vector<double> y(static_cast<std::size_t>(n), 0.0);
    for (int m = 0; m < n; ++m) {
        // Bins 0 and n/2 have no mirrored partner, so they count once. The n/2 term is cos(pi m):
        // +1 for even m, -1 for odd m.
        double v = bins[0].real() + bins[static_cast<std::size_t>(n / 2)].real() * ((m % 2) ? -1.0 : 1.0);
        // An inner bin stands for itself and its conjugate at n - b; the two add up to twice the
        // real part.
        for (int b = 1; b < n / 2; ++b) v += 2.0 * (bins[b] * std::polar(1.0, 2.0 * kPi * b * m / n)).real();
        y[static_cast<std::size_t>(m)] = v / n;
    }
    return y;
}

TEST(BandCorrelatorTest, WhitenSpectrumFlags) {
    BandCorrelator b;
    b.SetBins(2, 5);
    std::vector<Complex32f> x = {{1, 1}, {2, 0}, {3, 4}, {0, 0}, {-0.001f, 0.0005f}, {5, 5}, {7, 0}};

    std::vector<Complex32f> plain = x;
    b.WhitenSpectrum(plain.data(), 7, false, false);
    for (std::size_t k : {0u, 1u, 5u, 6u}) EXPECT_EQ(Magnitude(plain[k]), 0.0f) << k;
    EXPECT_FLOAT_EQ(plain[2].re, 0.6f);  // unit magnitude, phase kept
    EXPECT_FLOAT_EQ(plain[2].im, 0.8f);
    EXPECT_EQ(Magnitude(plain[3]), 0.0f);  // a zero bin stays zero
    EXPECT_FLOAT_EQ(Magnitude(plain[4]), 1.0f);

    std::vector<Complex32f> floored = x;
    b.WhitenSpectrum(floored.data(), 7, false, true);
    for (std::size_t k = 2; k < 5; ++k) {
        const double m = std::hypot(double(x[k].re), double(x[k].im));
        // With the floor flag the divisor is sqrt(m^2 + 5e-7) instead of m, so strong bins still
        // come out near 1. For bin 4, m^2 is 1.25e-6 and the result is sqrt(1.25 / 1.75), about
        // 0.845.
        EXPECT_NEAR(Magnitude(floored[k]), m / std::sqrt(m * m + 5e-7), 1e-6) << k;
    }
    EXPECT_EQ(Magnitude(floored[3]), 0.0f);
    EXPECT_LT(Magnitude(floored[4]), 0.85f);  // a weak bin stays weaker

    std::vector<Complex32f> weighted = x;
    // A zero bin would stay zero, and the three weights could not add up to 1.
    weighted[3] = {0, -2};
    b.WhitenSpectrum(weighted.data(), 7, true, false);
    // The weight of bin k is k over the sum of the band's bin numbers, 2 + 3 + 4 = 9, whatever the
    // bin's own magnitude was.
    EXPECT_FLOAT_EQ(Magnitude(weighted[2]), 2.0f / 9);
    EXPECT_FLOAT_EQ(Magnitude(weighted[3]), 3.0f / 9);
    EXPECT_FLOAT_EQ(Magnitude(weighted[4]), 4.0f / 9);
    EXPECT_FLOAT_EQ(Magnitude(weighted[2]) + Magnitude(weighted[3]) + Magnitude(weighted[4]), 1.0f);

    // An empty band zeroes everything; a band beyond the spectrum stops at its end.
    std::vector<Complex32f> empty = x;
    b.SetBins(3, 3);
    b.WhitenSpectrum(empty.data(), 7, true, true);
    for (const Complex32f& v : empty) EXPECT_EQ(Magnitude(v), 0.0f);
    std::vector<Complex32f> cut = x;
    b.SetBins(5, 40);
    b.WhitenSpectrum(cut.data(), 7, true, false);
    // Of [5, 40) just bins 5 and 6 exist here. The divisor has to cover those alone, 5 + 6 = 11,
    // for the weights to add up to 1.
    EXPECT_FLOAT_EQ(Magnitude(cut[5]) + Magnitude(cut[6]), 1.0f);
}

TEST(BandCorrelatorTest, WhitenLengthsAndFrames) {
    auto full = Make(1024, 1, 6, 213);
    std::vector<float> out;
    const std::int32_t length = 4096;
    const std::vector<float> in = Noise(length + 512, 1u);
    full->Whiten(out, in.data(), length + 512);
    // Frames advance by half their length, so 8 frames of 1024 cover (8 + 1) * 512 = 4608 samples.
    EXPECT_EQ(out.size(), static_cast<std::size_t>(length + 512));  // 2L / 1024 frames
    EXPECT_EQ(full->WhitenOutputLength(length + 512, false, false), length + 512);

    auto dec = Make(512, 2, 6, 213);
    struct Case {
        bool da, ds;
        std::int32_t n, size;
    };
    // da says the input is already decimated, ds that the output is to be, so the size halves,
    // stays or doubles with the pair. For 300 and 0 samples no frame fits and the size is half a
    // decimated frame, 512 / 2 = 256.
    for (const Case& k : {Case{false, true, 4608, 2304}, Case{true, true, 2304, 2304}, Case{false, false, 4608, 4608},
                          Case{true, false, 2304, 4608}, Case{false, true, 300, 256}, Case{false, true, 0, 256}}) {
        dec->Whiten(out, in.data(), k.n, k.da, k.ds, false);
        EXPECT_EQ(out.size(), static_cast<std::size_t>(k.size)) << k.n << k.da << k.ds;
        EXPECT_EQ(dec->WhitenOutputLength(k.n, k.da, k.ds), k.size);
    }
    // Fewer samples than half a frame: no frames, zeros.
    dec->Whiten(out, in.data(), 300, false, true, false);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    EXPECT_THROW(dec->Whiten(out, in.data(), -1), std::invalid_argument);
}

TEST(BandCorrelatorTest, WhitenMatchesDirectReference) {
    // Decimation 2, band [6, 200) of the 1024-point frame; the three ways the
    // system whitens: full rate, full-rate analysis with decimated synthesis,
    // and decimated both ways (the input is then already decimated).
    auto b = Make(512, 2, 6, 200);
    const std::int32_t n = 2048 + 512;
    const std::vector<float> in = Noise(static_cast<std::size_t>(n), 3u);
    struct Case {
        bool da, ds, floor;
    };
    for (const Case& k : {Case{false, false, false}, Case{false, true, false}, Case{true, true, true}}) {
        std::vector<float> out;
        b->Whiten(out, in.data(), n, k.da, k.ds, k.floor);

        const int da = k.da ? 2 : 1, ds = k.ds ? 2 : 1;
        SpectralFrame fa(da), fs(ds);
        const int na = fa.GetLength(), ns = fs.GetLength();
        // Frames overlap by half: the first term counts those starting at odd half-frame offsets,
        // the second those at even ones. For na = 1024 that is 2 + 2 = 4, the last ending at 3 *
        // 512 + 1024 = 2560; for na = 512 it is 4 + 5 = 9.
        const int frames = (n - na / 2) / na + n / na;
        std::vector<double> ref(out.size(), 0.0);
        for (int i = 0; i < frames; ++i) {
            std::vector<cd> bins(static_cast<std::size_t>(ns / 2 + 1));
            for (int q = 0; q <= ns / 2; ++q) {
                // Bin q is the same frequency in the 1024-point frame at full rate and the
                // 512-point frame at half rate, so bins pass from analysis to synthesis without
                // renumbering.
                if (q < 6 || q >= 200) continue;
                cd x = 0;
                for (int m = 0; m < na; ++m) {
                    x += double(in[i * na / 2 + m]) * fa.GetWindow()[m] * std::polar(1.0, -2.0 * kPi * q * m / na);
                }
                bins[q] = k.floor ? x / std::sqrt(std::norm(x) + 5e-7) : x / std::abs(x);
            }
            const std::vector<double> y = InverseDft(bins, ns);
            for (int m = 0; m < ns; ++m) ref[i * ns / 2 + m] += y[m] * fs.GetWindow()[m];
        }
        for (std::size_t m = 0; m < out.size(); ++m) ASSERT_NEAR(out[m], ref[m], 2e-5) << k.da << k.ds << " " << m;
    }
}

TEST(BandCorrelatorTest, SynthesiseFromSpectra) {
    auto b = Make(512, 2, 6, 200);
    const std::vector<Complex32f> spectra = RandomSpectrum(2 * 213, 4u);
    struct Case {
        bool decimated;
        int frame;
    };
    for (const Case& k : {Case{true, 512}, Case{false, 1024}}) {  // 257 and 513 padded bins
        for (bool weight : {false, true}) {
            std::vector<float> out;
            b->SynthesiseFromSpectra(out, spectra.data(), 213, 2, k.decimated, weight);
            // Two half-overlapping frames span three half-frames: 768 samples decimated, 1536 at
            // full rate.
            ASSERT_EQ(out.size(), static_cast<std::size_t>(k.frame / 2 * 3));
            SpectralFrame frame(k.decimated ? 2 : 1);
            std::vector<double> ref(out.size(), 0.0);
            for (int s = 0; s < 2; ++s) {
                std::vector<cd> bins(static_cast<std::size_t>(k.frame / 2 + 1));
                for (int q = 6; q < 200; ++q) {
                    const Complex32f v = spectra[static_cast<std::size_t>(s * 213 + q)];
                    // 19885 is the sum of the bin numbers 6 to 199: 199 * 200 / 2 = 19900, less 1
                    // + 2 + 3 + 4 + 5 = 15.
                    bins[q] = cd(v.re, v.im) / std::abs(cd(v.re, v.im)) * (weight ? q / 19885.0 : 1.0);
                }
                const std::vector<double> y = InverseDft(bins, k.frame);
                for (int m = 0; m < k.frame; ++m) ref[s * k.frame / 2 + m] += y[m] * frame.GetWindow()[m];
            }
            for (std::size_t m = 0; m < out.size(); ++m) ASSERT_NEAR(out[m], ref[m], 2e-6) << m;
        }
    }
    // Fewer entries than the frame's bins are padded with zeros: 100 entries
    // decimated give 129 bins, read as the lower bins of the 257 the frame needs.
    auto wide = Make(512, 2, 6, 200);
    std::vector<float> out;
    wide->SynthesiseFromSpectra(out, spectra.data(), 100, 1, true, false);
    std::vector<cd> bins(257);
    for (int q = 6; q < 100; ++q)
        bins[q] = cd(spectra[q].re, spectra[q].im) / std::abs(cd(spectra[q].re, spectra[q].im));
    const std::vector<double> y = InverseDft(bins, 512);
    SpectralFrame frame(2);
    for (int m = 0; m < 512; ++m) ASSERT_NEAR(out[m], y[m] * frame.GetWindow()[m], 2e-6) << m;
    const std::vector<Complex32f> full = RandomSpectrum(4, 5u);
    EXPECT_THROW(wide->SynthesiseFromSpectra(out, full.data(), 0, 1, true, false), std::invalid_argument);
}

TEST(BandCorrelatorTest, ReferencesAndCorrelation) {
    // A detector's front end: N = 256, decimation 2, wide factor 2, long factor 4.
    auto b = Make(256, 2, 6, 200);
    b->Init(256, 2, 6, 100, 2u, 300.0 / 48000, 10000.0 / 48000, 4u);
    CircCorrelator* c = b->GetCorrelator();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->BaseLength(), 256);
    EXPECT_EQ(c->WideLength(), 512);
    EXPECT_EQ(c->LongLength(), 1024);
    EXPECT_EQ(b->WideBandLow(), c->WideBandLow());
    const std::vector<float> patterns = Noise(3 * 256, 6u);
    for (int i = 0; i < 3; ++i) b->AddReference(patterns.data() + i * 256, 1);
    const std::vector<float> wide = Noise(512, 7u);
    // Preparing turns the three held patterns into row 0 and lets go of them, so the held count
    // returns to 0 while the row still counts 3. The wide pattern added next is then alone in row
    // 1.
    b->PrepareReferences({1.0}, 0, false);
    EXPECT_EQ(c->HeldPatternCount(), 0);
    EXPECT_EQ(b->GetPatternCount(), 3);
    b->AddReference(wide.data(), 2);  // 2 x 256 samples
    b->PrepareReferences({2.0}, 1, false);
    EXPECT_EQ(c->PatternCount(1), 1);

    std::vector<float> input(256);
    // Pattern 1 starts at sample 256, and input[k] takes its sample k - 40, wrapped. Adding 256
    // first keeps the left operand of % from going negative.
    for (int k = 0; k < 256; ++k) input[k] = patterns[256 + (k + 256 - 40) % 256];
    c->Reset();
    c->PrepareInput(input.data(), 256, 0, 0, false, false);
    float peak = 0;
    std::int32_t lag = 0;
    c->FindPeak(1, -128, 128, &lag, peak, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
    EXPECT_EQ(lag, 40);

    b->SetBand(3, 90, 11.7, 150.2);
    EXPECT_EQ(b->GetLowerBin(), 3);
    EXPECT_EQ(b->GetUpperBin(), 90);
    EXPECT_EQ(b->WideBandLow(), 11.0);
    EXPECT_EQ(b->WideBandHigh(), 150.0);
    // A new decimation replaces the correlator (wide and long factor 1).
    b->SetDecimation(4, 300.0 / 48000, 10000.0 / 48000);
    EXPECT_EQ(b->GetDecimation(), 4);
    EXPECT_EQ(b->GetCorrelator()->WideLength(), 0);
    // The prepared rows go with the old correlator, so references must be added and prepared again
    // after a change of decimation.
    EXPECT_EQ(b->GetPatternCount(), 0);
    b->Reconfigure(128, 2, 4, 50, 300.0 / 48000, 10000.0 / 48000);
    EXPECT_EQ(b->GetCorrelator()->BaseLength(), 128);
    EXPECT_EQ(b->GetLowerBin(), 4);
}

TEST(BandCorrelatorTest, CorrelationPeakReset) {
    CorrelationPeak p{3, 2.5f, 7};
    p.Reset();
    EXPECT_EQ(p.index, 65535);
    // This is the lowest finite float, not 0, so a search for a larger value can also accept a
    // negative first candidate.
    EXPECT_EQ(p.value, -3.4028235e38f);
    EXPECT_EQ(p.count, 0);
}

}  // namespace
