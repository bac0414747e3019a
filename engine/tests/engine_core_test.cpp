// The engine over the real watermark core: the marked output carries the
// payload the engine reported (read back with the test-side twin decoder),
// the core's delay is a time delay only, and with marking stopped the output
// equals the input.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "CoreConfigs.hpp"
#include "EngineTestSupport.hpp"
#include "TwinDecoder.hpp"

using namespace enginetest;
using quorvelmedia::AwmSyncEmbedderHybrid;

namespace {

// A music-like 16-bit stereo signal: harmonic tones and some noise.
std::vector<std::int16_t> Music(std::int64_t frames) {
    // Samples are interleaved, so a frame takes two slots, left at 2 * i and right at 2 * i + 1.
    std::vector<std::int16_t> out(static_cast<std::size_t>(frames) * 2);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 600.0);
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double v = 0.0;
        // The eight harmonics of 196 Hz fall off as 1/h, so their sum stays within 5000 * 2.718,
        // about 13600. With noise of deviation 600 on top, the cast to 16 bits has ample room
        // below 32767.
        for (int h = 1; h <= 8; ++h) v += 5000.0 / h * std::sin(2 * 3.14159265358979 * 196.0 * h * t + h);
        out[static_cast<std::size_t>(2 * i)] = static_cast<std::int16_t>(v + noise(random));
        // The right channel is a quieter copy with its own noise draw, so the two channels are
        // never simply identical.
        out[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::int16_t>(0.8 * v + noise(random));
    }
    return out;
}

// Runs the whole signal through a real engine in 4800-frame buffers.
std::vector<std::int16_t> Embed(std::int32_t configuration, const std::vector<std::int16_t>& in,
                                quorvelmedia::AwmSyncEmbedder::EmbedderParameters p, RecordingListener& listener) {
    // The engine lives only for this call, while the listener belongs to the caller and outlives
    // it, which matters because the engine can still send alarms while it is destroyed.
    AwmSyncEmbedderHybrid engine(configuration);
    EXPECT_EQ(engine.SetListener(&listener), 0);
    EXPECT_EQ(engine.SetAudioParameters(48000, 16, 2), 0);
    EXPECT_EQ(engine.SetEmbedderParameters(p), 0);
    EXPECT_EQ(engine.Initialize(), 0);
    // The position counts samples, not frames: 9600 interleaved samples are 4800 stereo frames.
    // The last buffer may be shorter, and n * 2 turns its samples into the byte count the engine
    // takes.
    for (std::size_t at = 0; at < in.size(); at += 9600) {
        const std::size_t n = std::min<std::size_t>(9600, in.size() - at);
        EXPECT_EQ(engine.AddAudioBuffer(reinterpret_cast<const char*>(in.data() + at), static_cast<std::int32_t>(n * 2),
                                        nullptr),
                  0);
    }
    // The output is collected only after Finalize, since the callers compare its total length with
    // the input and need the tail the engine still holds.
    EXPECT_EQ(engine.Finalize(), 0);
    std::vector<std::int16_t> out;
    for (const auto& d : listener.TakeData()) {
        const auto* s = reinterpret_cast<const std::int16_t*>(d.bytes.data());
        out.insert(out.end(), s, s + d.bytes.size() / 2);
    }
    return out;
}

std::vector<float> ToFloat(const std::vector<std::int16_t>& s) {
    std::vector<float> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i]) / 32768.0f;
    return out;
}

}  // namespace

TEST(EngineCore, MarkedOutputDecodesToTheReportedPayload) {
    Watchdog watchdog(120);
    struct Case {
        std::int32_t configuration;
        std::int32_t identifierType;
        float quality;
        std::int32_t seconds;
        std::int32_t idBits;
        std::int32_t timecodeBits;
    };
    // The rows differ in packet layout: configuration 10 carries a 16-bit identifier and a 20-bit
    // time code, configuration 13 with identifier type 8 a 32-bit identifier and a 16-bit time
    // code. Each signal must be long enough for one packet of both kinds.
    for (const Case& c : {Case{10, -1, 7.0f, 20, 16, 20}, Case{13, 8, 6.0f, 8, 32, 16}}) {
        const std::vector<std::int16_t> in = Music(48000 * c.seconds);
        auto p = DefaultParameters();
        p.watermarkKey = 4242;
        p.firstTimecode = 77;
        p.quality = c.quality;
        p.identifierType = c.identifierType;
        RecordingListener marked;
        const std::vector<std::int16_t> out = Embed(c.configuration, in, p, marked);
        p.bypass = true;  // the core runs with marking stopped: the unmarked twin
        RecordingListener plain;
        const std::vector<std::int16_t> twin = Embed(c.configuration, in, p, plain);
        // Analyse receives one frame count for both signals, taken from the marked one, so equal
        // lengths must be certain before the pointers are handed over.
        ASSERT_EQ(out.size(), in.size());
        ASSERT_EQ(twin.size(), in.size());
        // With marking stopped the output is the input: the delay is a time
        // delay only, nothing is shifted.
        EXPECT_TRUE(twin == in);
        // Without this check an engine that never marks would pass the comparison above unnoticed.
        EXPECT_FALSE(out == in);

        // The decoder needs the same key as the embedder, 4242. An identifier type of -1 leaves
        // the choice to the engine, but the core configuration needs a real type, so 6 is passed
        // for it.
        lumo_test::TwinDecoder decoder(
            lumo_test::MakeCoreConfig(c.configuration, c.identifierType < 0 ? 6 : c.identifierType, c.quality), 4242);
        const std::vector<float> a = ToFloat(out);
        const std::vector<float> b = ToFloat(twin);
        decoder.Analyse(a.data(), b.data(), static_cast<std::int64_t>(a.size() / 2), 2);
        const auto packets = decoder.Packets();
        // The checks below index packets 0 and 1, so fewer than two must end the test here.
        ASSERT_GE(packets.size(), 2u) << c.configuration;
        ASSERT_TRUE(packets[0].first);
        ASSERT_TRUE(packets[0].bits.has_value()) << c.configuration;
        // The test never sets contentId, so 4660 is the value DefaultParameters supplies. The
        // identifier comes in the first part and the time code in the packet after it.
        EXPECT_EQ(*packets[0].bits, lumo_test::ValueBits(4660, c.idBits)) << c.configuration;
        ASSERT_FALSE(packets[1].first);
        ASSERT_TRUE(packets[1].bits.has_value()) << c.configuration;
        EXPECT_EQ(*packets[1].bits, lumo_test::ValueBits(77, c.timecodeBits)) << c.configuration;
        // The engine reported those packets.
        bool id = false;
        bool tc = false;
        // Identifier and time code may arrive in separate events and in any position, so each flag
        // is gathered over the whole list.
        for (const auto& e : marked.payloads) {
            id |= e.id == AL::Type::Int128(4660);
            tc |= e.timestamp == 77;
        }
        EXPECT_TRUE(id);
        EXPECT_TRUE(tc);
    }
}

// 24-bit audio in 4-byte containers with marking stopped: the 24-bit values
// come back unchanged.
TEST(EngineCore, TwentyFourBitAudioPassesUnchangedWithMarkingStopped) {
    Watchdog watchdog(60);
    const std::vector<char> in = MakePcm(0, 48000 * 2, 2, 24);
    auto p = DefaultParameters();
    p.bypass = true;
    RecordingListener listener;
    AwmSyncEmbedderHybrid engine(10);
    ASSERT_EQ(engine.SetListener(&listener), 0);
    ASSERT_EQ(engine.SetAudioParameters(48000, 24, 2), 0);
    ASSERT_EQ(engine.SetEmbedderParameters(p), 0);
    ASSERT_EQ(engine.Initialize(), 0);
    // The whole signal goes in as a single buffer, unlike the sliced feeding in the other tests.
    ASSERT_EQ(engine.AddAudioBuffer(in.data(), static_cast<std::int32_t>(in.size()), nullptr), 0);
    ASSERT_EQ(engine.Finalize(), 0);
    std::vector<char> out;
    for (const auto& d : listener.TakeData()) out.insert(out.end(), d.bytes.begin(), d.bytes.end());
    ASSERT_EQ(out.size(), in.size());
    const auto* a = reinterpret_cast<const std::int32_t*>(in.data());
    const auto* b = reinterpret_cast<const std::int32_t*>(out.data());
    std::size_t differ = 0;
    // The 24-bit value sits in the upper three bytes of the container. The shift drops the lowest
    // byte, so a difference there does not count.
    for (std::size_t i = 0; i < in.size() / 4; ++i) differ += (a[i] >> 8) != (b[i] >> 8);
    EXPECT_EQ(differ, 0u);
}

namespace {

// Mark energy (sum of squared differences) of each output buffer against
// its input buffer.
std::vector<double> MarkEnergy(const std::vector<RecordingListener::Data>& data,
                               const std::vector<std::vector<std::int16_t>>& inputs) {
    std::vector<double> energy;
    // Output i can be set against input i because the engine returns buffers in order and does not
    // shift the samples inside them.
    for (std::size_t i = 0; i < std::min(data.size(), inputs.size()); ++i) {
        const auto* out = reinterpret_cast<const std::int16_t*>(data[i].bytes.data());
        double sum = 0.0;
        for (std::size_t k = 0; k < inputs[i].size() && k < data[i].bytes.size() / 2; ++k) {
            // One operand is widened to double before subtracting, and squares of 16-bit
            // differences are exact there. A sum of 0.0 therefore means that each compared sample
            // is identical, which lets the caller test for exact zero.
            const double d = static_cast<double>(out[k]) - inputs[i][k];
            sum += d * d;
        }
        energy.push_back(sum);
    }
    return energy;
}

}  // namespace

// Marking stopped and resumed on a running engine over the real core: no
// mark at all while stopped, the mark back after the start.
TEST(EngineCore, MarkingStopsAndResumesOnARunningEngine) {
    Watchdog watchdog(120);
    constexpr std::int64_t kFrames = 4800;  // 0.1 s per buffer
    const std::vector<std::int16_t> music = Music(kFrames * 120);
    RecordingListener listener;
    AwmSyncEmbedderHybrid engine(10);
    ASSERT_EQ(engine.SetListener(&listener), 0);
    ASSERT_EQ(engine.SetAudioParameters(48000, 16, 2), 0);
    ASSERT_EQ(engine.SetEmbedderParameters(DefaultParameters()), 0);
    ASSERT_EQ(engine.Initialize(), 0);
    std::vector<std::vector<std::int16_t>> inputs;
    const auto addForty = [&] {
        for (int i = 0; i < 40; ++i) {
            // The offset follows from the buffers already added, so each call carries on where the
            // last one ended: the second starts at sample 40 * 4800 * 2 = 384000.
            const auto at = static_cast<std::ptrdiff_t>(inputs.size()) * kFrames * 2;
            inputs.emplace_back(music.begin() + at, music.begin() + at + kFrames * 2);
            ASSERT_EQ(engine.AddAudioBuffer(reinterpret_cast<const char*>(inputs.back().data()),
                                            static_cast<std::int32_t>(kFrames * 4), nullptr),
                      0);
        }
    };
    const auto waitFor = [&](std::size_t count) {
        while (listener.DataCount() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    addForty();
    // Thirty buffers must be out before the stop, so the buffers later summed as "before" were
    // finished while marking was on.
    waitFor(30);
    ASSERT_EQ(engine.StopMarking(), 0);
    addForty();
    // Waiting for 75 outputs ensures that buffers 45 to 74, checked for silence of the mark, were
    // delivered before marking starts again.
    waitFor(75);
    ASSERT_EQ(engine.StartMarking(), 0);
    addForty();
    ASSERT_EQ(engine.Finalize(), 0);
    const auto data = listener.TakeData();
    ASSERT_EQ(data.size(), inputs.size());
    const std::vector<double> energy = MarkEnergy(data, inputs);
    double before = 0.0;
    double after = 0.0;
    // The gaps between the windows leave room for buffers already in the engine when a switch is
    // made, and for the mark to build up. "Before" covers buffers 10 to 29 and "after" 100 to 119,
    // twenty each, so the sums are comparable.
    for (std::size_t i = 0; i < energy.size(); ++i) {
        if (i >= 10 && i < 30) before += energy[i];
        if (i >= 45 && i < 75) EXPECT_EQ(energy[i], 0.0) << "buffer " << i << " while stopped";
        if (i >= 100) after += energy[i];
    }
    EXPECT_GT(before, 0.0);
    EXPECT_GT(after, 0.25 * before) << "the mark came back weaker than a quarter of its energy";
}

// The detector's trace, switched on through the layer embedder, reaches the
// core: its detector writes its trace file into the working directory.
TEST(EngineCore, DetectorDebugReachesTheCore) {
    Watchdog watchdog(60);
    const std::filesystem::path home = std::filesystem::current_path();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("detector_debug_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    {
        // The inner scope destroys the layer embedder before the directory is changed back and the
        // trace file is measured.
        AudioWM::Hybrid_C_Embedder layer;
        ASSERT_EQ(ConfigureLayer10(layer.GetConfig()), 0);
        layer.SetDetectorDebug(true);
        ASSERT_TRUE(layer.Start());
        const std::vector<std::int16_t> music = Music(48000);
        AudioWM::AWM_SampleBufferAlloc buffer(0, 48000, 2);
        // One second of 16-bit stereo is 96000 samples or 192000 bytes, which the 48000-frame,
        // two-channel buffer must hold.
        std::memcpy(buffer.GetData(), music.data(), music.size() * 2);
        layer.PushInputBuffer(&buffer);
    }
    // The working directory is process-wide, so it is restored for later tests, and before the
    // temporary directory is removed.
    std::filesystem::current_path(home);
    std::error_code error;
    // On failure file_size returns the largest unsigned value, which is also above zero, so the
    // error code has to be tested as well.
    const bool traced = std::filesystem::file_size(dir / "detectionG3.txt", error) > 0 && !error;
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(traced);
}
