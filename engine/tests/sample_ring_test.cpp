// Sample rings and the description queue: transfers larger than the
// ring, close and flush semantics, and the reset and resize refusals.

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "EngineTestSupport.hpp"
#include "engine/SampleRing.hpp"

using AudioWM::BufferDescription;
using AudioWM::DescriptionQueue;
using AudioWM::SampleRing;

TEST(SampleRing, TransfersMoreThanItsCapacityInOrder) {
    enginetest::Watchdog watchdog;
    SampleRing ring;
    ring.Resize(100);
    std::vector<float> in(10007);
    std::iota(in.begin(), in.end(), 0.0f);
    std::thread writer([&] {
        EXPECT_EQ(ring.Write(in.data(), in.size()), in.size());
        ring.Close();
    });
    std::vector<float> out(in.size() + 50);
    SampleRing::ReadEnd end = SampleRing::ReadEnd::kComplete;
    // One read larger than the ring: it takes the samples a stretch at a time.
    const std::size_t n = ring.Read(out.data(), out.size(), &end);
    writer.join();
    EXPECT_EQ(n, in.size());
    EXPECT_EQ(end, SampleRing::ReadEnd::kClosed);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
}

TEST(SampleRing, CloseEndsReadersAndWritersAndFlushDropsContent) {
    enginetest::Watchdog watchdog;
    SampleRing ring;
    ring.Resize(8);
    const float samples[12] = {};
    std::thread writer([&] { EXPECT_EQ(ring.Write(samples, 12), 8u); });  // blocks on the full ring
    while (ring.GetCount() < 8) std::this_thread::yield();
    ring.Flush();
    writer.join();
    EXPECT_EQ(ring.GetCount(), 0u);

    // A reader acknowledges the flush once, then waits for data again.
    float out[4];
    SampleRing::ReadEnd end = SampleRing::ReadEnd::kComplete;
    EXPECT_EQ(ring.Read(out, 4, &end), 0u);
    EXPECT_EQ(end, SampleRing::ReadEnd::kFlushed);
    std::thread reader([&] { EXPECT_EQ(ring.Read(out, 4, &end), 0u); });
    ring.Close();
    reader.join();
    EXPECT_EQ(end, SampleRing::ReadEnd::kClosed);
    EXPECT_EQ(ring.Write(samples, 4), 0u);  // closed: nothing more is taken
}

// A flush can keep the samples before a stream position (counted from the
// last reset over every sample read, then those held): a reader goes on with
// them, then with what is written next.
TEST(SampleRing, AFlushKeepsTheSamplesBeforeAPosition) {
    SampleRing ring;
    ring.Resize(16);
    std::vector<float> in(10);
    std::iota(in.begin(), in.end(), 0.0f);
    ASSERT_EQ(ring.Write(in.data(), in.size()), in.size());
    float out[5];
    ASSERT_EQ(ring.Read(out, 4, nullptr), 4u);
    EXPECT_EQ(ring.Flush(7), 4u);  // keeps 4, 5, 6
    EXPECT_EQ(ring.GetCount(), 3u);
    const float more[2] = {100, 101};
    ASSERT_EQ(ring.Write(more, 2), 2u);
    SampleRing::ReadEnd end = SampleRing::ReadEnd::kFlushed;
    ASSERT_EQ(ring.Read(out, 5, &end), 5u);
    EXPECT_EQ(end, SampleRing::ReadEnd::kComplete);
    EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{4, 5, 6, 100, 101}));
    ASSERT_EQ(ring.Write(in.data(), 3), 3u);
    EXPECT_EQ(ring.Flush(2), 9u);  // a position already read keeps nothing
    EXPECT_EQ(ring.GetCount(), 0u);
    ring.Reset();
    EXPECT_EQ(ring.Flush(), 0u);
}

TEST(SampleRing, ResetAndResizeRefuseARingThatHoldsData) {
    SampleRing ring;
    ring.Resize(16);
    const float samples[4] = {1, 2, 3, 4};
    ring.Write(samples, 4);
    EXPECT_THROW(ring.Resize(32), std::runtime_error);
    ring.Close();
    EXPECT_THROW(ring.Reset(), std::runtime_error);
    float out[4];
    ring.Read(out, 4, nullptr);
    EXPECT_NO_THROW(ring.Reset());
    EXPECT_FALSE(ring.IsClosed());
    EXPECT_NO_THROW(ring.Resize(32));
    EXPECT_EQ(ring.GetCapacity(), 32u);
}

TEST(DescriptionQueue, KeepsOrderEndsOnCloseAndRefusesResetWhileFull) {
    enginetest::Watchdog watchdog;
    DescriptionQueue queue;
    BufferDescription d;
    std::thread consumer([&] {
        BufferDescription got;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(queue.Pop(&got));
            EXPECT_EQ(got.frames, i);
        }
        EXPECT_FALSE(queue.Pop(&got));
    });
    for (int i = 0; i < 3; ++i) {
        d.frames = i;
        queue.Push(d);
    }
    queue.Close();
    consumer.join();
    queue.Push(d);
    EXPECT_THROW(queue.Reset(), std::runtime_error);
    EXPECT_EQ(queue.Clear(), 0 + 1 + 2);  // the frames of the descriptions taken
    EXPECT_NO_THROW(queue.Reset());
    EXPECT_EQ(queue.Clear(), 0);
}
