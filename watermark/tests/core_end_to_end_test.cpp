// End-to-end runs of the watermark core: a marking handle and its twin
// (marking stopped) driven over music-like and noise signals as the engine
// drives them, the payload read back by the test-side decoder, blind
// detection by a second core, and the symbol clock over many blocks.

#include <gtest/gtest.h>
#include <test_helpers/TempDirTest.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreConfigs.hpp"
#include "CoreDriver.hpp"
#include "MusicSignals.hpp"
#include "SanitizerBuild.hpp"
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
// that touch a silence (output blocks) are left out. The decoder reads the
// marks on frames that start `phase` samples into the blocks.
Decoded CheckPackets(const CoreDriver& driver, const CoreConfig& core, std::uint64_t key,
                     const std::vector<std::pair<std::int64_t, std::int64_t>>& silences = {}, std::int64_t phase = 0) {
    Decoded result;
    const std::int32_t channels = driver.Channels();
    const auto frames =
        static_cast<std::int64_t>(std::min(driver.Marked().size(), driver.Unmarked().size()) / channels) - phase;
    TwinDecoder decoder(core, key);
    const auto skip = static_cast<std::size_t>(phase * channels);
    decoder.Analyse(driver.Marked().data() + skip, driver.Unmarked().data() + skip, frames, channels);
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
    std::int32_t channels = 1;
};

std::string CaseName(const testing::TestParamInfo<RecoveryCase>& info) {
    return "Config" + std::to_string(info.param.configuration) +
           (info.param.configuration == 13 ? "Type" + std::to_string(info.param.identifierType) : std::string()) +
           (info.param.tones ? "Tones" : "Noise") + (info.param.channels == 2 ? "Stereo" : "");
}

class PayloadRecovery : public testing::TestWithParam<RecoveryCase> {};

TEST_P(PayloadRecovery, EveryLoadedPacketDecodes) {
    const RecoveryCase& c = GetParam();
    const CoreConfig core = MakeCoreConfig(c.configuration, c.identifierType);
    CoreDriver driver(core, kKey, c.channels);
    ASSERT_TRUE(driver.Usable());
    driver.SetIdentifier(0x2B5A6C3Dull & ((1ull << std::min(core.config.identifierBits, 63)) - 1));
    driver.SetTimecode(777);
    const std::vector<float> input = c.tones ? ToneMix(c.seconds, c.channels) : Noise(c.seconds, c.channels, 7);
    driver.Run(input);
    EXPECT_EQ(driver.Failures(), 0);
    for (const CoreDriver::Load& load : driver.Loads()) EXPECT_EQ(load.result, 0) << "load at " << load.block;
    const Decoded decoded = CheckPackets(driver, core, kKey);
    EXPECT_GE(decoded.checked, 2);
    for (const std::string& f : decoded.faults) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Configurations, PayloadRecovery,
                         testing::Values(RecoveryCase{10, 6, false, 20.0}, RecoveryCase{10, 6, true, 20.0},
                                         RecoveryCase{10, 6, true, 20.0, 2}, RecoveryCase{13, 6, false, 12.0},
                                         RecoveryCase{13, 6, true, 12.0}, RecoveryCase{13, 7, false, 16.0},
                                         RecoveryCase{13, 7, true, 16.0}, RecoveryCase{13, 8, false, 12.0},
                                         RecoveryCase{13, 8, true, 12.0}, RecoveryCase{18, 0, false, 60.0},
                                         RecoveryCase{18, 0, true, 60.0}),
                         CaseName);

}  // namespace

namespace {

// Digital silence: marking only turns phases and keeps every magnitude, so
// nothing is marked where the input is zero, and marking picks up again
// after each silence. Each silence lies inside one packet (packets of
// configuration 10 last 384 blocks), so that whole packets lie between and
// after them.
TEST(CoreEndToEnd, SilencesCarryNothingAndMarkingResumes) {
    CoreConfig core = MakeCoreConfig(10);
    std::vector<float> input = Noise(30.0, 1, 11);
    const std::vector<std::pair<double, double>> seconds = {{4.5, 7.0}, {13.0, 15.5}};
    std::vector<std::pair<std::int64_t, std::int64_t>> silentBlocks;
    for (const auto& [from, to] : seconds) {
        std::fill(input.begin() + static_cast<std::ptrdiff_t>(from * kRate),
                  input.begin() + static_cast<std::ptrdiff_t>(to * kRate), 0.0f);
        silentBlocks.emplace_back(static_cast<std::int64_t>(from * kRate) / kBlock,
                                  static_cast<std::int64_t>(to * kRate) / kBlock + 1);
    }
    // Peak of a signal inside the silences, less a margin for the frames
    // that reach into them (the output is the input delayed by less than
    // the margin).
    const auto silentPeak = [&](const std::vector<float>& signal) {
        constexpr std::int64_t kMargin = 4096;
        float peak = 0.0f;
        for (const auto& [from, to] : seconds) {
            const auto b = std::min<std::int64_t>(static_cast<std::int64_t>(to * kRate) - kMargin,
                                                  static_cast<std::int64_t>(signal.size()));
            for (auto i = static_cast<std::int64_t>(from * kRate) + kMargin; i < b; ++i)
                peak = std::max(peak, std::abs(signal[static_cast<std::size_t>(i)]));
        }
        return peak;
    };

    CoreDriver driver(core, kKey, 1);
    ASSERT_TRUE(driver.Usable());
    driver.SetIdentifier(0xBEEF);
    driver.SetTimecode(4242);
    driver.Run(input);
    EXPECT_EQ(driver.Failures(), 0);
    // This configuration adds pilot tones at the masking threshold, which
    // leaves a floor far below audibility (about -115 dB) in a silence.
    EXPECT_LT(silentPeak(driver.Marked()), 1e-5f);
    EXPECT_EQ(silentPeak(driver.Unmarked()), 0.0f);

    const Decoded decoded = CheckPackets(driver, core, kKey, silentBlocks);
    for (const std::string& f : decoded.faults) ADD_FAILURE() << f;
    std::int32_t between = 0, after = 0;
    for (std::int64_t due : driver.DueBlocks()) {
        between += due > silentBlocks[0].second && due + 384 < silentBlocks[1].first;
        after += due > silentBlocks[1].second &&
                 due + 384 + kLatencyBlocks < static_cast<std::int64_t>(driver.Marked().size() / kBlock);
    }
    EXPECT_GE(between, 1);
    EXPECT_GE(after, 3);
    EXPECT_EQ(decoded.checked, between + after);

    // Without the pilot tones the marked silence is exactly silent.
    core.config.signal.pilotType = 0;
    CoreDriver plain(core, kKey, 1, false);
    ASSERT_TRUE(plain.Usable());
    plain.Run(input);
    EXPECT_EQ(silentPeak(plain.Marked()), 0.0f);
}

// What a second core sees when it runs over a signal: per block, whether
// its detector is synchronised (locked) and whether it reports presence.
struct Observed {
    std::vector<bool> syncing;
    std::vector<bool> presence;
    std::int32_t failures = 0;
    std::size_t output = 0;
};

Observed Detect(const CoreConfig& core, std::uint64_t key, const std::vector<float>& signal) {
    CoreDriver detector(core, key, 1, false);
    EXPECT_TRUE(detector.Usable());
    detector.Run(signal);
    return {detector.Syncing(), detector.Presence(), detector.Failures(), detector.Marked().size()};
}

// First block from the first second on where the flag is set; -1 when it
// never is.
std::int64_t FirstLock(const std::vector<bool>& flags) {
    for (std::size_t b = kRate / kBlock; b < flags.size(); ++b)
        if (flags[b]) return static_cast<std::int64_t>(b);
    return -1;
}

struct DetectionCase {
    std::int32_t configuration;
    double markedSeconds;
};

class BlindDetection : public testing::TestWithParam<DetectionCase> {};

TEST_P(BlindDetection, LocksOnMarkedAudioOnlyWithItsKey) {
    const DetectionCase& c = GetParam();
    const CoreConfig core = MakeCoreConfig(c.configuration);
    const std::vector<float> noise = Noise(c.markedSeconds, 1, 21);
    CoreDriver marker(core, kKey, 1, false);
    ASSERT_TRUE(marker.Usable());
    marker.Run(noise);
    ASSERT_EQ(marker.Failures(), 0);

    const Observed same = Detect(core, kKey, marker.Marked());
    EXPECT_EQ(same.failures, 0);
    const std::int64_t lock = FirstLock(same.syncing);
    EXPECT_GE(lock, 0) << "never locked";
    EXPECT_LE(lock * kBlock, 5 * kRate) << "locked after " << lock * kBlock / double(kRate) << " s";
    // Output continues through the detector's resynchronisations: the whole
    // input less the pipeline comes out.
    EXPECT_GE(same.output + 8 * kBlock, marker.Marked().size());

    const Observed wrongKey = Detect(core, kKey ^ 0x5555AAAA5555AAAAull, marker.Marked());
    EXPECT_EQ(FirstLock(wrongKey.syncing), -1) << "locked with a wrong key";
    EXPECT_EQ(FirstLock(wrongKey.presence), -1) << "presence with a wrong key";

    const std::vector<float> unmarked = Noise(25.0, 1, 33);
    const Observed plain = Detect(core, kKey, unmarked);
    EXPECT_EQ(FirstLock(plain.syncing), -1) << "locked on unmarked audio";
    EXPECT_EQ(FirstLock(plain.presence), -1) << "presence on unmarked audio";
}

INSTANTIATE_TEST_SUITE_P(Configurations, BlindDetection,
                         testing::Values(DetectionCase{10, 25.0}, DetectionCase{13, 25.0}, DetectionCase{18, 25.0}),
                         [](const testing::TestParamInfo<DetectionCase>& info) {
                             return "Config" + std::to_string(info.param.configuration);
                         });

// Detection is specific to its key. A mark made with another key repeats
// every symbol period as ours does; neither it nor unmarked audio may lock a
// detecting core or make it report presence. Each row marks its signal with
// two keys and runs cores with four other keys over each marked signal:
// eight random key pairs (fixed seeds) per configuration and signal. The
// signals cover two layer cycles of configuration 18 (2 x 27.3 s). Unmarked,
// the row's signal and, in the noise rows, a noise loop of 16384 samples,
// which repeats at the symbol period of every configuration without any
// mark, must not lock either.
//
// The sanitizer builds run the same rows shorter: one marking key, two
// detecting keys, 12 s.

struct KeyCase {
    std::int32_t configuration;
    bool tones;
};

class WrongKeyDetection : public testing::TestWithParam<KeyCase> {};

TEST_P(WrongKeyDetection, OtherKeysAndUnmarkedAudioNeverReadAsPresent) {
    const KeyCase& c = GetParam();
    const CoreConfig core = MakeCoreConfig(c.configuration);
    const double seconds = lumo_test::kSanitizedBuild ? 12.0 : 56.0;
    const std::int32_t markingKeys = lumo_test::kSanitizedBuild ? 1 : 2;
    const std::int32_t detectingKeys = lumo_test::kSanitizedBuild ? 2 : 4;
    const std::vector<float> input = c.tones ? ToneMix(seconds, 1) : Noise(seconds, 1, 41);
    std::mt19937_64 keys(0x5EED0000u + static_cast<std::uint32_t>(c.configuration) * 2u + (c.tones ? 1u : 0u));

    const auto expectNeverPresent = [&](const Observed& seen, const std::string& what) {
        EXPECT_EQ(seen.failures, 0) << what;
        const std::int64_t lock = FirstLock(seen.syncing);
        const std::int64_t presence = FirstLock(seen.presence);
        EXPECT_EQ(lock, -1) << what << ": locked at " << lock * kBlock / double(kRate) << " s";
        EXPECT_EQ(presence, -1) << what << ": presence at " << presence * kBlock / double(kRate) << " s";
    };
    std::uint64_t firstKey = 0;
    for (std::int32_t m = 0; m < markingKeys; ++m) {
        const std::uint64_t markKey = keys();
        if (m == 0) firstKey = markKey;
        CoreDriver marker(core, markKey, 1, false);
        ASSERT_TRUE(marker.Usable());
        marker.Run(input);
        ASSERT_EQ(marker.Failures(), 0);
        const std::vector<float>& marked = marker.Marked();

        // The mark is there: its own key locks within 5 s.
        const Observed own = Detect(core, markKey, {marked.begin(), marked.begin() + 8 * kRate});
        const std::int64_t lock = FirstLock(own.syncing);
        EXPECT_GE(lock, 0) << std::hex << markKey << ": own key never locked";
        EXPECT_LE(lock * kBlock, 5 * kRate) << std::hex << markKey << ": own key locked late";

        for (std::int32_t d = 0; d < detectingKeys; ++d) {
            const std::uint64_t otherKey = keys();
            std::ostringstream what;
            what << "marked with " << std::hex << markKey << ", detected with " << otherKey;
            expectNeverPresent(Detect(core, otherKey, marked), what.str());
        }
    }
    expectNeverPresent(Detect(core, firstKey, input), "unmarked");
    if (!c.tones) {
        std::vector<float> loop = input;
        for (std::size_t i = 16384; i < loop.size(); ++i) loop[i] = loop[i - 16384];
        expectNeverPresent(Detect(core, firstKey, loop), "unmarked loop of 16384 samples");
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, WrongKeyDetection,
                         testing::Values(KeyCase{10, false}, KeyCase{10, true}, KeyCase{13, false}, KeyCase{13, true},
                                         KeyCase{18, false}, KeyCase{18, true}),
                         [](const testing::TestParamInfo<KeyCase>& info) {
                             return "Config" + std::to_string(info.param.configuration) +
                                    (info.param.tones ? "Tones" : "Noise");
                         });

// Music marked with another key. The mark of key 12345 (the embedders'
// default settings) under music must never lock a core of another key nor
// make it report presence, not even for a few blocks. Under music, another
// key's mark can give a weak correlation peak with our synchronisation row
// (strength about 4, below the threshold) at one lag for ten tests in a row,
// whose votes alone used to lock the detector of configuration 10 for 0.2
// to 0.6 s: song 101 locked key 54321 at 9.6 s and key 8017 at 51.7 s.
// Each row runs the mark's own key (it locks within 5 s) and 24 other keys,
// each core on a thread of its own. The songs cover several layer cycles of
// their configuration (configuration 18 takes about 27.3 s for its four
// slots).
//
// The sanitizer builds run 10 s of each song with keys 7 and 54321.

struct MusicCase {
    std::int32_t configuration;
    std::uint32_t song;
    double seconds;
};

class WrongKeyOnMarkedMusic : public testing::TestWithParam<MusicCase> {};

TEST_P(WrongKeyOnMarkedMusic, OtherKeysNeverReadAsPresent) {
    const MusicCase& c = GetParam();
    constexpr std::uint64_t kMarkKey = 12345;
    const CoreConfig core = MakeCoreConfig(c.configuration);
    const std::vector<float> song = lumo_test::Music(lumo_test::kSanitizedBuild ? 10.0 : c.seconds, 1, c.song);
    CoreDriver marker(core, kMarkKey, 1, false);
    ASSERT_TRUE(marker.Usable());
    marker.Run(song);
    ASSERT_EQ(marker.Failures(), 0);
    const std::vector<float>& marked = marker.Marked();

    std::vector<std::uint64_t> keys = {kMarkKey, 7, 54321, 8017};
    const std::size_t others = lumo_test::kSanitizedBuild ? 2 : 24;
    keys.resize(std::min(keys.size(), others + 1));
    std::mt19937_64 draw(0x0EC0DE00u + c.song);
    while (keys.size() < others + 1) keys.push_back(draw());

    std::vector<Observed> seen(keys.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < keys.size(); i = next++) seen[i] = Detect(core, keys[i], marked);
        });
    for (std::thread& w : workers) w.join();

    const std::int64_t own = FirstLock(seen[0].syncing);
    EXPECT_GE(own, 0) << "own key never locked";
    EXPECT_LE(own * kBlock, 5 * kRate) << "own key locked at " << own * kBlock / double(kRate) << " s";
    for (std::size_t i = 1; i < keys.size(); ++i) {
        EXPECT_EQ(seen[i].failures, 0) << "key " << keys[i];
        const std::int64_t lock = FirstLock(seen[i].syncing);
        const std::int64_t presence = FirstLock(seen[i].presence);
        EXPECT_EQ(lock, -1) << "key " << keys[i] << " locked at " << lock * kBlock / double(kRate) << " s";
        EXPECT_EQ(presence, -1) << "key " << keys[i] << ": presence at " << presence * kBlock / double(kRate) << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(Songs, WrongKeyOnMarkedMusic,
                         testing::Values(MusicCase{10, 101, 60.0}, MusicCase{13, 102, 30.0}, MusicCase{18, 100, 82.0}),
                         [](const testing::TestParamInfo<MusicCase>& info) {
                             return "Config" + std::to_string(info.param.configuration) + "Song" +
                                    std::to_string(info.param.song);
                         });

// Unmarked noise after a stretch marked with our key. Once our mark has been
// held, votes alone may bring a lost lock back where it was held; a chance
// peak of the noise that gathers ten votes (strength about 4) elsewhere on
// the period must not lock. It did, about once in four hours of noise after
// a mark, whenever its lag within a hop came within a block of our mark's,
// and the core then moved its marking frames onto it. The noise is a
// function of the sample index (about -19 dBFS): the stretch before one such
// peak (342.3 s into a run of stream 6 after a 30 s lead) is replayed after
// a 10.2 s lead, half a period (32 blocks) away from our mark; the peak
// comes at 21.7 s, 10.6 s after the lock on the lead is lost.
float IndexNoise(std::uint64_t stream, std::int64_t sample) {
    std::uint64_t x = (static_cast<std::uint64_t>(sample) + 0x632BE59BD9B4E019ull + stream * 0x1000000000001ull) *
                      0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    std::int32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum += static_cast<std::int32_t>((x >> (16 * i)) & 0xFFFF) - 32768;
    return static_cast<float>(sum / 10) / 32768.0f;
}

TEST(UnmarkedAfterMarked, ChancePeaksOfNoiseNeverRelock) {
    constexpr std::uint64_t kMarkKey = 12345;
    constexpr std::int64_t kLeadBlocks = 956;
    constexpr std::int64_t kSkipBlocks = 469 * 64 + 32;
    constexpr std::int64_t kBlocks = 2350;
    const CoreConfig core = MakeCoreConfig(10);
    std::vector<float> lead(static_cast<std::size_t>((kLeadBlocks + 40) * kBlock));
    for (std::size_t i = 0; i < lead.size(); ++i) lead[i] = IndexNoise(783, static_cast<std::int64_t>(i));
    CoreDriver marker(core, kMarkKey, 1, false);
    marker.Run(lead);
    std::vector<float> signal = marker.Marked();
    ASSERT_GE(signal.size(), static_cast<std::size_t>(kLeadBlocks * kBlock));
    signal.resize(static_cast<std::size_t>(kBlocks * kBlock));
    for (std::int64_t i = kLeadBlocks * kBlock; i < kBlocks * kBlock; ++i)
        signal[static_cast<std::size_t>(i)] = IndexNoise(6, i + kSkipBlocks * kBlock);

    const Observed seen = Detect(core, kMarkKey, signal);
    ASSERT_EQ(seen.failures, 0);
    ASSERT_EQ(seen.syncing.size(), static_cast<std::size_t>(kBlocks));
    const std::int64_t own = FirstLock(seen.syncing);
    EXPECT_GE(own, 0) << "own key never locked on the lead";
    EXPECT_LE(own * kBlock, 2 * kRate) << "own key locked at " << own * kBlock / double(kRate) << " s";
    std::int64_t lost = kLeadBlocks;
    while (lost < kBlocks && seen.syncing[static_cast<std::size_t>(lost)]) ++lost;
    EXPECT_LE((lost - kLeadBlocks) * kBlock, 2 * kRate) << "lock held into the noise";
    for (std::int64_t b = lost; b < kBlocks; ++b)
        ASSERT_FALSE(seen.syncing[static_cast<std::size_t>(b)])
            << "locked on the noise at " << b * kBlock / double(kRate) << " s";
}

}  // namespace

namespace {

// The symbol clock over many blocks: a payload falls due exactly one packet
// (symbols x blocks per symbol) after the previous one when loads restart
// the packet; loads that resynchronise catch up the frames still queued,
// so the next payload falls due a little earlier.
class SymbolClock : public testing::TestWithParam<std::int32_t> {};

TEST_P(SymbolClock, PayloadFallsDueEveryPacket) {
    const CoreConfig core = MakeCoreConfig(GetParam(), 6);
    const std::int64_t perSymbol = core.config.signal.symbolLength / kBlock;
    const std::vector<float> input = Noise(GetParam() == 10 ? 40.0 : 20.0, 1, 5);
    for (const bool resync : {false, true}) {
        SCOPED_TRACE(resync ? "resync loads" : "restarting loads");
        CoreDriver driver(core, kKey, 1, false);
        ASSERT_TRUE(driver.Usable());
        driver.ForceResync(resync);
        driver.Run(input);
        EXPECT_EQ(driver.Failures(), 0);
        const std::vector<std::int64_t>& due = driver.DueBlocks();
        ASSERT_GE(due.size(), 8u);
        std::int32_t early = 0;
        for (std::size_t i = 0; i + 1 < due.size(); ++i) {
            // The packet length of the payload in force at this due block.
            const CoreDriver::Load* load = nullptr;
            for (const CoreDriver::Load& l : driver.Loads())
                if (l.block <= due[i]) load = &l;
            ASSERT_NE(load, nullptr);
            const std::int64_t packet = load->symbols * perSymbol;
            const std::int64_t step = due[i + 1] - due[i];
            if (!resync || load->block != due[i]) {
                EXPECT_EQ(step, packet) << "due at " << due[i];
            } else {
                EXPECT_LE(step, packet) << "due at " << due[i];
                EXPECT_GT(step, packet - perSymbol) << "due at " << due[i];
                early += step < packet;
            }
        }
        if (resync) {
            EXPECT_GT(early, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, SymbolClock, testing::Values(10, 13),
                         [](const testing::TestParamInfo<std::int32_t>& info) {
                             return "Config" + std::to_string(info.param);
                         });

// Configuration 18 records the first-part packet length (6 symbols) while
// a second-part packet is 4 symbols long: a resynchronising load of a
// second part on a stream where the detector has locked sets the symbol
// index modulo the recorded length. The index may then lie past the
// shorter packet; the core must read nothing out of range (the sanitizer
// build checks) and the output must go on.
TEST(CoreEndToEnd, LayeredResyncPastShortPacketKeepsRunning) {
    const CoreConfig core = MakeCoreConfig(18);
    CoreDriver marker(core, kKey, 1, false);
    ASSERT_TRUE(marker.Usable());
    marker.Run(Noise(30.0, 1, 9));
    const std::vector<float>& marked = marker.Marked();

    CoreDriver detector(core, kKey, 1, false);
    ASSERT_TRUE(detector.Usable());
    const std::size_t chunk = 123 * kBlock;  // about 1.3 s, not a whole symbol
    std::size_t at = 8 * kRate / kBlock * kBlock;
    detector.Run({marked.begin(), marked.begin() + static_cast<std::ptrdiff_t>(at)});
    const std::int32_t second = aspm_emb_get_payload_size2(detector.Handle());
    ASSERT_GT(second, 0);
    const std::vector<std::uint8_t> bits = lumo_test::ValueBits(0x2AAAAAAull, second);
    std::int32_t lockedLoads = 0;
    while (at + chunk <= marked.size()) {
        lockedLoads += detector.Syncing().back();
        EXPECT_EQ(aspm_emb_set_payload_and_resync(detector.Handle(), second, bits.data(), false, true), 0);
        EXPECT_EQ(aspm_emb_get_packet_symbols(detector.Handle()), 6);
        detector.Run({marked.begin() + static_cast<std::ptrdiff_t>(at),
                      marked.begin() + static_cast<std::ptrdiff_t>(at + chunk)});
        at += chunk;
    }
    EXPECT_GE(lockedLoads, 5);
    EXPECT_EQ(detector.Failures(), 0);
    const std::vector<float>& out = detector.Marked();
    EXPECT_GE(out.size() + 8 * kBlock, at);
    // The last second still carries the signal.
    double energy = 0.0;
    for (std::size_t i = out.size() - kRate; i < out.size(); ++i) energy += out[i] * out[i];
    EXPECT_GT(std::sqrt(energy / kRate), 0.05);
}

// Marking over a mark already in the audio, made with the same key: unmarked
// audio, then audio marked on frames that start 320 samples into the blocks.
// Once the detector locks on the old mark, the scheduler moves its frame grid
// onto it, once, and stays there; the output keeps its place against the
// input (the move neither drops nor repeats a sample), and the new payload is
// read back on the old grid before the move and on the moved grid after it.
class RemarkTest : public TempDirTest {};

TEST_F(RemarkTest, MarkingOverAShiftedMarkMovesTheGridAndKeepsTheLatency) {
    constexpr std::int64_t kPhase = 320;
    const CoreConfig core = MakeCoreConfig(10);
    CoreDriver first(core, kKey, 1, false);
    ASSERT_TRUE(first.Usable());
    first.SetIdentifier(0x1357);
    first.Run(Noise(lumo_test::kSanitizedBuild ? 20.0 : 30.0, 1, 41));
    // A lead of more than a packet pair (two times 384 blocks) of unmarked
    // audio, ending 320 samples into a block.
    std::vector<float> input = Noise(9.0, 1, 42);
    input.resize(input.size() / kBlock * kBlock + kPhase);
    input.insert(input.end(), first.Marked().begin(), first.Marked().end());

    auto again = std::make_unique<CoreDriver>(core, kKey, 1);
    ASSERT_TRUE(again->Usable());
    again->SetIdentifier(0xACE1);
    again->SetTimecode(300);
    const std::string trace = Path("trace.txt");
    ASSERT_EQ(aspm_emb_set_debug_output(again->Handle(), trace.c_str()), 0);
    again->Run(input);
    EXPECT_EQ(again->Failures(), 0);
    const std::vector<bool>& syncing = again->Syncing();
    const auto locked = static_cast<std::int64_t>(std::find(syncing.begin(), syncing.end(), true) - syncing.begin());
    ASSERT_LT(locked * kBlock, static_cast<std::int64_t>(input.size())) << "the old mark was not found";
    EXPECT_GE(locked * kBlock, static_cast<std::int64_t>(input.size() - first.Marked().size()))
        << "locked on unmarked audio";

    // The output stays in place: sample for sample it is the input plus the
    // new mark, before and after the move.
    const std::vector<float>& out = again->Marked();
    ASSERT_EQ(out.size(), again->Unmarked().size());
    EXPECT_GE(out.size() + 8 * kBlock, input.size());
    for (std::size_t from = 0; from + kRate <= out.size(); from += kRate) {
        double signal = 0.0, change = 0.0;
        for (std::size_t i = from; i < from + kRate; ++i) {
            signal += static_cast<double>(input[i]) * input[i];
            change += (static_cast<double>(out[i]) - input[i]) * (static_cast<double>(out[i]) - input[i]);
        }
        EXPECT_LT(change, 0.2 * signal) << "second " << from / kRate;
    }

    // The new payload: every packet before the move on the block grid, every
    // packet pair that starts after it on the old mark's grid.
    const Decoded before = CheckPackets(*again, core, kKey, {{locked, INT64_MAX}});
    EXPECT_GE(before.checked, 1);
    for (const std::string& f : before.faults) ADD_FAILURE() << "before the move: " << f;
    std::int64_t pairAfter = INT64_MAX;
    for (const CoreDriver::Load& load : again->Loads()) {
        if (load.first && load.block > locked) pairAfter = std::min(pairAfter, load.block);
    }
    const Decoded after = CheckPackets(*again, core, kKey, {{0, pairAfter}}, kPhase);
    EXPECT_GE(after.checked, 2);
    for (const std::string& f : after.faults) ADD_FAILURE() << "after the move: " << f;

    // The trace, complete once the handle is gone, has a line per block of
    // channel 0 (and a line of its own for each block held back): the grid
    // moved once, by the old mark's phase, in the block where the detector
    // locked.
    const auto blocks = static_cast<std::int64_t>(syncing.size());
    again.reset();
    std::ifstream lines(trace);
    std::string line;
    std::int64_t block = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> moves;  // block, phase
    while (std::getline(lines, line)) {
        if (line.find("*** Skipping block") != std::string::npos) continue;
        const std::size_t at = line.find(" Skipping ");
        if (at != std::string::npos) {
            const std::int64_t by = std::stoll(line.substr(at + 11));
            moves.emplace_back(block, line[at + 10] == '+' ? by : kBlock - by);
        }
        ++block;
    }
    EXPECT_EQ(block, blocks);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].first, locked);
    EXPECT_EQ(moves[0].second, kPhase);
}

// Configuration 18 takes turns between four layers, one packet pair each.
// The synchronisation layer marks its data in the first slot and the
// synchronisation row in every slot; a following layer (sync layer off)
// finds the layers already present, takes the next one and marks only its
// data, only in that layer's slot. Chained, each stage must take the next
// layer of the rotation and leave the others' slots as they came in; a
// fifth stage finds every layer taken.
TEST(CoreEndToEnd, FollowingLayersTakeTheNextSlotOfTheRotation) {
    const CoreConfig core = MakeCoreConfig(18);
    CoreConfig follower = core;
    follower.config.signal.syncLayer = false;
    const std::int32_t layers = core.config.signal.layerCount;
    ASSERT_EQ(layers, 4);

    CoreDriver first(core, kKey, 1, false);
    ASSERT_TRUE(first.Usable());
    // Just over one and a half cycles (a cycle is about 27.3 s): the second
    // cycle checks that the layers found in the first one are kept.
    first.Run(Noise(41.0, 1, 21));
    // Slot k runs from the synchronisation layer's first load of slot k to
    // its first load of slot k + 1.
    std::vector<std::int64_t> slotStart(static_cast<std::size_t>(layers) + 1, -1);
    for (const CoreDriver::Load& load : first.Loads())
        if (load.first && slotStart[static_cast<std::size_t>(load.slot)] < 0 && load.slot < layers)
            slotStart[static_cast<std::size_t>(load.slot)] = load.block;
    ASSERT_GE(slotStart[static_cast<std::size_t>(layers - 1)], 0);
    const std::int64_t slotBlocks =
        slotStart[static_cast<std::size_t>(layers - 1)] - slotStart[static_cast<std::size_t>(layers - 2)];
    slotStart[static_cast<std::size_t>(layers)] = slotStart[static_cast<std::size_t>(layers - 1)] + slotBlocks;
    const std::int64_t cycle = layers * slotBlocks;

    std::vector<float> signal = first.Marked();
    for (std::int32_t k = 1; k <= layers; ++k) {
        SCOPED_TRACE("stage " + std::to_string(k));
        CoreDriver stage(follower, kKey, 1, false);
        stage.Run(signal);
        EXPECT_EQ(stage.Failures(), 0);
        const std::vector<std::int32_t>& current = stage.CurrentLayers();
        ASSERT_FALSE(current.empty());
        // Settled on the next layer before the slot of that layer ends, and
        // kept to the end.
        const std::int64_t settled = k < layers ? slotStart[static_cast<std::size_t>(k + 1)] : current.size() - 1;
        for (std::size_t b = static_cast<std::size_t>(settled); b < current.size(); ++b)
            ASSERT_EQ(current[b], k) << "block " << b;

        // What this stage changed: inside its own slot only, but for a
        // moment at the start of a slot, before its detector sees that the
        // layer is taken. The output is aligned with the input; the pipeline
        // keeps the last few blocks.
        const std::vector<float>& out = stage.Marked();
        ASSERT_LE(out.size(), signal.size());
        double inside = 0.0, outside = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double d = static_cast<double>(out[i]) - signal[i];
            const auto block = static_cast<std::int64_t>(i / kBlock) % cycle;
            const bool own = k < layers && block >= slotStart[static_cast<std::size_t>(k)] &&
                             block < slotStart[static_cast<std::size_t>(k + 1)] + kLatencyBlocks;
            (own ? inside : outside) += d * d;
        }
        if (k < layers) {
            EXPECT_GT(inside, 0.0);
            EXPECT_LT(outside, 0.05 * inside);
        } else {
            // Every layer is taken: nothing is marked (mean square below
            // -60 dB, the signal is at -20 dB).
            EXPECT_LT(outside, 1e-6 * static_cast<double>(out.size()));
        }
        signal = stage.Marked();
    }
}

}  // namespace
