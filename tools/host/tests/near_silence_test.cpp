// A mark through near-silence, by both routes: a 16-bit file of music-like
// parts around 2 s of noise that peaks at one step of the file (-90 dBFS)
// through lumo_embed (the file library) and lumo_host (the plug-in). Both
// marked files keep a blind detector locked from its first lock to the end,
// through the quiet stretch, and give back every packet with the channel's
// identifier and consecutive time codes, as written, after a low-pass like a
// 64 kbit/s MP3's and after a round trip to 44.1 kHz and back. A route that
// loses its mark where the audio is quiet fails here: the plug-in's output
// rounded to 16 bits without dither loses the lock for more than a second.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreConfigs.hpp"
#include "CoreDriver.hpp"
#include "HostTestSupport.hpp"
#include "LateChunk.hpp"
#include "SanitizerBuild.hpp"
#include "TwinDecoder.hpp"
#include "dsp/Resample.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

constexpr int kRate = 48000;
constexpr int64_t kBlock = 512;
constexpr int64_t kPacket = 196608;  // frames: half the 8.192 s period of a packet pair
// The tools' demonstration settings: layerConfiguration 10, key 12345,
// quality 7, identifier 1.
constexpr uint64_t kKey = 12345;
constexpr uint64_t kIdentifier = 1;
// The quiet stretch: noise of 0.3 steps RMS, which the file holds as
// samples of 0 and now and then one step (-90 dBFS).
constexpr double kQuiet = 0.3;

struct Layout {
    int64_t frames;
    int64_t quietStart;
    int64_t quietEnd;
};

// Music-like parts (chords with a beat, bass and bright noise) around a
// stretch of near-silent noise: the join of two programmes.
std::vector<short> MakeInput(const Layout& layout) {
    host_test::BeatMusic music(5);
    std::vector<short> samples(static_cast<std::size_t>(2 * layout.frames));
    for (int64_t i = 0; i < layout.frames; ++i) {
        double left = 0.0;
        double right = 0.0;
        if (i >= layout.quietStart && i < layout.quietEnd) {
            left = kQuiet * music.Noise();
            right = kQuiet * music.Noise();
        } else {
            const host_test::BeatMusic::Stereo frame = music.Frame(i);
            left = 32768.0 * 0.15 * frame.left;
            right = 32768.0 * 0.15 * frame.right;
        }
        samples[static_cast<std::size_t>(2 * i)] = static_cast<short>(std::lrint(left));
        samples[static_cast<std::size_t>(2 * i + 1)] = static_cast<short>(std::lrint(right));
    }
    return samples;
}

void WriteInput(const std::string& path, const std::vector<short>& samples) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(samples.size() / 2);
    ASSERT_EQ(sf_writef_short(file, samples.data(), frames), frames);
    sf_close(file);
}

std::vector<float> ReadFloats(const std::string& path) { return host_test::ToFloat(host_test::ReadSamples(path)); }

// A linear-phase low-pass at 12 kHz (windowed sinc, 127 taps), as a 64
// kbit/s MP3 encoder leaves nothing above about that. Centred: no delay.
std::vector<float> LowPass(const std::vector<float>& x) {
    constexpr int kTaps = 127;
    constexpr double kCutoff = 12000.0 / kRate;
    std::vector<double> taps(kTaps);
    double sum = 0.0;
    for (int k = 0; k < kTaps; ++k) {
        const double m = k - (kTaps - 1) / 2.0;
        const double sinc = m == 0.0 ? 2.0 * kCutoff : std::sin(2.0 * M_PI * kCutoff * m) / (M_PI * m);
        const double window = 0.42 - 0.5 * std::cos(2.0 * M_PI * k / (kTaps - 1)) +
                              0.08 * std::cos(4.0 * M_PI * k / (kTaps - 1));  // Blackman
        taps[k] = sinc * window;
        sum += taps[k];
    }
    for (double& t : taps) t /= sum;
    const int64_t frames = static_cast<int64_t>(x.size() / 2);
    std::vector<float> y(x.size());
    constexpr int64_t kHalf = (kTaps - 1) / 2;
    for (int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            double acc = 0.0;
            for (int k = 0; k < kTaps; ++k) {
                const int64_t from = i + kHalf - k;
                if (from >= 0 && from < frames) acc += taps[k] * x[static_cast<std::size_t>(2 * from + c)];
            }
            y[static_cast<std::size_t>(2 * i + c)] = static_cast<float>(acc);
        }
    }
    return y;
}

// One pass of the project's resampler.
std::vector<float> Resample(const std::vector<float>& x, double ratio) {
    HDA::CResample rs;
    rs.SetChannels(2);
    rs.SetBlockSize(1024);
    rs.SetQuality(1);
    rs.SetRatio(ratio);
    rs.SetFineRatio(ratio);
    rs.Reset();
    const int n = static_cast<int>(x.size() / 2);
    const int capacity = static_cast<int>(n * ratio) + 4 * 1024 + 64;
    std::vector<float> y(static_cast<std::size_t>(capacity) * 2);
    const int written = rs.Process(x.data(), y.data(), n, capacity);
    EXPECT_GE(written, 0);
    y.resize(static_cast<std::size_t>(std::max(written, 0)) * 2);
    return y;
}

std::vector<float> AsWritten(const std::vector<float>& x) { return x; }

// 48 kHz to 44.1 kHz and back, less the converters' delay (found once, on
// the first signal through, and kept for the next).
std::vector<float> RoundTrip(const std::vector<float>& x) {
    static int64_t delay = -1;
    std::vector<float> y = Resample(Resample(x, 44100.0 / 48000.0), 48000.0 / 44100.0);
    if (delay < 0) {
        double best = -1.0;
        const int64_t span = std::min<int64_t>(static_cast<int64_t>(x.size() / 2), kRate);
        for (int64_t lag = 0; lag < 2048 && 2 * (lag + span) <= static_cast<int64_t>(y.size()); ++lag) {
            double c = 0.0;
            for (int64_t i = 0; i < 2 * span; ++i) c += static_cast<double>(x[i]) * y[2 * lag + i];
            if (c > best) {
                best = c;
                delay = lag;
            }
        }
    }
    y.erase(y.begin(), y.begin() + 2 * std::max<int64_t>(delay, 0));
    return y;
}

using host_test::ValueOf;

class NearSilenceTest : public host_test::CommandTest {};

TEST_F(NearSilenceTest, BothRoutesKeepTheirMarkThroughAQuietJoin) {
    // Packets from the first frame on, every one whole in the file; the
    // quiet stretch lies inside the third, which starts and ends in music.
    const Layout layout{(lumo_test::kSanitizedBuild ? 5 : 7) * kPacket + kRate / 2, 2 * kPacket + kPacket / 4,
                        2 * kPacket + kPacket / 4 + 2 * kRate};
    const std::string input = Path("join.wav");
    const std::vector<short> original = MakeInput(layout);
    WriteInput(input, original);
    ::unsetenv("LUMO_EMBEDDER_SETTINGS");

    // A file-mode chunk whose mark is more than 100 ms late passes unmarked
    // (the plug-in's rule for real-time hosts) and lumo_host fails the job;
    // such a run is made again, a run that failed otherwise is not.
    for (int run = 0;; ++run) {
        const int status = Run(std::string(LUMO_HOST_EXE) + " " + input + " -o " + Path("host.wav"));
        const std::string text = Said();
        if (!tool_test::RunAgainForLateChunk(status, text)) {
            ASSERT_EQ(status, 0) << text;
            break;
        }
        ASSERT_LT(run, 2) << "every run slipped";
        std::filesystem::remove(Path("host.wav"));
    }
    ASSERT_EQ(Run(std::string(LUMO_EMBED_EXE) + " --quiet --key 12345 --id 1 --quality 7 " + input + " -o " +
                  Path("library.wav")),
              0)
        << Said();

    const std::vector<float> unmarked = ReadFloats(input);
    ASSERT_EQ(unmarked.size(), original.size());
    const lumo_test::CoreConfig core = lumo_test::MakeCoreConfig(10, 6, 7.0f);
    const struct {
        const char* name;
        std::function<std::vector<float>(const std::vector<float>&)> apply;
    } ways[] = {
        {"as written", AsWritten},
        {"low-passed at 12 kHz", LowPass},
        {"through 44.1 kHz", RoundTrip},
    };
    for (const char* route : {"library", "host"}) {
        const std::vector<float> marked = ReadFloats(Path((std::string(route) + ".wav").c_str()));
        ASSERT_EQ(marked.size(), original.size()) << route;
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(route) + " route, " + way.name);
            const std::vector<float> m = way.apply(marked);
            const std::vector<float> u = way.apply(unmarked);
            const int64_t frames = static_cast<int64_t>(std::min(m.size(), u.size()) / 2);

            // Blind: a detecting core locks within a few seconds and holds
            // the lock to the end, through the quiet stretch.
            lumo_test::CoreDriver detector(core, kKey, 2, false);
            ASSERT_TRUE(detector.Usable());
            detector.Run(std::vector<float>(m.begin(), m.begin() + 2 * frames));
            const std::vector<bool>& syncing = detector.Syncing();
            int64_t first = -1;
            int64_t dropped = 0;
            for (std::size_t b = 0; b < syncing.size(); ++b) {
                if (syncing[b] && first < 0) first = static_cast<int64_t>(b);
                if (first >= 0 && !syncing[b]) ++dropped;
            }
            ASSERT_GE(first, 0) << "never locked";
            EXPECT_LE(first * kBlock, layout.quietStart) << "locked only at " << first * kBlock / double(kRate) << " s";
            EXPECT_EQ(dropped, 0) << "the lock dropped after it was first taken";

            // With the unmarked twin: every packet, in order, none missing.
            lumo_test::TwinDecoder decoder(core, kKey);
            decoder.Analyse(m.data(), u.data(), frames, 2);
            std::vector<uint64_t> timecodes;
            int64_t expected = -1;
            bool quietCovered = false;
            for (const lumo_test::TwinDecoder::Packet& p : decoder.Packets()) {
                const int64_t at = p.frame * kBlock;  // the decoder counts blocks
                if (!p.bits) {
                    ADD_FAILURE() << "unread packet at " << at / double(kRate) << " s";
                } else if (p.first) {
                    EXPECT_EQ(*p.bits, lumo_test::ValueBits(kIdentifier, 16))
                        << "identifier at " << at / double(kRate) << " s";
                } else {
                    timecodes.push_back(ValueOf(*p.bits));
                }
                if (expected >= 0) {
                    EXPECT_NEAR(at, expected, kBlock) << "a packet is missing before " << at / double(kRate) << " s";
                }
                expected = at + kPacket;
                if (at <= layout.quietStart && at + kPacket >= layout.quietEnd) quietCovered = true;
            }
            EXPECT_TRUE(quietCovered) << "no packet read across the quiet stretch";
            for (std::size_t i = 1; i < timecodes.size(); ++i) {
                EXPECT_EQ(timecodes[i], timecodes[i - 1] + 1) << "time code " << i;
            }
            EXPECT_GE(expected + kPacket, frames) << "packets missing at the end";
        }
    }
}

}  // namespace
