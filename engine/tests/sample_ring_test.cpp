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
    queue.Clear();
    EXPECT_NO_THROW(queue.Reset());
}
