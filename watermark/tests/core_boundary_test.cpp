#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreConfigs.hpp"
#include "watermark/CoreBoundary.hpp"

namespace {

using lumo_test::CoreConfig;
using lumo_test::MakeCoreConfig;

struct HandleDeleter {
    void operator()(aspm_emb_handle* h) const { aspm_emb_delete(h); }
};
using Handle = std::unique_ptr<aspm_emb_handle, HandleDeleter>;

std::vector<float> Noise(std::size_t n, unsigned seed, float sigma = 0.1f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Runs a handle over interleaved input block by block as the engine does,
// loading a fixed identifier payload when one is due; returns the output.
// `beforeBlock`, when given, is called before each block.
std::vector<float> RunCore(aspm_emb_handle* h, const CoreConfig& core, const std::vector<float>& input,
                           std::int32_t /*channels*/, const std::function<void()>& beforeBlock = {}) {
    const std::int32_t block = aspm_emb_get_block_size(h);
    std::vector<float> out, piece(static_cast<std::size_t>(block));
    const std::vector<std::uint8_t> bits = lumo_test::ValueBits(0x1234, core.firstSize);
    for (std::size_t at = 0; at + static_cast<std::size_t>(block) <= input.size();
         at += static_cast<std::size_t>(block)) {
        if (beforeBlock) beforeBlock();
        const std::int32_t due = aspm_emb_is_payload_due(h);
        std::int32_t status = 0, position = 0, offset = 0, count = 0;
        EXPECT_EQ(aspm_emb_analyse_block(h, block, input.data() + at, &count, nullptr, &status, &position, &offset), 0);
        if (due) {
            EXPECT_EQ(aspm_emb_set_payload_and_resync(h, core.firstSize, bits.data(), true, true), 0);
        }
        EXPECT_EQ(aspm_emb_synthesise_block(h, block, input.data() + at, &count, piece.data()), 0);
        out.insert(out.end(), piece.begin(), piece.begin() + count);
    }
    return out;
}

// With marking stopped the core only delays the signal: the output is the
// input, to float precision, and what is still held is the latency: 2048
// samples per channel with a detector, 512 without.
TEST(CoreBoundaryTest, WithMarkingStoppedTheOutputIsTheDelayedInput) {
    struct Case {
        std::int32_t configuration;
        std::int32_t markingMode;
        std::int32_t latency;
    };
    for (const Case& c : {Case{10, 2, 2048}, Case{13, 2, 2048}, Case{10, 0, 512}}) {
        CoreConfig core = MakeCoreConfig(c.configuration);
        core.config.SetMarkingMode(c.markingMode);
        ASSERT_EQ(core.config.UpdateAndCheckSettingsConsistency(), 0);
        for (const std::int32_t channels : {1, 2}) {
            Handle h(lumo_test::CreateCore(core, 777, channels));
            ASSERT_EQ(aspm_emb_is_usable(h.get()), 1);
            EXPECT_EQ(aspm_emb_get_block_size(h.get()), 512 * channels);
            aspm_emb_stop_marking(h.get());
            const std::vector<float> in = Noise(static_cast<std::size_t>(200 * 512 * channels), 5);
            const std::vector<float> out = RunCore(h.get(), core, in, channels);
            EXPECT_EQ(static_cast<std::int64_t>(in.size() - out.size()), std::int64_t{c.latency} * channels)
                << c.configuration << " mode " << c.markingMode;
            for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], in[i], 2e-6f) << i;
        }
    }
}

TEST(CoreBoundaryTest, MarkingChangesPhasesNotLevels) {
    const CoreConfig core = MakeCoreConfig(10);
    Handle h(lumo_test::CreateCore(core, 777, 1));
    const std::vector<float> in = Noise(200 * 512, 6);
    const std::vector<float> out = RunCore(h.get(), core, in, 1);
    double ein = 0.0, eout = 0.0, diff = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        ein += double(in[i]) * in[i];
        eout += double(out[i]) * out[i];
        diff += double(out[i] - in[i]) * (out[i] - in[i]);
    }
    EXPECT_GT(diff, 0.01 * ein);  // the band's phases moved
    // The level stays (overlapping frames turned by different amounts lose
    // a little of their coherence, well under half a decibel).
    EXPECT_NEAR(eout / ein, 1.0, 0.05);
}

// Quality 12 with masking preset 2 puts the effective quality above 12 for
// layerConfigurations 10 and 13: the masking model refuses it. The handle
// exists, says it is not usable, and every block call fails cleanly.
TEST(CoreBoundaryTest, AFailedConfigurationGivesAnUnusableHandle) {
    for (const std::int32_t configuration : {10, 13}) {
        const CoreConfig core = MakeCoreConfig(configuration, 6, 12.0f, 2);
        ASSERT_GT(core.config.signal.effectiveQuality, 12.0f);
        aspm_emb_handle* raw = nullptr;
        aspm_emb_create(lumo_test::BuildPayload(core), 1, 2, core.config.signal, false, &raw, 48000.0f,
                        core.config.cyclicStep, 2, 3);
        Handle h(raw);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(aspm_emb_is_usable(h.get()), 0);
        std::vector<float> block(1024, 0.1f), out(1024);
        std::int32_t status = 0, p = 0, o = 0, count = 7;
        EXPECT_EQ(aspm_emb_analyse_block(h.get(), 1024, block.data(), &count, nullptr, &status, &p, &o), -1);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(aspm_emb_synthesise_block(h.get(), 1024, block.data(), &count, out.data()), -1);
        EXPECT_EQ(aspm_emb_is_payload_due(h.get()), 0);
        EXPECT_EQ(aspm_emb_reset(h.get()), -1);
        const std::vector<std::uint8_t> bits(static_cast<std::size_t>(core.firstSize), 0);
        EXPECT_EQ(aspm_emb_set_payload_and_resync(h.get(), core.firstSize, bits.data(), true, false), -1);
    }
    // Null handles and a missing payload.
    EXPECT_EQ(aspm_emb_is_usable(nullptr), 0);
    EXPECT_EQ(aspm_emb_delete(nullptr), 0);
    EXPECT_EQ(aspm_emb_get_packet_symbols(nullptr), 0);
    EXPECT_EQ(aspm_emb_start_marking(nullptr), -1);
    std::int32_t position = 0;
    EXPECT_EQ(aspm_emb_get_cyclic_position(nullptr, &position), -1);
    aspm_emb_handle* raw = nullptr;
    const CoreConfig core = MakeCoreConfig(10);
    aspm_emb_create(nullptr, 1, 2, core.config.signal, false, &raw, 48000.0f, 0, 0, 0);
    Handle none(raw);
    EXPECT_EQ(aspm_emb_is_usable(none.get()), 0);
}

TEST(CoreBoundaryTest, PayloadsOfTheWrongSizeOrWithOtherBytesAreRefused) {
    const CoreConfig core = MakeCoreConfig(13, 6);
    Handle h(lumo_test::CreateCore(core, 99, 1));
    ASSERT_EQ(aspm_emb_is_usable(h.get()), 1);
    EXPECT_EQ(aspm_emb_get_payload_size(h.get()), core.firstSize);
    EXPECT_EQ(aspm_emb_is_payload_due(h.get()), 1);  // the first block starts a packet
    std::vector<std::uint8_t> bits = lumo_test::ValueBits(0xCAFE, core.firstSize);
    EXPECT_EQ(aspm_emb_set_payload_and_resync(h.get(), core.firstSize, bits.data(), true, false), 0);
    const std::int32_t symbols = aspm_emb_get_packet_symbols(h.get());
    EXPECT_GT(symbols, 0);
    EXPECT_EQ(aspm_emb_set_payload_and_resync(h.get(), core.firstSize - 1, bits.data(), true, false), -1);
    bits[3] = 2;
    EXPECT_EQ(aspm_emb_set_payload_and_resync(h.get(), core.firstSize, bits.data(), true, false), -1);
    bits[3] = 255;
    EXPECT_EQ(aspm_emb_set_payload_and_resync(h.get(), core.firstSize, bits.data(), true, false), -1);
    EXPECT_EQ(aspm_emb_set_payload_and_resync(h.get(), core.firstSize, nullptr, true, false), -1);
    EXPECT_EQ(aspm_emb_get_packet_symbols(h.get()), symbols);
}

// Each part takes exactly its own size. An empty load of a part that has
// bits is refused, and so is a second-part load of bits on a payload without
// a second part (which takes only an empty one). A refused load leaves the
// loaded part, and with it the packet's length, as it was.
TEST(CoreBoundaryTest, EachPartTakesExactlyItsSize) {
    struct Row {
        bool first;
        std::int32_t count;
        std::int32_t result;
    };
    struct Case {
        std::int32_t configuration;
        std::vector<Row> rows;
    };
    // Configuration 18 has packets of two lengths: a load that switches the
    // part shows in the packet's length.
    const CoreConfig split = MakeCoreConfig(18);
    const CoreConfig unsplit = MakeCoreConfig(13, 6);
    ASSERT_FALSE(split.unsplit);
    ASSERT_GT(split.secondSize, 0);
    ASSERT_NE(split.firstSize, split.secondSize);
    ASSERT_TRUE(unsplit.unsplit);
    const Case cases[] = {
        {18,
         {{true, 0, -1},
          {false, 0, -1},
          {false, split.firstSize, -1},
          {true, split.secondSize, -1},
          {false, split.secondSize, 0},
          {true, split.firstSize, 0}}},
        {13, {{true, 0, -1}, {false, unsplit.firstSize, -1}, {false, 0, 0}, {true, unsplit.firstSize, 0}}},
    };
    for (const Case& c : cases) {
        const CoreConfig& core = c.configuration == 18 ? split : unsplit;
        Handle h(lumo_test::CreateCore(core, 77, 1));
        ASSERT_EQ(aspm_emb_is_usable(h.get()), 1);
        const std::vector<std::uint8_t> bits = lumo_test::ValueBits(0x2D, std::max(core.firstSize, core.secondSize));
        ASSERT_EQ(aspm_emb_set_payload_and_resync(h.get(), core.firstSize, bits.data(), true, false), 0);
        std::int64_t span = aspm_emb_get_packet_span(h.get());
        for (const Row& row : c.rows) {
            SCOPED_TRACE("configuration " + std::to_string(c.configuration) + (row.first ? ", first" : ", second") +
                         " part, " + std::to_string(row.count) + " bits");
            EXPECT_EQ(aspm_emb_set_payload_and_resync(h.get(), row.count, bits.data(), row.first, false), row.result);
            if (row.result != 0) {
                EXPECT_EQ(aspm_emb_get_packet_span(h.get()), span) << "a refused load changed the loaded part";
            }
            span = aspm_emb_get_packet_span(h.get());
        }
    }
}

// After a reset the stream goes on exactly as on a new handle: no held block
// or queued symbol of the old stream comes out.
TEST(CoreBoundaryTest, ResetRestartsTheStreamLikeANewHandle) {
    const CoreConfig core = MakeCoreConfig(10);
    Handle fresh(lumo_test::CreateCore(core, 4242, 2));
    Handle reused(lumo_test::CreateCore(core, 4242, 2));
    const std::vector<float> before = Noise(37 * 1024, 8);
    RunCore(reused.get(), core, before, 2);
    ASSERT_EQ(aspm_emb_reset(reused.get()), 0);
    const std::vector<float> in = Noise(150 * 1024, 9);
    const std::vector<float> a = RunCore(fresh.get(), core, in, 2);
    const std::vector<float> b = RunCore(reused.get(), core, in, 2);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

// A block call takes exactly channels x 512 samples. Any other count is
// refused with -1 before a sample is read or anything changes: each call
// gets input and output buffers shorter than a block (the address sanitizer
// watches their ends), status, position, offset and the output stay as they
// were, and the handle's stream goes on bit for bit as on a handle that
// never saw the calls.
TEST(CoreBoundaryTest, BlockCallsWithAnotherSampleCountAreRefusedAndChangeNothing) {
    const CoreConfig core = MakeCoreConfig(13);
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    for (const std::int32_t channels : {1, 2}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const std::int32_t block = 512 * channels;
        std::vector<std::int32_t> counts = {0,    -1,        1,         100,       511,  512,  1023,
                                            1024, block - 1, block + 1, 2 * block, kMin, kMax, -block};
        counts.erase(std::remove(counts.begin(), counts.end(), block), counts.end());
        Handle refused(lumo_test::CreateCore(core, 4242, channels));
        Handle clean(lumo_test::CreateCore(core, 4242, channels));
        ASSERT_EQ(aspm_emb_is_usable(refused.get()), 1);
        std::int32_t calls = 0;
        const auto refuseEveryCount = [&] {
            for (const std::int32_t count : counts) {
                // Shorter than a block: reading or writing a whole block
                // overruns it.
                const auto size = static_cast<std::size_t>(std::clamp(count, 1, block - 1));
                const std::vector<float> in(size, 0.5f);
                std::vector<float> out(size, -7.0f);
                std::int32_t status = 1, position = 11, offset = 13, produced = 99;
                EXPECT_EQ(aspm_emb_analyse_block(refused.get(), count, in.data(), &produced, out.data(), &status,
                                                 &position, &offset),
                          -1)
                    << count;
                EXPECT_EQ(status, 1) << count;
                EXPECT_EQ(position, 11) << count;
                EXPECT_EQ(offset, 13) << count;
                EXPECT_EQ(produced, 0) << count;
                produced = 99;
                EXPECT_EQ(aspm_emb_synthesise_block(refused.get(), count, in.data(), &produced, out.data()), -1)
                    << count;
                EXPECT_EQ(produced, 0) << count;
                for (float v : out) ASSERT_EQ(v, -7.0f) << count;
                ++calls;
            }
        };
        const std::vector<float> in = Noise(static_cast<std::size_t>(150 * block), 12);
        const std::vector<float> a = RunCore(refused.get(), core, in, channels, refuseEveryCount);
        const std::vector<float> b = RunCore(clean.get(), core, in, channels);
        EXPECT_EQ(calls, 150 * static_cast<std::int32_t>(counts.size()));
        ASSERT_EQ(a.size(), b.size());
        ASSERT_FALSE(a.empty());
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
    }
}

TEST(CoreBoundaryTest, VersionTextIsBuiltOnceForEveryThread) {
    const std::string text = aspm_emb_get_version();
    EXPECT_EQ(text.rfind("9.0.0.45695058 - Build: ", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::set<const char*> seen;
    std::vector<std::thread> threads;
    std::vector<const char*> got(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&got, i] { got[static_cast<std::size_t>(i)] = aspm_emb_get_version(); });
    for (auto& t : threads) t.join();
    for (const char* p : got) seen.insert(p);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_STREQ(*seen.begin(), text.c_str());
}

}  // namespace
