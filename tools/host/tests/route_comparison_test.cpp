// The two routes to a mark give nearly the same mark: one music-like file
// through the plug-in (lumo_host) and through the file library (lumo_embed),
// both with the built-in demonstration settings (layerConfiguration 10, key
// 12345, quality 7, identifier 1). The marks (marked minus original) are not
// the same sample for sample: the plug-in hands the embedder its audio with
// full scale at 2^29 (two bits of headroom), while the embedder takes its
// level from its own full scale, 2^31, so it marks the plug-in's audio as if
// it were 12 dB quieter. The two marks stay correlated above 0.98 and
// within 1.5 dB of each other's energy, and every 2 s window carries a mark
// on both routes.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.hpp"
#include "LateChunk.hpp"
#include "SanitizerBuild.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

constexpr int kRate = 48000;
constexpr int64_t kWindow = 2 * kRate;  // frames
constexpr double kEnergyDb = 1.5;       // the marks' energies at most this far apart
constexpr double kCorrelation = 0.98;   // the marks' correlation at least this

struct Format {
    const char* name;
    int subtype;
    int64_t step;  // the file's resolution among full-scale 32-bit integers
};

// Music-like, with what makes a masking model's level matter: a loud
// passage, a quiet one near the threshold of hearing, bright noise bursts
// like cymbals, and a bass line. Stereo with a different mix each side.
void WriteMusic(const std::string& path, int subtype, int64_t frames) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    host_test::BeatMusic music(11);
    std::vector<double> samples(static_cast<std::size_t>(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        const int bar = static_cast<int>(static_cast<double>(i) / kRate / 2.0);
        // Loud, moderate, quiet (-45 dBFS), moderate, then again.
        const double level = (bar % 4 == 0) ? 0.6 : (bar % 4 == 2) ? 0.006 : 0.15;
        const host_test::BeatMusic::Stereo frame = music.Frame(i);
        samples[static_cast<std::size_t>(2 * i)] = level * frame.left;
        samples[static_cast<std::size_t>(2 * i + 1)] = level * frame.right;
    }
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

using host_test::ReadSamples;

class RouteComparisonTest : public host_test::CommandTest, public testing::WithParamInterface<Format> {};

TEST_P(RouteComparisonTest, PluginAndLibraryGiveNearlyTheSameMark) {
    const Format format = GetParam();
    const int64_t frames = (lumo_test::kSanitizedBuild ? 10 : 24) * int64_t{kRate};
    const std::string input = Path("music.wav");
    WriteMusic(input, format.subtype, frames);
    // The plug-in's embedder reads the built-in settings; lumo_embed writes
    // its own with the same values.
    ::unsetenv("LUMO_EMBEDDER_SETTINGS");
    // A file-mode chunk whose mark is more than 100 ms late passes unmarked,
    // and the output slips by a chunk: the plug-in's rule for real-time
    // hosts, which a loaded machine may meet. Such a run is made again.
    for (int run = 0;; ++run) {
        // lumo_host fails such a job; a run that failed for any other
        // reason is not made again.
        const int status = Run(std::string(LUMO_HOST_EXE) + " " + input + " -o " + Path("host.wav"));
        const std::string text = Said();
        if (!tool_test::RunAgainForLateChunk(status, text)) {
            ASSERT_EQ(status, 0) << "lumo_host said:\n" << text;
            break;
        }
        ASSERT_LT(run, 2) << "every run slipped";
        std::filesystem::remove(Path("host.wav"));
    }
    ASSERT_EQ(Run(std::string(LUMO_EMBED_EXE) + " --quiet --key 12345 --id 1 --quality 7 " + input + " -o " +
                  Path("library.wav")),
              0)
        << "lumo_embed said:\n"
        << Said();

    // Lengths before samples: a route that lost or added audio says so here.
    const std::vector<int32_t> original = ReadSamples(input);
    const std::vector<int32_t> host = ReadSamples(Path("host.wav"));
    const std::vector<int32_t> library = ReadSamples(Path("library.wav"));
    ASSERT_EQ(original.size(), static_cast<std::size_t>(2 * frames)) << "input samples";
    ASSERT_EQ(host.size(), original.size()) << "plug-in output samples";
    ASSERT_EQ(library.size(), original.size()) << "library output samples";

    struct Window {
        int64_t start;  // frame
        double host;    // mark energy, in squared steps
        double library;
    };
    std::vector<Window> windows;
    double cross = 0.0;
    double hostTotal = 0.0;
    double libraryTotal = 0.0;
    for (int64_t start = 0; start < frames; start += kWindow) {
        const int64_t end = std::min(start + kWindow, frames);
        Window w{start, 0.0, 0.0};
        for (int64_t i = 2 * start; i < 2 * end; ++i) {
            const double h = (static_cast<double>(host[i]) - original[i]) / format.step;
            const double l = (static_cast<double>(library[i]) - original[i]) / format.step;
            w.host += h * h;
            w.library += l * l;
            cross += h * l;
        }
        hostTotal += w.host;
        libraryTotal += w.library;
        windows.push_back(w);
    }
    const double ratioDb = hostTotal > 0.0 && libraryTotal > 0.0 ? 10.0 * std::log10(hostTotal / libraryTotal) : 0.0;
    const double correlation =
        hostTotal > 0.0 && libraryTotal > 0.0 ? cross / std::sqrt(hostTotal * libraryTotal) : 0.0;
    std::ostringstream summary;
    summary << std::setprecision(4) << "mark energy plug-in over library " << ratioDb << " dB, correlation "
            << correlation;
    RecordProperty("energy_ratio_db", std::to_string(ratioDb));
    RecordProperty("correlation", std::to_string(correlation));

    // The whole mark first, then every window.
    ASSERT_GT(libraryTotal, 0.0) << "the library marked nothing; " << summary.str();
    ASSERT_GT(hostTotal, 0.0) << "the plug-in marked nothing; " << summary.str();
    EXPECT_LE(std::fabs(ratioDb), kEnergyDb) << summary.str();
    EXPECT_GT(correlation, kCorrelation) << summary.str();
    for (const Window& w : windows) {
        EXPECT_GT(w.library, 0.0) << "no library mark in the window from frame " << w.start;
        EXPECT_GT(w.host, 0.0) << "no plug-in mark in the window from frame " << w.start;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RouteComparisonTest,
                         testing::Values(Format{"pcm16", SF_FORMAT_PCM_16, 65536},
                                         Format{"pcm24", SF_FORMAT_PCM_24, 256}),
                         [](const testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

}  // namespace
