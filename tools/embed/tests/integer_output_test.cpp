// How the tools write marked audio into integer files: rounded to the file's
// resolution, never truncated (libsndfile drops the low bits of what it is
// given, which rounds every sample down).

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "IntegerOutput.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

// Rows cover both sides of each half step. With step 256, 127 falls short of the half at 128 and
// goes to 0, while 128 goes up to 256. At the top, 2147483647 would round to 2^31, which int32_t
// cannot hold, so 2147483392 (2^31 - 256) is expected. The lowest value needs no such limit, being
// itself a multiple of the steps used.
TEST(IntegerOutput, SamplesRoundToTheFilesStepHalvesAwayFromZero) {
    const int32_t lowest = std::numeric_limits<int32_t>::min();
    const struct {
        int32_t in;
        int64_t step;
        int32_t out;
    } cases[] = {
        {0, 256, 0},
        {127, 256, 0},
        {128, 256, 256},  // a half goes away from zero
        {255, 256, 256},  // truncation would give 0
        {-127, 256, 0},
        {-128, 256, -256},
        {-129, 256, -256},
        {-255, 256, -256},
        {1000, 1, 1000},  // 32-bit files keep every bit
        {32767, 65536, 0},
        {32768, 65536, 65536},
        {-98304, 65536, -131072},
        {2147483647, 256, 2147483392},  // the top stays the highest step below 2^31
        {2147483520, 256, 2147483392},
        {2147483647, 65536, 2147418112},
        {lowest, 256, lowest},
        {lowest + 127, 256, lowest},
        {lowest + 128, 256, lowest},
        {lowest + 129, 256, lowest + 256},
    };
    for (const auto& c : cases) {
        int32_t v = c.in;
        // Rounding happens in place, hence the copy in v: c.in stays intact for the failure
        // message.
        lumo_tools::RoundToStep(&v, 1, c.step);
        EXPECT_EQ(v, c.out) << c.in << " to steps of " << c.step;
    }
}

// The step is 2^(32 - bits), the distance between neighbouring file values once scaled to int32_t:
// 20 bits give 2^12. The container plays no part (WAV and FLAC agree at 24 bits), u-law counts as
// 16 bits, and float gets 1, which leaves samples unchanged.
TEST(IntegerOutput, EachFormatHasItsStep) {
    const struct {
        int format;
        int64_t step;
    } cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, int64_t{1} << 24},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, int64_t{1} << 16},
        {SF_FORMAT_WAV | SF_FORMAT_ULAW, int64_t{1} << 16},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, int64_t{1} << 8},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, int64_t{1} << 8},
        {SF_FORMAT_CAF | SF_FORMAT_ALAC_20, int64_t{1} << 12},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(lumo_tools::IntStep(c.format), c.step) << std::hex << c.format;
}

class LumoEmbedOutput : public TempDirTest {};

// The same audio as a 24-bit and as a 32-bit file through lumo_embed: the
// embedder marks both alike, and the 24-bit output is the 32-bit one
// rounded to 24 bits, sample for sample.
TEST_F(LumoEmbedOutput, Rounds24BitSamples) {
    const int64_t frames = 10 * 48000;
    std::vector<int32_t> samples(static_cast<std::size_t>(2 * frames));
    std::mt19937 random(9);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (int64_t i = 0; i < frames; ++i) {
        const double tone = 0.2 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0);
        for (int c = 0; c < 2; ++c) {
            const double v = tone + noise(random);
            // Rounding to a 24-bit integer and then multiplying by 256 leaves the low 8 bits zero,
            // so both input files hold identical audio. For v = 0.2: 1677721.6 becomes 1677722,
            // stored as 429496832.
            samples[static_cast<std::size_t>(2 * i + c)] = static_cast<int32_t>(std::lrint(v * 8388608.0)) * 256;
        }
    }
    std::vector<std::vector<int32_t>> outputs;
    // The order matters below: outputs[0] is the 24-bit result, outputs[1] the 32-bit one.
    for (const int subtype : {SF_FORMAT_PCM_24, SF_FORMAT_PCM_32}) {
        const std::string name = dir_ + "/in" + std::to_string(subtype);
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | subtype;
        SNDFILE* in = sf_open((name + ".wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
        ASSERT_EQ(sf_writef_int(in, samples.data(), frames), frames);
        // Closing completes the file before the tool, a separate process, reads it.
        sf_close(in);
        const std::string command = std::string(LUMO_EMBED_EXE) + " --quiet " + name + ".wav -o " + name +
                                    ".marked.wav > " + name + ".txt 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        SF_INFO outInfo{};
        SNDFILE* out = sf_open((name + ".marked.wav").c_str(), SFM_READ, &outInfo);
        ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
        std::vector<int32_t> marked(samples.size());
        ASSERT_EQ(sf_readf_int(out, marked.data(), frames), frames);
        sf_close(out);
        outputs.push_back(marked);
    }
    // Without this check an unmarked copy would pass: the input is already multiples of 256, so
    // rounding would change nothing.
    ASSERT_NE(outputs[1], samples) << "marked";
    std::vector<int32_t> rounded = outputs[1];
    // The count is in samples across both channels, 960000 here, not frames.
    lumo_tools::RoundToStep(rounded.data(), static_cast<int64_t>(rounded.size()), 256);
    int64_t apart = 0;
    int64_t first = -1;
    for (std::size_t i = 0; i < rounded.size(); ++i) {
        // The increment runs only on a mismatch, so first keeps the earliest one. It indexes
        // interleaved samples: 7 means frame 3, second channel.
        if (outputs[0][i] != rounded[i] && apart++ == 0) first = static_cast<int64_t>(i);
    }
    EXPECT_EQ(apart, 0) << "24-bit samples not the 32-bit ones rounded, the first at sample " << first << ": "
                        << (first >= 0 ? outputs[0][first] : 0) << " for " << (first >= 0 ? outputs[1][first] : 0);
}

}  // namespace
