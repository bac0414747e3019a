// The layer embedder's pipeline through the engine, with a pass-through core
// of fixed delay: order, sizes, user values, draining, back-pressure,
// alignment, marking window, bypass and the worker threads' processors.
// Every test runs under a watchdog.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "EngineTestSupport.hpp"

using namespace enginetest;
using quorvelmedia::AwmSyncEmbedderHybrid;

namespace {

struct Rig {
    explicit Rig(FakeCoreOptions options = {}, std::int32_t bits = 16, std::int32_t channels = 2,
                 quorvelmedia::AwmSyncEmbedder::EmbedderParameters params = DefaultParameters(),
                 std::int32_t layerConfiguration = 10)
        : log(std::make_shared<FakeCoreLog>()),
          engine(std::make_unique<AwmSyncEmbedderHybrid>(layerConfiguration, MakeFakeFactory(options, log))),
          bits(bits),
          channels(channels) {
        EXPECT_EQ(engine->SetListener(&listener), 0);
        EXPECT_EQ(engine->SetAudioParameters(48000, bits, channels), 0);
        EXPECT_EQ(engine->SetEmbedderParameters(params), 0);
    }
    std::int32_t FrameBytes() const { return channels * (bits <= 16 ? 2 : 4); }
    // Pushes `frames` frames of the reference signal; returns them.
    std::vector<char> Add(std::int32_t frames, std::intptr_t user) {
        std::vector<char> pcm = MakePcm(position, frames, channels, bits);
        position += frames;
        EXPECT_EQ(engine->AddAudioBuffer(pcm.data(), static_cast<std::int32_t>(pcm.size()),
                                         reinterpret_cast<const void*>(user)),
                  0);
        return pcm;
    }

    std::shared_ptr<FakeCoreLog> log;
    RecordingListener listener;
    std::unique_ptr<AwmSyncEmbedderHybrid> engine;
    std::int32_t bits;
    std::int32_t channels;
    std::int64_t position = 0;
};

std::vector<char> Concatenate(const std::vector<RecordingListener::Data>& data) {
    std::vector<char> all;
    for (const auto& d : data) all.insert(all.end(), d.bytes.begin(), d.bytes.end());
    return all;
}

// Per-sample difference out - in, in steps of the format's last bit (16-bit
// samples, or the 24-bit value in the upper bytes of 4). The dithered
// conversion of marked audio may add one step now and then.
std::vector<int> Differences(const std::vector<char>& out, const std::vector<char>& in, std::int32_t bits) {
    std::vector<int> d;
    if (bits <= 16) {
        const auto* a = reinterpret_cast<const std::int16_t*>(in.data());
        const auto* b = reinterpret_cast<const std::int16_t*>(out.data());
        for (std::size_t i = 0; i < std::min(in.size(), out.size()) / 2; ++i) d.push_back(b[i] - a[i]);
    } else {
        const auto* a = reinterpret_cast<const std::int32_t*>(in.data());
        const auto* b = reinterpret_cast<const std::int32_t*>(out.data());
        for (std::size_t i = 0; i < std::min(in.size(), out.size()) / 4; ++i) d.push_back((b[i] >> 8) - (a[i] >> 8));
    }
    return d;
}

// Index of the first difference outside [low, high], or -1.
std::int64_t FirstOutside(const std::vector<int>& d, int low, int high) {
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i] < low || d[i] > high) return static_cast<std::int64_t>(i);
    }
    return -1;
}

// Output box of a standalone layer embedder of 16-bit stereo: keeps every
// buffer it receives (read them after the layer stopped). With its gate
// closed, a buffer holds the output thread until the gate opens.
struct Collector : AudioWM::AWM_Box {
    void ReceiveBuffer(AudioWM::AWM_SampleBuffer* buffer) override {
        std::unique_lock<std::mutex> guard(lock);
        gateChanged.wait(guard, [&] { return gateOpen; });
        const auto* bytes = static_cast<const char*>(buffer->GetData());
        received.emplace_back(bytes, bytes + static_cast<std::size_t>(buffer->GetFrames()) * 4);
        users.push_back(buffer->GetUserData());
    }
    void SetGate(bool open) {
        {
            std::lock_guard<std::mutex> guard(lock);
            gateOpen = open;
        }
        gateChanged.notify_all();
    }
    std::mutex lock;
    std::condition_variable gateChanged;
    bool gateOpen = true;
    std::vector<std::vector<char>> received;
    std::vector<void*> users;
};

// Pushes `frames` frames of the reference signal of 16-bit stereo, from
// frame `position` on, into a standalone layer embedder, with the number of
// the buffer (counted from 1) as user value; keeps the input.
void PushPcm(AudioWM::Hybrid_C_Embedder& layer, std::vector<std::vector<char>>& inputs, std::int64_t& position,
             std::int32_t frames) {
    inputs.push_back(MakePcm(position, frames, 2, 16));
    position += frames;
    AudioWM::AWM_SampleBufferAlloc buffer(0, frames, 2);
    std::memcpy(buffer.GetData(), inputs.back().data(), inputs.back().size());
    buffer.SetUserData(reinterpret_cast<void*>(static_cast<std::intptr_t>(inputs.size())));
    layer.PushInputBuffer(&buffer);
}

}  // namespace

// Random buffer sizes from 1 to 60000 frames, larger than the rings: every
// buffer comes back in order, with its size and user value, and the whole
// stream equals the input (the core's delay is a time delay only).
TEST(LayerPipeline, RandomBufferSizesComeBackInOrderWithTheirSizesAndUserValues) {
    Watchdog watchdog(60);
    for (const std::int32_t bits : {16, 24}) {
        Rig rig({}, bits);
        ASSERT_EQ(rig.engine->Initialize(), 0);
        std::mt19937 random(bits);
        std::uniform_int_distribution<std::int32_t> size(1, 60000);
        std::vector<std::vector<char>> inputs;
        for (int i = 0; i < 24; ++i) inputs.push_back(rig.Add(i % 5 == 0 ? 1 : size(random), 1000 + i));
        ASSERT_EQ(rig.engine->Finalize(), 0);
        const auto data = rig.listener.TakeData();
        ASSERT_EQ(data.size(), inputs.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(data[i].bytes.size(), inputs[i].size()) << "buffer " << i;
            EXPECT_EQ(data[i].user, reinterpret_cast<const void*>(1000 + i));
        }
        std::vector<char> all;
        for (const auto& in : inputs) all.insert(all.end(), in.begin(), in.end());
        const std::vector<char> out = Concatenate(data);
        ASSERT_EQ(out.size(), all.size());
        EXPECT_EQ(FirstOutside(Differences(out, all, bits), 0, 1), -1) << bits << " bits";
    }
}

// Output buffer i holds the marked samples of input buffer i.
TEST(LayerPipeline, OutputBufferHoldsTheMarkedSamplesOfItsInputBuffer) {
    Watchdog watchdog;
    FakeCoreOptions options;
    options.markOffset = 1.0f / 32768.0f;  // one step of a 16-bit sample
    Rig rig(options);
    ASSERT_EQ(rig.engine->Initialize(), 0);
    std::vector<std::vector<char>> inputs;
    for (int i = 0; i < 10; ++i) inputs.push_back(rig.Add(700 + 311 * i, i));
    ASSERT_EQ(rig.engine->Finalize(), 0);
    const auto data = rig.listener.TakeData();
    ASSERT_EQ(data.size(), inputs.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(data[i].bytes.size(), inputs[i].size());
        EXPECT_EQ(FirstOutside(Differences(data[i].bytes, inputs[i], 16), 1, 2), -1) << "buffer " << i;
    }
}

TEST(LayerPipeline, DrainDeliversEverythingIncludingAPartialLastBlockBeforeFinalizeReturns) {
    Watchdog watchdog;
    Rig rig;
    ASSERT_EQ(rig.engine->Initialize(), 0);
    rig.Add(512 * 3 + 17, 1);  // ends in the middle of a core block
    rig.Add(5, 2);
    ASSERT_EQ(rig.engine->Finalize(), 0);
    const auto data = rig.listener.TakeData();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].bytes.size(), static_cast<std::size_t>((512 * 3 + 17) * rig.FrameBytes()));
    EXPECT_EQ(data[1].bytes.size(), static_cast<std::size_t>(5 * rig.FrameBytes()));
}

TEST(LayerPipeline, AnEngineThatNeverReceivedInputEndsCleanly) {
    Watchdog watchdog;
    Rig rig;
    ASSERT_EQ(rig.engine->Initialize(), 0);
    EXPECT_EQ(rig.engine->Finalize(), 0);
    EXPECT_EQ(rig.listener.DataCount(), 0u);
    rig.engine.reset();
}

// A listener that blocks holds the producer in AddAudioBuffer; nothing is
// dropped, and opening it delivers everything.
TEST(LayerPipeline, BackPressureBlocksTheProducerAndDropsNothing) {
    Watchdog watchdog;
    Rig rig;
    ASSERT_EQ(rig.engine->Initialize(), 0);
    rig.listener.CloseGate();
    std::atomic<int> pushed{0};
    std::vector<std::vector<char>> inputs(40);
    std::thread producer([&] {
        for (int i = 0; i < 40; ++i) {
            inputs[static_cast<std::size_t>(i)] = rig.Add(4000, i);
            pushed.fetch_add(1);
        }
    });
    // The rings and the one buffer held in OnData hold far less than 40 x 4000
    // frames: the producer must stall.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int stalledAt = pushed.load();
    EXPECT_LT(stalledAt, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pushed.load(), stalledAt);
    rig.listener.OpenGate();
    producer.join();
    ASSERT_EQ(rig.engine->Finalize(), 0);
    const auto data = rig.listener.TakeData();
    ASSERT_EQ(data.size(), 40u);
    std::vector<char> all;
    for (const auto& in : inputs) all.insert(all.end(), in.begin(), in.end());
    EXPECT_EQ(FirstOutside(Differences(Concatenate(data), all, 16), 0, 1), -1);
}

// A core that stops producing output does not hang Finalize: the tail is
// padded with silence, buffers keep their sizes, and an alarm tells.
TEST(LayerPipeline, DrainIsBoundedWhenTheCoreStopsProducing) {
    Watchdog watchdog;
    FakeCoreOptions options;
    options.stallAfterBlock = 10;
    Rig rig(options);
    ASSERT_EQ(rig.engine->Initialize(), 0);
    const std::vector<char> in = rig.Add(48000, 1);
    ASSERT_EQ(rig.engine->Finalize(), 0);
    const auto data = rig.listener.TakeData();
    ASSERT_EQ(data.size(), 1u);
    ASSERT_EQ(data[0].bytes.size(), in.size());
    EXPECT_TRUE(rig.listener.HasAlarmText("stopped producing output"));
    // What the core held comes back unmarked, in place.
    EXPECT_EQ(FirstOutside(Differences(data[0].bytes, in, 16), 0, 1), -1);
}

// A failed analysis passes the block unmarked, with an alarm; the stream
// stays whole and aligned.
TEST(LayerPipeline, FailedAnalysisPassesTheBlockUnmarkedAndKeepsAlignment) {
    Watchdog watchdog;
    FakeCoreOptions options;
    options.failAnalysisAtBlock = 5;
    options.markOffset = 1.0f / 32768.0f;
    options.latency = 0;
    Rig rig(options);
    ASSERT_EQ(rig.engine->Initialize(), 0);
    const std::vector<char> in = rig.Add(512 * 10, 1);
    ASSERT_EQ(rig.engine->Finalize(), 0);
    const auto data = rig.listener.TakeData();
    ASSERT_EQ(data.size(), 1u);
    ASSERT_EQ(data[0].bytes.size(), in.size());
    const std::vector<int> d = Differences(data[0].bytes, in, 16);
    for (std::size_t s = 0; s < d.size(); ++s) {
        const bool failedBlock = s / 1024 == 5;
        ASSERT_TRUE(failedBlock ? d[s] <= 1 : (d[s] == 1 || d[s] == 2)) << s;
    }
    EXPECT_TRUE(rig.listener.HasAlarm(quorvelmedia::AWM_ERROR_LAYER_METHOD, "analysis failed"));
}

// An exception inside the core never escapes the embedding thread: it turns
// into an alarm, the rest of the stream passes unmarked, nothing stalls.
TEST(LayerPipeline, CoreExceptionBecomesAnAlarmAndTheStreamGoesOn) {
    Watchdog watchdog;
    FakeCoreOptions options;
    options.throwAtBlock = 8;
    Rig rig(options);
    ASSERT_EQ(rig.engine->Initialize(), 0);
    std::vector<char> all;
    for (int i = 0; i < 6; ++i) {
        const auto in = rig.Add(3000, i);
        all.insert(all.end(), in.begin(), in.end());
    }
    ASSERT_EQ(rig.engine->Finalize(), 0);
    const auto data = rig.listener.TakeData();
    ASSERT_EQ(data.size(), 6u);
    for (const auto& d : data) EXPECT_EQ(d.bytes.size(), static_cast<std::size_t>(3000 * rig.FrameBytes()));
    // Nothing the core held is lost: the stream is whole and in place.
    EXPECT_EQ(FirstOutside(Differences(Concatenate(data), all, 16), 0, 1), -1);
    EXPECT_TRUE(rig.listener.HasAlarmText("fake core failure"));
}

// Bypass switched on and off mid-stream loses and repeats nothing: the core
// keeps running with marking stopped.
TEST(LayerPipeline, BypassToggledMidStreamLosesAndRepeatsNothing) {
    Watchdog watchdog;
    FakeCoreOptions options;
    options.markOffset = 1.0f / 32768.0f;
    Rig rig(options);
    ASSERT_EQ(rig.engine->Initialize(), 0);
    std::vector<char> all;
    for (int i = 0; i < 12; ++i) {
        if (i == 4) {
            ASSERT_EQ(rig.engine->SetLayerOption(true), 0);
        }
        if (i == 8) {
            ASSERT_EQ(rig.engine->SetLayerOption(false), 0);
        }
        const auto in = rig.Add(2500, i);
        all.insert(all.end(), in.begin(), in.end());
    }
    ASSERT_EQ(rig.engine->Finalize(), 0);
    const std::vector<char> out = Concatenate(rig.listener.TakeData());
    ASSERT_EQ(out.size(), all.size());
    const std::vector<int> d = Differences(out, all, 16);
    EXPECT_EQ(FirstOutside(d, 0, 2), -1) << "a sample was lost or repeated";
    const auto unmarked = static_cast<std::size_t>(std::count(d.begin(), d.end(), 0));
    EXPECT_GT(unmarked, 0u);
    EXPECT_GE(rig.log->stopMarking, 1);
    EXPECT_GE(rig.log->startMarking, 2);
}

TEST(LayerPipeline, WithMarkingDisabledTheOutputEqualsTheInputExactly) {
    Watchdog watchdog;
    FakeCoreOptions options;
    options.markOffset = 1.0f / 32768.0f;
    auto params = DefaultParameters();
    params.markingEnabled = false;
    for (const std::int32_t bits : {16, 24}) {
        Rig rig(options, bits, 2, params);
        ASSERT_EQ(rig.engine->Initialize(), 0);
        std::vector<char> all;
        for (int i = 0; i < 5; ++i) {
            // A run-time start does not override the disabled marking.
            if (i == 2) {
                ASSERT_EQ(rig.engine->StartMarking(), 0);
            }
            const auto in = rig.Add(3333, i);
            all.insert(all.end(), in.begin(), in.end());
        }
        ASSERT_EQ(rig.engine->Finalize(), 0);
        EXPECT_TRUE(Concatenate(rig.listener.TakeData()) == all) << bits;
        EXPECT_TRUE(rig.listener.payloads.empty());
    }
}

// Waits until the listener holds `count` buffers.
void WaitForData(RecordingListener& listener, std::size_t count) {
    while (listener.DataCount() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Marking stopped and resumed on a running engine: the buffers processed
// while it is stopped come back exact to the bit (no mark, no dither), the
// ones after the start carry the mark again, and the stream stays whole.
TEST(LayerPipeline, MarkingStopsAndResumesOnARunningEngine) {
    Watchdog watchdog;
    FakeCoreOptions options;
    options.markOffset = 1.0f / 32768.0f;
    Rig rig(options);
    EXPECT_EQ(rig.engine->StopMarking(), -1) << "not running yet";
    EXPECT_EQ(rig.engine->StartMarking(), -1);
    ASSERT_EQ(rig.engine->Initialize(), 0);
    std::vector<std::vector<char>> inputs;
    const auto addTen = [&] {
        for (int i = 0; i < 10; ++i) inputs.push_back(rig.Add(2400, static_cast<std::intptr_t>(inputs.size())));
    };
    addTen();
    WaitForData(rig.listener, 8);
    ASSERT_EQ(rig.engine->StopMarking(), 0);
    addTen();
    WaitForData(rig.listener, 18);  // buffers 10 to 17 went through stopped
    ASSERT_EQ(rig.engine->StartMarking(), 0);
    addTen();
    ASSERT_EQ(rig.engine->Finalize(), 0);
    EXPECT_EQ(rig.engine->StopMarking(), -1) << "finalized";

    const auto data = rig.listener.TakeData();
    ASSERT_EQ(data.size(), inputs.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(data[i].bytes.size(), inputs[i].size()) << "buffer " << i;
        const std::vector<int> d = Differences(data[i].bytes, inputs[i], 16);
        if (i < 8 || i >= 22) {
            EXPECT_EQ(FirstOutside(d, 1, 2), -1) << "marked buffer " << i;
        } else if (i >= 11 && i < 18) {
            EXPECT_EQ(FirstOutside(d, 0, 0), -1) << "stopped buffer " << i;
        } else {
            EXPECT_EQ(FirstOutside(d, 0, 2), -1) << "switching buffer " << i;
        }
    }
    EXPECT_EQ(rig.log->stopMarking, 1);
    EXPECT_EQ(rig.log->startMarking, 2);  // the first at creation
    std::lock_guard<std::mutex> guard(rig.listener.lock_);
    const auto& debug = rig.listener.debug;
    const auto stopping = std::find(debug.begin(), debug.end(), "Stopping Layer 0");
    ASSERT_NE(stopping, debug.end());
    EXPECT_NE(std::find(stopping, debug.end(), "Starting Layer 0"), debug.end());
}

// Noise blocks queued between the buffers of a standalone layer embedder
// are marked along with the audio but never delivered: every buffer comes
// back whole, in place and unchanged (a pass-through core, plain conversion),
// and the last one keeps its tail. Before Start and after stopping a noise
// block is ignored.
TEST(LayerPipeline, NoiseBlocksAreDroppedWithoutMisaligningTheOutput) {
    Watchdog watchdog;
    Collector collector;
    auto log = std::make_shared<FakeCoreLog>();
    AudioWM::GaussianNoise noise(0.0f, 0.25f);
    AudioWM::AWM_SampleBufferAlloc noiseFrames(0, 1777, 2);
    std::vector<std::vector<char>> inputs;
    {
        AudioWM::Hybrid_C_Embedder layer(MakeFakeFactory({}, log));
        ASSERT_EQ(ConfigureLayer10(layer.GetConfig()), 0);
        layer.GetConfig().plainConversion = true;
        layer.SetOutputBox(&collector);
        layer.PushNoiseBlock(&noiseFrames, &noise);  // not started: ignored
        ASSERT_TRUE(layer.Start());
        std::int64_t position = 0;
        for (const int frames : {3000, 1, 5000, 2600}) {
            PushPcm(layer, inputs, position, frames);
            layer.PushNoiseBlock(&noiseFrames, &noise);
        }
        layer.Stop();
        layer.PushNoiseBlock(&noiseFrames, &noise);  // stopped: ignored
    }
    ASSERT_EQ(collector.received.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_TRUE(collector.received[i] == inputs[i]) << "buffer " << i;
        EXPECT_EQ(collector.users[i], reinterpret_cast<void*>(static_cast<std::intptr_t>(i + 1)));
    }
}

// Flush drops the queued input and the buffers not yet being delivered and
// keeps the output aligned: a buffer pushed afterwards comes back whole with
// its own samples (a pass-through core with a delay and plain conversion, so
// every buffer delivered equals its input). Flushed while the output ring is
// full (the output thread held in the box with the first buffer), the layer
// still stops: the embedding thread does not wait on a ring that nobody
// reads, nor the output thread for descriptions that never come.
TEST(LayerPipeline, FlushKeepsTheOutputAlignedAndTheStopFree) {
    Watchdog watchdog(60);
    // 16-bit stereo: rings of 7 units of 1920 samples, blocks of 1024
    // samples, and the fake core holds back 3000 samples.
    constexpr std::int64_t kRing = 7 * AudioWM::Hybrid_C_Embedder::kRingUnit;
    const FakeCoreOptions options;
    constexpr std::int32_t kFirstFrames = 2000;
    // With the first buffer held in the box, the embedding thread reads
    // blocks until the output ring overflows, then waits on it; the input
    // ring then holds the rest. Pushing exactly that much returns once the
    // output ring is full.
    const std::int64_t stalledAt = ((2 * kFirstFrames + kRing + options.latency) / 1024 + 1) * 1024;
    const auto fillFrames = static_cast<std::int32_t>((stalledAt + kRing) / 2 - kFirstFrames);
    std::vector<std::int32_t> filling{kFirstFrames};
    for (std::int32_t left = fillFrames; left > 0; left -= 2992) filling.push_back(std::min(left, 2992));
    struct Case {
        const char* name;
        std::vector<std::int32_t> before;  // frames of the buffers pushed before the flush
        bool holdFirst;                    // the box holds the first buffer until after the flush
        bool pushAfter;
    };
    const Case cases[] = {
        {"queued input", {3000, 2500, 4000}, false, true},
        // The output thread rebuilds the buffer a stretch at a time: it is
        // being delivered when its push returns, and comes back whole.
        {"a buffer larger than the rings", {60000}, false, true},
        {"full output ring", filling, true, true},
        {"full output ring, no input after", filling, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector;
        std::vector<std::vector<char>> inputs;
        {
            AudioWM::Hybrid_C_Embedder layer(MakeFakeFactory(options, std::make_shared<FakeCoreLog>()));
            ASSERT_EQ(ConfigureLayer10(layer.GetConfig()), 0);
            layer.GetConfig().plainConversion = true;
            layer.SetOutputBox(&collector);
            ASSERT_TRUE(layer.Start());
            collector.SetGate(!c.holdFirst);
            std::int64_t position = 0;
            for (const std::int32_t frames : c.before) PushPcm(layer, inputs, position, frames);
            layer.Flush();
            collector.SetGate(true);
            if (c.pushAfter) PushPcm(layer, inputs, position, 5000);
            layer.Stop();
        }
        // Every buffer delivered is whole and holds its own input, in order;
        // the buffers dropped are some of those before the flush.
        ASSERT_EQ(collector.received.size(), collector.users.size());
        std::intptr_t last = 0;
        for (std::size_t i = 0; i < collector.received.size(); ++i) {
            const auto number = reinterpret_cast<std::intptr_t>(collector.users[i]);
            ASSERT_GT(number, last) << "buffer " << i;
            ASSERT_LE(number, static_cast<std::intptr_t>(inputs.size()));
            EXPECT_TRUE(collector.received[i] == inputs[static_cast<std::size_t>(number - 1)]) << "buffer " << number;
            last = number;
        }
        if (c.pushAfter) {
            EXPECT_EQ(last, static_cast<std::intptr_t>(inputs.size())) << "the buffer pushed after the flush";
        }
        if (c.before.size() == 1 || c.holdFirst) {
            ASSERT_FALSE(collector.users.empty());
            EXPECT_EQ(collector.users.front(), reinterpret_cast<void*>(1)) << "the buffer being delivered";
            EXPECT_EQ(collector.users.size(), c.pushAfter ? 2u : 1u);
        }
    }
}

// Marking window: buffers before the start come back at once on the caller's
// thread, the straddling buffer comes back whole (unmarked head, marked rest),
// the buffer after the end drains the pipeline and passes through.
TEST(LayerPipeline, MarkingWindowSplitsAndRejoinsBuffers) {
    Watchdog watchdog;
    FakeCoreOptions options;
    options.markOffset = 1.0f / 32768.0f;
    struct Case {
        double start;
        double duration;
        std::vector<std::int32_t> buffers;
        // expected offset per output sample range [from, to) in frames
    };
    const auto check = [&](double start, double duration, std::vector<std::int32_t> sizes) {
        auto params = DefaultParameters();
        params.markingStart = start;
        params.markingDuration = duration;
        Rig rig(options, 16, 2, params);
        EXPECT_EQ(rig.engine->Initialize(), 0);
        std::vector<char> all;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto in = rig.Add(sizes[i], static_cast<std::intptr_t>(i));
            all.insert(all.end(), in.begin(), in.end());
        }
        EXPECT_EQ(rig.engine->Finalize(), 0);
        const auto data = rig.listener.TakeData();
        EXPECT_EQ(data.size(), sizes.size());
        for (std::size_t i = 0; i < data.size() && i < sizes.size(); ++i) {
            EXPECT_EQ(data[i].bytes.size(), static_cast<std::size_t>(sizes[i] * rig.FrameBytes()));
            EXPECT_EQ(data[i].user, reinterpret_cast<const void*>(i));
        }
        const std::vector<char> out = Concatenate(data);
        EXPECT_EQ(out.size(), all.size());
        // Marked frames: [rate x start, rate x end), truncated as the engine
        // cuts buffers.
        const double begin = start < 0 ? 0.0 : start;
        const auto first = static_cast<std::int64_t>(48000.0 * begin);
        const std::int64_t last =
            duration == -1.0 ? INT64_MAX : static_cast<std::int64_t>(48000.0 * (begin + duration));
        const std::vector<int> d = Differences(out, all, 16);
        for (std::size_t s = 0; s < d.size(); ++s) {
            const auto frame = static_cast<std::int64_t>(s / 2);
            const bool marked = frame >= first && frame < last;
            if (marked ? (d[s] != 1 && d[s] != 2) : d[s] != 0) {
                ADD_FAILURE() << "start " << start << " duration " << duration << ": frame " << s / 2;
                return;
            }
        }
    };
    check(0.5, -1.0, {10000, 10000, 10000, 10000});  // start inside the third buffer
    check(-1.0, 0.5, {10000, 10000, 10000, 10000});  // end measured from the first sample
    check(0.1, 0.2, {48000});                        // start and end in one buffer
    check(0.25, 0.25, {12000, 12000, 12000});        // start and end on buffer edges
    check(0.1, 0.00001, {48000, 1000});              // a window shorter than a frame
}

TEST(LayerPipeline, BuffersBeforeTheMarkingStartComeBackOnTheCallersThread) {
    Watchdog watchdog;
    auto params = DefaultParameters();
    params.markingStart = 1.0;
    Rig rig({}, 16, 2, params);
    ASSERT_EQ(rig.engine->Initialize(), 0);
    rig.Add(24000, 1);
    EXPECT_EQ(rig.listener.DataCount(), 1u);
    EXPECT_EQ(rig.listener.TakeData()[0].thread, std::this_thread::get_id());
    ASSERT_EQ(rig.engine->Finalize(), 0);
}

TEST(LayerPipeline, RestartDeliversQueuedAudioAndGoesOn) {
    Watchdog watchdog;
    Rig rig;
    ASSERT_EQ(rig.engine->Initialize(), 0);
    std::vector<char> all;
    for (int i = 0; i < 6; ++i) {
        if (i == 3) {
            ASSERT_EQ(rig.engine->RestartThreads(), 0);
        }
        const auto in = rig.Add(5000, i);
        all.insert(all.end(), in.begin(), in.end());
    }
    ASSERT_EQ(rig.engine->Finalize(), 0);
    const auto data = rig.listener.TakeData();
    ASSERT_EQ(data.size(), 6u);
    // The restart drains the core's delay as silence-padded tail: sizes hold.
    for (const auto& d : data) EXPECT_EQ(d.bytes.size(), static_cast<std::size_t>(5000 * rig.FrameBytes()));
    EXPECT_EQ(rig.log->resets, 1);
}

// A listener that throws on the output thread: the exception becomes an
// alarm and the following buffers still arrive.
TEST(LayerPipeline, AListenerExceptionOnTheOutputThreadBecomesAnAlarm) {
    Watchdog watchdog;
    class Throwing : public RecordingListener {
    public:
        void OnData(const char* data, int bytes, const void* user) override {
            if (user == reinterpret_cast<const void*>(2)) throw std::runtime_error("listener failure");
            RecordingListener::OnData(data, bytes, user);
        }
    };
    auto log = std::make_shared<FakeCoreLog>();
    Throwing listener;
    AwmSyncEmbedderHybrid engine(10, MakeFakeFactory({}, log));
    ASSERT_EQ(engine.SetListener(&listener), 0);
    ASSERT_EQ(engine.SetAudioParameters(48000, 16, 2), 0);
    ASSERT_EQ(engine.SetEmbedderParameters(DefaultParameters()), 0);
    ASSERT_EQ(engine.Initialize(), 0);
    for (std::intptr_t i = 0; i < 5; ++i) {
        const std::vector<char> pcm = MakePcm(0, 3000, 2, 16);
        ASSERT_EQ(
            engine.AddAudioBuffer(pcm.data(), static_cast<std::int32_t>(pcm.size()), reinterpret_cast<const void*>(i)),
            0);
    }
    ASSERT_EQ(engine.Finalize(), 0);
    const auto data = listener.TakeData();
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[2].user, reinterpret_cast<const void*>(3));
    EXPECT_TRUE(listener.HasAlarmText("listener failure"));
}

namespace {

std::vector<int> ThreadIds() {
    std::vector<int> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.push_back(std::stoi(entry.path().filename().string()));
    }
    return ids;
}

cpu_set_t AffinityOf(int tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(tid, sizeof(set), &set), 0);
    return set;
}

// Pins the calling thread to a set for the test's length.
class PinnedCaller {
public:
    explicit PinnedCaller(const cpu_set_t& set) {
        saved_ = AffinityOf(0);
        EXPECT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    }
    ~PinnedCaller() { sched_setaffinity(0, sizeof(saved_), &saved_); }

private:
    cpu_set_t saved_;
};

}  // namespace

// A mask is applied to both worker threads as given, also beyond the
// processors of the thread that created them; a mask that the system refuses
// (only processors that do not exist) gives an alarm and changes nothing.
// Mask 0 gives every processor that the process may use: a processor set
// chosen for the whole process holds (here the test pins its main thread, as
// taskset would the process). A standalone layer splits a mask between its
// threads when asked to.
TEST(LayerPipeline, AffinityMasksApplyAsGivenAndZeroKeepsTheProcessorsOfTheProcess) {
    Watchdog watchdog;
    const cpu_set_t allowed = AffinityOf(0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors below 64";
    const auto setOf = [](std::initializer_list<int> members) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : members) CPU_SET(cpu, &set);
        return set;
    };
    const cpu_set_t one = setOf({cpus[0]});
    PinnedCaller pinned(one);

    Rig rig;
    const std::vector<int> before = ThreadIds();
    ASSERT_EQ(rig.engine->Initialize(), 0);
    std::vector<int> workers;
    for (int id : ThreadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) workers.push_back(id);
    }
    ASSERT_EQ(workers.size(), 2u);

    struct Case {
        std::uint64_t mask;
        cpu_set_t expected;  // of both workers afterwards
        bool accepted;
    };
    const cpu_set_t both = setOf({cpus[0], cpus[1]});
    const cpu_set_t other = setOf({cpus[1]});
    std::vector<Case> cases = {
        {0, one, true}, {(1ULL << cpus[0]) | (1ULL << cpus[1]), both, true}, {1ULL << cpus[1], other, true}};
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    if (configured < 64) cases.push_back({~0ULL << configured, other, false});
    cases.push_back({0, one, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(rig.engine->SetThreadCPUAffinity(c.mask),
                  c.accepted ? quorvelmedia::AWM_NO_ERROR : quorvelmedia::AWM_ERROR_GENERAL_FAILURE);
        for (int id : workers) {
            const cpu_set_t got = AffinityOf(id);
            EXPECT_TRUE(CPU_EQUAL(&got, &c.expected));
        }
    }
    if (configured < 64) {
        EXPECT_TRUE(rig.listener.HasAlarm(quorvelmedia::AWM_ERROR_LAYER_GENERAL,
                                          "Unable to use all processor defined by CPU mask. Check available CPUs"));
    }
    rig.Add(3000, 1);
    ASSERT_EQ(rig.engine->Finalize(), 0);
    EXPECT_EQ(rig.listener.DataCount(), 1u);

    AudioWM::Hybrid_C_Embedder layer(MakeFakeFactory({}, std::make_shared<FakeCoreLog>()));
    ASSERT_EQ(ConfigureLayer10(layer.GetConfig()), 0);
    EXPECT_EQ(layer.SetThreadCPUAffinity(0, true), -1) << "not started";
    ASSERT_TRUE(layer.Start());
    ASSERT_EQ(layer.SetThreadCPUAffinity((1ULL << cpus[0]) | (1ULL << cpus[1]), false), 0);
    const cpu_set_t embedding = AffinityOf(layer.EmbeddingThreadId());
    const cpu_set_t output = AffinityOf(layer.OutputThreadId());
    EXPECT_TRUE(CPU_EQUAL(&embedding, &one));
    EXPECT_TRUE(CPU_EQUAL(&output, &other));
    EXPECT_EQ(layer.SetThreadCPUAffinity(1ULL << cpus[0], false), -1) << "nothing left for the output thread";
    layer.Stop();
}
