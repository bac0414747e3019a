// Time base: the file-mode loop, the live time code from an injected wall
// clock, and resynchronisation at the next period boundary.

#include <gtest/gtest.h>

#include "engine/TimeBase.hpp"

using AudioWM::TimeBase;
using AudioWM::WallTime;

namespace {

constexpr std::int64_t kPeriod = 393216;  // 8.192 s at 48 kHz

TimeBase::Setup FileSetup(std::int64_t first, std::int64_t last) {
    TimeBase::Setup s;
    s.fileMode = true;
    s.timecodeBits = 20;
    s.loopBits = 20;
    s.samplesPerPeriod = kPeriod;
    s.firstTimecode = first;
    s.lastTimecode = last;
    return s;
}

std::vector<std::int64_t> Sequence(TimeBase& base, int count) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(base.PeekFileTimecode());
        base.AdvanceFileTimecode();
    }
    return out;
}

}  // namespace

TEST(TimeBase, FileModeLoopsFromTheFirstToBelowTheLastTimecode) {
    TimeBase base;
    base.Configure(FileSetup(5, 7), nullptr);
    EXPECT_EQ(Sequence(base, 5), (std::vector<std::int64_t>{5, 6, 5, 6, 5}));

    // Without a limit the counter runs to 2^20 - 1 and restarts at 0.
    base.Configure(FileSetup((1 << 20) - 2, 0), nullptr);
    EXPECT_EQ(Sequence(base, 4), (std::vector<std::int64_t>{(1 << 20) - 2, (1 << 20) - 1, 0, 1}));

    // A limit above the counter's range is cut to it.
    base.Configure(FileSetup(0, std::int64_t{1} << 40), nullptr);
    EXPECT_EQ(base.GetLoopLimit(), 1 << 20);
    EXPECT_FALSE(base.SetFileTimecode(-1));
}

TEST(TimeBase, LiveModeFollowsTheWallClockAndResynchronisesAtTheNextPeriodBoundary) {
    // Some day, 12:00:00.5 UTC.
    WallTime now{1136073600 + 4000 * 86400 + 12 * 3600, 500000};
    TimeBase base;
    TimeBase::Setup s = FileSetup(0, -1);
    s.fileMode = false;
    base.Configure(s, [&] { return now; });
    ASSERT_EQ(base.GetWrapSeconds(), 8553600u);
    base.InitLiveFromClock();
    const double inWrap = static_cast<double>((now.seconds - 1136073600) % 8553600) + 0.5;
    const auto expected = static_cast<std::int64_t>(inWrap / 8.192);
    EXPECT_EQ(base.TakeLiveTimecode(), expected);
    EXPECT_EQ(base.TakeLiveTimecode(), expected + 1);

    // The clock jumps 100 s ahead; the jump takes effect only once the samples
    // since the request reach the next period boundary.
    now.seconds += 100;
    base.RequestResync();
    EXPECT_TRUE(base.IsResyncPending());
    const double s2 = static_cast<double>((now.seconds - 1136073600) % 8553600) + 0.5;
    const auto e = static_cast<std::int64_t>(s2 * 48000.0);
    const std::int64_t toBoundary = kPeriod - e % kPeriod;
    std::int64_t fed = 0;
    while (fed + 512 < toBoundary) {
        EXPECT_FALSE(base.BeginBlock().payloadDue);
        base.EndBlock(512, 512);
        fed += 512;
    }
    EXPECT_FALSE(base.BeginBlock().payloadDue);
    base.EndBlock(512, 512);
    const TimeBase::BlockStart start = base.BeginBlock();
    EXPECT_TRUE(start.payloadDue);
    EXPECT_TRUE(start.identifierTurn);
    EXPECT_FALSE(base.IsResyncPending());
    EXPECT_EQ(base.TakeLiveTimecode(), static_cast<std::int64_t>(s2 / 8.192 + 1));
}

TEST(TimeBase, LiveCounterRestartsAtTheWrap) {
    // One second before the 99-day wrap.
    WallTime now{1136073600 + 8553600 - 1, 0};
    TimeBase base;
    TimeBase::Setup s = FileSetup(0, -1);
    s.fileMode = false;
    base.Configure(s, [&] { return now; });
    base.InitLiveFromClock();
    EXPECT_GT(base.GetLiveCounter(), 1000000);
    base.EndBlock(48000, 48000);
    EXPECT_TRUE(base.BeginBlock().payloadDue);
    EXPECT_EQ(base.GetLiveCounter(), 0);
    EXPECT_EQ(base.GetPosition(), 0);
}

TEST(TimeBase, ResynchronisationChangesNothingInFileMode) {
    int reads = 0;
    TimeBase base;
    base.Configure(FileSetup(3, 0), [&] {
        ++reads;
        return WallTime{};
    });
    base.RequestResync();
    base.InitLiveFromClock();
    EXPECT_FALSE(base.IsResyncPending());
    EXPECT_FALSE(base.BeginBlock().payloadDue);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(base.PeekFileTimecode(), 3);
}
