/*
 * Pins down the numbers behind the spectral frame and the pilot tones: frame sizes and bin lookup,
 * the sine window, the transform in both directions, and tones added to time-domain frames.
 * Samples pass through SpectralFrame::Forward, which windows and transforms them, then Inverse,
 * and are rebuilt by overlap-adding at half a frame. PilotTones needs Init first and then one
 * AddToFrame call per block, because its counters carry the position in the tone cycle from one
 * call to the next. Transform and tone results are compared with a directly summed DFT and a plain
 * sine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/Frames.hpp"

namespace {

using namespace AudioWM;
constexpr double kPi = 3.141592653589793;

// The length is 1024 divided by the decimation and truncated, so 3 gives 341; zero and negative
// decimations give 0 instead of dividing.
TEST(FramesTest, LengthsAndBins) {
    EXPECT_EQ(FrameLength(1), 1024);
    EXPECT_EQ(FrameLength(2), 512);
    EXPECT_EQ(FrameLength(3), 341);
    EXPECT_EQ(FrameLength(0), 0);
    EXPECT_EQ(FrameLength(-2), 0);
    EXPECT_EQ(FrameHalfLength(1), 512);
    const std::int32_t two = 2;
    EXPECT_EQ(FrameHalfLength(&two), 256);

    struct Case {
        std::int32_t decimation;
        float f;
        std::int32_t bin;
    };
    // The bin is f * length / 48000 plus the rounding term, truncated. For 300 Hz that is 6.4 +
    // 0.5 = 6.9, so 6; at decimation 2, 10000 Hz gives 106.67 + 0.5, so 107. Results stop at 513,
    // one past the last bin of a 1024 frame, which 24030 Hz already reaches with 512.64 + 0.5.
    const Case cases[] = {
        {1, 10000.0f, 213}, {1, 300.0f, 6},        {1, 0.0f, 0},       {1, 23999.0f, 512},
        {1, 24000.0f, 512}, {1, 24030.0f, 513},    {1, 30000.0f, 513}, {1, 1e30f, 513},
        {2, 10000.0f, 107}, {1, 8613.28125f, 184}, {1, 9000.0f, 192},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FrequencyToBin(c.decimation, 48000.0f, c.f, 0.5f), c.bin) << c.f;
        // The extra argument must not alter a valid lookup, and it is no upper limit: bins above
        // 99 still come back unchanged.
        EXPECT_EQ(FrequencyToBin(c.decimation, 48000.0f, c.f, 0.5f, 99), c.bin) << c.f;
    }
    EXPECT_EQ(FrequencyToBin(1, 48000.0f, 10000.0f, 0.0f), 213);  // 213.33 truncated
    // NaN has no defined conversion to an integer, so it must end at the same ceiling as
    // frequencies that are too high.
    EXPECT_EQ(FrequencyToBin(1, 48000.0f, NAN, 0.5f), 513);
}

TEST(FramesTest, SineWindowValuesAndShape) {
    const SpectralFrame frame(1);
    ASSERT_EQ(frame.GetLength(), 1024);
    const float* w = frame.GetWindow();
    // The angle is rounded in float before the sine is taken in double. The comparisons below are
    // exact, so another order of operations could fail them by one last digit.
    const float edge = static_cast<float>(std::sin(static_cast<double>(1.0f * (3.1415927f / 1026.0f))));
    const float centre = static_cast<float>(std::sin(static_cast<double>(512.0f * (3.1415927f / 1026.0f))));
    EXPECT_EQ(w[0], edge);
    EXPECT_EQ(w[1023], edge);
    EXPECT_EQ(w[511], centre);
    EXPECT_EQ(w[512], centre);
    EXPECT_GT(w[0], 0.0f);  // never reaches 0 at the ends
    // The second half mirrors the first instead of continuing the formula, which would give sin(2
    // pi / 1026) at the far end. With the divisor 1026, samples k and k + 512 have angles (k + 1)
    // and (512 - k) times pi / 1026, which add up to pi / 2, so their squares sum to 1 as
    // overlap-add needs.
    for (int k = 0; k < 512; ++k) {
        ASSERT_EQ(w[k], w[1023 - k]);
        ASSERT_NEAR(w[k], std::sin(kPi * (k + 1) / 1026.0), 1e-6);
    }

    EXPECT_THROW(SpectralFrame(0), std::invalid_argument);
    // Decimation 1024 would leave a single sample and no half frame; 512, with two samples, is the
    // largest that the next check accepts.
    EXPECT_THROW(SpectralFrame(1024), std::invalid_argument);
    EXPECT_EQ(SpectralFrame(512).GetLength(), 2);
}

TEST(FramesTest, ForwardMatchesAWindowedDftWithOrWithoutScratch) {
    SpectralFrame frame(2);
    const int n = frame.GetLength();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    std::vector<Complex32f> own(n / 2 + 1), given(n / 2 + 1);
    // The filler value shows that old scratch contents do not leak into the result and lets the
    // last check detect that the buffer was written.
    std::vector<float> scratch(n, 123.0f);
    frame.Forward(x.data(), own.data());
    frame.Forward(x.data(), given.data(), 0, scratch.data(), n);
    for (int k = 0; k <= n / 2; ++k) {
        // The reference is an unscaled DFT with a negative exponent over the windowed input, so
        // any scaling belongs to the inverse.
        std::complex<double> ref = 0.0;
        for (int t = 0; t < n; ++t)
            ref += static_cast<double>(x[t]) * frame.GetWindow()[t] * std::polar(1.0, -2.0 * kPi * k * t / n);
        ASSERT_NEAR(own[k].re, ref.real(), 1e-4) << k;
        ASSERT_NEAR(own[k].im, ref.imag(), 1e-4) << k;
        ASSERT_EQ(own[k].re, given[k].re);
        ASSERT_EQ(own[k].im, given[k].im);
    }
    EXPECT_EQ(scratch[5], x[5] * frame.GetWindow()[5]);  // the caller's scratch was used
}

// Analysis, inverse and overlap-add at a hop of half a frame return the input
// delayed by half a frame: the squared window sums to 1 across the overlap.
TEST(FramesTest, AnalysisThenOverlapAddReturnsTheDelayedInput) {
    for (const std::int32_t decimation : {1, 2}) {
        SpectralFrame frame(decimation);
        const int n = frame.GetLength();
        const int hop = n / 2;
        const int blocks = 40;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> input(static_cast<std::size_t>(blocks * hop));
        for (float& v : input) v = dist(rng);

        std::vector<float> history(n, 0.0f), out(n), tail(hop, 0.0f), output;
        std::vector<Complex32f> spectrum(n / 2 + 1);
        for (int b = 0; b < blocks; ++b) {
            // The history holds two hops: the older half is dropped and the new block goes behind
            // the rest, so each input block is analysed in two successive frames.
            std::copy(history.begin() + hop, history.end(), history.begin());
            std::copy(input.begin() + b * hop, input.begin() + (b + 1) * hop, history.begin() + hop);
            frame.Forward(history.data(), spectrum.data());
            frame.Inverse(spectrum.data(), out.data());
            for (int k = 0; k < hop; ++k) output.push_back(tail[k] + out[k]);
            std::copy(out.begin() + hop, out.end(), tail.begin());
        }
        // Output block b holds input block b - 1.
        for (std::size_t i = static_cast<std::size_t>(hop); i < output.size(); ++i)
            ASSERT_NEAR(output[i], input[i - hop], 2e-6) << "decimation " << decimation << " sample " << i;
    }
}

TEST(FramesTest, EnsureKeepsAFrameOfTheSameLength) {
    std::unique_ptr<SpectralFrame> frame;
    SpectralFrame::Ensure(frame, 1);
    ASSERT_TRUE(frame);
    const SpectralFrame* first = frame.get();
    SpectralFrame::Ensure(frame, 1);
    EXPECT_EQ(frame.get(), first);
    SpectralFrame::Ensure(frame, 2);
    // The length is checked rather than the address, since a replacement frame could be allocated
    // where the old one was.
    EXPECT_EQ(frame->GetLength(), 512);
}

TEST(PilotTonesTest, BinsAndLevelGainByTypeAndQuality) {
    struct Case {
        std::int32_t type;
        float quality;
        std::vector<std::int32_t> bins;
        float gain;
    };
    // The gain falls by 3 dB per quality unit below a reference and is capped at 1. For type 1 the
    // reference is 8, so quality 6 gives -6 dB. For type 4 it moves with quality: at 9 it is 0.375
    // * 9 + 6.25 = 9.625, which gives -1.875 dB.
    const Case cases[] = {
        {1, 8.0f, {184}, 1.0f},
        {1, 6.0f, {184}, std::pow(10.0f, -6.0f / 20.0f)},
        {1, 12.0f, {184}, 1.0f},  // above the reference the gain stays 1
        {2, 8.0f, {184, 147}, 1.0f},
        {3, 8.0f, {192}, 1.0f},
        {4, 9.0f, {96, 110}, std::pow(10.0f, 3.0f * (9.0f - (0.375f * 9.0f + 6.25f)) / 20.0f)},
        {7, 7.0f, {184}, std::pow(10.0f, -3.0f / 20.0f)},
    };
    for (const Case& c : cases) {
        PilotTones tones;
        tones.Init(1024, c.type, 48000.0f, 50.0f, c.quality);
        EXPECT_EQ(tones.Bins(), c.bins) << "type " << c.type;
        EXPECT_NEAR(tones.LevelGain(), c.gain, 1e-6f) << "type " << c.type << " quality " << c.quality;
        EXPECT_FLOAT_EQ(tones.AmplitudeFactor(), 0.5f);
    }
}

// Overlap-added at a hop of half a frame, the tones' segments make one
// continuous sine across blocks and across the end of the cycle.
TEST(PilotTonesTest, TonesStayPhaseContinuousAcrossBlocks) {
    const int n = 1024, hop = 512;
    std::vector<float> thresholds(n / 2 + 1, 2.0f);
    for (const std::int32_t type : {1, 2, 3, 4}) {
        PilotTones tones;
        tones.Init(n, type, 48000.0f, 100.0f, 8.0f);
        // The trailing 2 is the uniform threshold set above, which scales the tone amplitude
        // linearly.
        const float scale = tones.AmplitudeFactor() * tones.LevelGain() * 2.0f;
        const int blocks = 2 * 32 + 5;  // past the longest cycle
        std::vector<float> frame(n), tail(hop, 0.0f), output;
        for (int b = 0; b < blocks; ++b) {
            // The tones are added to what the frame holds, so a reused frame must be cleared or
            // the previous block would be counted again.
            std::fill(frame.begin(), frame.end(), 0.0f);
            tones.AddToFrame(frame.data(), thresholds.data(), true);
            for (int k = 0; k < hop; ++k) output.push_back(tail[k] + frame[k]);
            std::copy(frame.begin() + hop, frame.end(), tail.begin());
        }
        if (type == 3) {
            // One segment: the same windowed segment every frame, the counter
            // never moves (no continuous sine is promised).
            EXPECT_EQ(tones.Counters(), std::vector<std::uint32_t>{0u});
            continue;
        }
        // The first hop lacks the overlapping half of an earlier frame and only fades in, so it is
        // skipped. The sine's phase is counted from output sample 0, which exposes any slip
        // between blocks.
        for (std::size_t i = static_cast<std::size_t>(hop); i < output.size(); ++i) {
            double want = 0.0;
            for (const double f : tones.Frequencies())
                want += std::sin(2.0 * kPi * f / 48000.0 * static_cast<double>(i));
            ASSERT_NEAR(output[i], scale * want, 2e-5) << "type " << type << " sample " << i;
        }
    }
}

TEST(PilotTonesTest, DisabledFramesStillAdvanceTheCounters) {
    PilotTones tones;
    tones.Init(1024, 1, 48000.0f, 100.0f, 8.0f);
    std::vector<float> thresholds(513, 1.0f), frame(1024, 0.25f);
    // Type 1 has a cycle of 8 segments here, so the counter returns to 0 after 7. It must move
    // even when nothing is added, or the tone would resume out of phase.
    for (std::uint32_t expect : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 0u, 1u}) {
        tones.AddToFrame(frame.data(), thresholds.data(), false);
        ASSERT_EQ(tones.Counters()[0], expect);
    }
    for (float v : frame) ASSERT_EQ(v, 0.25f);

    // The smallest threshold of the bin and its neighbours sets the level.
    PilotTones a, b;
    a.Init(1024, 3, 48000.0f, 100.0f, 8.0f);
    b.Init(1024, 3, 48000.0f, 100.0f, 8.0f);
    std::vector<float> low = thresholds;
    // Type 3 sits on bin 192, so 193 is its upper neighbour; halving that threshold alone must
    // halve the whole tone.
    low[193] = 0.5f;
    std::vector<float> fa(1024, 0.0f), fb(1024, 0.0f);
    a.AddToFrame(fa.data(), thresholds.data(), true);
    b.AddToFrame(fb.data(), low.data(), true);
    for (int k = 0; k < 1024; ++k) ASSERT_FLOAT_EQ(fb[k], 0.5f * fa[k]);
}

}  // namespace
