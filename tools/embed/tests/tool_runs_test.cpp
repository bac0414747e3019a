// lumo_embed and lumo_host as a user meets them, through the built tools:
// every format keeps its level and length, exit codes tell how a run ended,
// the plug-in's final failures come at once with their reason, outputs are
// never the input nor replaced without --force, a full disk says so, an
// interrupted run leaves nothing behind, and a terminal gets a progress line.
// Fixtures are small files generated here with libsndfile.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LateChunk.hpp"
#include "ToolProcess.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;

using tool_test::Exe;
using tool_test::Name;
using tool_test::ReadText;
using tool_test::Start;
using tool_test::TakeReports;
using tool_test::Tool;
const char* Quiet(Tool tool) { return tool == Tool::Embed ? "--quiet" : "-q"; }

bool OneLine(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// A music-like signal: chords of harmonic tones under note envelopes, a
// little noise, each channel a little different; `peak` is its largest
// sample's magnitude.
std::vector<double> MusicLike(int64_t frames, int channels, double peak) {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<double> samples(static_cast<std::size_t>(frames) * channels);
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double root = 110.0 * (1 + (i / (kRate / 2)) % 4);
        const double inNote = std::fmod(t, 0.25);
        const double envelope = 0.6 + 0.4 * std::exp(-inNote * 8.0);
        for (int c = 0; c < channels; ++c) {
            double v = 0.0;
            for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * root * h * t + 0.4 * c * h) / h;
            samples[static_cast<std::size_t>(i * channels + c)] = envelope * v + noise(random);
        }
    }
    double largest = 0.0;
    for (const double v : samples) largest = std::max(largest, std::fabs(v));
    for (double& v : samples) v *= peak / largest;
    return samples;
}

void WriteSound(const std::string& path, int format, int channels, double seconds, double peak = 0.5,
                int rate = kRate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    // Floats above full scale stay as they are.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    const auto frames = static_cast<int64_t>(seconds * rate);
    const std::vector<double> samples = MusicLike(frames, channels, peak);
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

struct Sound {
    SF_INFO info{};
    std::vector<double> samples;  // full scale 1.0
};

Sound ReadSound(const std::string& path) {
    Sound sound;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
    if (file == nullptr) return sound;
    sound.samples.resize(static_cast<std::size_t>(sound.info.frames) * sound.info.channels);
    sf_readf_double(file, sound.samples.data(), sound.info.frames);
    sf_close(file);
    return sound;
}

double RmsDb(const std::vector<double>& samples) {
    double sum = 0.0;
    for (const double v : samples) sum += v * v;
    return 10.0 * std::log10(sum / static_cast<double>(std::max<std::size_t>(1, samples.size())));
}

double Peak(const std::vector<double>& samples) {
    double peak = 0.0;
    for (const double v : samples) peak = std::max(peak, std::fabs(v));
    return peak;
}

struct Result {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
    double seconds = 0.0;
};

class ToolRuns : public tool_test::ToolDirTest {
protected:
    // Runs the tool with `arguments` (and `environment` before it), temporary
    // files going to tmp_. A plug-in run that failed as a chunk came late
    // (LateChunk.hpp) gets up to two more tries.
    // `pipeFrom`: a file piped to the tool's standard input.
    Result Run(Tool tool, const std::string& arguments, const std::string& environment = "",
               const std::string& pipeFrom = "") {
        Result result;
        for (int attempt = 0; attempt < 3; ++attempt) {
            result = RunOnce(tool, arguments, environment, pipeFrom);
            if (!tool_test::RunAgainForLateChunk(result.status, result.out + result.err)) break;
            std::printf("a chunk came late, run again: %s\n", result.err.c_str());
        }
        return result;
    }

    Result RunOnce(Tool tool, const std::string& arguments, const std::string& environment,
                   const std::string& pipeFrom) {
        const std::string command = (pipeFrom.empty() ? "" : "cat " + pipeFrom + " | ") + "TMPDIR=" + tmp_ + " " +
                                    environment + " " + Exe(tool) + " " + arguments + " > " + P("stdout.txt") + " 2> " +
                                    P("stderr.txt");
        const Clock::time_point start = Clock::now();
        const int status = std::system(command.c_str());
        Result result;
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadText(P("stdout.txt"));
        result.err = ReadText(P("stderr.txt"));
        fs::remove(P("stdout.txt"));
        fs::remove(P("stderr.txt"));
        return result;
    }

    // What a run left: partial outputs, spare names of replaced files, empty
    // files, and anything in tmp_.
    std::vector<std::string> LeftOver() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            if (name.find(".partial-") != std::string::npos || name.find(".replaced-") != std::string::npos ||
                (entry.is_regular_file() && entry.file_size() == 0) || entry.path().parent_path() == tmp_) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
};

// ---------------------------------------------------------------------------
// Formats

struct FormatCase {
    const char* name;
    int format;
    int channels;
    double peak;
    bool sanitized;  // also run in the sanitizer builds (one case of each path)
};

// The sanitizer builds look for memory faults, which one case of each way a
// sample kind crosses shows; the plain build holds the whole table.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

class FormatRuns : public ToolRuns, public ::testing::WithParamInterface<Tool> {};

TEST_P(FormatRuns, EveryFormatKeepsItsLevelAndLength) {
    const Tool tool = GetParam();
    const FormatCase cases[] = {
        {"wav-u8-stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, 0.5, true},
        {"wav-16-mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 0.5, false},
        {"wav-16-stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0.5, false},
        {"wav-24-stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 0.5, true},
        {"wav-24-6ch", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 6, 0.5, true},
        {"wav-32-stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, 0.5, true},
        {"wav-float-mono", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 0.3, false},
        {"wav-float-stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 0.3, false},
        {"wav-float-stereo-hot", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 1.5, true},
        // Beyond the plug-in's headroom of about 4.0 too.
        {"wav-float-stereo-hotter", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 6.0, false},
        {"wav-double-stereo", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, 0.3, false},
        {"aiff-float-6ch", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 6, 0.3, false},
        {"flac-16-stereo", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 0.5, true},
        {"flac-24-mono", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 0.5, false},
        {"ogg-vorbis-stereo", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 0.5, false},
    };
    for (const FormatCase& c : cases) {
        const int type = c.format & SF_FORMAT_TYPEMASK;
        const std::string ext = type == SF_FORMAT_FLAC   ? ".flac"
                                : type == SF_FORMAT_AIFF ? ".aiff"
                                : type == SF_FORMAT_OGG  ? ".ogg"
                                                         : ".wav";
        if (tool == Tool::Host && c.channels != 2) continue;  // the plug-in takes stereo only
        if (kSanitizedBuild && !c.sanitized) continue;
        const std::string input = P(std::string(c.name) + ext);
        WriteSound(input, c.format, c.channels, 6.0, c.peak);
        const Sound in = ReadSound(input);
        SCOPED_TRACE(std::string(c.name) + " through " + Name(tool));
        const std::string output = P(std::string(c.name) + "." + Name(tool) + ext);
        const Result r = Run(tool, std::string(Quiet(tool)) + " " + input + " -o " + output);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress line when not on a terminal";
        EXPECT_EQ(r.err, "");
        const Sound out = ReadSound(output);
        EXPECT_EQ(out.info.format, in.info.format);
        EXPECT_EQ(out.info.channels, in.info.channels);
        ASSERT_EQ(out.info.frames, in.info.frames);
        const double before = RmsDb(in.samples);
        const double after = RmsDb(out.samples);
        std::printf("%-22s %-10s RMS %7.2f dB -> %7.2f dB, peak %.4f -> %.4f\n", c.name, Name(tool), before, after,
                    Peak(in.samples), Peak(out.samples));
        EXPECT_NEAR(after, before, 1.0);
        // Never clipped: the peak stays where the input's was, above full
        // scale too for floats.
        EXPECT_NEAR(Peak(out.samples), Peak(in.samples), 0.05 * Peak(in.samples));
        EXPECT_NE(out.samples, in.samples) << "marked";
    }
}

INSTANTIATE_TEST_SUITE_P(BothTools, FormatRuns, ::testing::Values(Tool::Embed, Tool::Host),
                         [](const ::testing::TestParamInfo<Tool>& info) {
                             return info.param == Tool::Embed ? "LumoEmbed" : "LumoHost";
                         });

// ---------------------------------------------------------------------------
// Exit codes

struct ExitCase {
    Tool tool;
    std::string arguments;
    int status;
    std::string says;  // part of the one-line error
};

TEST_F(ToolRuns, ExitCodesTellHowARunEnded) {
    WriteSound(P("ok.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 10.0);
    WriteSound(P("half.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0.5);
    WriteSound(P("empty.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0.0);
    WriteSound(P("cd.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0.5, 0.5, 44100);
    WriteSound(P("mono.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 0.5);
    WriteSound(P("taken.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0.5);
    std::ofstream(P("text.wav")) << "not a sound file\n";
    const std::string ok = P("ok.wav");
    const ExitCase cases[] = {
        // The job ended NOK: too little audio, or marking starting past the end.
        {Tool::Embed, P("half.wav"), 1, "the job ended as failed: Watermark actual duration is 0 seconds"},
        {Tool::Host, P("half.wav"), 1, "the job ended as failed: Watermark actual duration is 0 seconds"},
        {Tool::Embed, "--start 100 " + ok, 1, "the job ended as failed"},
        // Refused input.
        {Tool::Embed, P("empty.wav"), 3, "empty.wav holds no audio frames; there is nothing to mark"},
        {Tool::Host, P("empty.wav"), 3, "empty.wav holds no audio frames; there is nothing to mark"},
        {Tool::Embed, P("missing.wav"), 3, "cannot read"},
        {Tool::Host, P("text.wav"), 3, "cannot read"},
        {Tool::Embed, P("cd.wav"), 3, "48000 Hz only"},
        {Tool::Host, P("mono.wav"), 3, "48000 Hz stereo only"},
        // The command line, and outputs refused before any work.
        {Tool::Embed, "--quality nan " + ok, 2, "quality must be a number from 5 to 12, not nan"},
        {Tool::Host, "--frobnicate " + ok, 2, "unknown option --frobnicate"},
        {Tool::Embed, ok + " " + P("taken.wav"), 2, "exists; give --force to replace it"},
        {Tool::Host, ok + " -o " + P("taken.wav"), 2, "exists; give --force to replace it"},
        {Tool::Embed, ok + " -o /dev/null --force", 2, "is not a regular file"},
        // Writing fails.
        {Tool::Embed, ok + " -o " + P("nowhere/"), 4, "cannot write into"},
        {Tool::Host, ok + " -o " + P("nowhere/out.wav"), 4, "cannot write"},
        // What the tool needs is missing.
        {Tool::Host, "--plugin " + P("missing.so") + " " + ok, 5, "cannot run the plug-in"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(std::string(Name(c.tool)) + " " + c.arguments);
        const Result r = Run(c.tool, std::string(Quiet(c.tool)) + " " + c.arguments);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(OneLine(r.err)) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("result: OK"), std::string::npos) << "a failed job says so";
        EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
        EXPECT_FALSE(fs::exists(P("ok.marked.wav")));
        EXPECT_FALSE(fs::exists(P("half.marked.wav")));
    }
    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        const Result help = Run(tool, "--help");
        EXPECT_EQ(help.status, 0);
        for (const char* code : {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  5 ", "  130 ", "143"}) {
            EXPECT_NE(help.out.find(code), std::string::npos) << Name(tool) << " --help lists " << code;
        }
    }
}

// ---------------------------------------------------------------------------
// Damaged and odd inputs

// A copy of `from` cut to half its bytes.
void CutInHalf(const std::string& from, const std::string& to) {
    fs::copy_file(from, to);
    fs::resize_file(to, fs::file_size(to) / 2);
}

TEST_F(ToolRuns, DamagedInputsFailWithTheirReasonAndLeaveNoOutput) {
    // Long enough that the half left would pass as a job of its own.
    WriteSound(P("whole.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 12.0);
    WriteSound(P("whole.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 12.0);
    CutInHalf(P("whole.flac"), P("cut.flac"));
    CutInHalf(P("whole.wav"), P("cut.wav"));
    WriteSound(P("many.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 33, 0.5);
    WriteSound(P("empty.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0.0);
    WriteSound(P("in.ogg"), SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 2.0);
    std::ofstream(P("plain")) << "a file, not a folder\n";
    struct Case {
        std::vector<Tool> tools;
        std::string arguments;
        std::string environment;
        std::string pipeFrom;
        int status;
        std::string says;
        bool failedReport;  // the job ran and its report says NOK
    };
    const std::string ended = ": the input ended after ";
    const Case cases[] = {
        // Cut files end before the length their headers declare.
        {{Tool::Embed, Tool::Host}, P("cut.flac"), "", "", 4, "cannot read " + P("cut.flac") + ended, true},
        {{Tool::Embed, Tool::Host}, P("cut.wav"), "", "", 4, "cannot read " + P("cut.wav") + ended, true},
        {{Tool::Embed},
         P("many.wav"),
         "",
         "",
         3,
         P("many.wav") + " has 33 channels; the embedder takes up to 32",
         false},
        {{Tool::Embed, Tool::Host},
         P("empty.wav"),
         "",
         "",
         3,
         P("empty.wav") + " holds no audio frames; there is nothing to mark",
         false},
        // No temporary storage: for the plug-in's storage, or for input of
        // unknown length.
        {{Tool::Host},
         P("whole.wav"),
         "TMPDIR=" + P("missing"),
         "",
         4,
         "no temporary storage directory in " + P("missing") + ": No such file or directory",
         false},
        {{Tool::Host},
         P("whole.wav"),
         "TMPDIR=" + P("plain"),
         "",
         4,
         "no temporary storage directory in " + P("plain") + ": Not a directory",
         false},
        {{Tool::Embed, Tool::Host},
         "/dev/stdin -o " + P("out.ogg"),
         "TMPDIR=" + P("missing"),
         P("in.ogg"),
         4,
         "no temporary storage for /dev/stdin in " + P("missing") +
             " (input of unknown length is kept there): No such file or directory",
         false},
    };
    for (const Case& c : cases) {
        for (const Tool tool : c.tools) {
            SCOPED_TRACE(std::string(Name(tool)) + " " + c.environment + " " + c.arguments);
            const Result r = Run(tool, std::string(Quiet(tool)) + " " + c.arguments, c.environment, c.pipeFrom);
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            EXPECT_TRUE(OneLine(r.err)) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            const std::vector<std::string> reports = TakeReports(dir_);
            EXPECT_EQ(reports.size(), c.failedReport ? 1u : 0u);
            for (const std::string& report : reports) {
                EXPECT_NE(report.find("<Status>NOK</Status>"), std::string::npos) << report;
            }
            EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
            for (const char* output : {"cut.marked.flac", "cut.marked.wav", "whole.marked.wav", "out.ogg"}) {
                EXPECT_FALSE(fs::exists(P(output))) << output;
            }
        }
    }
}

// A float file above full scale without a PEAK chunk, a pipe of unknown
// length, float files with NaN and infinite samples: each is marked whole.
TEST_F(ToolRuns, OddInputsAreMarkedWhole) {
    constexpr int64_t kFrames = 6 * kRate;
    const auto writeFloats = [&](const std::string& path, const std::vector<float>& samples, bool peakChunk) {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, peakChunk ? SF_TRUE : SF_FALSE);
        ASSERT_EQ(sf_writef_float(file, samples.data(), kFrames), kFrames);
        sf_close(file);
    };
    std::vector<float> sine(2 * kFrames);
    for (int64_t i = 0; i < 2 * kFrames; ++i)
        sine[i] = static_cast<float>(2.0 * std::sin(2 * M_PI * 440.0 * (i / 2) / kRate));
    writeFloats(P("hot.wav"), sine, false);
    // NaN and the infinities in short runs through music: each sample is
    // cleaned on its own (NaN silence, an infinity full scale), and the
    // audio around it stays as it was, also within the plug-in's chunk.
    constexpr int64_t kRun = 16;
    const std::vector<int64_t> nanAt = {kRate, 3 * kRate + 1};
    std::vector<int64_t> infinityAt;
    for (int64_t at = kRate / 2; at < kFrames; at += kRate) infinityAt.push_back(at);
    struct OddCase {
        const char* name;
        double peak;     // of the music around the odd samples
        bool peakChunk;  // the file's PEAK chunk, which then says infinity
    };
    const OddCase odd[] = {
        {"odd.wav", 0.5, false},
        // Scaled down on the way in (by 8 for the library, 2 for the plug-in)
        // and up on the way out: an infinity still comes out at full scale.
        {"odd-hot.wav", 4.5, true},
    };
    for (const OddCase& c : odd) {
        const std::vector<double> music = MusicLike(kFrames, 2, c.peak);
        std::vector<float> samples(music.begin(), music.end());
        for (const int64_t at : infinityAt) {
            for (int64_t i = 0; i < kRun; ++i) {
                samples[2 * (at + i)] = std::numeric_limits<float>::infinity();
                samples[2 * (at + i) + 1] = -std::numeric_limits<float>::infinity();
            }
        }
        for (const int64_t at : nanAt) {
            for (int64_t i = 0; i < kRun; ++i) samples[2 * (at + i)] = samples[2 * (at + i) + 1] = std::nanf("");
        }
        writeFloats(P(c.name), samples, c.peakChunk);
    }
    WriteSound(P("in.ogg"), SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 6.0);
    // A WAV written as a stream: its header's sizes are placeholders.
    WriteSound(P("stream.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 6.0);
    Bytes stream = ReadAll(P("stream.wav"));
    const auto data = std::search(stream.begin(), stream.end(), std::begin("data"), std::end("data") - 1);
    ASSERT_NE(data, stream.end());
    std::fill(stream.begin() + 4, stream.begin() + 8, 0xFF);
    std::fill(data + 4, data + 8, 0xFF);
    WriteRaw(P("stream.wav"), stream);

    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        SCOPED_TRACE(Name(tool));
        {
            const Result r = Run(tool, std::string(Quiet(tool)) + " " + P("hot.wav") + " -o " + P("hot.out.wav"));
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const Sound out = ReadSound(P("hot.out.wav"));
            EXPECT_NEAR(Peak(out.samples), 2.0, 0.1) << "the peak above full scale is kept";
            fs::remove(P("hot.out.wav"));
        }
        // Pipes: of unknown length, or with a header that cannot be held to.
        for (const char* name : {"in.ogg", "stream.wav"}) {
            SCOPED_TRACE(name);
            const std::string piped = P(std::string("piped-") + name);
            const Result r = Run(tool, std::string(Quiet(tool)) + " /dev/stdin -o " + piped, "", P(name));
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const Sound in = ReadSound(P(name));
            const Sound out = ReadSound(piped);
            EXPECT_EQ(out.info.format, in.info.format);
            EXPECT_EQ(out.info.frames, 6 * kRate);
            EXPECT_NEAR(RmsDb(out.samples), RmsDb(in.samples), 1.0);
            EXPECT_TRUE(fs::is_empty(tmp_)) << "the copy of the pipe leaves nothing behind";
            fs::remove(piped);
        }
        for (const OddCase& c : odd) {
            SCOPED_TRACE(c.name);
            const Result r = Run(tool, std::string(Quiet(tool)) + " " + P(c.name) + " -o " + P("odd.out.wav"));
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const Sound in = ReadSound(P(c.name));
            const Sound out = ReadSound(P("odd.out.wav"));
            ASSERT_EQ(out.info.frames, kFrames);
            for (const double v : out.samples) ASSERT_TRUE(std::isfinite(v));
            EXPECT_NEAR(Peak(out.samples), std::max(1.0, c.peak), 0.05 * std::max(1.0, c.peak))
                << "the infinities are limited to full scale, the music's own peak kept";
            // Left channel +inf, right -inf: full scale (plus the mark). A NaN
            // is silence (plus the mark), not a full-scale click.
            for (const int64_t at : infinityAt) {
                double off = 0.0;
                for (int64_t i = 4; i < kRun - 4; ++i) {
                    off = std::max({off, std::fabs(out.samples[2 * (at + i)] - 1.0),
                                    std::fabs(out.samples[2 * (at + i) + 1] + 1.0)});
                }
                EXPECT_LT(off, 0.15) << "infinities at frame " << at;
            }
            for (const int64_t at : nanAt) {
                double loudest = 0.0;
                for (int64_t i = 4; i < kRun - 4; ++i)
                    loudest = std::max(loudest, std::fabs(out.samples[2 * (at + i)]));
                EXPECT_LT(loudest, 0.1) << "NaN at frame " << at;
            }
            // The music around them, over the chunks they fall in, is the
            // music as it was, marked: not silence.
            for (const std::vector<int64_t>* runs : {&std::as_const(infinityAt), &nanAt}) {
                for (const int64_t at : *runs) {
                    double difference = 0.0;
                    double level = 0.0;
                    for (int64_t f = at - 256; f < at + kRun + 256; ++f) {
                        if (f >= at - 8 && f < at + kRun + 8) continue;
                        for (int channel = 0; channel < 2; ++channel) {
                            const double was = in.samples[2 * f + channel];
                            difference += std::pow(out.samples[2 * f + channel] - was, 2);
                            level += was * was;
                        }
                    }
                    EXPECT_LT(difference, 0.01 * level) << "around frame " << at;
                }
            }
            fs::remove(P("odd.out.wav"));
        }
        TakeReports(dir_);
    }
}

// An output that cannot be put in place (an append-only file in its way):
// the run fails, the file in the way stays as it was, and the job's report
// says NOK. Skipped where chattr cannot set the flag.
TEST_F(ToolRuns, AnOutputThatCannotBeDeliveredFailsTheJob) {
    WriteSound(P("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 6.0);
    std::ofstream(P("o.wav")) << "x\n";
    if (std::system(("chattr +a " + P("o.wav") + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "chattr cannot make a file append-only here";
    }
    struct Unflag {
        std::string path;
        ~Unflag() { std::system(("chattr -a " + path + " 2>/dev/null").c_str()); }
    } unflag{P("o.wav")};
    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        SCOPED_TRACE(Name(tool));
        const Result r = Run(tool, std::string(Quiet(tool)) + " --force " + P("in.wav") + " -o " + P("o.wav"));
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        EXPECT_EQ(r.err, std::string(Name(tool)) + ": cannot write " + P("o.wav") + ": Operation not permitted\n");
        EXPECT_EQ(ReadText(P("o.wav")), "x\n");
        const std::vector<std::string> reports = TakeReports(dir_);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("<Status>NOK</Status>"), std::string::npos) << reports[0];
        EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
    }
}

// A job that fails only once its output was delivered takes the output
// back, and a file it replaced comes back whole: the exit code, the result
// line and the report all say the job failed. For lumo_embed its time codes
// run out at the end; for lumo_host the plug-in's job marks too little of a
// 3 s input.
TEST_F(ToolRuns, AJobFailingAfterDeliveryPutsTheReplacedFileBack) {
    WriteSound(P("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 60.0);
    WriteSound(P("short.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 3.0);
    struct Case {
        Tool tool;
        std::string arguments;
    };
    const Case cases[] = {
        {Tool::Embed, "--quiet --force --first-timecode 1048570 " + P("in.wav")},
        {Tool::Host, "-q --force " + P("short.wav")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.tool));
        std::ofstream(P("o.wav")) << "earlier\n";
        const Result r = Run(c.tool, c.arguments + " -o " + P("o.wav"));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(OneLine(r.err)) << r.err;
        EXPECT_NE(r.err.find("the marked output was removed and the file it replaced put back"), std::string::npos)
            << r.err;
        EXPECT_EQ(ReadText(P("o.wav")), "earlier\n");
        EXPECT_EQ(r.out.find("output:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("result: NOK\nreport: " + dir_ + "/EBR_"), std::string::npos) << r.out;
        const std::vector<std::string> reports = TakeReports(dir_);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("<Status>NOK</Status>"), std::string::npos) << reports[0];
        EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
    }
}

// lumo_embed hands its settings over in memory: a settings file of the
// caller's is ignored, as --help says, and nothing is written to the
// temporary folder.
TEST_F(ToolRuns, LumoEmbedIgnoresTheSettingsVariableAndLeavesNoSettingsFile) {
    WriteSound(P("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 6.0);
    std::ofstream(P("bad.json")) << "{\"layerConfiguration\":";
    EXPECT_NE(Run(Tool::Embed, "--help").out.find("LUMO_EMBEDDER_SETTINGS is ignored"), std::string::npos);
    const Result r = Run(Tool::Embed, "--quiet --key 42 " + P("in.wav"), "LUMO_EMBEDDER_SETTINGS=" + P("bad.json"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(tmp_));
}

// ---------------------------------------------------------------------------
// The plug-in's final failures

TEST_F(ToolRuns, LumoHostStopsAtAFinalFailureAndSaysWhyInOneLine) {
    WriteSound(P("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 6.0);
    const std::string nonUtf8 = P("caf\xe9.wav");
    fs::copy_file(P("in.wav"), nonUtf8);
    std::ofstream(P("malformed.json")) << "{\"layerConfiguration\":10,";
    std::ofstream(P("unknown.json")) << R"({"layerConfiguration":10, "watermarkKey":1, "quality":7.0, "frob":1,)"
                                     << R"( "channels":[{"name":"demo", "identifier":1, "startTimecode":0}]})";
    struct Case {
        std::string environment;
        std::string arguments;
        std::string says;
    };
    const Case cases[] = {
        {"LUMO_EMBEDDER_SETTINGS=" + P("malformed.json"), P("in.wav"),
         "(status \"Failed creating\"): Unable to read embedder settings"},
        {"LUMO_EMBEDDER_SETTINGS=" + P("unknown.json"), P("in.wav"), "(status \"Failed creating\"): "},
        {"", "--channel nope " + P("in.wav"), "(status \"Bad channel\"): "},
        {"", "'" + nonUtf8 + "' -o " + P("out.wav"), "(status \"Failed configuring\"): Invalid string encoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment + " " + c.arguments);
        const Result r = Run(Tool::Host, "-q " + c.arguments, c.environment);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(OneLine(r.err)) << r.err;
        EXPECT_NE(r.err.find("lumo_host: the plug-in could not start the job " + c.says), std::string::npos) << r.err;
        // At once, not after the 30 s the start-up may take.
        EXPECT_LT(r.seconds, 15.0);
        EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
    }
}

// A fresh storage directory is a first run: no failed read, no retries. The
// run starts one job, the one its audio goes through: one report, OK.
TEST_F(ToolRuns, LumoHostStartsOnFreshStorageWithoutComplaint) {
    WriteSound(P("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 6.0);
    const Result r = Run(Tool::Host, P("in.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("state.json"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("retrying"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result: OK\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the temporary storage directory is gone";
    const std::vector<std::string> reports = TakeReports(dir_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("<Status>OK</Status>"), std::string::npos) << reports[0];
}

// The last lines of a run say how its job ended, as its report says it, and
// name that report: the one this run left, not an earlier one in the same
// folder. A failed job names its report too. A run with marking off starts
// no job, leaves no report and names none.
TEST_F(ToolRuns, TheClosingLinesGiveTheJobsResultAndNameItsReport) {
    WriteSound(P("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 6.0);
    // Too little audio to mark: the job fails, and its report says NOK.
    WriteSound(P("short.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 2.0);
    fs::copy_file(P("in.wav"), P("r&d.wav"));
    fs::create_directories(P("out"));
    struct Case {
        Tool tool;
        std::string arguments;
        int status;
        const char* result;  // nullptr: no job, so no result and no report line
    };
    const Case cases[] = {
        {Tool::Embed, P("in.wav") + " -o " + P("out/"), 0, "OK"},
        // Again into the same folder, beside the earlier runs' reports.
        {Tool::Host, "--force " + P("in.wav") + " -o " + P("out/"), 0, "OK"},
        {Tool::Embed, "--force " + P("in.wav") + " -o " + P("out/"), 0, "OK"},
        {Tool::Host, "--force " + P("in.wav") + " -o " + P("out/"), 0, "OK"},
        {Tool::Embed, P("short.wav") + " -o " + P("out/"), 1, "NOK"},
        {Tool::Host, P("short.wav") + " -o " + P("out/"), 1, "NOK"},
        {Tool::Host, "--off " + P("in.wav") + " -o " + P("off.wav"), 0, nullptr},
        // A name the report writes with an entity.
        {Tool::Embed, "'" + P("r&d.wav") + "' -o " + P("out/"), 0, "OK"},
        {Tool::Host, "--force '" + P("r&d.wav") + "' -o " + P("out/"), 0, "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.tool)) + " " + c.arguments);
        std::vector<fs::path> before;
        for (const auto& entry : fs::directory_iterator(P("out"))) before.push_back(entry.path());
        const Result r = Run(c.tool, std::string(Quiet(c.tool)) + " " + c.arguments);
        ASSERT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.find("status:"), std::string::npos) << "the plug-in's status adds nothing" << r.out;
        if (c.result == nullptr) {
            EXPECT_EQ(r.out.find("report"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("result"), std::string::npos) << r.out;
            EXPECT_TRUE(TakeReports(dir_).empty());
            continue;
        }
        std::vector<fs::path> added;
        for (const auto& entry : fs::directory_iterator(P("out"))) {
            if (std::find(before.begin(), before.end(), entry.path()) == before.end() &&
                entry.path().filename().string().starts_with("EBR_")) {
                added.push_back(entry.path());
            }
        }
        ASSERT_EQ(added.size(), 1u) << r.out;
        EXPECT_NE(r.out.find(std::string("result: ") + c.result + "\nreport: " + added[0].string() + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(ReadText(added[0]).find(std::string("<Status>") + c.result + "</Status>"), std::string::npos);
        if (c.status == 0) {
            const std::string name = c.arguments.find("r&d") != std::string::npos ? "r&d" : "in";
            EXPECT_NE(r.out.find("output: " + P("out/" + name + ".marked.wav") + " (288000 frames"), std::string::npos)
                << r.out;
        }
    }
}

// ---------------------------------------------------------------------------
// Outputs

TEST_F(ToolRuns, AnOutputThatIsTheInputIsRefusedBeforeAnyWork) {
    WriteSound(P("master.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1.0);
    const std::vector<uint8_t> original = ReadAll(P("master.wav"));
    fs::create_symlink(P("master.wav"), P("link.wav"));
    fs::create_hard_link(P("master.wav"), P("hard.wav"));
    fs::create_directories(P("sub"));
    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        for (const std::string& output : {P("master.wav"), P("sub/../master.wav"), P("link.wav"), P("hard.wav")}) {
            SCOPED_TRACE(std::string(Name(tool)) + " -o " + output);
            const Result r = Run(tool, "--force " + P("master.wav") + " -o " + output);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "") << "before any work";
            EXPECT_EQ(r.err, std::string(Name(tool)) + ": the output " + output +
                                 " is the input file itself; give another output\n");
            EXPECT_EQ(ReadAll(P("master.wav")), original);
        }
    }
}

TEST_F(ToolRuns, AnExistingOutputIsReplacedOnlyWithForceAndKeepsItsMode) {
    WriteSound(P("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 6.0);
    fs::create_directories(P("out"));
    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        SCOPED_TRACE(Name(tool));
        // A directory given with a trailing slash gets the default name.
        fs::remove_all(P("out"));
        fs::create_directories(P("out"));
        ASSERT_EQ(Run(tool, std::string(Quiet(tool)) + " " + P("in.wav") + " -o " + P("out/")).status, 0);
        const std::string marked = P("out/in.marked.wav");
        ASSERT_TRUE(fs::exists(marked));
        ::chmod(marked.c_str(), 0640);
        std::ofstream(marked, std::ios::trunc) << "keep me";

        const Result refused = Run(tool, std::string(Quiet(tool)) + " " + P("in.wav") + " -o " + P("out"));
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, std::string(Name(tool)) + ": " + marked + " exists; give --force to replace it\n");
        EXPECT_EQ(ReadText(marked), "keep me");

        const Result replaced = Run(tool, std::string(Quiet(tool)) + " --force " + P("in.wav") + " -o " + P("out"));
        ASSERT_EQ(replaced.status, 0) << replaced.err;
        EXPECT_EQ(ReadSound(marked).info.frames, 6 * kRate);
        struct stat status {};
        ASSERT_EQ(::stat(marked.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
}

// The output on a file system with no room: one line that says so, and
// nothing partial left on it. Needs a private mount namespace for a small
// tmpfs (root, as in CI); skipped elsewhere.
TEST_F(ToolRuns, AFullDiskSaysNoSpaceLeftOnDevice) {
    WriteSound(P("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 10.0);
    fs::create_directories(P("small"));
    if (std::system(("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + P("small") + "' 2>/dev/null").c_str()) !=
        0) {
        GTEST_SKIP() << "no mount namespace for a small file system here";
    }
    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        SCOPED_TRACE(Name(tool));
        const std::string script = "mount -t tmpfs -o size=512k tmpfs " + P("small") + " && TMPDIR=" + tmp_ + " " +
                                   Exe(tool) + " " + Quiet(tool) + " " + P("in.wav") + " -o " + P("small/out.wav") +
                                   " >/dev/null 2>" + P("err.txt") + "; code=\\$?; ls -A " + P("small") + " > " +
                                   P("left.txt") + "; exit \\$code";
        const int status = std::system(("unshare -m sh -c \"" + script + "\"").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 4);
        const std::string err = ReadText(P("err.txt"));
        EXPECT_EQ(err,
                  std::string(Name(tool)) + ": cannot write " + P("small/out.wav") + ": No space left on device\n");
        EXPECT_EQ(ReadText(P("left.txt")).find(".partial-"), std::string::npos) << ReadText(P("left.txt"));
        EXPECT_TRUE(fs::is_empty(tmp_));
    }
}

// lumo_host's temporary storage on a file system with no room: the plug-in
// cannot keep its settings state there, which the job does not need. The
// job ends OK with its output complete, the last lines say so, a warning
// line names the state that was not saved, and the run exits 0. Needs a
// private mount namespace, as above.
TEST_F(ToolRuns, LumoHostWithItsStorageOnAFullDiskWarnsOfTheStateAndKeepsAJobThatEndedOK) {
    WriteSound(P("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 6.0);
    fs::create_directories(P("full"));
    const std::string script =
        "mount -t tmpfs -o size=256k tmpfs " + P("full") + " && { dd if=/dev/zero of=" + P("full/fill") +
        " bs=4k 2>/dev/null; TMPDIR=" + P("full") + " " + Exe(Tool::Host) + " -q " + P("in.wav") + " -o " +
        P("out.wav") + " >" + P("out.txt") + " 2>" + P("err.txt") + "; code=\\$?; df -k " + P("full") +
        " | tail -n 1 > " + P("df.txt") + "; ls -A " + P("full") + " > " + P("left.txt") + "; exit \\$code; }";
    // A chunk that came late on a loaded machine fails the job rightly; such a
    // run gets up to two more tries (LateChunk.hpp).
    int status = -1;
    std::string out;
    std::string err;
    for (int attempt = 0; attempt < 3; ++attempt) {
        fs::remove(P("left.txt"));
        status = std::system(("unshare -m sh -c \"" + script + "\" 2>/dev/null").c_str());
        if (!fs::exists(P("left.txt"))) GTEST_SKIP() << "no mount namespace for a small file system here";
        out = ReadText(P("out.txt"));
        err = ReadText(P("err.txt"));
        if (!tool_test::RunAgainForLateChunk(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out + err)) break;
        std::printf("a chunk came late, run again: %s\n", err.c_str());
        TakeReports(dir_);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << out << err;
    EXPECT_NE(ReadText(P("df.txt")).find(" 100% "), std::string::npos) << "the storage was full";
    EXPECT_EQ(ReadText(P("left.txt")), "fill\n") << "the storage directory is gone";
    EXPECT_EQ(ReadSound(P("out.wav")).info.frames, 6 * kRate);
    const std::vector<std::string> reports = TakeReports(dir_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("<Status>OK</Status>"), std::string::npos) << reports[0];
    // The closing lines: the output, the job's result and report, the speed.
    const std::size_t output = out.find("output: " + P("out.wav") + " (288000 frames");
    const std::size_t result = out.find("\nresult: OK\nreport: " + dir_ + "/EBR_");
    ASSERT_NE(output, std::string::npos) << out;
    ASSERT_NE(result, std::string::npos) << out;
    EXPECT_LT(output, result);
    EXPECT_TRUE(out.substr(out.rfind('\n', out.size() - 2) + 1).starts_with("speed: ")) << out;
    // Nothing but warnings on standard error, one naming the unsaved state.
    EXPECT_NE(err.find("lumo_host: warning: the plug-in's settings state, kept in the run's temporary storage only: "
                       "Failed to save settings state (No space left on device); the job is not affected\n"),
              std::string::npos)
        << err;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("lumo_host: warning: ")) << line;
}

// ---------------------------------------------------------------------------
// Interrupts

// The size of the first ".partial-" file in `dir`, or -1.
std::intmax_t PartialSize(const std::string& dir) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (entry.path().filename().string().find(".partial-") != std::string::npos) {
            const std::uintmax_t size = entry.file_size(error);
            return error ? 0 : static_cast<std::intmax_t>(size);
        }
    }
    return -1;
}

TEST_F(ToolRuns, AnInterruptedRunLeavesNothingBehind) {
    WriteSound(P("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 90.0);
    struct Case {
        Tool tool;
        int signal;
        std::intmax_t after;  // bytes of partial output before the signal
    };
    const Case cases[] = {
        {Tool::Embed, SIGTERM, 1 << 20},
        {Tool::Embed, SIGINT, 1 << 20},
        {Tool::Host, SIGTERM, 1 << 20},
        {Tool::Host, SIGINT, 0},  // while the plug-in starts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.tool)) + " signal " + std::to_string(c.signal));
        const pid_t pid = Start(c.tool, {Quiet(c.tool), P("long.wav"), "-o", P("out.wav")}, tmp_, P("said.txt"));
        ASSERT_GT(pid, 0);
        // Held still the moment its output has grown enough, so that the
        // signal comes while the job runs.
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
        while (PartialSize(dir_) < c.after && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(pid, SIGSTOP);
        ASSERT_GE(PartialSize(dir_), 0) << "the run ended before it could be interrupted";
        ::kill(pid, c.signal);
        ::kill(pid, SIGCONT);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by its signal instead of cleaning up";
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
        const std::string said = ReadText(P("said.txt"));
        EXPECT_NE(
            said.find(std::string(Name(c.tool)) + ": interrupted by " + (c.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                      "; the job was ended as failed and no output was written\n"),
            std::string::npos)
            << said;
        fs::remove(P("said.txt"));
        EXPECT_FALSE(fs::exists(P("out.wav")));
        EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
        // A report that was written says the job failed.
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            if (!name.starts_with("EBR_")) continue;
            EXPECT_NE(ReadText(entry.path()).find("<Status>NOK</Status>"), std::string::npos) << name;
            fs::remove(entry.path());
        }
    }
}

// ---------------------------------------------------------------------------
// Progress

// The tool's standard error (and output) on a terminal.
std::string RunOnTerminal(Tool tool, const std::vector<std::string>& arguments, const std::string& tmp) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(Exe(tool))};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

TEST_F(ToolRuns, ATerminalGetsOneUpdatingProgressLine) {
    WriteSound(P("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 15.0);
    WriteSound(P("short.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 6.0);
    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        SCOPED_TRACE(Name(tool));
        const std::string shown = RunOnTerminal(tool, {"--force", P("long.wav")}, tmp_);
        EXPECT_NE(shown.find("\r100%  15 s of 15 s, "), std::string::npos) << shown;
        EXPECT_NE(shown.find(" x real time, 0 s left\x1b[K"), std::string::npos) << shown;
        EXPECT_NE(shown.find("\r  0%  0 s of 15 s\x1b[K"), std::string::npos) << shown;
        // The line is taken off the screen before the closing lines.
        EXPECT_NE(shown.find("\r\x1b[K"), std::string::npos);
        for (const std::vector<std::string>& quiet : {std::vector<std::string>{Quiet(tool), "--force", P("long.wav")},
                                                      std::vector<std::string>{"--force", P("short.wav")}}) {
            const std::string plain = RunOnTerminal(tool, quiet, tmp_);
            EXPECT_EQ(plain.find('%'), std::string::npos) << plain;
            EXPECT_NE(plain.find(tool == Tool::Embed ? "input: " : "delay: "), std::string::npos) << plain;
        }
    }
}

}  // namespace
