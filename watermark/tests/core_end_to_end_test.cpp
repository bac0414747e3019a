// End-to-end runs of the watermark core: a marking handle and its twin
// (marking stopped) driven over music-like and noise signals as the engine
// drives them, the payload read back by the test-side decoder, blind
// detection by a second core, and the symbol clock over many blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CoreConfigs.hpp"
#include "CoreDriver.hpp"
#include "TwinDecoder.hpp"
#include "watermark/DetectorHolder.hpp"

namespace {

using lumo_test::CoreConfig;
using lumo_test::CoreDriver;
using lumo_test::MakeCoreConfig;
using lumo_test::TwinDecoder;

constexpr std::uint64_t kKey = 0x1234567887654321ull;
constexpr std::int32_t kRate = 48000;
constexpr std::int32_t kBlock = 512;
constexpr std::int32_t kLatencyBlocks = 2048 / kBlock;

std::vector<float> Noise(double seconds, std::int32_t channels, std::uint32_t seed, float sigma = 0.1f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate) * channels);
    for (float& v : out) v = dist(gen);
    return out;
}

// A few partials of two chords with slow, independent swells: music-like,
// with energy across the marking bands.
std::vector<float> ToneMix(double seconds, std::int32_t channels) {
    const double freqs[] = {196.0, 293.7, 440.0, 659.3, 987.8, 1480.0, 2217.5, 2960.0, 3322.4, 4434.9, 5274.0, 7040.0};
    const std::size_t frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> out(frames * channels);
    constexpr double kTwoPi = 6.283185307179586;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        for (std::size_t k = 0; k < std::size(freqs); ++k) {
            const double swell = 0.6 + 0.4 * std::sin(kTwoPi * (0.11 + 0.07 * k) * t + k);
            v += 0.03 * swell * std::sin(kTwoPi * freqs[k] * t + 0.3 * k);
        }
        for (std::int32_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(c == 0 ? v : 0.8 * v);
    }
    return out;
}

struct Decoded {
    std::int32_t checked = 0;
    std::vector<std::string> faults;
};

// Every packet that starts after the first second and ends (next due
// block) inside the output must come back from the decoder with the bits of
// the payload last loaded (a due block without a load repeats it). Packets
// that touch a silence (output blocks) are left out.
Decoded CheckPackets(const CoreDriver& driver, const CoreConfig& core, std::uint64_t key,
                     const std::vector<std::pair<std::int64_t, std::int64_t>>& silences = {}) {
    Decoded result;
    const std::int32_t channels = driver.Channels();
    const auto frames =
        static_cast<std::int64_t>(std::min(driver.Marked().size(), driver.Unmarked().size()) / channels);
    TwinDecoder decoder(core, key);
    decoder.Analyse(driver.Marked().data(), driver.Unmarked().data(), frames, channels);
    const std::vector<TwinDecoder::Packet> packets = decoder.Packets();
    const std::int64_t outputBlocks = frames / kBlock;
    const std::vector<CoreDriver::Load>& loads = driver.Loads();
    const std::vector<std::int64_t>& due = driver.DueBlocks();
    for (std::size_t i = 0; i + 1 < due.size(); ++i) {
        if (due[i] * kBlock < kRate) continue;
        // The output runs behind the input by the pipeline's latency, and
        // the symbols queued at a due block come out of it at once: a
        // packet shows in the output about at its due block.
        const std::int64_t start = due[i];
        const std::int64_t end = due[i + 1] + kLatencyBlocks;
        if (end + 2 > outputBlocks) break;
        bool touched = false;
        for (const auto& [from, to] : silences) touched = touched || (start < to && end > from);
        if (touched) continue;
        const CoreDriver::Load* load = nullptr;
        for (const CoreDriver::Load& l : loads)
            if (l.block <= due[i]) load = &l;
        // With several payload layers only the layer-0 packets carry data.
        if (load == nullptr || load->slot != 0) continue;
        ++result.checked;
        bool found = false;
        for (const TwinDecoder::Packet& p : packets) {
            if (p.first != load->first || std::llabs(p.frame - start) > decoder.Columns()) continue;
            found = p.bits.has_value() && *p.bits == load->bits;
            if (found) break;
        }
        if (!found)
            result.faults.push_back("packet due at block " + std::to_string(due[i]) + " (load at " +
                                    std::to_string(load->block) + ") not decoded");
    }
    return result;
}

struct RecoveryCase {
    std::int32_t configuration;
    std::int32_t identifierType;
    bool tones;
    double seconds;
};

std::string CaseName(const testing::TestParamInfo<RecoveryCase>& info) {
    return "Config" + std::to_string(info.param.configuration) + "Type" + std::to_string(info.param.identifierType) +
           (info.param.tones ? "Tones" : "Noise");
}

class PayloadRecovery : public testing::TestWithParam<RecoveryCase> {};

TEST_P(PayloadRecovery, EveryLoadedPacketDecodes) {
    const RecoveryCase& c = GetParam();
    const CoreConfig core = MakeCoreConfig(c.configuration, c.identifierType);
    CoreDriver driver(core, kKey, 1);
    ASSERT_TRUE(driver.Usable());
    driver.SetIdentifier(0x2B5A6C3Dull & ((1ull << std::min(core.config.identifierBits, 63)) - 1));
    driver.SetTimecode(777);
    const std::vector<float> input = c.tones ? ToneMix(c.seconds, 1) : Noise(c.seconds, 1, 7);
    driver.Run(input);
    EXPECT_EQ(driver.Failures(), 0);
    for (const CoreDriver::Load& load : driver.Loads()) EXPECT_EQ(load.result, 0) << "load at " << load.block;
    const Decoded decoded = CheckPackets(driver, core, kKey);
    EXPECT_GE(decoded.checked, 2);
    for (const std::string& f : decoded.faults) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Configurations, PayloadRecovery,
                         testing::Values(RecoveryCase{10, 6, false, 20.0}, RecoveryCase{10, 6, true, 20.0},
                                         RecoveryCase{13, 6, false, 12.0}, RecoveryCase{13, 6, true, 12.0},
                                         RecoveryCase{13, 7, false, 16.0}, RecoveryCase{13, 7, true, 16.0},
                                         RecoveryCase{13, 8, false, 12.0}, RecoveryCase{13, 8, true, 12.0},
                                         RecoveryCase{18, 0, false, 60.0}, RecoveryCase{18, 0, true, 60.0}),
                         CaseName);

}  // namespace
