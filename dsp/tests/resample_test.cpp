// The polyphase converter: planning, streaming in pull and push mode, signal
// properties and argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ResampleTestSupport.hpp"
#include "dsp/Resample.hpp"

namespace {

using HDA::CResample;

constexpr double kPi = 3.14159265358979323846;
// Passed to SetRatio as 0.0; a planning ratio that is not above 0 counts as none, so the plan is
// then made from the fine ratio.
constexpr double kNone = 0.0;  // no planning ratio

// Brings a converter to a known state in a fixed order. Geometry and quality come first because
// SetQuality re-creates the stages, then the planning ratio lays out the cascade, then the fine
// ratio tunes it, and Reset comes last so that streaming starts fresh.
void Configure(CResample& rs, int channels, int block, double planning, double fine) {
    rs.SetChannels(channels);
    rs.SetBlockSize(block);
    rs.SetQuality(1);
    rs.SetRatio(planning);
    rs.SetFineRatio(fine);
    rs.Reset();
}

// Converts everything in one call with ample room.
std::vector<float> ConvertAll(CResample& rs, const std::vector<float>& x, double ratio) {
    const int ch = rs.GetChannels();
    const int n = int(x.size()) / ch;
    // The ratio argument serves only to size the output and does not set up the converter. Four
    // blocks plus 64 frames are slack on top of the nominal length.
    const int cap = int(n * ratio) + 4 * rs.GetBlockSize() + 64;
    std::vector<float> y(size_t(cap) * ch);
    const int written = rs.Process(x.data(), y.data(), n, cap);
    EXPECT_GE(written, 0);
    // The comparison is strict because a completely filled output could not be told from one that
    // left frames pending inside the converter.
    EXPECT_LT(written, cap) << "capacity too small for a one-call conversion";
    // A negative result has already failed the check above; clamping it to 0 keeps the size from
    // wrapping to a huge unsigned value.
    y.resize(size_t(std::max(written, 0)) * ch);
    return y;
}

// Converts in random input chunks with random (often too small) output
// capacities, following the return protocol: a negative result means the
// output holds `capacity` frames and that many trailing input frames are to
// be passed again.
std::vector<float> ConvertChunked(CResample& rs, const std::vector<float>& x, unsigned seed, int maxChunk, int maxCap) {
    const int ch = rs.GetChannels();
    const int n = int(x.size()) / ch;
    std::mt19937 rng(seed);
    std::vector<float> y;
    std::vector<float> buf(size_t(maxCap) * ch);
    int pos = 0;
    int guard = 0;
    // A call may make no progress, for example with capacity 0, so the loop is bounded. If the
    // guard ever ends it, the stream comes out short and the caller's size comparison fails.
    while (pos < n && ++guard < 1000000) {
        // Gives 1 to maxChunk frames, cut at the end of the input.
        const int chunk = std::min(int(rng() % maxChunk) + 1, n - pos);
        // The range includes 0, so calls that have no room at all for output are exercised too.
        const int cap = int(rng() % (maxCap + 1));
        const int ret = rs.Process(x.data() + size_t(pos) * ch, buf.data(), chunk, cap);
        int written = ret, consumed = chunk;
        if (ret < 0) {
            written = cap;
            // With chunk 50 and a result of -18, 32 frames were taken and the last 18 are offered
            // again, because pos advances by 32 only.
            consumed = chunk + ret;
            EXPECT_GE(consumed, 0);
        }
        EXPECT_LE(written, cap);
        y.insert(y.end(), buf.begin(), buf.begin() + size_t(written) * ch);
        pos += consumed;
    }
    // Small capacities can leave converted frames inside the converter after all input is taken.
    // Calls without input fetch them until one returns 0. The break also covers a negative result,
    // so a failed check cannot turn into an endless loop.
    for (;;) {  // collect what is still pending
        const int ret = rs.Process(nullptr, buf.data(), 0, maxCap);
        EXPECT_GE(ret, 0);
        if (ret <= 0) break;
        y.insert(y.end(), buf.begin(), buf.begin() + size_t(ret) * ch);
    }
    return y;
}

// What the planner should give one stage. In the planning table each row with active stages has
// mode 10 on its last stage, the one that absorbs the fine ratio, and mode 1 on the stages before
// it.
struct StageExpect {
    double ratio;
    int mode;
    int filter;
};

TEST(ResampleTest, PlanningTable) {
    struct Case {
        const char* name;
        int quality;
        double planning;  // kNone: not set
        double fine;
        // The sign tells where the plan came from: positive for a given planning ratio, negative
        // when it was derived from the fine ratio. The quality 0 row, which has no plan, expects
        // 0.
        double plannedRatio;  // after planning; negative without a planning ratio
        // Equals the number of stages when the cascade ends in a variable stage, and is 0 when
        // there is no variable stage.
        int activeStages;
        std::vector<StageExpect> stages;
    };
    const double r48 = 48000.0 / 44100.0;
    // The last stage takes its nominal ratio times fine / planned. For 2.5 the plan is 4/3 * 2 =
    // 8/3, so stage 2 runs at 2 * 2.5 / (8/3) = 1.875, and 4/3 * 1.875 = 2.5. A plan can also stop
    // short of the request: for 100 it is 3 * 8 = 24, and the last stage makes up the rest with 8
    // * 100 / 24 = 33.33.
    const std::vector<Case> cases = {
        {"fine 1.0001 on planning 1", 1, 1.0, 1.0001, 1.0, 1, {{1.0001, 10, 12}}},
        {"halving then a variable stage", 1, 0.5, 0.5, 0.5, 2, {{0.5, 1, 12}, {1.0, 10, 12}}},
        {"3.0 merged into one stage", 1, 3.0, 3.0, 3.0, 1, {{3.0, 10, 12}}},
        {"48000/44100", 1, r48, r48, r48, 2, {{24.0 / 21, 1, 12}, {20.0 / 21, 10, 12}}},
        {"44100/48000", 1, 1 / r48, 1 / r48, 1 / r48, 2, {{21.0 / 20, 1, 13}, {21.0 / 24, 10, 12}}},
        {"exact 1.0 without planning", 1, kNone, 1.0, -1.0, 0, {{1.0, 1, 12}}},
        {"exact 2.0 without planning", 1, kNone, 2.0, -2.0, 0, {{2.0, 1, 12}}},
        {"2.5 without planning", 1, kNone, 2.5, -8.0 / 3, 2, {{4.0 / 3, 1, 12}, {2.0 * 2.5 / (8.0 / 3), 10, 12}}},
        {"0.4 without planning", 1, kNone, 0.4, -0.375, 3, {{0.5, 1, 12}, {0.75, 1, 12}, {0.4 / 0.375, 10, 12}}},
        {"100 on planning 100", 2, 100.0, 100.0, 24.0, 2, {{3.0, 1, 12}, {8.0 * 100 / 24, 10, 12}}},
        {"quality 7 plans as 1", 7, 1.0, 1.0001, 1.0, 1, {{1.0001, 10, 12}}},
        {"quality 0: one plain stage", 0, kNone, 1.25, 0.0, 0, {{1.25, 11, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CResample rs;
        rs.SetQuality(c.quality);
        rs.SetRatio(c.planning);
        rs.SetFineRatio(c.fine);
        // Fatal on a mismatch, because the loop below indexes the expected stages by the
        // converter's own stage count and would otherwise run past them.
        ASSERT_EQ(rs.GetStageCount(), int(c.stages.size()));
        EXPECT_EQ(rs.GetActiveStageCount(), c.activeStages);
        EXPECT_NEAR(rs.GetRatio(), c.plannedRatio, 1e-12);
        double total = 1.0;
        for (int i = 0; i < rs.GetStageCount(); ++i) {
            SCOPED_TRACE(testing::Message() << "stage " << i + 1);
            EXPECT_NEAR(rs.GetStage(i + 1).GetRatio(), c.stages[size_t(i)].ratio, 1e-12);
            EXPECT_EQ(rs.GetStage(i + 1).GetMode(), c.stages[size_t(i)].mode);
            EXPECT_EQ(rs.GetStageFilterIndex(i + 1), c.stages[size_t(i)].filter);
            total *= rs.GetStage(i + 1).GetRatio();
        }
        EXPECT_NEAR(total, c.fine, 1e-12) << "the stages together convert by the fine ratio";
        // The rows with quality 2 and 7 both read back as 1 because their plans have a variable
        // stage; the quality 0 row keeps its 0.
        EXPECT_EQ(rs.GetQuality(), c.activeStages > 0 ? 1 : c.quality) << "a variable stage sets quality 1";
    }
}

// A new fine ratio must leave the fixed stage alone and put the whole change into the last one:
// 20/21 * 1.09 / 1.088435 = 0.95375, and 24/21 * 0.95375 = 1.09.
TEST(ResampleTest, FineRatioRetunesOnlyTheVariableStage) {
    CResample rs;
    Configure(rs, 2, 32, 48000.0 / 44100.0, 48000.0 / 44100.0);
    rs.SetFineRatio(1.09);
    EXPECT_NEAR(rs.GetStage(1).GetRatio(), 24.0 / 21, 1e-12);
    EXPECT_NEAR(rs.GetStage(2).GetRatio(), 20.0 / 21 * 1.09 / (48000.0 / 44100.0), 1e-12);
    // Quality 0 after a planned cascade: one stage converts by the fine ratio,
    // whatever stage count and variable stage the earlier plan left behind.
    rs.SetQuality(0);
    rs.SetFineRatio(1.1);
    ASSERT_EQ(rs.GetStageCount(), 1);
    // Compared exactly, since the single stage takes the fine ratio as it is, with no factor from
    // an earlier plan.
    EXPECT_EQ(rs.GetStage(1).GetRatio(), 1.1);
    // Without a planning ratio, a fine ratio of exactly 1 has no variable stage,
    // and a later fine ratio plans again.
    CResample plain;
    plain.SetFineRatio(1.0);
    EXPECT_EQ(plain.GetActiveStageCount(), 0);
    // No SetRatio call comes in between: leaving the exact ratio 1 is by itself enough to turn the
    // fixed stage into a variable one.
    plain.SetFineRatio(1.0001);
    EXPECT_EQ(plain.GetActiveStageCount(), 1);
    EXPECT_NEAR(plain.GetStage(1).GetRatio(), 1.0001, 1e-12);
    EXPECT_EQ(plain.GetStage(1).GetMode(), 10);
}

TEST(ResampleTest, SetQualityKeepsTheConverterGeometry) {
    // The stages are re-created by SetQuality; they must take the converter's
    // channel count and block size, or whole blocks would not fit.
    CResample rs;
    rs.SetChannels(1);
    rs.SetBlockSize(1024);
    rs.SetQuality(1);
    // Runs over every stage slot, not just the ones in the current plan, because a later plan may
    // bring any of them into use. Stage numbers start at 1.
    for (int i = 1; i <= CResample::kMaxStages; ++i) {
        EXPECT_EQ(rs.GetStage(i).GetChannels(), 1);
        EXPECT_EQ(rs.GetStage(i).GetBlockSize(), 1024);
        EXPECT_EQ(rs.GetStage(i).GetStageNumber(), i);
    }
    // The correlator's use: one buffer into an output of the same length.
    rs.SetRatio(1.0);
    rs.SetFineRatio(1.0001);
    rs.Reset();
    const int n = 5000;
    std::vector<float> x(n), y(n, 0.0f);
    for (int i = 0; i < n; ++i) x[size_t(i)] = float(std::sin(2 * kPi * 0.01 * i));
    // The output has no spare room and the result is not checked. Since y starts as zeros, frames
    // that were not written would show up below as zeros against the sine.
    rs.Process(x.data(), y.data(), n, n);
    // Output = input delayed by the announced delay (and stretched by 1e-4).
    const double d = rs.GetDelay(true);
    // Starts after the filter has settled. The sine has a period of 100 frames, so a step of 97
    // moves the probe by 3 frames of phase each time and covers the whole period.
    for (int j = 200; j < n; j += 97) {
        // Maps output frame j back to input time. The stretch matters here: near j = 5000 it
        // amounts to about half a frame, or 0.03 radians, well above the tolerance of 2e-3.
        const double t = (j - d) / 1.0001;
        EXPECT_NEAR(y[size_t(j)], std::sin(2 * kPi * 0.01 * t), 2e-3) << j;
    }
}

struct RatioCase {
    double planning;
    double fine;
};

// The mix covers a lone variable stage, cascades in both directions, a fine ratio that differs
// from its planning ratio (2.9 on 3.0), and a plan without a variable stage.
const RatioCase kStreamCases[] = {
    {1.0, 1.0001},
    {48000.0 / 44100.0, 48000.0 / 44100.0},
    {44100.0 / 48000.0, 44100.0 / 48000.0},
    {0.5, 0.5},
    {3.0, 2.9},
    {kNone, 1.0},
};

// How the caller splits input and output must not show in the result. One conversion with ample
// room is the reference, and fresh converters with the same settings then get the same signal in
// random pieces.
TEST(ResampleTest, ChunkedCallsGiveTheSameStreamAsOneCall) {
    for (const RatioCase& c : kStreamCases) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "ratio " << c.fine << ", " << channels << " channels");
            const auto x = RandomSignal(size_t(3000) * channels, 11);
            CResample one;
            Configure(one, channels, 32, c.planning, c.fine);
            const auto ref = ConvertAll(one, x, c.fine);
            // A coarse check that the reference itself has a sensible length, for example 8700
            // frames give or take 40 at ratio 2.9.
            EXPECT_NEAR(double(ref.size()) / channels, 3000 * c.fine, 40.0);
            // Chunk and capacity limits in frames, around the block size of 32. With {7, 5} each
            // call offers less than a block and has room for less than one, so both input
            // gathering and pending output are at work.
            for (auto [maxChunk, maxCap] : {std::pair{50, 64}, std::pair{7, 5}, std::pair{300, 1000}}) {
                CResample many;
                Configure(many, channels, 32, c.planning, c.fine);
                const auto y = ConvertChunked(many, x, unsigned(maxChunk * 31 + maxCap), maxChunk, maxCap);
                ASSERT_EQ(y.size(), ref.size()) << "chunks " << maxChunk << ", capacity " << maxCap;
                // Exact equality without a tolerance: the split may not change even the rounding
                // of a sample.
                EXPECT_EQ(y, ref) << "chunks " << maxChunk << ", capacity " << maxCap;
            }
        }
    }
}

// Splits one conversion into three calls with output room for 10, 5 and 400 frames. The pieces
// joined together must equal the stream from a single call.
TEST(ResampleTest, PendingFramesAreReturnedFirst) {
    CResample rs;
    Configure(rs, 1, 32, 1.0, 1.0001);
    const auto x = RandomSignal(200, 5);
    CResample ref;
    Configure(ref, 1, 32, 1.0, 1.0001);
    const auto all = ConvertAll(ref, x, 1.0001);

    std::vector<float> out(10);
    const int r1 = rs.Process(x.data(), out.data(), 200, 10);
    ASSERT_LT(r1, 0) << "the output filled up before the input was taken";
    // The negative result counts the input frames handed back; a result of -168, for instance,
    // would mean that 32 of the 200 were taken.
    const int consumed = 200 + r1;
    EXPECT_EQ(consumed % 32, 0) << "input is taken in whole blocks";
    std::vector<float> got(out.begin(), out.end());
    // Nothing of the next input is taken while frames are still pending.
    std::vector<float> small(5);
    const int r2 = rs.Process(x.data() + consumed, small.data(), 200 - consumed, 5);
    // All the input is handed back although 5 frames were written, so those frames came from what
    // the first call had left pending.
    EXPECT_EQ(r2, -(200 - consumed));
    got.insert(got.end(), small.begin(), small.end());
    std::vector<float> rest(400);
    const int r3 = rs.Process(x.data() + consumed, rest.data(), 200 - consumed, 400);
    ASSERT_GE(r3, 0);
    got.insert(got.end(), rest.begin(), rest.begin() + r3);
    EXPECT_EQ(got, all);
}

// Collects what a converter in push mode hands to its sink.
class Collector : public HDA::CEvent {
public:
    // Keeps a reference, so the converter must outlive the collector's use as a sink.
    explicit Collector(CResample& rs) : rs_(rs) {}
    // Called by the converter for each output block. The block is fetched and copied during the
    // event, so nothing depends on the converter's buffer once the handler returns. The frame
    // count is per channel, hence the multiplication.
    void OnEvent(int32_t tag) override {
        tags.push_back(tag);
        int32_t frames = 0;
        const float* block = rs_.GetOutputBlock(frames);
        data.insert(data.end(), block, block + size_t(frames) * rs_.GetChannels());
    }
    std::vector<int32_t> tags;
    std::vector<float> data;

private:
    CResample& rs_;
};

// Feeds the same signal through Process and through the push path: the caller fills the input
// block, PushInput runs the stages, and the sink collects what comes out.
TEST(ResampleTest, PushModeGivesTheSameStreamAsProcess) {
    for (const RatioCase& c : kStreamCases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.fine);
        const int ch = 2;
        const auto x = RandomSignal(size_t(2000) * ch, 13);
        CResample pull;
        Configure(pull, ch, 32, c.planning, c.fine);
        const auto ref = ConvertAll(pull, x, c.fine);

        CResample push;
        Configure(push, ch, 32, c.planning, c.fine);
        Collector sink(push);
        push.SetTag(77);
        push.ConnectPushPeer(&sink);
        EXPECT_EQ(push.GetPushSink(), &sink);
        std::mt19937 rng(3);
        for (int pos = 0; pos < 2000;) {
            // From 1 to 32 frames, so a piece never exceeds the block size set above, which bounds
            // what is written into the input block.
            const int n = std::min(int(rng() % 32) + 1, 2000 - pos);
            std::copy(x.begin() + size_t(pos) * ch, x.begin() + size_t(pos + n) * ch, push.GetInputBlock());
            push.PushInput(n);
            pos += n;
        }
        // Without this the frames still held in partly filled blocks would not reach the sink and
        // the stream would be too short.
        push.Drain();
        // Makes sure the loop over the tags has something to check.
        ASSERT_FALSE(sink.tags.empty());
        for (int32_t t : sink.tags) EXPECT_EQ(t, 77);
        // The push path hands on whole blocks while running and partial ones
        // when drained; the frames are the same.
        ASSERT_EQ(sink.data.size(), ref.size());
        EXPECT_EQ(sink.data, ref);
    }
}

// Control runs backwards here: PullOutput finds no output ready and raises the source's event, and
// the handler supplies input through PushInput before the pull returns. The result must match
// Process sample for sample.
TEST(ResampleTest, PullSinkSuppliesInputOutsideProcess) {
    struct Source : HDA::CEvent {
        CResample* rs = nullptr;
        const std::vector<float>* x = nullptr;
        int pos = 0;
        void OnEvent(int32_t) override {
            // The 1000 mono frames go out as 31 blocks of 32 and one of 8; from then on n is 0.
            // Using x->size() as a frame count holds only for one channel.
            const int n = std::min(rs->GetBlockSize(), int(x->size()) - pos);
            std::copy(x->begin() + pos, x->begin() + pos + n, rs->GetInputBlock());
            pos += n;
            rs->PushInput(n);  // 0 at the end: the stages hand on what they hold
        }
    };
    const auto x = RandomSignal(1000, 17);
    CResample ref;
    Configure(ref, 1, 32, 1.0, 1.0001);
    const auto all = ConvertAll(ref, x, 1.0001);

    CResample rs;
    Configure(rs, 1, 32, 1.0, 1.0001);
    Source src;
    src.rs = &rs;
    src.x = &x;
    rs.ConnectPullPeer(&src);
    std::vector<float> y;
    for (;;) {
        int32_t n = 0;
        const float* block = rs.PullOutput(n);
        // An empty block marks the end of the stream.
        if (n == 0) break;
        y.insert(y.end(), block, block + n);
    }
    EXPECT_EQ(y, all);
    // Without any sink a pull returns nothing instead of waiting.
    rs.ConnectPullPeer(nullptr);
    // Preset to a value the call must overwrite, so the check proves that PullOutput itself
    // reports 0.
    int32_t n = -1;
    rs.PullOutput(n);
    EXPECT_EQ(n, 0);
}

// A constant input must come out at the same level, within 1e-3 relative, for each phase of the
// converter. The channels differ in level and sign, so mixing or swapping them would show.
TEST(ResampleTest, DcStaysDc) {
    for (const RatioCase& c : kStreamCases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.fine);
        CResample rs;
        Configure(rs, 2, 64, c.planning, c.fine);
        std::vector<float> x(size_t(4000) * 2);
        for (size_t i = 0; i < x.size(); i += 2) {
            x[i] = 0.5f;
            x[i + 1] = -0.25f;
        }
        const auto y = ConvertAll(rs, x, c.fine);
        const size_t frames = y.size() / 2;
        // A symmetric filter delays by half its length, so twice the delay in output frames spans
        // the whole response; the 4 frames are margin.
        const size_t settle = size_t(std::ceil(2 * rs.GetDelay(true))) + 4;
        ASSERT_GT(frames, settle + 1000);
        double worst = 0.0;
        // Up to where the input ends, less the filter's reach.
        for (size_t j = settle; j + settle < frames; ++j) {
            worst = std::max(worst, std::fabs(y[2 * j] - 0.5) / 0.5);
            worst = std::max(worst, std::fabs(y[2 * j + 1] + 0.25) / 0.25);
        }
        EXPECT_LT(worst, 1e-3);
    }
}

// Frequency (cycles per sample) from the interval between the first and the
// last rising zero crossing, each interpolated linearly.
double ZeroCrossingFrequency(const std::vector<float>& y, int ch, int channel, size_t from, size_t to) {
    // Crossing times are never negative, so -1 can stand for "none found yet".
    double first = -1.0, last = -1.0;
    int count = 0;
    for (size_t j = from; j + 1 < to; ++j) {
        const double a = y[j * ch + channel], b = y[(j + 1) * ch + channel];
        // Strict on one side only, so a sample of exactly 0 counts as the end of one rise and not
        // also as the start of another.
        if (a < 0.0 && b >= 0.0) {
            // The straight line between the two samples gives the crossing: a = -0.2 and b = 0.6
            // yield -0.2 / -0.8 = 0.25 of a frame after j.
            const double t = double(j) + a / (a - b);
            if (first < 0.0) first = t;
            last = t;
            ++count;
        }
    }
    // N crossings enclose N - 1 periods, so 11 crossings over 100 frames give 0.1 cycles per
    // frame. The range must hold at least two crossings, or the quotient is not a finite
    // frequency.
    return (count - 1) / (last - first);
}

TEST(ResampleTest, SineKeepsAmplitudeAndFrequency) {
    const RatioCase cases[] = {
        {1.0, 1.0001}, {48000.0 / 44100.0, 48000.0 / 44100.0}, {44100.0 / 48000.0, 44100.0 / 48000.0}};
    for (const RatioCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.fine);
        CResample rs;
        Configure(rs, 2, 256, c.planning, c.fine);
        const int n = 48000;
        const double f[2] = {1000.0 / 48000.0, 9000.0 / 48000.0};  // cycles per input frame
        const double amp[2] = {0.5, 0.3};
        std::vector<float> x(size_t(n) * 2);
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < 2; ++ch) x[size_t(i) * 2 + ch] = float(amp[ch] * std::sin(2 * kPi * f[ch] * i));
        const auto y = ConvertAll(rs, x, c.fine);
        const size_t frames = y.size() / 2;
        const size_t settle = 200;
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(testing::Message() << "channel " << ch);
            const double measured = ZeroCrossingFrequency(y, 2, ch, settle, frames - settle);
            // More output frames per input frame means fewer cycles per output frame: 0.1875 at
            // 48000/44100 becomes about 0.17227.
            const double expected = f[ch] / c.fine;
            // Tight enough to see the fine ratio itself: converting by 1 instead of 1.0001 would
            // be off by 1e-4, fifty times the tolerance.
            EXPECT_NEAR(measured / expected - 1.0, 0.0, 2e-6);
            // RMS over whole periods of the output sine.
            const double period = 1.0 / expected;
            // A part of a period would bias the mean square, so the length is cut to whole periods
            // and then to a whole frame.
            const size_t len = size_t(std::floor((frames - 2 * settle) / period) * period);
            double sum = 0.0;
            for (size_t j = settle; j < settle + len; ++j) sum += double(y[2 * j + ch]) * y[2 * j + ch];
            // The mean square of a sine is half its squared peak: amplitude 0.5 gives 0.125, and
            // sqrt(2 * 0.125) = 0.5.
            const double peak = std::sqrt(2.0 * sum / double(len));
            EXPECT_NEAR(peak / amp[ch], 1.0, 2e-3);
        }
    }
}

// Every cascade the planner builds, both ways and with the power-of-two
// stages, converts a sine's frequency by exactly the fine ratio.
TEST(ResampleTest, EveryPlannedCascadeConvertsByItsRatio) {
    const double table[] = {1.0,
                            1.08843537414966,
                            1.3333333333333333,
                            1.378125,
                            1.4512471655328798,
                            1.5,
                            1.8375,
                            2.0,
                            2.17687074829932,
                            2.75625,
                            3.0};
    for (double base : table) {
        for (double octave : {1.0, 2.0, 8.0}) {
            for (bool up : {true, false}) {
                // The base and octave factors span ratios from 1/24 to 24, and each one is used as
                // both planning and fine ratio.
                const double r = up ? base * octave : 1.0 / (base * octave);
                SCOPED_TRACE(testing::Message() << "ratio " << r);
                CResample rs;
                Configure(rs, 1, 64, r, r);
                // Well inside the pass band of the lower of the two rates.
                const double f = 0.05 * std::min(1.0, r);
                // Stretches the input when converting down, so both directions carry about 200
                // periods and at least about 4000 output frames. At 1/24 that means some 96000
                // input frames at a frequency of 0.05 / 24.
                const int n = int(4000 / std::min(1.0, r));
                std::vector<float> x(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i) x[size_t(i)] = float(std::sin(2 * kPi * f * i));
                const auto y = ConvertAll(rs, x, r);
                const size_t settle = size_t(2 * rs.GetDelay(true)) + 8;
                ASSERT_GT(y.size(), 2 * settle + 100);
                const double measured = ZeroCrossingFrequency(y, 1, 0, settle, y.size() - settle);
                EXPECT_NEAR(measured / (f / r) - 1.0, 0.0, 1e-5);
            }
        }
    }
}

TEST(ResampleTest, AnnouncedDelayMatchesAnImpulse) {
    const RatioCase cases[] = {{1.0, 1.0001}, {48000.0 / 44100.0, 48000.0 / 44100.0}, {0.5, 0.5},
                               {kNone, 2.0},  {44100.0 / 48000.0, 44100.0 / 48000.0}, {kNone, 1.0}};
    for (const RatioCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.fine);
        CResample rs;
        Configure(rs, 1, 32, c.planning, c.fine);
        // Far enough from both ends of the 3000 frames for the whole response to lie inside the
        // output.
        const int at = 1000;
        std::vector<float> x(3000, 0.0f);
        x[at] = 1.0f;
        const auto y = ConvertAll(rs, x, c.fine);
        // Centre of mass of the response (the prototypes are symmetric).
        double m0 = 0.0, m1 = 0.0;
        for (size_t j = 0; j < y.size(); ++j) {
            m0 += y[j];
            m1 += double(j) * y[j];
        }
        // Dividing by m0 removes the gain, which changes with the ratio. The impulse would land at
        // 1000 * ratio without any delay, for example at 500 for ratio 0.5, and the rest is the
        // delay in output frames.
        const double measured = m1 / m0 - at * c.fine;
        EXPECT_NEAR(measured, rs.GetDelay(true), 0.05);
        // GetDelay(true) counts output frames and GetDelay(false) input frames, so the two differ
        // by the fine ratio.
        EXPECT_NEAR(rs.GetDelay(true), rs.GetDelay(false) * c.fine, 1e-9);
    }
}

TEST(ResampleTest, BadArgumentsGiveCleanErrors) {
    CResample rs;
    Configure(rs, 2, 32, 1.0, 1.0001);
    EXPECT_THROW(rs.SetChannels(0), std::invalid_argument);
    EXPECT_THROW(rs.SetChannels(-1), std::invalid_argument);
    EXPECT_THROW(rs.SetBlockSize(0), std::invalid_argument);
    EXPECT_THROW(rs.SetBlockSize(-5), std::invalid_argument);
    EXPECT_THROW(rs.SetFineRatio(1e9), std::invalid_argument);
    EXPECT_THROW(rs.SetFineRatio(std::numeric_limits<double>::infinity()), std::invalid_argument);
    // The rejected calls must leave the earlier settings in place.
    EXPECT_EQ(rs.GetChannels(), 2);
    EXPECT_EQ(rs.GetBlockSize(), 32);
    EXPECT_EQ(rs.GetFineRatio(), 1.0001);
    std::vector<float> buf(64);
    EXPECT_THROW(rs.Process(nullptr, buf.data(), 10, 10), std::invalid_argument);
    EXPECT_THROW(rs.Process(buf.data(), nullptr, 10, 10), std::invalid_argument);
    EXPECT_THROW(rs.Process(buf.data(), buf.data(), 10, -1), std::invalid_argument);
    // Null pointers are accepted as long as both frame counts are 0.
    EXPECT_EQ(rs.Process(nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(rs.GetStageFilterIndex(1), 12);
    EXPECT_THROW(rs.GetStageFilterIndex(0), std::out_of_range);
    EXPECT_THROW(rs.SetStageMode(5, 1), std::out_of_range);

    // A ratio not above 0 (or not a number) converts by 1 and plans like it;
    // a planning ratio not above 0 means none.
    for (double bad : {0.0, -2.0, std::nan("")}) {
        SCOPED_TRACE(bad);
        CResample q;
        q.SetRatio(bad);
        q.SetFineRatio(bad);
        EXPECT_EQ(q.GetStageCount(), 1);
        EXPECT_EQ(q.GetActiveStageCount(), 0);
        // A tolerance of 0 asks for exactly -1: a plan of 1 derived from the fine ratio, not from
        // a planning ratio.
        EXPECT_NEAR(q.GetRatio(), -1.0, 0.0);
        EXPECT_EQ(q.GetStage(1).GetRatio(), 1.0);
        // Sized for two channels: 100 input frames and room for 200 output frames.
        std::vector<float> x(200, 0.25f), y(400);
        EXPECT_GT(q.Process(x.data(), y.data(), 100, 200), 0);
    }
    // Still usable after the errors.
    const auto y = ConvertAll(rs, RandomSignal(400, 1), 1.0001);
    EXPECT_FALSE(y.empty());
}

TEST(ResampleTest, CascadeFigures) {
    CResample rs;
    Configure(rs, 2, 32, 48000.0 / 44100.0, 48000.0 / 44100.0);
    EXPECT_NEAR(rs.GetStopbandLevel(), -71.7959, 1e-3);
    // Stage 1 runs 24 phases, stage 2 (ratio 20/21) 22; the first stage's
    // edge is the narrowest.
    EXPECT_EQ(rs.GetStage(2).GetPhaseCount(), 22);
    EXPECT_NEAR(rs.GetPassbandEdge(), 0.833333, 1e-5);
    // Counted in input frames. Stage 2's delay is in frames of stage 1's output, so it is divided
    // by stage 1's ratio: 15.604 + 17.023 / 1.142857 = 30.499.
    EXPECT_NEAR(rs.GetDelay(false), 749 * 0.5 / 24 + 749 * 0.5 / 22 / (24.0 / 21), 1e-9);
    rs.SetInputRate(44100.0);
    EXPECT_NEAR(rs.GetOutputRate(), 48000.0, 1e-6);
    // Without a rate the edge is a fraction of half the input rate; with one it is in hertz, here
    // about 18375.
    EXPECT_NEAR(rs.GetPassbandEdge(), 0.833333 * 22050, 0.5);
    rs.SetOutputRate(48000.0);
    // Setting one rate clears the other, so the most recent call decides which end is fixed.
    EXPECT_EQ(rs.GetInputRate(), 0.0);
    EXPECT_EQ(rs.GetOutputRate(), 48000.0);
    // A known rate steers the choice of prototype by the stage's lower rate.
    rs.SetRatio(48000.0 / 44100.0);
    EXPECT_EQ(rs.GetStageFilterIndex(1), 14);  // 44100 -> 50400
    EXPECT_EQ(rs.GetStageFilterIndex(2), 14);  // 50400 -> 48000
    rs.SetOutputRate(32000.0);
    // Planned again so that the filters read below belong to the new rate. An output of 32000
    // means an input of 29400, which is the lower rate of stage 1.
    rs.SetRatio(48000.0 / 44100.0);
    EXPECT_EQ(rs.GetStageFilterIndex(1), 12);
    EXPECT_GT(rs.GetCost(), 0.0);

    struct RateCase {
        double rate;
        double nearest;
    };
    // 11512.5 lies exactly between 11025 and 12000, and the tie goes to the lower rate. A rate of
    // 0 still finds 8000, while values too far out, such as 2e6 and -1e6, give 0.
    const RateCase rates[] = {{44000, 44100}, {0, 8000}, {11512.5, 11025}, {1.1e6, 192000}, {2e6, 0}, {-1e6, 0}};
    for (const RateCase& r : rates) EXPECT_EQ(CResample::NearestStandardRate(r.rate), r.nearest) << r.rate;
}

// A deferred converter answers as an empty cascade until its first use, and
// that use (any setter or a conversion) leaves it in the very state a
// default-constructed converter reaches by the same call.
TEST(ResampleTest, DeferredConverterBuildsTheDefaultCascadeOnFirstUse) {
    CResample idle{CResample::Deferred{}};
    EXPECT_EQ(CResample::Identity(&idle), &idle);
    EXPECT_FALSE(idle.HasStages());
    EXPECT_EQ(idle.GetStageCount(), 0);
    EXPECT_EQ(idle.GetActiveStageCount(), 0);
    EXPECT_EQ(idle.GetStopbandLevel(), -1e20);
    EXPECT_EQ(idle.GetDelay(false), 0.0);
    EXPECT_EQ(idle.GetCost(), 0.0);
    // Index 1 is a valid stage number, so the error here is the empty cascade. Index 5 below fails
    // as out of range even though no stages exist; std::out_of_range derives from
    // std::logic_error, which makes that check the stricter one.
    EXPECT_THROW(idle.GetStage(1), std::logic_error);
    EXPECT_THROW(idle.GetStageMode(1), std::logic_error);
    EXPECT_THROW(idle.GetStage(5), std::out_of_range);
    idle.OnEvent(1);  // no stage to report: ignored

    using Use = void (*)(CResample&);
    struct Case {
        const char* name;
        Use use;
    };
    const Case cases[] = {
        {"SetChannels",
         [](CResample& r) {
             r.SetChannels(1);
         }},
        {"SetBlockSize",
         [](CResample& r) {
             r.SetBlockSize(100);
         }},
        {"SetQuality",
         [](CResample& r) {
             r.SetQuality(2);
         }},
        {"SetRatio",
         [](CResample& r) {
             r.SetRatio(48000.0 / 44100.0);
         }},
        {"SetFineRatio",
         [](CResample& r) {
             r.SetFineRatio(1.0001);
         }},
        {"Reset",
         [](CResample& r) {
             r.Reset();
         }},
        {"SetInputRate",
         [](CResample& r) {
             r.SetInputRate(44100.0);
         }},
        {"SetStageMode",
         [](CResample& r) {
             r.SetStageMode(1, 10);
         }},
        {"Process",
         [](CResample& r) {
             std::vector<float> in(200, 0.25f), out(400);
             EXPECT_GE(r.Process(in.data(), out.data(), 100, 200), 0);
         }},
    };
    const auto signal = [] {
        // Holds enough samples for 3000 frames of two channels; a case with one channel uses the
        // first half.
        std::vector<float> x(2 * 3000);
        for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.01 * double(i)));
        return x;
    }();
    for (const Case& c : cases) {
        CResample deferred{CResample::Deferred{}};
        CResample built;
        c.use(deferred);
        c.use(built);
        // Fatal, because GetStage on an empty cascade would throw in the comparisons that follow.
        ASSERT_TRUE(deferred.HasStages()) << c.name;
        EXPECT_EQ(deferred.GetStageCount(), built.GetStageCount()) << c.name;
        EXPECT_EQ(deferred.GetActiveStageCount(), built.GetActiveStageCount()) << c.name;
        EXPECT_EQ(deferred.GetRatio(), built.GetRatio()) << c.name;
        EXPECT_EQ(deferred.GetStage(1).GetRatio(), built.GetStage(1).GetRatio()) << c.name;
        EXPECT_EQ(deferred.GetStageMode(1), built.GetStageMode(1)) << c.name;
        const int ch = built.GetChannels();
        ASSERT_EQ(deferred.GetChannels(), ch) << c.name;
        std::vector<float> x(signal.begin(), signal.begin() + 3000 * ch);
        // The 1.1 only sizes the output and covers the largest ratio a case sets, about 1.088.
        // Comparing converted audio also catches differences in inner state that the getters do
        // not show.
        EXPECT_EQ(ConvertAll(deferred, x, 1.1), ConvertAll(built, x, 1.1)) << c.name;
    }
}

}  // namespace
