// lumo_host end to end: a short generated file through the plug-in module
// with the real embedder libraries, marking off and on. Off, the output is
// the input exactly; on, the test-side decoder reads the channel's
// identifier and a time code that advances with the audio from the marked
// output and the unmarked one.

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreConfigs.hpp"
#include "HostTestSupport.hpp"
#include "LateChunk.hpp"
#include "TwinDecoder.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

constexpr int kRate = 48000;

// 16-bit stereo: chords of harmonic tones and light noise.
void WriteInput(const std::string& path, int64_t frames, int rate = kRate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<short> samples(static_cast<std::size_t>(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double base = 110.0 * (1 + (i / (rate / 2)) % 4);
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += 0.12 / h * std::sin(2 * M_PI * base * h * t);
        samples[2 * i] = static_cast<short>(std::lrint(32767 * (v + noise(random))));
        samples[2 * i + 1] = static_cast<short>(std::lrint(32767 * (0.8 * v + noise(random))));
    }
    ASSERT_EQ(sf_writef_short(file, samples.data(), frames), frames);
    sf_close(file);
}

using host_test::ReadSamples;
using host_test::ToFloat;
using host_test::ValueOf;

class HostToolTest : public TempDirTest {
protected:
    // A run whose embedder fell more than the plug-in's 100 ms behind (on a
    // machine loaded far beyond its cores) rightly fails; it gets up to two
    // more tries.
    int Run(const std::string& arguments) {
        const std::string command = std::string(LUMO_HOST_EXE) + " -q " + arguments + " > " + Path("out.txt") + " 2>&1";
        int status = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            status = std::system(command.c_str());
            std::ifstream said(Path("out.txt"));
            const std::string text(std::istreambuf_iterator<char>(said), {});
            if (!tool_test::RunAgainForLateChunk(status, text)) break;
        }
        return status;
    }
};

TEST_F(HostToolTest, MarksThroughThePluginAndPassesTheInputWhenOff) {
    const std::string input = Path("input.wav");
    WriteInput(input, 24 * kRate);
    ASSERT_EQ(Run("--off " + input + " " + Path("plain.wav")), 0);
    ASSERT_EQ(Run(input), 0);  // input.marked.wav

    const std::vector<int32_t> original = ReadSamples(input);
    const std::vector<int32_t> plain = ReadSamples(Path("plain.wav"));
    const std::vector<int32_t> marked = ReadSamples(Path("input.marked.wav"));
    ASSERT_EQ(plain.size(), original.size());
    ASSERT_EQ(marked.size(), original.size());
    EXPECT_TRUE(plain == original) << "marking off changed the audio";
    EXPECT_FALSE(marked == original);

    lumo_test::TwinDecoder decoder(lumo_test::MakeCoreConfig(10, 6, 7.0f), 12345);
    const std::vector<float> m = ToFloat(marked);
    const std::vector<float> u = ToFloat(plain);
    decoder.Analyse(m.data(), u.data(), static_cast<int64_t>(original.size() / 2), 2);
    std::vector<uint64_t> timecodes;
    int identifiers = 0;
    for (const lumo_test::TwinDecoder::Packet& p : decoder.Packets()) {
        ASSERT_TRUE(p.bits.has_value()) << "packet at frame " << p.frame;
        if (p.first) {
            EXPECT_EQ(*p.bits, lumo_test::ValueBits(1, 16)) << "the demo channel's identifier";
            ++identifiers;
        } else {
            timecodes.push_back(ValueOf(*p.bits));
        }
    }
    EXPECT_GE(identifiers, 2);
    ASSERT_GE(timecodes.size(), 2u);
    for (std::size_t i = 1; i < timecodes.size(); ++i) EXPECT_EQ(timecodes[i], timecodes[i - 1] + 1);
}

TEST_F(HostToolTest, RefusesWhatIsNot48kHzStereoInOneLine) {
    const std::string input = Path("cd.wav");
    WriteInput(input, kRate, 44100);
    EXPECT_NE(Run(input), 0);
    const std::string said = [&] {
        std::ifstream in(Path("out.txt"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(said, "lumo_host: " + input + " is 44100 Hz with 2 channels; the plug-in takes 48000 Hz stereo only\n");
    EXPECT_FALSE(std::filesystem::exists(Path("cd.marked.wav")));
}

}  // namespace
