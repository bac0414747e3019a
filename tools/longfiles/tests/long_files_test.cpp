// A one-hour and a two-hour generated file through both command-line tools:
// lumo_embed (the file-mode library) and lumo_host (the plug-in). Each run
// exits 0 and leaves an OK report beside the marked file, and every whole
// packet pair of the marked file carries the channel's identifier and its
// own time code, in order, one period apart, read back with the test-side
// decoder a stretch at a time (the input is the unmarked twin). The input
// is stereo noise made from the sample index, a 16-bit WAV file in a fresh
// temporary directory; each marked file is read back and removed before the
// next run. Plain build only; each length runs alone (about 2.8 GB of files at
// most).

#include <sndfile.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreConfigs.hpp"
#include "LateChunk.hpp"
#include "StreamDecoder.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

constexpr std::int64_t kRate = 48000;
constexpr std::int64_t kChunk = kRate;
// The tools' demonstration settings: layerConfiguration 10, key 12345,
// quality 7, identifier 1.
constexpr std::uint64_t kKey = 12345;
constexpr std::uint64_t kIdentifier = 1;

// Noise at about -20 dBFS, a function of the sample index alone (splitmix64
// of the index, from a place of its sequence where the watermark core's
// detector takes none of the two hours for marked audio).
std::int16_t NoiseAt(std::int64_t sample) {
    std::uint64_t x = (static_cast<std::uint64_t>(sample) + 0x632BE59BD9B4E019ull) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    std::int32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum += static_cast<std::int32_t>((x >> (16 * i)) & 0xFFFF) - 32768;
    return static_cast<std::int16_t>(sum / 10);
}

void WriteInput(const std::string& path, std::int64_t frames) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(static_cast<std::size_t>(kChunk) * 2);
    for (std::int64_t at = 0; at < frames; at += kChunk) {
        const std::int64_t n = std::min(kChunk, frames - at);
        for (std::int64_t i = 0; i < 2 * n; ++i) samples[static_cast<std::size_t>(i)] = NoiseAt(2 * at + i);
        ASSERT_EQ(sf_writef_short(file, samples.data(), n), n);
    }
    ASSERT_EQ(sf_close(file), 0);
}

// Reads a marked file back against the input it was made from.
void ReadBack(const std::string& path, std::int64_t frames, lumo_test::StreamDecoder& decoder) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    ASSERT_EQ(info.channels, 2);
    ASSERT_EQ(info.frames, frames);
    std::vector<short> samples(static_cast<std::size_t>(kChunk) * 2);
    std::vector<float> marked(samples.size());
    std::vector<float> twin(samples.size());
    for (std::int64_t at = 0; at < frames;) {
        const sf_count_t n = sf_readf_short(file, samples.data(), kChunk);
        ASSERT_GT(n, 0);
        for (std::int64_t i = 0; i < 2 * n; ++i) {
            marked[static_cast<std::size_t>(i)] = static_cast<float>(samples[static_cast<std::size_t>(i)]) / 32768.0f;
            twin[static_cast<std::size_t>(i)] = static_cast<float>(NoiseAt(2 * at + i)) / 32768.0f;
        }
        decoder.Add(marked.data(), twin.data(), n);
        at += n;
    }
    sf_close(file);
    decoder.Finish();
}

std::vector<std::string> Reports(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".xml") out.push_back(entry.path());
    }
    return out;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LongFilesTest : public TempDirTest, public testing::WithParamInterface<int> {
protected:
    // Runs a tool; its output goes to a log beside the files.
    int Run(const std::string& command) { return std::system((command + " > " + Path("log.txt") + " 2>&1").c_str()); }
    // A run's marked file and report: the run ended well and every time code
    // is there. Both are removed afterwards.
    void Check(const std::string& tool, const std::string& marked, std::int64_t frames, std::int64_t firstTimecode) {
        SCOPED_TRACE(tool);
        const std::vector<std::string> reports = Reports(dir_);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(ReadText(reports[0]).find("<Status>OK</Status>"), std::string::npos) << ReadText(reports[0]);
        lumo_test::StreamDecoder decoder(lumo_test::MakeCoreConfig(10, 6, 7.0f), kKey, 2);
        ASSERT_NO_FATAL_FAILURE(ReadBack(marked, frames, decoder));
        EXPECT_EQ(lumo_test::CheckEveryTimecode(decoder.Packets(), frames, kIdentifier, firstTimecode), "");
        // Through the plug-in the blocks fall differently on the signal from
        // run to run, and the core's detector may now and then take a stretch
        // of the noise for a watermark and move the marks onto it by part of a
        // block; the time codes go on. How often is kept with the result.
        RecordProperty("moves_" + tool, decoder.Moves());
        std::filesystem::remove(marked);
        std::filesystem::remove(reports[0]);
    }
};

TEST_P(LongFilesTest, BothToolsMarkEveryTimecode) {
    // The plug-in takes its settings from the environment when they are
    // named there; it must use its own here.
    ::unsetenv("LUMO_EMBEDDER_SETTINGS");
    const std::int64_t frames = GetParam() * 3600 * kRate;
    const std::string input = Path("input.wav");
    ASSERT_NO_FATAL_FAILURE(WriteInput(input, frames));

    const std::string embedded = Path("embedded.wav");
    EXPECT_EQ(Run(std::string(LUMO_EMBED_EXE) + " --quiet --first-timecode 40 " + input + " -o " + embedded), 0)
        << ReadText(Path("log.txt"));
    ASSERT_NO_FATAL_FAILURE(Check("lumo_embed", embedded, frames, 40));

    // The plug-in in file mode waits up to 100 ms for a chunk's marked audio
    // and fails the job when it is later (the chunk lost its place). Over an
    // hour, a machine busy beyond its processors (or a container held to its
    // share of them) can stall the embedder's threads that long; such a run
    // rightly fails and says nothing of long files, so it gets up to two
    // more tries, its failed report removed.
    const std::string hosted = Path("hosted.wav");
    int hostedExit = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        hostedExit = Run(std::string(LUMO_HOST_EXE) + " -q " + input + " " + hosted);
        const std::string log = ReadText(Path("log.txt"));
        if (!tool_test::RunAgainForLateChunk(hostedExit, log)) break;
        std::printf("a chunk came late, run again: %s\n", log.c_str());
        for (const std::string& report : Reports(dir_)) std::filesystem::remove(report);
    }
    EXPECT_EQ(hostedExit, 0) << ReadText(Path("log.txt"));
    ASSERT_NO_FATAL_FAILURE(Check("lumo_host", hosted, frames, -1));
}

INSTANTIATE_TEST_SUITE_P(Hours, LongFilesTest, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "h"; });

}  // namespace
