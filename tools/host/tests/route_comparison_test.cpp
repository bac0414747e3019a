// The two routes to a mark give the same marked audio: one music-like file
// through the plug-in (lumo_host) and through the file library (lumo_embed),
// both with the built-in demonstration settings (layerConfiguration 10, key
// 12345, quality 7, identifier 1). The samples may differ only in the output
// rounding (the library dithers its 16-bit output, our host rounds), so each
// is within one step of the file's resolution, and the mark (marked minus
// original) carries the same energy in every 2 s window.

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

#include "SanitizerBuild.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

constexpr int kRate = 48000;
constexpr int64_t kWindow = 2 * kRate;  // frames
constexpr double kFewSteps = 4.0;       // mark RMS, in steps of the file's resolution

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
    std::mt19937 random(11);
    std::normal_distribution<double> white(0.0, 1.0);
    const double roots[] = {196.0, 164.81, 220.0, 146.83};
    double bright = 0.0;  // one-pole high-passed noise
    double previous = 0.0;
    std::vector<double> samples(static_cast<std::size_t>(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const int bar = static_cast<int>(t / 2.0);
        // Loud, moderate, quiet (-45 dBFS), moderate, then again.
        const double level = (bar % 4 == 0) ? 0.6 : (bar % 4 == 2) ? 0.006 : 0.15;
        const double root = roots[bar % 4];
        const double beat = std::fmod(t, 0.25);
        const double envelope = std::exp(-beat * 8.0) * (1.0 - std::exp(-beat * 300.0));
        double tone = 0.0;
        for (int h = 1; h <= 10; ++h) tone += std::sin(2 * M_PI * root * 2 * h * t + 0.7 * h) / h;
        const double bass = 0.6 * std::sin(2 * M_PI * root / 2 * t);
        const double n = white(random);
        bright = 0.9 * (bright + n - previous);
        previous = n;
        const double hat = std::exp(-std::fmod(t + 0.125, 0.25) * 40.0) * bright;
        const double left = level * (0.35 * envelope * tone + 0.3 * bass + 0.08 * hat);
        const double right = level * (0.25 * envelope * tone + 0.3 * bass + 0.12 * hat);
        samples[static_cast<std::size_t>(2 * i)] = left;
        samples[static_cast<std::size_t>(2 * i + 1)] = right;
    }
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

std::vector<int32_t> ReadSamples(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<int32_t> samples(static_cast<std::size_t>(info.frames) * info.channels);
    samples.resize(static_cast<std::size_t>(sf_readf_int(file, samples.data(), info.frames)) * info.channels);
    sf_close(file);
    return samples;
}

class RouteComparisonTest : public TempDirTest, public testing::WithParamInterface<Format> {
protected:
    int Run(const std::string& command) { return std::system((command + " > " + Path("said.txt") + " 2>&1").c_str()); }
    // What the last command printed.
    std::string Said() {
        std::ifstream said(Path("said.txt"));
        return std::string(std::istreambuf_iterator<char>(said), std::istreambuf_iterator<char>());
    }
};

TEST_P(RouteComparisonTest, PluginAndLibraryGiveTheSameMarkedSamples) {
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
        const int status = Run(std::string(LUMO_HOST_EXE) + " " + input + " -o " + Path("host.wav"));
        const std::string text = Said();
        ASSERT_EQ(status, 0) << "lumo_host said:\n" << text;
        if (text.find("Waiting Quorvel packet FAILED") == std::string::npos) break;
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
        double steps;  // the library's mark RMS, in steps
    };
    std::vector<Window> windows;
    int64_t apart = 0;      // samples that differ at all
    int64_t tooFar = 0;     // samples further apart than one step
    int64_t firstFar = -1;  // the first of those
    double cross = 0.0;
    double hostTotal = 0.0;
    double libraryTotal = 0.0;
    for (int64_t start = 0; start < frames; start += kWindow) {
        const int64_t end = std::min(start + kWindow, frames);
        Window w{start, 0.0, 0.0, 0.0};
        for (int64_t i = 2 * start; i < 2 * end; ++i) {
            const int64_t d = static_cast<int64_t>(host[i]) - library[i];
            if (d != 0) ++apart;
            if (std::abs(d) > format.step && tooFar++ == 0) firstFar = i;
            const double h = (static_cast<double>(host[i]) - original[i]) / format.step;
            const double l = (static_cast<double>(library[i]) - original[i]) / format.step;
            w.host += h * h;
            w.library += l * l;
            cross += h * l;
        }
        w.steps = std::sqrt(w.library / (2.0 * static_cast<double>(end - start)));
        hostTotal += w.host;
        libraryTotal += w.library;
        windows.push_back(w);
    }
    const double ratio = libraryTotal > 0.0 ? hostTotal / libraryTotal : 0.0;
    const double correlation =
        hostTotal > 0.0 && libraryTotal > 0.0 ? cross / std::sqrt(hostTotal * libraryTotal) : 0.0;
    std::ostringstream summary;
    summary << std::setprecision(8) << "mark energy plug-in over library " << ratio << ", correlation " << correlation
            << ", " << apart << " samples apart, " << tooFar << " further than one step";
    RecordProperty("samples_apart", std::to_string(apart));
    RecordProperty("energy_ratio", std::to_string(ratio));
    RecordProperty("correlation", std::to_string(correlation));

    // The whole mark first, then where it differs.
    ASSERT_GT(libraryTotal, 0.0) << "the library marked nothing; " << summary.str();
    EXPECT_NEAR(ratio, 1.0, 0.01) << summary.str();
    EXPECT_GT(correlation, 0.999) << summary.str();
    for (const Window& w : windows) {
        EXPECT_GT(w.library, 0.0) << "no mark in the window from frame " << w.start;
        // Where the mark is a step or two of a 16-bit file, the two outputs'
        // own rounding weighs as much as the mark; the 24-bit file holds
        // those windows.
        if (w.steps >= kFewSteps) {
            EXPECT_NEAR(w.host / w.library, 1.0, 0.02) << "mark energy, plug-in over library, window from frame "
                                                       << w.start << " (mark " << w.steps << " steps RMS)";
        }
    }
    EXPECT_EQ(tooFar, 0) << "samples further apart than the output rounding, the first at frame " << firstFar / 2
                         << (firstFar % 2 == 0 ? " left" : " right") << ": plug-in "
                         << (firstFar >= 0 ? host[firstFar] : 0) << ", library "
                         << (firstFar >= 0 ? library[firstFar] : 0) << "; " << summary.str();
}

INSTANTIATE_TEST_SUITE_P(Formats, RouteComparisonTest,
                         testing::Values(Format{"pcm16", SF_FORMAT_PCM_16, 65536},
                                         Format{"pcm24", SF_FORMAT_PCM_24, 256}),
                         [](const testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

}  // namespace
