// One resampler stage on its own, and the prototypes it runs with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ResampleTestSupport.hpp"
#include "dsp/ResampleFilters.hpp"
#include "dsp/ResampleKernel.hpp"

namespace {

using HDA::CResamplerKernel;

constexpr double kPi = 3.14159265358979323846;

const HDA::ResamplerFilter& Entry(int index) { return *HDA::ResamplerFilterTable()[size_t(index)]; }

// Feeds `input` (interleaved) block by block to a stage that has no peers and
// collects every frame it produces; ends with an empty block so the last
// partial output block is handed on too.
std::vector<float> Drive(CResamplerKernel& k, const std::vector<float>& input, int32_t blockFrames) {
    const int32_t ch = k.GetChannels();
    const int32_t frames = int32_t(input.size()) / ch;
    std::vector<float> out;
    auto collect = [&] {
        while (k.GetStatus() & CResamplerKernel::kOutputFull) {
            int32_t n = 0;
            const float* o = k.GetOutputBlock(n);
            out.insert(out.end(), o, o + size_t(n) * ch);
            k.Continue();
        }
    };
    for (int32_t pos = 0; pos <= frames;) {
        const int32_t n = std::min(blockFrames, frames - pos);
        std::copy(input.begin() + size_t(pos) * ch, input.begin() + size_t(pos + n) * ch, k.GetInputBlock());
        k.PushInput(n);
        collect();
        EXPECT_TRUE(k.GetStatus() & CResamplerKernel::kInputNeeded);
        if (n == 0) break;
        pos += n;
    }
    return out;
}

// Direct polyphase sum in double: prototype phase b of P at input frame c,
// samples before the stream start are zero.
double Branch(const std::vector<float>& x, int ch, int channel, const float* h, int taps, int P, long c, int b) {
    while (b >= P) b -= P, ++c;
    while (b < 0) b += P, --c;
    double s = 0.0;
    for (long k = 0;; ++k) {
        const long idx = long(taps) - 1 - b - k * P;
        if (idx < 0) break;
        const long f = c - k;
        if (f < 0) break;
        if (f < long(x.size()) / ch) s += double(h[idx]) * x[size_t(f) * ch + channel];
    }
    return s * P;
}

TEST(ResamplerKernelTest, RecomputeTable) {
    struct Case {
        int prototype;  // table entry, or -1 for the default prototype
        double ratio;
        int mode;
        int P;
        int64_t wholePhases;
        double phases;
        double delay;  // input frames
    };
    const Case cases[] = {
        {-1, 1.0, 11, 8, 8, 8.0, 43.6875},                      // default: one frame per output
        {12, 0.5, 1, 12, 24, 24.0, 749 * 0.5 / 12},             // fewer phases: a lower cut-off
        {12, 1.0001, 10, 24, 23, 24 / 1.0001, 749 * 0.5 / 24},  // 23 or 24 phases per output
        {12, 1.0001, 1, 24, 24, 24.0, 749 * 0.5 / 24},          // fraction above 0.5 rounds up a frame
        {12, 24.0 / 21.0, 1, 24, 21, 21.0, 749 * 0.5 / 24},
        {12, 3.0, 10, 24, 8, 8.0, 749 * 0.5 / 24},  // P limited to the phase count
        {12, 0.01, 11, 1, 100, 100.0, 749 * 0.5},   // at least one phase
        {14, 0.75, 10, 18, 24, 24.0, 299 * 0.5 / 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "entry " << c.prototype << " ratio " << c.ratio << " mode " << c.mode);
        CResamplerKernel k;
        if (c.prototype >= 0)
            k.SetFilter(Entry(c.prototype).coefficients, Entry(c.prototype).taps, Entry(c.prototype).phases);
        k.SetMode(c.mode);
        k.SetRatio(c.ratio);
        EXPECT_EQ(k.GetPhaseCount(), c.P);
        int64_t whole = 0;
        double phases = 0.0;
        k.GetStep(whole, phases);
        EXPECT_EQ(whole, c.wholePhases);
        EXPECT_NEAR(phases, c.phases, 1e-9);
        EXPECT_NEAR(k.GetDelay(false), c.delay, 1e-9);
        EXPECT_NEAR(k.GetDelay(true), c.delay * c.ratio, 1e-9);
    }
    // Many phases at a high ratio: phases x ratio lies beyond the int32 range;
    // P is still limited to the phase count.
    const std::vector<float> flat(8192, 1.0f / 8192);
    CResamplerKernel k;
    k.SetFilter(flat.data(), 8192, 4096);
    k.SetRatio(1e6);
    EXPECT_EQ(k.GetPhaseCount(), 4096);
}

TEST(ResamplerKernelTest, PhaseCountChangeKeepsPositionProportional) {
    const auto& f = Entry(12);
    CResamplerKernel k;
    k.SetChannels(1);
    k.SetFilter(f.coefficients, f.taps, f.phases);
    k.SetMode(11);
    k.SetRatio(1.37);
    Drive(k, RandomSignal(100, 1), 32);
    int32_t index = 0, phase = 0;
    double fraction = 0.0;
    k.GetPosition(index, phase, fraction);
    const double before = (phase + fraction) / 24.0;
    ASSERT_GT(before, 0.0);
    k.SetRatio(0.5);  // P 24 -> 12
    ASSERT_EQ(k.GetPhaseCount(), 12);
    int32_t index2 = 0, phase2 = 0;
    double fraction2 = 0.0;
    k.GetPosition(index2, phase2, fraction2);
    EXPECT_EQ(index2, index);
    EXPECT_NEAR((phase2 + fraction2) / 12.0, before, 1e-12);
}

// Every interpolation mode against a direct double-precision polyphase sum,
// across block sizes and channel counts (block boundaries, history, the
// regrouped phase table, the stereo and generic channel paths). The modes
// that pick one phase (2 and 10) run at ratios whose positions stay well
// away from the phase and half-phase boundaries, so rounding cannot make
// the reference pick another phase.
TEST(ResamplerKernelTest, MatchesDirectPolyphaseSum) {
    struct Case {
        int mode;
        double ratio;
        int channels;
        int block;
    };
    const Case cases[] = {
        {1, 1.0, 1, 7},         {1, 0.5, 2, 32},
        {1, 24.0 / 21.0, 3, 5}, {1, 2.0, 2, 1},
        {2, 0.8123, 1, 32},     {10, 1.0001, 2, 32},
        {10, 0.8123, 3, 17},    {11, 1.0001, 2, 32},
        {11, 0.7, 1, 13},       {11, 44100.0 / 48000.0, 3, 64},
        {12, 1.3, 2, 9},        {13, 0.9, 1, 32},
        {13, 0.02, 2, 3},  // P = 1: the oldest history frames
    };
    const auto& f = Entry(12);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " ratio " << c.ratio << " channels " << c.channels
                                        << " block " << c.block);
        CResamplerKernel k;
        k.SetChannels(c.channels);
        k.SetBlockSize(c.block);
        k.SetFilter(f.coefficients, f.taps, f.phases);
        k.SetMode(c.mode);
        k.SetRatio(c.ratio);
        const int frames = 600;
        const auto x = RandomSignal(size_t(frames) * c.channels, 7);
        const auto y = Drive(k, x, c.block);
        const int P = k.GetPhaseCount();
        // Phases per output frame: P / ratio, rounded to whole phases in mode 1
        // (the rounding is checked on its own above).
        int64_t whole = 0;
        double kernelStep = 0.0;
        k.GetStep(whole, kernelStep);
        const double step = c.mode == 1 ? double(whole) : P / c.ratio;
        const size_t outFrames = y.size() / size_t(c.channels);
        // Every position before the last frame - 1 phase is produced.
        EXPECT_NEAR(double(outFrames), std::ceil((double(frames) * P - 1) / step), 1.0);
        double worst = 0.0;
        for (size_t j = 0; j < outFrames; ++j) {
            const double pos = double(j) * step;
            const long c0 = long(std::floor(pos / P));
            const int b = int(std::floor(pos - double(c0) * P));
            const double t = pos - double(c0) * P - b;
            for (int ch = 0; ch < c.channels; ++ch) {
                auto S = [&](int bb) {
                    return Branch(x, c.channels, ch, f.coefficients, f.taps, P, c0, bb);
                };
                double ref = 0.0;
                if (c.mode == 1 || c.mode == 2)
                    ref = S(b);
                else if (c.mode == 10)
                    ref = t < 0.5 ? S(b) : S(b + 1);
                else if (c.mode == 11)
                    ref = (1 - t) * S(b) + t * S(b + 1);
                else if (c.mode == 12)
                    ref = 0.5 * (1 - t) * (1 - t) * S(b - 1) + (t + 0.5 - t * t) * S(b) + 0.5 * t * t * S(b + 1);
                else
                    ref = std::pow(1 - t, 3) / 6 * S(b - 2) +
                          (std::pow(2 - t, 3) / 6 - 2.0 / 3 * std::pow(1 - t, 3)) * S(b - 1) +
                          (std::pow(1 + t, 3) / 6 - 2.0 / 3 * t * t * t) * S(b) + t * t * t / 6 * S(b + 1);
                worst = std::max(worst, std::fabs(ref - y[j * c.channels + ch]));
            }
        }
        EXPECT_LT(worst, 2e-5);
    }
}

TEST(ResamplerKernelTest, EmptyBlockAlwaysHandsOnAndAsksForInput) {
    // Drive a stage until a block ends with its position one phase before the
    // block's end (index -1 after rebasing), then send an empty block: the
    // frames produced so far are handed on and the stage must ask for input
    // again rather than wait for ever.
    const auto& f = Entry(12);
    CResamplerKernel k;
    k.SetChannels(1);
    k.SetBlockSize(16);
    k.SetFilter(f.coefficients, f.taps, f.phases);
    k.SetMode(11);
    k.SetRatio(1.0001);
    const auto x = RandomSignal(16, 3);
    int32_t index = 0, phase = 0;
    double fraction = 0.0;
    int blocks = 0;
    for (; blocks < 2000; ++blocks) {
        std::copy(x.begin(), x.end(), k.GetInputBlock());
        k.PushInput(16);
        while (k.GetStatus() & CResamplerKernel::kOutputFull) k.Continue();
        k.GetPosition(index, phase, fraction);
        if (index < 0) break;
    }
    ASSERT_LT(index, 0) << "no block ended inside the history";
    const int32_t producedBefore = k.GetProducedFrames();
    k.PushInput(0);
    EXPECT_EQ(k.GetStatus(), CResamplerKernel::kInputNeeded | CResamplerKernel::kOutputFull);
    int32_t n = -1;
    k.GetOutputBlock(n);
    EXPECT_EQ(n, producedBefore);
    k.Continue();
    EXPECT_EQ(k.GetStatus(), CResamplerKernel::kInputNeeded);
    std::copy(x.begin(), x.end(), k.GetInputBlock());
    k.PushInput(16);
    k.GetOutputBlock(n);
    EXPECT_GT(k.GetProducedFrames() + ((k.GetStatus() & CResamplerKernel::kOutputFull) ? n : 0), 0);
}

TEST(ResamplerKernelTest, BadArgumentsAreRejectedAndLeaveTheStageUnchanged) {
    CResamplerKernel k;
    k.SetRatio(1.5);
    for (double r : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-9, 1e9})
        EXPECT_THROW(k.SetRatio(r), std::invalid_argument) << r;
    EXPECT_EQ(k.GetRatio(), 1.5);
    EXPECT_THROW(k.SetChannels(0), std::invalid_argument);
    EXPECT_THROW(k.SetChannels(-2), std::invalid_argument);
    EXPECT_THROW(k.SetBlockSize(0), std::invalid_argument);
    EXPECT_THROW(k.SetFilter(nullptr, 10, 2), std::invalid_argument);
    const float h[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    EXPECT_THROW(k.SetFilter(h, 0, 2), std::invalid_argument);
    EXPECT_THROW(k.SetFilter(h, 4, 0), std::invalid_argument);
    EXPECT_EQ(k.GetChannels(), 2);
    EXPECT_EQ(k.GetBlockSize(), 32);
    EXPECT_EQ(k.GetTaps(), 700);

    // Mode 1 rounds the step to whole phases; at twice the phase count (8)
    // or more it would round to nothing and the stage would run at another
    // ratio. Each setter refuses the combination and keeps its state.
    k.SetMode(1);
    k.SetRatio(15.9);
    for (double r : {16.0, 16.5, 100.0}) EXPECT_THROW(k.SetRatio(r), std::invalid_argument) << r;
    EXPECT_EQ(k.GetRatio(), 15.9);
    const std::vector<float> flat(16, 1.0f / 16);
    EXPECT_THROW(k.SetFilter(flat.data(), 16, 7), std::invalid_argument);  // 15.9 >= 2 x 7
    EXPECT_EQ(k.GetPhases(), 8);
    k.SetMode(11);
    k.SetRatio(100.0);
    EXPECT_THROW(k.SetMode(1), std::invalid_argument);
    EXPECT_EQ(k.GetMode(), 11);
    k.SetRatio(1.5);
    // Still usable.
    const auto y = Drive(k, std::vector<float>(200, 0.5f), 32);
    EXPECT_FALSE(y.empty());
    // Fill and Flush without peers return at once.
    k.Fill();
    k.Flush();
    k.Drain();
}

// Achieved figures of every prototype, from a double-precision DFT of the
// coefficients on a dense grid: stop-band level at or below the stated level
// from the stop-band edge to half the prototype's rate, pass-band ripple
// small, symmetric, sum 1.
TEST(ResamplerFilterTest, PrototypesMeetTheirDesign) {
    std::vector<const HDA::ResamplerFilter*> filters = {&HDA::DefaultResamplerPrototype()};
    for (int i = 0; i < 16; ++i) {
        if (i < 12)
            EXPECT_EQ(HDA::ResamplerFilterTable()[size_t(i)], nullptr);
        else
            filters.push_back(HDA::ResamplerFilterTable()[size_t(i)]);
    }
    const int expected[5][2] = {{700, 8}, {750, 24}, {655, 21}, {300, 24}, {260, 21}};
    for (size_t e = 0; e < filters.size(); ++e) {
        const auto& f = *filters[e];
        SCOPED_TRACE(testing::Message() << f.taps << " taps, " << f.phases << " phases");
        EXPECT_EQ(f.taps, expected[e][0]);
        EXPECT_EQ(f.phases, expected[e][1]);
        double sum = 0.0;
        for (int n = 0; n < f.taps; ++n) {
            sum += f.coefficients[n];
            EXPECT_EQ(f.coefficients[n], f.coefficients[f.taps - 1 - n]);
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
        auto gain = [&](double edgeFraction) {  // fraction of half the stage's input rate
            const double w = kPi * edgeFraction / f.phases;
            std::complex<double> acc = 0.0;
            for (int n = 0; n < f.taps; ++n) acc += double(f.coefficients[n]) * std::polar(1.0, -w * n);
            return std::abs(acc);
        };
        double worstStop = 0.0;
        const int grid = 6000;
        for (int i = 0; i <= grid; ++i) {
            const double x = f.stopbandEdge + (f.phases - f.stopbandEdge) * i / grid;
            worstStop = std::max(worstStop, gain(x));
        }
        const double stopDb = 20.0 * std::log10(worstStop);
        EXPECT_LE(stopDb, f.stopbandLevelDb) << "achieved " << stopDb << " dB";
        double lo = 1e9, hi = 0.0;
        for (int i = 0; i <= 200; ++i) {
            const double g = gain(f.passbandEdge * i / 200);
            lo = std::min(lo, g);
            hi = std::max(hi, g);
        }
        EXPECT_LT(20.0 * std::log10(hi / lo), 0.01) << "pass-band ripple";
        EXPECT_GT(f.stopbandEdge, f.passbandEdge);
    }
}

}  // namespace
