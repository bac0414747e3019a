#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DetectorTestSignals.hpp"
#include "SanitizerBuild.hpp"
#include "watermark/DetectorCyclic.hpp"
#include "watermark/DetectorHolder.hpp"
#include "watermark/MathHelpers.hpp"

using namespace AudioWM;
using namespace AudioWM::testing;

namespace {

constexpr std::int64_t kKey = 815;
constexpr std::int32_t kValues = 16;  // values per symbol; the cyclic scheme adds one row
constexpr std::size_t BlocksOf(double seconds) { return static_cast<std::size_t>(seconds * 48000.0 / 512.0); }

// A cyclic detector as the core sets it up, over a keyed pattern table of
// `values` symbol rows plus the cyclic scheme's extra row; the
// synchronisation row (and the row with a circular tail) is row 16.
struct CyclicFixture {
    SignalParams params;
    PatternTable table;
    DetectorHolder holder;
    std::int32_t cyclicStep = 16384 / 16;

    explicit CyclicFixture(const SignalParams& p = LayerThirteenParams(), std::int32_t values = kValues,
                           std::int32_t cycles = 14, std::int32_t tolerance = 3)
        : params(p) {
        table = BuildPatternTable(kKey, params, values + 1, false, kValues);
        holder.CreateDetector(DetectorDecimation(kRate, params.highBandEdge, params.payloadScheme), false, cyclicStep,
                              params, cycles, tolerance, 2);
        holder.Configure(params, true, kRate);
        for (std::int32_t r = 0; r < table.rows; ++r) {
            for (std::int32_t j = 0; j < table.columns; ++j) {
                holder.AddReferenceSpectrum(table.Pattern(r, j), table.bins);
            }
        }
        holder.BuildReferences(true, table.bins, table.columns, values);
    }
};

// A packet of four symbols: the synchronisation row, then three data rows
// cyclically shifted by whole cyclic steps.
std::function<Symbol(std::size_t)> CyclicPackets(std::int32_t step, std::uint32_t seed) {
    auto gen = std::make_shared<std::mt19937>(seed);
    return [gen, step](std::size_t i) {
        Symbol s;
        if (i % 4 == 0) {
            s.row = kValues;
        } else {
            s.row = static_cast<std::int32_t>((*gen)() % kValues);
            s.shift = step * static_cast<std::int32_t>((*gen)() % 16);
        }
        return s;
    };
}

// A detector without references: enough for its decision steps, which read
// only the geometry, the candidates, the counters and the analyser.
std::unique_ptr<DetectorCyclic> BareDetector(std::int32_t layers) {
    SignalParams params = LayerThirteenParams();
    params.layerCount = layers;
    return std::make_unique<DetectorCyclic>(4, false, 1024, params, 14, 3, 2);
}

}  // namespace

TEST(DetectorCyclic, LocksOnCyclicSchemeAudioAndReportsTheDelayAsBlockPhase) {
    for (std::int32_t delta : {0, 100, 300, 1000, 20037}) {
        CyclicFixture f;
        MarkedStream source(&f.table, delta, 0.02f, 3u + static_cast<std::uint32_t>(delta));
        source.nextSymbol = CyclicPackets(f.cyclicStep, 4);
        BlockDriver driver{f.holder};
        std::vector<float> block(512);
        std::int32_t lock = -1;
        std::int32_t phase = -1;
        std::int32_t syncedAfterLock = 0;
        std::int32_t blocksAfterLock = 0;
        for (std::size_t b = 0; b < BlocksOf(6.0); ++b) {
            source.Next(block.data(), block.size());
            driver.Step(block.data(), true);
            if (lock < 0 && f.holder.IsSyncing()) {
                lock = static_cast<std::int32_t>(b);
                phase = driver.alignments > 0 ? driver.firstAlignment : 0;
            } else if (lock >= 0) {
                ++blocksAfterLock;
                syncedAfterLock += f.holder.IsSyncing() ? 1 : 0;
            }
        }
        ASSERT_GE(lock, 0) << delta;
        EXPECT_LT(lock * 512, static_cast<std::int32_t>(3 * kRate) + delta) << delta;
        EXPECT_EQ(phase, PositiveMod(delta, 512)) << delta;
        // Aligned by the scheduler, the lock holds.
        EXPECT_GT(syncedAfterLock, blocksAfterLock * 9 / 10) << delta;
        EXPECT_EQ(f.holder.BlockPhase(0, 0), 0) << delta;
    }
}

TEST(DetectorCyclic, UnmarkedAndOtherKeyAudioNeverLocks) {
    CyclicFixture f;
    const PatternTable other = BuildPatternTable(kKey + 1, f.params, kValues + 1, false, kValues);
    MarkedStream unmarked(nullptr, 0, 0.0f, 21);
    MarkedStream otherKey(&other, 0, 0.03f, 22);
    otherKey.nextSymbol = CyclicPackets(f.cyclicStep, 5);
    BlockDriver driver{f.holder};
    std::vector<float> block(512);
    for (MarkedStream* source : {&unmarked, &otherKey}) {
        for (std::size_t b = 0; b < BlocksOf(90.0); ++b) {
            source->Next(block.data(), block.size());
            driver.Step(block.data(), true);
            ASSERT_FALSE(f.holder.IsSyncing()) << b;
        }
    }
}

TEST(DetectorCyclic, OneLayerValidTestWithRefinedOffsetIsReportedInvalid) {
    SignalParams params = LayerThirteenParams();
    DetectorCyclic d(4, false, 1024 / 4 * 4, params, 14, 3, 2);
    const std::int32_t k = d.FramesPerPeriod();
    for (std::int32_t refined : {0, 1, -1, 37}) {
        d.testIsValid = true;
        d.offset_refined = refined;
        d.analyser.WatermarkNowPayload = true;
        d.FinishTest(k, 0);
        EXPECT_EQ(d.testIsValid, refined == 0) << refined;
        EXPECT_EQ(d.analyser.WatermarkNowPayload, refined == 0) << refined;
    }
}

TEST(DetectorCyclic, ConsumedCountOtherThanABlockClearsTheRefinedOffsetAndTracksUpTo42) {
    SignalParams params = LayerThirteenParams();
    struct Case {
        std::int32_t refined;
        bool keepsTracking;
    };
    for (const Case c : {Case{8, true}, Case{42, true}, Case{-42, true}, Case{43, false}, Case{9, false}}) {
        DetectorCyclic d(4, false, 1024, params, 14, 3, 2);
        HistoryBuffer history;
        history.AssignZeros(4096);
        OffsetCandidate peak;
        peak.position = 5;
        peak.weight = 1;
        d.peakTracker.Push(peak, 512);
        d.ConfirmOffset = false;
        d.offset_refined = c.refined;
        d.ConsumeSamples(512 + c.refined, history);
        EXPECT_EQ(d.offset_refined, 0) << c.refined;
        EXPECT_EQ(d.peakTracker.entries.size(), c.keepsTracking ? 1u : 0u) << c.refined;
        EXPECT_EQ(d.ConfirmOffset, !c.keepsTracking) << c.refined;
        if (c.keepsTracking) {
            std::int32_t expected = 0;
            WrapDistance(0, 5 - c.refined, 512, expected, 0);
            EXPECT_EQ(d.peakTracker.entries[0].position, expected) << c.refined;
        }
    }
}

namespace {

// Configuration 18's geometry: symbols of 32768 samples, four layers taking
// turns, a slot of ten symbols (one packet pair: six identifier symbols, four
// time-code symbols) per layer, so a cycle of forty symbols (27.3 s). The
// detector's analyser then counts 640 hops a cycle, and the identifier's six
// symbols must repeat one cycle later. Rows: the 16 data values, the
// synchronisation row 16 (the cyclic scheme's extra row, at 2^4) and the
// prefix value 17 that opens every identifier packet.
constexpr std::int32_t kLayers = 4;
constexpr std::int32_t kSlotSymbols = 10;
constexpr std::int32_t kIdentifierSymbols = 6;
constexpr std::int32_t kLayeredValues = 17;
constexpr std::int32_t kSyncRow = 16;
constexpr std::int32_t kPrefixRow = 17;

// Marks of a four-layer signal, one component each, over `symbols`
// symbols: [0] the synchronisation row in every symbol (the first layer
// marks it in every slot); [1 + s] layer s's packet pair in slot s of each
// cycle, shifted against the synchronisation row by a quarter symbol per
// layer (LayerShift): its identifier symbols come back unchanged every
// cycle, its time-code symbols do not.
std::vector<std::vector<float>> FourLayerMarks(const PatternTable& t, std::int32_t symbols) {
    const std::int32_t l = t.symbolLength;
    const std::size_t length = static_cast<std::size_t>(symbols) * l;
    std::vector<std::vector<float>> marks(1 + kLayers, std::vector<float>(length + 1024, 0.0f));
    const auto add = [&](std::vector<float>& to, std::int32_t m, const Symbol& s) {
        const std::vector<float> one = SynthesiseMarks(t, {s}, 0.0f);
        const std::size_t from = static_cast<std::size_t>(m) * l;
        for (std::size_t i = 0; i < one.size() && from + i < to.size(); ++i) to[from + i] += one[i];
    };
    std::mt19937 gen(7);
    std::vector<Symbol> identifier(static_cast<std::size_t>(kLayers * kIdentifierSymbols));
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        const bool prefix = i % kIdentifierSymbols == 0;
        identifier[i].row = prefix ? kPrefixRow : static_cast<std::int32_t>(gen() % 16);
        identifier[i].shift = prefix ? 0 : 1024 * static_cast<std::int32_t>(gen() % 32);
    }
    for (std::int32_t m = 0; m < symbols; ++m) {
        add(marks[0], m, Symbol{kSyncRow, 0});
        const std::int32_t slot = (m / kSlotSymbols) % kLayers;
        const std::int32_t inSlot = m % kSlotSymbols;
        Symbol s;
        if (inSlot < kIdentifierSymbols) {
            s = identifier[static_cast<std::size_t>(slot * kIdentifierSymbols + inSlot)];
        } else {
            s.row = static_cast<std::int32_t>(gen() % 16);
            s.shift = 1024 * static_cast<std::int32_t>(gen() % 32);
        }
        s.shift = (s.shift + LayerShift(l, slot)) % l;
        add(marks[static_cast<std::size_t>(1 + slot)], m, s);
    }
    return marks;
}

}  // namespace

// The layer rotation at the detector's level, scripted as a chain: the
// first layer marks its data in slot 0 and the synchronisation row in every
// slot; stage k runs a detector over what the stages before it marked and
// must take the next slot, k, before its slot ends, and keep it to the end,
// through the second cycle, where the time-code frames differ from those
// one cycle back; the layer it took then goes into the next stage's signal
// in that slot. The fourth stage finds every layer taken (4). The sanitizer
// builds run the first two stages.
TEST(DetectorCyclic, FourLayerChainEachStageTakesTheNextSlot) {
    const PatternTable table = BuildPatternTable(kKey, LayerEighteenParams(), kLayeredValues + 1, false, kSyncRow);
    // One and a half cycles.
    const std::vector<std::vector<float>> marks = FourLayerMarks(table, kLayers * kSlotSymbols * 3 / 2);
    const std::vector<float> host = WhiteNoise(marks[0].size(), 99);
    // Host at 0.1 RMS; each mark component at 0.03 RMS (the rows are white
    // up to the band's upper edge, so half of each lies below the band).
    double energy = 0.0;
    for (float v : marks[0]) energy += static_cast<double>(v) * v;
    const float gain = 0.03f / static_cast<float>(std::sqrt(energy / static_cast<double>(marks[0].size())));
    const std::size_t slotBlocks = static_cast<std::size_t>(kSlotSymbols) * 32768 / 512;

    std::vector<bool> taken = {true, false, false, false};
    std::vector<float> signal(host.size());
    const std::int32_t stages = lumo_test::kSanitizedBuild ? 2 : kLayers;
    for (std::int32_t k = 1; k <= stages; ++k) {
        SCOPED_TRACE("stage " + std::to_string(k));
        for (std::size_t i = 0; i < signal.size(); ++i) {
            float mark = marks[0][i];
            for (std::size_t s = 0; s < taken.size(); ++s)
                if (taken[s]) mark += marks[1 + s][i];
            signal[i] = 0.1f * host[i] + gain * mark;
        }
        CyclicFixture f(LayerEighteenParams(), kLayeredValues, kSlotSymbols, kIdentifierSymbols);
        BlockDriver driver{f.holder};
        std::vector<std::int32_t> layers;
        for (std::size_t at = 0; at + 512 <= signal.size(); at += 512) {
            driver.Step(signal.data() + at, true);
            layers.push_back(f.holder.CurrentLayer());
        }
        for (std::size_t b = static_cast<std::size_t>(k + 1) * slotBlocks; b < layers.size(); ++b)
            ASSERT_EQ(layers[b], k) << "block " << b;
        if (k < kLayers) taken[static_cast<std::size_t>(k)] = true;
    }
}

// A rejected refinement still holds the position when the analyser finds
// the candidate where the cycle's oldest recorded hop synchronised, or when
// the previous refinement was strong enough; the frame counter then follows
// the candidate. Four layers, symbol length 32768, decimation 4: K = 16,
// J = 4, a cycle of 10 x 4 x 32768 / (4 x 512) = 640 hops.
TEST(DetectorCyclic, RejectedRefinementHoldsWhereTheAnalyserOrThePreviousRefinementConfirms) {
    SignalParams params = LayerThirteenParams();
    params.symbolLength = 32768;
    params.layerCount = 4;
    struct Case {
        const char* name;
        bool oldestMatches;  // the cycle's oldest hop: position S0, valid mark at the candidate frame
        std::int32_t lastFrame;
        float lastSeparation;
        bool holds;
    };
    const Case cases[] = {
        {"analyser confirms", true, -1, 0.0f, true},
        {"strong previous refinement", false, 39, 2.0f, true},
        {"weak previous refinement", false, 39, 1.4f, false},
        {"nothing confirms", false, -1, 0.0f, false},
    };
    for (const Case& c : cases) {
        DetectorCyclic d(4, false, 1024 / 4 * 4, params, 10, 3, 1);
        ASSERT_EQ(d.analyser.cycleHops, 640) << c.name;
        d.S0 = 5;
        d.blockNum = 0;
        d.frameCounter = 7;
        d.lastRefinedFrame = c.lastFrame;
        d.lastRefinedSeparation = c.lastSeparation;
        if (c.oldestMatches) {
            d.analyser.RecordHop(5, 40, true);
            for (std::int32_t i = 1; i < 640; ++i) {
                d.analyser.RecordHop(-1, 0, false);
            }
            d.analyser.hopCounter = 0;
            d.analyser.CounterSyncLayer1 = 0;
        }
        DetectorCyclic::Refinement r;
        r.column = 40;  // lag 0: the candidate frame is the column
        r.lag = 0;
        r.separation = 0.2f;  // too weak to accept
        EXPECT_EQ(d.RefinementCheck(r), c.holds) << c.name;
        EXPECT_EQ(d.frameCounter, c.holds ? 40 : 7) << c.name;
        EXPECT_FLOAT_EQ(d.strength, 0.2f) << c.name;
    }
}

// While synchronised, a weak test with a found peak adds the layer mode to
// missCount; synchronisation ends once missCount exceeds the losing limit,
// which with two layers is 12 while layer 0 is to be marked and 40 for
// layer 1. Losing it arms the analyser.
TEST(DetectorCyclic, TwoLayersLoseSynchronisationOnceMissCountExceedsTheMarkedLayersLimit) {
    struct Case {
        std::int32_t layerToWatermark;
        std::int32_t layerMode;
        std::int32_t limit;
    };
    for (const Case c : {Case{0, 1, 12}, Case{0, 2, 12}, Case{1, 1, 40}, Case{1, 2, 40}}) {
        auto d = BareDetector(2);
        d->SyncingOnGoing = d->testIsValid = true;
        d->analyser.mLayerToWatermark = c.layerToWatermark;
        ASSERT_FALSE(d->analyser.statsEnabled);
        const Detector::Result weak;
        std::int32_t tests = 0;
        while (d->SyncingOnGoing && tests < 100) {
            d->candidates.clear();  // nothing to vote for: every test is weak
            EXPECT_EQ(d->Judge(weak, true, c.layerMode), d->SyncingOnGoing);
            ++tests;
        }
        EXPECT_EQ(tests, c.limit / c.layerMode + 1) << c.layerToWatermark << " " << c.layerMode;
        EXPECT_GT(d->missCount, c.limit) << c.layerToWatermark << " " << c.layerMode;
        EXPECT_LE(d->missCount - c.layerMode, c.limit) << c.layerToWatermark << " " << c.layerMode;
        EXPECT_TRUE(d->analyser.statsEnabled) << c.layerToWatermark << " " << c.layerMode;
    }
}

// With one layer, votes gathered at one position synchronise only together
// with a test above the threshold T = 6.8. A mark of another key gives weak
// peaks (strength about 4) that come back at the same phase of the period;
// they must never synchronise, however many votes they gather. Geometry of
// the bare detector: K = 8, J = 4, M = 4, so the decision is K + M + 1 - J =
// 9 and synchronisation needs score + votes > 9 (above T: score + 2, above
// T + 2: score + 4).
TEST(DetectorCyclic, OneLayerSynchronisesOnlyOnATestAboveTheThreshold) {
    struct Case {
        const char* name;
        std::int32_t weakTests;  // tests at strength 4.5 first
        float strength;          // of every later test
        std::int32_t syncAt;     // 1-based test that synchronises, 0: none within 40
    };
    const Case cases[] = {
        {"weak peaks only", 40, 4.5f, 0},
        {"one test above after fifteen weak ones", 15, 7.0f, 16},
        {"above the threshold from the start", 0, 7.0f, 4},  // 8 + 3 > 9
        {"strong from the start", 0, 9.0f, 3},               // 12 + 2 > 9
        {"just at the threshold is not above", 0, 6.8f, 0},
    };
    for (const Case& c : cases) {
        auto d = BareDetector(1);
        ASSERT_EQ(d->FramesPerPeriod(), 8);
        ASSERT_EQ(d->BlocksPerHop(), 4);
        ASSERT_EQ(d->testInterval, 4);
        std::int32_t syncAt = 0;
        for (std::int32_t t = 1; t <= 40 && syncAt == 0; ++t) {
            Detector::Result r;  // frame 0, lag 0: the same position every test
            r.strength = t <= c.weakTests ? 4.5f : c.strength;
            r.above = r.strength > d->threshold;
            d->Judge(r, true, 1);
            if (d->SyncingOnGoing) syncAt = t;
        }
        EXPECT_EQ(syncAt, c.syncAt) << c.name;
    }
}

// Without synchronisation the peak tracker keeps its peaks for 230 tests;
// the 231st empties it and sets its confirmed flag back to its merge flag
// (set with several layers).
TEST(DetectorCyclic, TheTwoHundredAndThirtyFirstTestWithoutSynchronisationEmptiesThePeakTracker) {
    for (const std::int32_t layers : {1, 2}) {
        auto d = BareDetector(layers);
        ASSERT_EQ(d->peakTracker.mergeNeighbours, layers > 1);
        OffsetCandidate peak;
        peak.position = 5;
        peak.weight = 1;
        d->peakTracker.Push(peak, 512);
        d->peakTracker.confirmed = !d->peakTracker.mergeNeighbours;
        const Detector::Result weak;
        for (std::int32_t t = 1; t <= 230; ++t) {
            ASSERT_FALSE(d->Judge(weak, true, 1)) << layers << " " << t;
        }
        EXPECT_EQ(d->peakTracker.entries.size(), 1u) << layers;
        EXPECT_NE(d->peakTracker.confirmed, d->peakTracker.mergeNeighbours) << layers;
        EXPECT_FALSE(d->Judge(weak, true, 1)) << layers;
        EXPECT_TRUE(d->peakTracker.entries.empty()) << layers;
        EXPECT_EQ(d->peakTracker.confirmed, d->peakTracker.mergeNeighbours) << layers;
    }
}

// The second-layer scan takes a lag only when |lag| lies within 2 % of the
// cyclic step around 3072: within 20 samples for a step of 1024, within 5
// for a step of 256.
TEST(DetectorCyclic, SecondLayerScanAcceptsLagsWithinTwoPercentOfTheCyclicStepAround3072) {
    struct Case {
        std::int32_t step;
        std::int32_t lag;
        bool accepted;
    };
    const Case cases[] = {
        {1024, 3072, true},  {1024, -3072, true}, {1024, 3092, true},   {1024, 3052, true}, {1024, -3092, true},
        {1024, 3093, false}, {1024, 3051, false}, {1024, -3093, false}, {1024, 0, false},   {256, 3077, true},
        {256, -3067, true},  {256, 3078, false},  {256, -3066, false},  {0, 3072, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SecondLayerLagMatches(c.lag, c.step), c.accepted) << c.step << " " << c.lag;
    }
}
