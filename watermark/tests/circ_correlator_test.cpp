/*
 * Tests CircCorrelator from its band edges up to saving and loading its spectra. The usual path is
 * to add patterns, size a row with SetRowFactors, compute its spectra with SelectRow and release
 * the patterns, then to call Reset, PrepareInput and FindPeak for a block of input. Inputs are
 * mostly a pattern shifted by a known number of samples, so the expected lag is known in advance;
 * index L/2 of a correlation of length L is lag 0. The input spectrum is kept between calls until
 * Reset, which is why a new signal is normally preceded by one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/FileBuffer.hpp"
#include "test_helpers/TempDirTest.hpp"
#include "watermark/CircCorrelator.hpp"

namespace {

using namespace AudioWM;
constexpr double kPi = 3.141592653589793;

// The generator is seeded per call, so the same n and seed give the same samples again. Some tests
// rely on this to rebuild a pattern instead of keeping it.
std::vector<float> Noise(std::int32_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& x : v) x = dist(gen);
    return v;
}

// x delayed circularly by s samples.
std::vector<float> Delay(const std::vector<float>& x, std::int32_t s) {
    const auto n = static_cast<std::int32_t>(x.size());
    std::vector<float> y(x.size());
    // The second % handles negative differences, since % keeps the sign of its left operand: with
    // n = 64, s = 5 and k = 0 the first gives -5 and the second 59.
    for (std::int32_t k = 0; k < n; ++k) y[k] = x[((k - s) % n + n) % n];
    return y;
}

// Band-limited circular correlation in double precision from a direct DFT:
// y[k] = sum_m x[m + k - L/2] p[m] over bins [lo, hi) of the half spectrum.
std::vector<double> ReferenceCorrelation(const std::vector<float>& x, const std::vector<float>& p, int lo, int hi) {
    const int n = static_cast<int>(x.size());
    std::vector<double> y(x.size(), 0.0);
    for (int b = lo; b < hi; ++b) {
        double xr = 0, xi = 0, pr = 0, pi = 0;
        for (int m = 0; m < n; ++m) {
            const double a = -2.0 * kPi * b * m / n;
            xr += x[m] * std::cos(a);
            xi += x[m] * std::sin(a);
            pr += p[m] * std::cos(a);
            pi += p[m] * std::sin(a);
        }
        // X conj(P)
        const double cr = xr * pr + xi * pi;
        const double ci = xi * pr - xr * pi;
        // Bins 0 and n/2 have no mirrored partner and count once; the others also stand for their
        // conjugate and count twice.
        const double w = (b == 0 || 2 * b == n) ? 1.0 : 2.0;
        for (int k = 0; k < n; ++k) {
            // Subtracting n/2 puts lag 0 in the middle: with n = 64, a pattern delayed by 5 peaks
            // at y[37].
            const double a = 2.0 * kPi * b * (k - n / 2) / n;
            y[k] += w * (cr * std::cos(a) - ci * std::sin(a)) / n;
        }
    }
    return y;
}

// Base length 64, band edges 0.1 and 0.4 of the sample rate: bins [6, 26).
struct SmallCorrelator {
    // The half spectrum of 64 samples has 33 bins. The lower edge is 2 * 0.1 * 33 = 6.6, cut to 6,
    // and the upper is 2 * 0.4 * 33 + 0.5 = 26.9, cut to 26, which leaves 20 bins.
    static constexpr std::int32_t kN = 64;
    std::unique_ptr<CircCorrelator> c = std::make_unique<CircCorrelator>(kN, nullptr, false, kN, 1u, 0.1, 0.4, 1u, 1u);
    std::vector<std::vector<float>> patterns;

    explicit SmallCorrelator(int count = 3) {
        for (int i = 0; i < count; ++i) {
            patterns.push_back(Noise(kN, 10u + static_cast<unsigned>(i)));
            c->AddPattern(patterns.back(), 1.0);
        }
        // The order matters: SetRowFactors sizes the row from the patterns held at that moment,
        // SelectRow computes their spectra, and the release drops the patterns so that a later row
        // does not count them again.
        c->SetRowFactors({1.0}, false);
        c->SelectRow(0, true, 0, false);
        c->ReleasePatterns();
    }
};

TEST(CircCorrelatorTest, BandEdgesAndLengths) {
    CircCorrelator c(256, nullptr, false, 512, 2u, 0.0125, 0.2, 2u, 4u);
    EXPECT_EQ(c.BaseLength(), 256);
    EXPECT_EQ(c.CentreIndex(), 128);
    EXPECT_EQ(c.WideLength(), 512);
    EXPECT_EQ(c.LongLength(), 1024);
    // The lower edge is truncated and the upper one rounded: the base edges work out to 6.45 and
    // 103.2, giving the bins [6, 103).
    const auto base = c.SelectBandSet(true, false);
    EXPECT_EQ(base.lo, 6);               // trunc(2 * 2 * 0.0125 * 129)
    EXPECT_EQ(base.hi, 103);             // trunc(2 * 2 * 0.2 * 129 + 0.5)
    EXPECT_EQ(c.WideBandLow(), 6.0);     // trunc(2 * 0.0125 * 257)
    EXPECT_EQ(c.WideBandHigh(), 103.0);  // trunc(2 * 0.2 * 257 + 0.5)
    const auto lng = c.SelectBandSet(false, false);
    EXPECT_EQ(lng.lo, 25);   // trunc(2 * 2 * 0.0125 * 513)
    EXPECT_EQ(lng.hi, 410);  // trunc(2 * 2 * 0.2 * 513 + 0.5)
    c.SetWideBandBins(7.9, 99.2);
    EXPECT_EQ(c.WideBandLow(), 7.0);
    EXPECT_EQ(c.WideBandHigh(), 99.0);

    // A factor below 2 gives no wide or long set.
    CircCorrelator plain(64, nullptr, false, 64, 1u, 0.1, 0.4, 1u, 1u);
    EXPECT_EQ(plain.WideLength(), 0);
    EXPECT_EQ(plain.LongLength(), 0);
    // A caller that passes the address of a cell pointer gets it set by the constructor, to a cell
    // whose transform already exists.
    const CircCorrelator::FftCell* cell = nullptr;
    CircCorrelator withCell(64, &cell, false, 64, 1u, 0.1, 0.4, 1u, 1u);
    ASSERT_NE(cell, nullptr);
    EXPECT_NE(cell->fft, nullptr);
}

TEST(CircCorrelatorTest, CorrelationMatchesDirectReferenceAndPeaksAtDelay) {
    SmallCorrelator s;
    const std::int32_t n = SmallCorrelator::kN;
    // -32 and 31 are the two ends of the 64-sample buffer; they peak at indices 0 and 63.
    for (std::int32_t delay : {0, 5, -7, 31, -32}) {
        for (bool explicitLoop : {false, true}) {
            const std::vector<float> input = Delay(s.patterns[1], delay);
            // Without the Reset, PrepareInput would keep the spectrum of the earlier input, and
            // the checks would fail as soon as the delay changes.
            s.c->Reset();
            s.c->PrepareInput(input.data(), n, 0, 0, false, false);
            std::vector<float> y(n);
            s.c->CorrelateColumn(1, y.data(), n, false, explicitLoop);
            const std::vector<double> ref = ReferenceCorrelation(input, s.patterns[1], 6, 26);
            // The tolerance scales with the largest reference value, because the tested result is
            // in float and its rounding error grows with the size of the signal.
            double scale = 0;
            for (double v : ref) scale = std::max(scale, std::fabs(v));
            for (int k = 0; k < n; ++k) ASSERT_NEAR(y[k], ref[k], 1e-4 * scale) << delay << " " << k;

            float peak = 0;
            std::int32_t lag = -999;
            s.c->FindPeak(1, -n, n, &lag, peak, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
            EXPECT_EQ(lag, delay);
            // At the delay the correlation is the in-band energy of the pattern.
            EXPECT_NEAR(peak, ref[static_cast<std::size_t>(n / 2 + delay)], 1e-4 * scale);
            EXPECT_GT(peak, 0.0f);
        }
    }
}

TEST(CircCorrelatorTest, WideAndLongSetsPeakAtDelay) {
    // Base 64, wide 128 (factor 2), long 256 (factor 4); rows: base, wide, long.
    CircCorrelator c(64, nullptr, false, 128, 2u, 0.05, 0.2, 2u, 4u);
    const std::vector<float> base = Noise(64, 1u);
    const std::vector<float> wide = Noise(128, 2u);
    const std::vector<float> lng = Noise(256, 3u);
    c.AddPattern(base, 1.0);
    c.SetRowFactors({1.0}, false);
    c.SelectRow(0, true, 0, false);
    c.ReleasePatterns();
    c.AddPattern(wide, 1.0);
    // A first factor different from row 0's appends a row. The factor times 64 is the row's
    // length, so 2.0 fits the 128-sample pattern and 4.0 the 256-sample one.
    c.SetRowFactors({2.0}, false);
    c.SelectRow(1, true, 0, false);
    c.ReleasePatterns();
    c.AddPattern(lng, 1.0);
    c.SetRowFactors({4.0}, false);
    c.SelectRow(2, true, 0, true);
    c.ReleasePatterns();
    ASSERT_EQ(c.RowCount(), 3);
    EXPECT_EQ(c.CorrelationLength(1), 128);
    EXPECT_EQ(c.CorrelationLength(2), 256);
    EXPECT_EQ(c.RowSpectrum(1, 0).size(), static_cast<std::size_t>(c.WideBandHigh() - c.WideBandLow()));

    struct Case {
        std::int32_t row;
        const std::vector<float>* pattern;
        std::int32_t delay;
        bool useLong;
    };
    // Row 2 is run with the long flag both set and cleared; the lag must come out right either
    // way.
    for (const Case& k : {Case{1, &wide, 23, false}, Case{2, &lng, -90, true}, Case{2, &lng, 100, false}}) {
        const auto length = static_cast<std::int32_t>(k.pattern->size());
        const std::vector<float> input = Delay(*k.pattern, k.delay);
        c.Reset();
        c.PrepareInput(input.data(), length, k.row, 0, k.useLong, false);
        float peak = 0;
        std::int32_t lag = 0;
        float energy = 0;
        c.FindPeak(0, -length, length, &lag, peak, nullptr, nullptr, nullptr, &energy, k.row, nullptr, 0, k.useLong);
        EXPECT_EQ(lag, k.delay) << k.row;
        EXPECT_GT(peak, 0.0f);
        // The energy is the sum of squares over the whole range, so it holds the peak's own square
        // plus those of the other samples.
        EXPECT_GT(energy, peak * peak);
    }
}

// The list passed to SetRowFactors decides what happens to the rows. Here one element with a new
// first factor adds a row, a list with the same first factor and no more elements than there are
// rows re-sizes the last row, and a longer list or the reset flag replaces them all.
TEST(CircCorrelatorTest, RowFactorLists) {
    CircCorrelator c(64, nullptr, false, 64, 1u, 0.1, 0.4, 1u, 1u);
    c.AddPattern(Noise(64, 1u), 1.0);
    c.AddPattern(Noise(64, 2u), 1.0);
    c.SetRowFactors({1.0}, false);
    EXPECT_EQ(c.RowFactors(), std::vector<double>({1.0}));
    EXPECT_EQ(c.PatternCount(0), 2);

    // Nothing is released in this test, so a newly sized row also counts the earlier patterns:
    // first 2, then 3, then 4.
    c.AddPattern(Noise(64, 3u), 1.0);
    c.SetRowFactors({2.7}, false);  // a different first factor is appended
    EXPECT_EQ(c.RowFactors(), std::vector<double>({1.0, 2.7}));
    EXPECT_EQ(c.PatternCount(0), 2);  // earlier rows keep their size
    EXPECT_EQ(c.PatternCount(1), 3);

    c.AddPattern(Noise(64, 4u), 1.0);
    // The 9.0 is dropped: row 1 keeps its factor 2.7 and takes on the 4 patterns now held.
    c.SetRowFactors({1.0, 9.0}, false);  // same first factor: only the last row is re-sized
    EXPECT_EQ(c.RowFactors(), std::vector<double>({1.0, 2.7}));
    EXPECT_EQ(c.PatternCount(0), 2);
    EXPECT_EQ(c.PatternCount(1), 4);

    c.SetRowFactors({}, false);  // an empty list changes nothing
    EXPECT_EQ(c.RowCount(), 2);

    EXPECT_EQ(c.CorrelationLength(0), 64);
    EXPECT_EQ(c.CorrelationLength(1), 128);  // trunc(2.7) = 2

    c.SetRowFactors({3.0, 0.5, 5.0}, false);  // a longer list replaces
    EXPECT_EQ(c.RowFactors(), std::vector<double>({3.0, 0.5, 5.0}));
    EXPECT_EQ(c.CorrelationLength(0), 64);  // row 0 is N whatever its factor
    EXPECT_EQ(c.CorrelationLength(1), 64);  // below 1 counts as 1
    EXPECT_EQ(c.PatternCount(2), 4);

    c.SetRowFactors({7.0}, true);  // reset replaces
    EXPECT_EQ(c.RowFactors(), std::vector<double>({7.0}));
    EXPECT_EQ(c.RowCount(), 1);
    EXPECT_THROW(c.CorrelationLength(1), std::out_of_range);
    EXPECT_THROW(c.PatternCount(1), std::out_of_range);

    CircCorrelator empty(64, nullptr, false, 64, 1u, 0.1, 0.4, 1u, 1u);
    EXPECT_EQ(empty.PatternCount(0), 0);  // no rows: the detectors read 0
}

TEST(CircCorrelatorTest, PatternCountOverrideAndRowOnlySelection) {
    CircCorrelator c(64, nullptr, false, 64, 1u, 0.1, 0.4, 1u, 1u);
    for (unsigned seed = 1; seed <= 3; ++seed) c.AddPattern(Noise(64, seed), 1.0);
    c.SetRowFactors({1.0}, false);
    c.SetRowFactors({2.0}, false);
    // x is the override, row1Count what row 1 then reports, and single the largest power of two
    // not above x: 4096 for 8191, 4 for 5. Zero and negative values switch the override off, so
    // row 1 reports its own 3 patterns and single is 0. Row 0 ignores the override.
    struct Case {
        std::int32_t x, row1Count, single;
    };
    // 8192 must give itself (a float logarithm lands just below 13).
    const Case cases[] = {{8192, 8192, 8192}, {8191, 8191, 4096}, {5, 5, 4}, {1, 1, 1}, {0, 3, 0}, {-7, 3, 0}};
    for (const Case& k : cases) {
        c.SetPatternCountOverride(k.x);
        EXPECT_EQ(c.PatternCount(0), 3) << k.x;
        EXPECT_EQ(c.PatternCount(1), k.row1Count) << k.x;
        EXPECT_EQ(c.SinglePatternIndex(4), k.single) << k.x;
        EXPECT_EQ(c.SinglePatternIndex(0), 0) << k.x;
    }

    // The loop ends on an override of -7, which counts as off, so row 1 has its own 3 patterns
    // again and index 2 exists.
    const CircCorrelator::BandSet set = c.PrepareRowOnly(64, 1, 0, false, false);
    EXPECT_EQ(set.hi - set.lo, c.BaseBandWidth());
    EXPECT_EQ(c.CurrentRow(), 1);
    EXPECT_FALSE(c.RowSpectrum(1, 2).empty());
    c.PrepareRowOnly(64, 1, 0, false, true);  // forced: back to row 0
    EXPECT_EQ(c.CurrentRow(), 0);
    EXPECT_THROW(c.PrepareRowOnly(100, 1, 0, false, false), std::runtime_error);  // no long set
}

TEST(CircCorrelatorTest, ResamplingOfBaseLengthPatterns) {
    const std::vector<float> a = Noise(64, 7u);
    const std::vector<float> b = Noise(64, 8u);
    auto build = [&](bool always, double factorOfB) {
        auto c = std::make_unique<CircCorrelator>(64, nullptr, always, 64, 1u, 0.1, 0.4, 1u, 1u);
        c->AddPattern(a, 1.0);
        c->AddPattern(b, factorOfB);
        c->SetRowFactors({1.0}, false);
        c->SelectRow(0, true, 0, false);
        return c;
    };
    // Compares exactly, since the question is whether the same computation ran, not whether the
    // results are close.
    auto same = [](const std::vector<Complex32f>& x, const std::vector<Complex32f>& y) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (x[i].re != y[i].re || x[i].im != y[i].im) return false;
        }
        return true;
    };
    const auto plain = build(false, 1.0);
    const auto always = build(true, 1.0);
    const auto alwaysButResampled = build(true, 0.9);
    EXPECT_FALSE(plain->PatternsResampled());
    EXPECT_FALSE(same(plain->RowSpectrum(0, 0), always->RowSpectrum(0, 0)));  // through the converter
    // Once one pattern has a factor other than 1, the always flag no longer sends the other
    // through the converter: a matches the plain build exactly and b alone differs.
    EXPECT_TRUE(alwaysButResampled->PatternsResampled());
    EXPECT_TRUE(same(plain->RowSpectrum(0, 0), alwaysButResampled->RowSpectrum(0, 0)));
    EXPECT_FALSE(same(plain->RowSpectrum(0, 1), alwaysButResampled->RowSpectrum(0, 1)));

    // A row factor other than 1 resamples base-length patterns only.
    CircCorrelator c(64, nullptr, false, 128, 2u, 0.05, 0.2, 2u, 1u);
    c.AddPattern(a, 1.0);
    c.SetRowFactors({1.0}, false);
    c.SelectRow(0, true, 0, false);
    // Pattern a has not been released, so row 1 holds a at index 0 and the 128-sample pattern at
    // index 1.
    c.AddPattern(Noise(128, 9u), 1.0);
    c.SetRowFactors({1.5}, false);
    c.SelectRow(1, true, 0, false);  // the 128-sample pattern is not resampled
    EXPECT_TRUE(same(c.RowSpectrum(0, 0), plain->RowSpectrum(0, 0)));
    EXPECT_FALSE(same(c.RowSpectrum(1, 0), plain->RowSpectrum(0, 0)));
    EXPECT_EQ(c.RowSpectrum(1, 1).size(), static_cast<std::size_t>(c.WideBandHigh() - c.WideBandLow()));
}

class SearchPeakTest : public ::testing::Test {
protected:
    // SearchPeak works on the buffer it is given, so this correlator needs no patterns, rows or
    // input.
    CircCorrelator c{8, nullptr, false, 8, 1u, 0.1, 0.4, 1u, 1u};
};

TEST_F(SearchPeakTest, ClippingTiesAndEnergy) {
    // Index 4 is lag 0.
    const float y[8] = {9.0f, 1.0f, -3.0f, 2.0f, 0.5f, 3.0f, -1.0f, 7.0f};
    struct Case {
        std::int32_t low, high;
        std::int32_t lag;
        float peak;
        float energy;
    };
    // low is included and high is not. For {-2, 2} the search covers indices 2 to 5, the values
    // -3, 2, 0.5 and 3; the largest magnitude wins, and the energy is 9 + 4 + 0.25 + 9 = 22.25.
    const Case cases[] = {
        {-100, 100, -4, 9.0f, 154.25f},  // clipped to the whole buffer [-4, 4)
        {-2, 2, -2, -3.0f, 22.25f},      // -3 and 3 tie: the first, signed
        {-1, 3, 1, 3.0f, 14.25f},       {0, 1, 0, 0.5f, 0.25f},
        {3, 100, 3, 7.0f, 49.0f},  // lag high clipped to L - L/2 = 4
    };
    for (const Case& k : cases) {
        for (bool withEnergy : {false, true}) {
            std::int32_t lag = -99;
            // Starts at 1 rather than 0 to show that SearchPeak adds to the energy instead of
            // overwriting it, so a caller that wants the range alone must clear it first.
            float energy = 1.0f;
            const float peak = c.SearchPeak(y, 8, k.low, k.high, &lag, withEnergy ? &energy : nullptr);
            EXPECT_EQ(lag, k.lag) << k.low << " " << k.high;
            EXPECT_EQ(peak, k.peak);
            EXPECT_FLOAT_EQ(energy, withEnergy ? 1.0f + k.energy : 1.0f);
        }
    }
    // An empty range gives the value at its start.
    std::int32_t lag = 0;
    EXPECT_EQ(c.SearchPeak(y, 8, 2, 2, &lag, nullptr), -1.0f);
    EXPECT_EQ(lag, 2);
    // ... also at the upper clip edge, where it wraps to the buffer's start.
    EXPECT_EQ(c.SearchPeak(y, 8, 4, 100, &lag, nullptr), 9.0f);
    EXPECT_EQ(lag, 4);

    // The order is judged after clipping to lags -4 and 4: {5, 100} becomes 5 to 4 and {-100, -5}
    // becomes -4 to -5, both reversed like {3, 2}.
    for (auto [low, high] : {std::pair{3, 2}, std::pair{5, 100}, std::pair{-100, -5}}) {
        try {
            c.SearchPeak(y, 8, low, high, &lag, nullptr);
            ADD_FAILURE() << low << " " << high;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "invalid range in correlator max search");
        }
    }

    // Global peak: lag counted from N/2.
    EXPECT_EQ(c.GlobalPeak(y, 8, &lag), 9.0f);
    EXPECT_EQ(lag, -4);
}

TEST(CircCorrelatorTest, FindPeakOutputsAndWrappingWindow) {
    SmallCorrelator s;
    const std::int32_t n = SmallCorrelator::kN;
    const std::vector<float> input = Delay(s.patterns[2], 30);  // peak at index 62
    s.c->Reset();
    s.c->PrepareInput(input.data(), n, 0, 0, false, false);
    float peak = 0, globalPeak = 0, zero = 0, energy = 0;
    std::int32_t lag = 0, globalLag = 0;
    float window[9];
    // The range [0, 32) covers indices 32 to 63, so it includes the peak at 62 and the global
    // search has to agree with it.
    s.c->FindPeak(2, 0, n / 2, &lag, peak, &globalLag, &globalPeak, &zero, &energy, 0, window, 9, false);
    const std::vector<float>& y = s.c->Correlation();
    ASSERT_EQ(y.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(lag, 30);
    EXPECT_EQ(peak, y[62]);
    EXPECT_EQ(globalLag, 30);
    EXPECT_EQ(globalPeak, peak);
    EXPECT_EQ(zero, y[32]);
    double sum = 0;
    for (int k = 32; k < 64; ++k) sum += double(y[k]) * y[k];
    EXPECT_NEAR(energy, sum, 1e-5 * sum);
    // The window is centred on the peak and starts at 62 - 9 / 2 = 58, so its last three samples
    // come from indices 0, 1 and 2.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(window[k], y[(58 + k) % 64]) << k;  // wraps past the end

    // A search range that excludes the peak finds a smaller one; the global
    // peak still finds it.
    s.c->FindPeak(2, -20, 20, &lag, peak, &globalLag, &globalPeak, nullptr, nullptr, 0, nullptr, 0, false);
    // The peak keeps its sign and a negative one can win inside the range, hence the absolute
    // value.
    EXPECT_LT(std::fabs(peak), globalPeak);
    EXPECT_EQ(globalLag, 30);
    // The window needs the lag, which the caller need not ask for.
    s.c->FindPeak(2, -32, 32, nullptr, peak, nullptr, nullptr, nullptr, nullptr, 0, window, 3, false);
    EXPECT_EQ(window[1], y[62]);
}

TEST(CircCorrelatorTest, InputTransformIsShared) {
    SmallCorrelator s;
    const std::int32_t n = SmallCorrelator::kN;
    const std::vector<float> input = Delay(s.patterns[0], 3);
    const std::vector<float> other = Delay(s.patterns[0], -9);
    s.c->Reset();
    EXPECT_EQ(s.c->TransformCount(), 0);
    s.c->PrepareInput(input.data(), n, 0, 0, false, false);
    s.c->PrepareInput(other.data(), n, 0, 0, false, false);  // reuses the first input
    EXPECT_EQ(s.c->TransformCount(), 1);
    float peak = 0;
    std::int32_t lag = 0;
    for (int pattern = 0; pattern < 3; ++pattern) {
        s.c->FindPeak(pattern, -32, 32, &lag, peak, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
    }
    EXPECT_EQ(s.c->TransformCount(), 4);  // one forward, three inverse
    // This is transform number 5. The lag of 3 belongs to the first input, which shows that the
    // second PrepareInput did not take in its samples.
    s.c->FindPeak(0, -32, 32, &lag, peak, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
    EXPECT_EQ(lag, 3);

    // A fresh input always transforms.
    s.c->PrepareInput(other.data(), n, 0, 0, false, true);
    EXPECT_EQ(s.c->TransformCount(), 6);
    s.c->FindPeak(0, -32, 32, &lag, peak, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
    EXPECT_EQ(lag, -9);
    // ... and, not being reusable, does not stop the next call from transforming.
    s.c->PrepareInput(input.data(), n, 0, 0, false, false);
    EXPECT_EQ(s.c->TransformCount(), 8);
    s.c->PrepareInput(other.data(), n, 0, 0, false, false);
    EXPECT_EQ(s.c->TransformCount(), 8);
    // An out-of-range row transforms every time and selects row 0.
    s.c->PrepareInput(input.data(), n, 5, 0, false, false);
    // Row 5 does not exist, so the second call cannot share the spectrum of the first, and the
    // count rises by two, from 8 to 10.
    s.c->PrepareInput(input.data(), n, 5, 0, false, false);
    EXPECT_EQ(s.c->TransformCount(), 10);
    EXPECT_EQ(s.c->CurrentRow(), 0);
    // Reset starts the count and the sharing again.
    s.c->Reset();
    s.c->PrepareInput(other.data(), n, 0, 0, false, false);
    s.c->FindPeak(0, -32, 32, &lag, peak, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
    EXPECT_EQ(lag, -9);
}

TEST(CircCorrelatorTest, ImportedWideBandGivesTheSameCorrelation) {
    // Two correlators with one wide band: the second takes its input from the
    // first one's spectrum instead of transforming.
    auto make = [] {
        auto c = std::make_unique<CircCorrelator>(64, nullptr, false, 128, 2u, 0.05, 0.2, 2u, 1u);
        c->AddPattern(Noise(64, 1u), 1.0);
        c->SetRowFactors({1.0}, false);
        c->SelectRow(0, true, 0, false);
        c->ReleasePatterns();
        c->AddPattern(Noise(128, 5u), 1.0);
        c->SetRowFactors({2.0}, false);
        c->SelectRow(1, true, 0, false);
        c->ReleasePatterns();
        return c;
    };
    auto first = make();
    auto second = make();
    const std::vector<float> input = Delay(Noise(128, 5u), 17);
    first->Reset();
    EXPECT_TRUE(first->IsWideBandEmpty());
    // A 128-sample input goes through the wide set, which fills the wide band that the second
    // correlator imports below.
    first->PrepareInput(input.data(), 128, 0, 0, false, false);
    EXPECT_FALSE(first->IsWideBandEmpty());
    std::int32_t lo = 0, hi = 0;
    const std::vector<Complex32f> copy = first->WideBand(lo, hi);
    EXPECT_EQ(static_cast<std::int32_t>(copy.size()), hi - lo);

    second->Reset();
    second->ImportWideBand(copy, lo);
    EXPECT_EQ(second->TransformCount(), 0);
    float a = 0, b = 0;
    std::int32_t lagA = 0, lagB = 0;
    first->FindPeak(0, -64, 64, &lagA, a, nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0, false);
    second->FindPeak(0, -64, 64, &lagB, b, nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0, false);
    EXPECT_EQ(lagA, 17);
    EXPECT_EQ(lagB, 17);
    // Equality is exact because both sides combine the same input bins with spectra computed from
    // the same pattern.
    EXPECT_EQ(a, b);

    // A band that is not inside the given spectrum is refused.
    EXPECT_THROW(second->ImportWideBand(copy, lo + 1), std::out_of_range);
    EXPECT_THROW(second->ImportWideBand(std::vector<Complex32f>(3), lo), std::out_of_range);
}

TEST(CircCorrelatorTest, Errors) {
    SmallCorrelator s;
    const std::vector<float> input(256, 0.0f);
    std::vector<float> y(256);
    float peak = 0;
    s.c->Reset();
    s.c->PrepareInput(input.data(), 64, 0, 0, false, false);
    // There is one row with three patterns, so row 1 and pattern 3 are each the first index past
    // the end.
    EXPECT_THROW(s.c->SelectRow(1, true, 0, false), std::out_of_range);
    EXPECT_THROW(s.c->CorrelateColumn(3, y.data(), 64, false, false), std::out_of_range);
    EXPECT_THROW(s.c->FindPeak(0, 0, 0, nullptr, peak, nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0, false),
                 std::out_of_range);
    try {
        s.c->FindPeak(0, 10, 5, nullptr, peak, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "invalid range in correlator max search");
    }
    // No long set: the transform fails; a length no set transforms is refused
    // before anything is written.
    try {
        s.c->PrepareInput(input.data(), 256, 0, 0, true, true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fft failed");
    }
    // This correlator has sets for 64, 128 and 256 samples. A length of 32 matches none of them,
    // and 128 with the long flag does not match the long set's 256.
    CircCorrelator c(64, nullptr, false, 128, 2u, 0.05, 0.2, 2u, 4u);
    EXPECT_THROW(c.PrepareInput(input.data(), 32, 0, 0, false, true), std::invalid_argument);
    EXPECT_THROW(c.PrepareInput(input.data(), 128, 0, 0, true, true), std::invalid_argument);

    // A correlation without an input of this block gives zeros.
    s.c->Reset();
    s.c->CorrelateColumn(0, y.data(), 64, false, false);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(y[k], 0.0f);
}

class CircCorrelatorFileTest : public TempDirTest {
protected:
    // Three rows of base-length patterns, so every entry has the base width.
    std::unique_ptr<CircCorrelator> Make(unsigned seed, bool allRows = true) {
        auto c = std::make_unique<CircCorrelator>(64, nullptr, false, 64, 1u, 0.1, 0.4, 1u, 1u);
        c->AddPattern(Noise(64, 1u), 1.0);
        c->AddPattern(Noise(64, 2u), 1.0);
        c->SetRowFactors({1.0}, false);
        c->SelectRow(0, true, 0, false);
        c->ReleasePatterns();
        for (std::int32_t row = 1; row <= 2; ++row) {
            c->AddPattern(Noise(64, seed + static_cast<unsigned>(row)), 1.0);
            c->SetRowFactors({1.0 + row}, false);
            if (allRows) c->SelectRow(row, true, 0, false);
            c->ReleasePatterns();
        }
        return c;
    }
    static bool SameEntries(const CircCorrelator& a, const CircCorrelator& b) {
        for (std::int32_t r = 0; r < a.RowCount(); ++r) {
            for (std::int32_t i = 0; i < a.PatternCount(r); ++i) {
                const auto& x = a.RowSpectrum(r, i);
                const auto& y = b.RowSpectrum(r, i);
                if (x.size() != y.size()) return false;
                for (std::size_t k = 0; k < x.size(); ++k) {
                    if (x[k].re != y[k].re || x[k].im != y[k].im) return false;
                }
            }
        }
        return true;
    }
};

TEST_F(CircCorrelatorFileTest, SaveAndLoadRoundTrip) {
    const auto saved = Make(100u);
    const std::string path = Path("spectra.bin");
    ASSERT_EQ(saved->SaveSpectra(path.c_str()), 0);
    const Bytes bytes = ReadAll(path);
    const std::size_t entryBytes = static_cast<std::size_t>(saved->BaseBandWidth()) * 8;
    // An entry has 20 bins of two 4-byte floats, 160 bytes. Two entries in row 0, one each in rows
    // 1 and 2, and the 4-byte checksum make 644 bytes.
    ASSERT_EQ(bytes.size(), 4 * entryBytes + 4);
    // Scrambled with the mode-1 key; the checksum is the last field.
    FileBuffer plain(1);
    ASSERT_EQ(plain.ReadFile(path.c_str()), 0);
    plain.Unscramble();
    const std::uint8_t* tail = plain.Data() + plain.Size() - 4;
    // The checksum is stored low byte first and is put together byte by byte, so the check does
    // not depend on the machine's byte order.
    EXPECT_EQ(std::uint32_t(tail[0]) | std::uint32_t(tail[1]) << 8 | std::uint32_t(tail[2]) << 16 |
                  std::uint32_t(tail[3]) << 24,
              saved->SpectraChecksum());
    EXPECT_NE(std::memcmp(bytes.data(), plain.Data(), bytes.size()), 0);

    // Same row 0, rows 1 and 2 still empty: filled from the file.
    auto loaded = Make(100u, false);
    EXPECT_TRUE(loaded->IsRowEmpty(1));
    // The target must already have the file's layout and an equal row 0; loading compares that row
    // and fills in the others.
    ASSERT_EQ(loaded->LoadSpectra(path.c_str()), 0);
    EXPECT_TRUE(SameEntries(*saved, *loaded));
    EXPECT_EQ(loaded->SpectraChecksum(), saved->SpectraChecksum());
}

TEST_F(CircCorrelatorFileTest, LoadRefusesMismatchesAndKeepsTheSpectra) {
    const auto saved = Make(100u);
    const std::string path = Path("spectra.bin");
    ASSERT_EQ(saved->SaveSpectra(path.c_str()), 0);
    const Bytes good = ReadAll(path);

    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes flipped = good;
    // Byte 322 of 644 lies just past row 0, which ends at byte 319. The comparison with the held
    // row 0 therefore passes, and the checksum has to catch the change.
    flipped[flipped.size() / 2] ^= 0x01;  // a later row: the trailing checksum fails
    Bytes rowZero = good;
    rowZero[3] ^= 0x40;  // row 0 differs from the held one
    Bytes shorter(good.begin(), good.end() - 8);
    Bytes longer = good;
    longer.push_back(0);
    for (const Case& k : {Case{"flipped", flipped}, Case{"row 0", rowZero}, Case{"shorter", shorter},
                          Case{"longer", longer}, Case{"empty", Bytes{}}}) {
        WriteRaw(path, k.bytes);
        // Because its rows 1 and 2 hold other patterns, a load that wrote their spectra before
        // refusing would change the checksum compared below.
        auto target = Make(200u);  // rows 1 and 2 differ from the file's
        const std::uint32_t before = target->SpectraChecksum();
        EXPECT_EQ(target->LoadSpectra(path.c_str()), 1) << k.what;
        EXPECT_EQ(target->SpectraChecksum(), before) << k.what;
        EXPECT_FALSE(target->IsRowEmpty(1)) << k.what;
    }
    // A different row 0 is refused too.
    WriteRaw(path, good);
    auto other = std::make_unique<CircCorrelator>(64, nullptr, false, 64, 1u, 0.1, 0.4, 1u, 1u);
    other->AddPattern(Noise(64, 50u), 1.0);
    other->AddPattern(Noise(64, 2u), 1.0);
    other->SetRowFactors({1.0}, false);
    other->SelectRow(0, true, 0, false);
    other->AddPattern(Noise(64, 51u), 1.0);
    other->SetRowFactors({2.0}, false);
    other->AddPattern(Noise(64, 52u), 1.0);
    other->SetRowFactors({3.0}, false);
    EXPECT_EQ(other->LoadSpectra(path.c_str()), 1);
    EXPECT_EQ(other->LoadSpectra(Path("missing.bin").c_str()), 1);

    // Entries of another width, or not computed, are not saved.
    auto partial = Make(100u, false);
    // A refused save must not leave a file behind, not even an incomplete one.
    EXPECT_EQ(partial->SaveSpectra(Path("partial.bin").c_str()), 1);
    EXPECT_FALSE(std::filesystem::exists(Path("partial.bin")));
}

}  // namespace
