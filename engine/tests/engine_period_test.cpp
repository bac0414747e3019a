// The time-code period in the engine's own output: over the real watermark
// core, the packets read back with the test-side twin decoder (the input is
// the output's unmarked twin) start exactly one period of the layer
// configuration apart, and each carries the next time code.

#include <gtest/gtest.h>

#include <random>

#include "CoreConfigs.hpp"
#include "EngineTestSupport.hpp"
#include "SanitizerBuild.hpp"
#include "TwinDecoder.hpp"

using namespace enginetest;
using quorvelmedia::AwmSyncEmbedderHybrid;

namespace {

constexpr std::int64_t kBlock = 512;

// Stereo noise at about -20 dBFS with a slow swell: cheap, and marked in
// every band.
std::vector<std::int16_t> Noise(std::int64_t frames, std::uint32_t seed) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(frames) * 2);
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    for (std::int64_t i = 0; i < frames; ++i) {
        const float swell = 1.0f + 0.3f * std::sin(static_cast<float>(i) * 1.3e-5f);
        out[static_cast<std::size_t>(2 * i)] = static_cast<std::int16_t>(swell * noise(random));
        out[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::int16_t>(swell * noise(random));
    }
    return out;
}

// The whole signal through a real engine in 9600-frame buffers, file mode.
std::vector<std::int16_t> Embed(std::int32_t configuration, const std::vector<std::int16_t>& in,
                                const quorvelmedia::AwmSyncEmbedder::EmbedderParameters& p,
                                RecordingListener& listener) {
    AwmSyncEmbedderHybrid engine(configuration);
    EXPECT_EQ(engine.SetListener(&listener), 0);
    EXPECT_EQ(engine.SetAudioParameters(48000, 16, 2), 0);
    EXPECT_EQ(engine.SetEmbedderParameters(p), 0);
    EXPECT_EQ(engine.Initialize(), 0);
    for (std::size_t at = 0; at < in.size(); at += 19200) {
        const std::size_t n = std::min<std::size_t>(19200, in.size() - at);
        EXPECT_EQ(engine.AddAudioBuffer(reinterpret_cast<const char*>(in.data() + at), static_cast<std::int32_t>(n * 2),
                                        nullptr),
                  0);
    }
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

std::int64_t BitsValue(const std::vector<std::uint8_t>& bits, std::size_t from, std::size_t count) {
    std::int64_t value = 0;
    for (std::size_t i = 0; i < count && from + i < bits.size(); ++i)
        value |= static_cast<std::int64_t>(bits[from + i] & 1) << i;
    return value;
}

struct PeriodCase {
    std::int32_t configuration;
    std::int32_t identifierType;  // layerConfiguration 13
    float quality;
    std::int32_t periods;  // whole periods the signal holds
    // Where the time code lies in the time-code packet's bits.
    std::size_t timecodeFrom;
    std::size_t timecodeBits;
};

void PrintTo(const PeriodCase& c, std::ostream* out) {
    *out << "layerConfiguration " << c.configuration << ", identifier type " << c.identifierType;
}

class EnginePeriod : public testing::TestWithParam<PeriodCase> {};

TEST_P(EnginePeriod, PacketsComeOnePeriodApartWithConsecutiveTimecodes) {
    const PeriodCase& c = GetParam();
    Watchdog watchdog(300);
    const lumo_test::CoreConfig core =
        lumo_test::MakeCoreConfig(c.configuration, c.identifierType < 0 ? 6 : c.identifierType, c.quality);
    const std::int64_t period = core.config.samplesPerPeriod;
    ASSERT_EQ(period % kBlock, 0);
    // The sanitizer builds check two intervals; the plain build a few more.
    const std::int32_t periods = lumo_test::kSanitizedBuild ? 3 : c.periods;
    const std::vector<std::int16_t> in = Noise(period * periods + 48000, 11);

    auto p = DefaultParameters();
    p.watermarkKey = 4242;
    p.firstTimecode = c.timecodeBits > 0 ? 300 : 0;
    p.quality = c.quality;
    p.identifierType = c.identifierType;
    RecordingListener listener;
    const std::vector<std::int16_t> out = Embed(c.configuration, in, p, listener);
    ASSERT_EQ(out.size(), in.size());

    lumo_test::TwinDecoder decoder(core, 4242);
    const std::vector<float> marked = ToFloat(out);
    const std::vector<float> unmarked = ToFloat(in);
    decoder.Analyse(marked.data(), unmarked.data(), static_cast<std::int64_t>(in.size() / 2), 2);
    std::vector<std::int64_t> starts;  // first-part packets, in samples
    std::vector<std::pair<std::int64_t, std::int64_t>> timecodes;
    for (const lumo_test::TwinDecoder::Packet& packet : decoder.Packets()) {
        ASSERT_TRUE(packet.bits.has_value()) << "a packet at frame " << packet.frame << " did not decode";
        if (packet.first) {
            starts.push_back(packet.frame * kBlock);
        } else {
            timecodes.emplace_back(packet.frame * kBlock, BitsValue(*packet.bits, c.timecodeFrom, c.timecodeBits));
        }
    }
    ASSERT_GE(starts.size(), static_cast<std::size_t>(periods - 1));
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i] - starts[i - 1], period) << "packets at samples " << starts[i - 1] << " and " << starts[i];
    }
    if (c.timecodeBits == 0) return;
    ASSERT_GE(timecodes.size(), static_cast<std::size_t>(periods - 1));
    for (std::size_t i = 1; i < timecodes.size(); ++i) {
        EXPECT_EQ(timecodes[i].first - timecodes[i - 1].first, period);
        EXPECT_EQ(timecodes[i].second, timecodes[i - 1].second + 1) << "at sample " << timecodes[i].first;
    }
}

// layerConfiguration 10 pairs an identifier and a time-code packet of 6
// symbols each; 13 with identifier type 8 an identifier packet of 6 and a
// time-code packet of 3 symbols (identifier types 6 and 7 have identifier
// packets only, of 6 and 14 symbols); 18 turns through four layers, the first carrying the identifier
// with 4 extra bits and the time part with the other 6 and the time code.
INSTANTIATE_TEST_SUITE_P(Configurations, EnginePeriod,
                         testing::Values(PeriodCase{10, -1, 7.0f, 5, 0, 20}, PeriodCase{13, 8, 6.0f, 8, 0, 16},
                                         PeriodCase{13, 6, 6.0f, 8, 0, 0}, PeriodCase{13, 7, 6.0f, 6, 0, 0},
                                         PeriodCase{18, -1, 7.5f, 4, 6, 21}),
                         [](const testing::TestParamInfo<PeriodCase>& info) {
                             return "Config" + std::to_string(info.param.configuration) +
                                    (info.param.identifierType > 0 ? "Type" + std::to_string(info.param.identifierType)
                                                                   : std::string());
                         });

}  // namespace
