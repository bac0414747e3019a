// Instances of the plug-in module with the real embedder libraries, driven
// through our host the way a host audio processor drives them: the session
// that runs the audio, and what the other sessions leave behind.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers/TempDirTest.hpp"
#include "tools/host/LogRecorder.hpp"
#include "tools/host/PluginSession.hpp"

namespace {

using lumo::host::LogLine;
using lumo::host::LogRecorder;
using lumo::host::PluginSession;
using lumo::host::SessionOptions;

constexpr int kFrames = 256;
constexpr int kChunks = 8 * 48000 / kFrames;

// Interleaved stereo: a few harmonic tones and a little noise.
std::vector<float> Music() {
    std::vector<float> out(2 * kFrames * kChunks);
    std::mt19937 random(4);
    std::normal_distribution<float> noise(0.0f, 0.005f);
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += 0.1 / h * std::sin(2 * M_PI * 220.0 * h * t);
        out[2 * i] = static_cast<float>(v) + noise(random);
        out[2 * i + 1] = static_cast<float>(0.7 * v) + noise(random);
    }
    return out;
}

class HostSessionTest : public TempDirTest {
protected:
    // The marked output of one file job over the music.
    std::vector<float> MarkedOutput(const std::vector<std::pair<std::string, std::string>>& parameters,
                                    const std::string& reports) {
        std::filesystem::create_directories(reports);
        SessionOptions options{.module = LUMO_PLUGIN_MODULE_PATH, .frames = kFrames};
        options.fileSeconds = kChunks * kFrames / 48000;
        options.reportDirectory = reports;
        options.parameters = parameters;
        options.log = &lumo_host_record_log;
        const std::vector<float> input = Music();
        std::vector<float> output(input.size());
        {
            PluginSession session(options);
            EXPECT_EQ(session.Delay(), 2560);
            for (int c = 0; c < kChunks; ++c) {
                session.Process(input.data() + 2 * kFrames * c, output.data() + 2 * kFrames * c);
            }
        }
        return output;
    }
};

// A file-mode key that switches marking on makes the stage built at creation
// start a session of its own. The hand-over to the first stage comes before
// the host's first chunk, so the audio meets one session from its start:
// the same marked output as without the key, and no job left without its
// report status.
TEST_F(HostSessionTest, MarkingSwitchedOnAtCreationMarksAsWithoutTheKey) {
    const std::vector<float> plain = MarkedOutput({}, Path("plain"));
    LogRecorder::Instance().Clear();
    const std::vector<float> keyed = MarkedOutput({{"QUORVEL_ChannelName", "demo"}}, Path("keyed"));
    ASSERT_EQ(keyed.size(), plain.size());
    std::size_t i = 0;
    while (i < keyed.size() && keyed[i] == plain[i]) ++i;
    EXPECT_EQ(i, keyed.size()) << "first difference at frame " << i / 2;

    for (const LogLine& line : LogRecorder::Instance().Lines()) {
        EXPECT_EQ(line.text.find("(120)"), std::string::npos) << line.text;
    }
    int complete = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Path("keyed"))) {
        EXPECT_GT(std::filesystem::file_size(entry.path()), 0u) << entry.path();
        std::ifstream in(entry.path());
        const std::string report((std::istreambuf_iterator<char>(in)), {});
        if (report.find("<Status>OK</Status>") != std::string::npos) ++complete;
    }
    EXPECT_EQ(complete, 1) << "one job ran the audio";
}

}  // namespace
