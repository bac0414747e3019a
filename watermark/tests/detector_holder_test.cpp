/*
 * Checks how a DetectorHolder creates, feeds, trims, resets and replaces its detector, and what it
 * answers while it has none. Most tests go through a helper that creates the detector and then
 * configures it, because a newly created one is still inactive and unconfigured. Interleaved
 * blocks of 512 frames are then fed, and the sizes and values of the sample histories are compared
 * with figures worked out from the signal geometry. The reference tests hand over pattern spectra
 * first and build from them afterwards, and the debug test reads back the file a detector leaves
 * in the working directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DetectorTestSignals.hpp"
#include "watermark/BandCorrelator.hpp"
#include "watermark/CircCorrelator.hpp"
#include "watermark/DetectorCyclic.hpp"
#include "watermark/DetectorHolder.hpp"
#include "watermark/DetectorThirdGen.hpp"

using namespace AudioWM;
using namespace AudioWM::testing;

namespace {

// Holds the full set of answers expected from a holder without a detector, so the same list serves
// a fresh holder and one whose creation threw. The ASSERT_EQ on the report size guards the
// entries[0] access; when it fails it leaves only this helper, and the calling test runs on.
void ExpectNeutral(DetectorHolder& h) {
    EXPECT_TRUE(h.IsReady());
    EXPECT_EQ(h.LayerCount(), 1);
    EXPECT_EQ(h.DetectedSamplePosition(), 0);
    EXPECT_FALSE(h.ResyncRequest());
    EXPECT_FALSE(h.IsSyncing());
    EXPECT_EQ(h.BlockPhase(0, 0), 0);
    EXPECT_FALSE(h.HasPresence());
    EXPECT_EQ(h.CurrentLayer(), 0);
    EXPECT_EQ(h.LastDecidedLayer(), 0);
    EXPECT_TRUE(h.PresenceFlag());
    EXPECT_TRUE(h.PayloadFlag());
    EXPECT_EQ(h.HopSamples(), 0);
    EXPECT_EQ(h.ExcessSamples(), 0);
    std::vector<bool> bits;
    EXPECT_TRUE(h.AppendTestValid(bits).empty());
    std::vector<std::pair<std::int32_t, std::int32_t>> entries;
    std::vector<bool> signs;
    std::vector<float> probabilities;
    h.DetectionReport(entries, signs, probabilities);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], std::make_pair(0, -1));
    EXPECT_EQ(signs, std::vector<bool>{true});
    EXPECT_EQ(probabilities, std::vector<float>{0.0f});
    // The per-block calls are harmless.
    std::vector<float> block(1024, 0.5f);
    // The buffer holds 1024 floats because 512 frames of two interleaved channels are read from
    // it; mask 3 selects both channels.
    h.FeedInput(block.data(), 2, 512, 3u);
    h.DetectBlock(0);
    EXPECT_EQ(h.ConsumeSamples(512, 0), 0);
    // With no detector to carry it, the request is dropped, so it still reads back as false.
    h.SetResyncRequest(true);
    EXPECT_FALSE(h.ResyncRequest());
}

// Creates and configures in the order the holder needs: CreateDetector alone leaves the detector
// inactive, and Configure then activates it and sets up the histories. A rejected geometry throws
// out of this helper, which the tests for bad parameters rely on.
void CreateFor(DetectorHolder& h, const SignalParams& p, std::int32_t channels = 2, bool debug = false) {
    // Scheme 2 detects over a sixteenth of the symbol: a symbol length of 16384 gives 1024.
    const std::int32_t detectionLength = p.payloadScheme == 2 ? p.symbolLength / 16 : p.symbolLength;
    h.CreateDetector(DetectorDecimation(kRate, p.highBandEdge, p.payloadScheme), debug, detectionLength, p, 14, 3,
                     channels);
    h.Configure(p, true, kRate);
}

}  // namespace

// The expected factor is the largest power of two that does not exceed h, the whole part of half
// the sample rate over the edge. For 2000 Hz, h is 12 and three halvings reach 1, so the factor is
// 8. An edge of 0 or one above half the rate must still give 1.
TEST(DetectorHolder, DecimationFollowsTheUpperBandEdge) {
    struct Case {
        float edge;
        std::int32_t scheme;
        std::int32_t decimation;
    };
    const Case cases[] = {
        {10000.0f, 0, 2},  // h = 2, i = 1
        {5015.0f, 1, 4},   // h = 4, i = 2
        {5015.0f, 0, 2},   // scheme 0 never goes beyond 2
        {2000.0f, 2, 8},   // h = 12 -> 6 -> 3 -> 1
        {24000.0f, 0, 1},  // h = 1
        {30000.0f, 1, 1},  // h = 0
        {0.0f, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DetectorDecimation(kRate, c.edge, c.scheme), c.decimation) << c.edge << " " << c.scheme;
    }
}

TEST(DetectorHolder, WithoutADetectorEveryQueryAnswersNeutrally) {
    DetectorHolder fresh;
    ExpectNeutral(fresh);

    // A correlation length of 0 (or any geometry the position arithmetic
    // cannot divide by) makes no detector.
    DetectorHolder rejected;
    SignalParams p = LayerTenParams();
    p.correlationLength = 0;
    EXPECT_THROW(CreateFor(rejected, p), std::invalid_argument);
    EXPECT_EQ(rejected.GetDetector(), nullptr);
    ExpectNeutral(rejected);
    p = LayerTenParams();
    p.overlap = p.correlationLength;  // no hop
    // The holder that has already thrown once is used again, so a second failed creation must
    // leave it just as neutral.
    EXPECT_THROW(CreateFor(rejected, p), std::invalid_argument);
    ExpectNeutral(rejected);
}

TEST(DetectorHolder, FactoryBuildsTheDetectorOfThePayloadScheme) {
    DetectorHolder h;
    CreateFor(h, LayerTenParams());
    EXPECT_NE(h.ThirdGen(), nullptr);
    EXPECT_EQ(h.Cyclic(), nullptr);
    EXPECT_TRUE(h.IsActive());
    // The hop is the correlation length less the overlap: 4096 - 2048 = 2048.
    EXPECT_EQ(h.HopSamples(), 2048);
    EXPECT_EQ(h.History().Size(), 2048);  // the overlap

    // Called on the holder that already owns a detector, and without Configure, to show that
    // creation replaces the old detector and carries over neither its active state nor its
    // configuration.
    h.CreateDetector(4, false, 1024, LayerThirteenParams(), 14, 3, 2);
    EXPECT_EQ(h.ThirdGen(), nullptr);
    ASSERT_NE(h.Cyclic(), nullptr);
    EXPECT_FALSE(h.IsActive());  // a new detector starts inactive and unconfigured
    EXPECT_FALSE(h.IsConfigured());
    EXPECT_EQ(h.Cyclic()->cyclicStep, 256);
    // Both counts follow from the hop of 2048 samples: 16384 / 2048 = 8 frames in a period and
    // 2048 / 512 = 4 blocks in a hop.
    EXPECT_EQ(h.Cyclic()->FramesPerPeriod(), 8);
    EXPECT_EQ(h.Cyclic()->BlocksPerHop(), 4);
}

TEST(DetectorHolder, FeedInputSumsExactlyTheMaskedChannels) {
    for (std::int32_t layers : {1, 4}) {
        SignalParams p = LayerThirteenParams();
        p.layerCount = layers;
        DetectorHolder h;
        CreateFor(h, p, 3);
        // With several layers the second history starts at two symbols plus the overlap less the
        // correlation length: 2 * 16384 + 2048 - 4096 = 30720 samples.
        const std::int32_t start2 = layers > 1 ? 2 * p.symbolLength + p.overlap - p.correlationLength : 0;
        EXPECT_EQ(h.History2().Size(), start2);
        std::vector<float> block(3 * 512);
        for (std::int32_t i = 0; i < 512; ++i) {
            // The left-out middle channel is far larger than the others, so any leak shows at
            // once. All sums are exactly representable as float, which allows exact comparison:
            // frame 0 gives 1 + 0.25 = 1.25.
            block[3 * i] = 1.0f + i;
            block[3 * i + 1] = 1000.0f;
            block[3 * i + 2] = 0.25f;
        }
        h.FeedInput(block.data(), 3, 512, 0b101u);
        ASSERT_EQ(h.History().Size(), 2048 + 512);
        // New samples go behind the initial overlap, so the first 2048 values must still be zero.
        for (std::int32_t i = 0; i < 2048; ++i) {
            ASSERT_EQ(h.History()[static_cast<std::size_t>(i)], 0.0f);
        }
        for (std::int32_t i = 0; i < 512; ++i) {
            ASSERT_EQ(h.History()[static_cast<std::size_t>(2048 + i)], 1.25f + i) << i;
        }
        if (layers > 1) {
            ASSERT_EQ(h.History2().Size(), start2 + 512);
            EXPECT_EQ(h.History2()[static_cast<std::size_t>(start2 + 7)], 8.25f);
        } else {
            EXPECT_EQ(h.History2().Size(), 0);  // kept only with several layers
        }
        // Bits beyond the channel count select nothing.
        h.FeedInput(block.data(), 3, 512, 0b1000u);
        EXPECT_EQ(h.History()[2048 + 512 + 3], 0.0f);
    }
}

TEST(DetectorHolder, ConsumeSamplesTrimsEachHistoryWithinItsOwnLength) {
    for (std::int32_t layers : {1, 4}) {
        SignalParams p = LayerThirteenParams();
        p.layerCount = layers;
        DetectorHolder h;
        CreateFor(h, p);
        const std::int32_t h2 = h.History2().Size();
        std::vector<float> block(1024, 0.0f);
        h.FeedInput(block.data(), 2, 512, 3u);
        // More than the history holds: both unchanged.
        h.ConsumeSamples(100000, 512);
        EXPECT_EQ(h.History().Size(), 2048 + 512);
        EXPECT_EQ(h.History2().Size(), layers > 1 ? h2 + 512 : 0);
        // The first history holds enough; the second (empty with one layer)
        // is never trimmed past its own length.
        h.ConsumeSamples(2048, 512);
        EXPECT_EQ(h.History2().Size(), layers > 1 ? h2 + 512 - 2048 : 0);
        // A negative count inserts zeros at the front of both.
        const std::int32_t before = h.History().Size();
        // The target is chosen to match the size after the insertion, before + 100 = 2048 +
        // target, so the alignment step has nothing left to correct and only the 100 zeros show.
        h.ConsumeSamples(-100, before - 2048 + 100);
        EXPECT_EQ(h.History().Size(), before + 100);
        EXPECT_EQ(h.History2().Size(), layers > 1 ? h2 + 512 - 2048 + 100 : 0);
    }
}

TEST(DetectorHolder, ConsumeSamplesAlignsTheHistoryToTheTarget) {
    DetectorHolder h;
    CreateFor(h, LayerTenParams());
    std::vector<float> block(1024, 0.0f);
    for (int i = 0; i < 4; ++i) {
        h.FeedInput(block.data(), 2, 512, 3u);
    }
    ASSERT_EQ(h.History().Size(), 4096);
    // The history keeps the overlap (2048) plus the target.
    EXPECT_EQ(h.ConsumeSamples(0, 1536), 512);
    EXPECT_EQ(h.History().Size(), 2048 + 1536);
    // A negative result means the history was too short: 3584 - (2048 + 2000) = -464, and it grows
    // by that amount.
    EXPECT_EQ(h.ConsumeSamples(0, 2000), -464);
    EXPECT_EQ(h.History().Size(), 2048 + 2000);
}

TEST(DetectorHolder, ReferencesAreBuiltOnlyForASchemeOtherThanZero) {
    for (std::int32_t scheme : {0, 1}) {
        SignalParams p = LayerTenParams();
        p.payloadScheme = scheme;
        const PatternTable t = BuildPatternTable(3, p, 2, true, 2);
        DetectorHolder h;
        CreateFor(h, p);
        // AddReferenceSpectrum is given no row or column, and BuildReferences gets only the
        // counts, so the order of adding, row by row, is what identifies each pattern.
        for (std::int32_t r = 0; r < t.rows; ++r) {
            for (std::int32_t j = 0; j < t.columns; ++j) {
                h.AddReferenceSpectrum(t.Pattern(r, j), t.bins);
            }
        }
        h.BuildReferences(scheme != 0, t.bins, t.columns, t.rows);
        ASSERT_NE(h.ThirdGen(), nullptr);
        // Building releases the added spectra, whereas scheme 0 builds nothing and leaves them in
        // place. The start frame of 16 is one whole period here, 32768 / 2048.
        EXPECT_EQ(h.ThirdGen()->referenceSpectra.empty(), scheme != 0) << scheme;
        EXPECT_EQ(h.ThirdGen()->PeriodStartFrame(), scheme != 0 ? 16 : 0) << scheme;
    }
}

TEST(DetectorHolder, InactiveDetectionAnswersNeutrallyAndRestartRefillsTheHistories) {
    DetectorHolder h;
    SignalParams p = LayerThirteenParams();
    p.layerCount = 4;
    CreateFor(h, p);
    // State is written straight into the detector so that the reset done by SetActive(false)
    // becomes visible.
    h.GetDetector()->SyncingOnGoing = true;
    h.GetDetector()->presence = 1.0f;
    EXPECT_TRUE(h.HasPresence());
    h.SetActive(false);
    EXPECT_FALSE(h.IsActive());
    EXPECT_FALSE(h.GetDetector()->SyncingOnGoing);  // reset
    EXPECT_FALSE(h.HasPresence());
    EXPECT_EQ(h.CurrentLayer(), 0);
    EXPECT_TRUE(h.PresenceFlag());
    EXPECT_TRUE(h.PayloadFlag());
    // The layer count still comes from the configuration, unlike the 1 answered without a
    // detector.
    EXPECT_EQ(h.LayerCount(), 4);
    h.SetActive(true);
    EXPECT_FALSE(h.PresenceFlag());  // several layers: nothing present yet

    std::vector<float> block(1024, 1.0f);
    h.FeedInput(block.data(), 2, 512, 3u);
    h.Restart();
    EXPECT_EQ(h.History().Size(), 2048);
    EXPECT_EQ(h.History2().Size(), 2 * 16384 + 2048 - 4096);
    // This is the newest sample after the restart. Had Restart merely cut the front off, it would
    // hold a fed value, 1 + 1 = 2, instead of zero.
    EXPECT_EQ(h.History()[2047], 0.0f);
}

TEST(DetectorHolder, DebugFileIsWrittenOnlyWhenAskedFor) {
    // The detector writes its file under a relative name, so the test moves into a directory of
    // its own, named by process id. Use only EXPECT_ macros in this test: a failing ASSERT_ would
    // return before the old working directory is restored.
    const auto previous = std::filesystem::current_path();
    const auto dir = std::filesystem::temp_directory_path() / ("detector_debug_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    const auto file = dir / "detectionG3.txt";
    std::vector<float> block(1024, 0.0f);
    {
        DetectorHolder h;
        CreateFor(h, LayerTenParams(), 2, false);
        h.DetectBlock(0);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    for (std::int32_t scheme : {1, 2}) {
        {
            // The inner scope destroys the holder, and with it the detector, before the file is
            // read.
            DetectorHolder h;
            CreateFor(h, scheme == 1 ? LayerTenParams() : LayerThirteenParams(), 2, true);
            for (int i = 0; i < 3; ++i) {
                h.FeedInput(block.data(), 2, 512, 3u);
                h.DetectBlock(0);
            }
        }
        std::ifstream in(file);
        std::string header;
        std::getline(in, header);
        EXPECT_EQ(header,
                  "SyncingOnGoing\ttestIsValid\tS0\tidToErase\toffset\toffset_refined\tstrength\tblockNum\t"
                  "IsPeakPositive\tConfirmOffset\tRefineOffsetCurr");
        int rows = 0;
        for (std::string line; std::getline(in, line);) {
            ++rows;
            // Ten tabs separate the eleven columns of the header, and each DetectBlock call adds
            // one row.
            EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 10) << line;
        }
        EXPECT_EQ(rows, 3);
        // Both schemes use the same file name, so the file is removed before the next pass.
        std::filesystem::remove(file);
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}

// The core lends all detection patterns at once instead of adding copies:
// the references built from them are the same, and the detector keeps
// neither the patterns nor a pointer to them afterwards.
TEST(DetectorHolder, LentReferenceSpectraBuildTheSameReferencesAsAddedOnes) {
    struct Case {
        const char* name;
        SignalParams params;
        std::int32_t valueRows;  // rows the references are built for
        std::int32_t tableRows;
        bool carrier;
    };
    SignalParams cyclic = LayerEighteenParams();
    cyclic.payloadScheme = 2;
    for (const Case& c :
         {Case{"third generation", LayerTenParams(), 2, 2, true}, Case{"cyclic", cyclic, 4, 5, false}}) {
        SCOPED_TRACE(c.name);
        const PatternTable t = BuildPatternTable(3, c.params, c.tableRows, c.carrier, c.valueRows);
        DetectorHolder added;
        CreateFor(added, c.params);
        for (std::int32_t r = 0; r < t.rows; ++r) {
            for (std::int32_t j = 0; j < t.columns; ++j) added.AddReferenceSpectrum(t.Pattern(r, j), t.bins);
        }
        added.BuildReferences(true, t.bins, t.columns, c.valueRows);
        DetectorHolder lent;
        CreateFor(lent, c.params);
        // Only a pointer and a size are handed over, so the table must stay alive until
        // BuildReferences has run.
        lent.UseReferenceSpectra(t.spectra.data(), t.spectra.size());
        lent.BuildReferences(true, t.bins, t.columns, c.valueRows);

        Detector& a = *added.GetDetector();
        Detector& b = *lent.GetDetector();
        EXPECT_EQ(b.lentSpectra, nullptr);
        EXPECT_TRUE(b.referenceSpectra.empty());
        EXPECT_EQ(b.PeriodStartFrame(), a.PeriodStartFrame());
        const CircCorrelator& ca = *a.frontEnd->GetCorrelator();
        const CircCorrelator& cb = *b.frontEnd->GetCorrelator();
        ASSERT_EQ(cb.RowCount(), ca.RowCount());
        // Without this check and the one on the pattern count, two empty correlators would pass as
        // equal.
        ASSERT_GT(ca.RowCount(), 0);
        for (std::int32_t row = 0; row < ca.RowCount(); ++row) {
            ASSERT_EQ(cb.PatternCount(row), ca.PatternCount(row)) << row;
            ASSERT_GT(ca.PatternCount(row), 0) << row;
            for (std::int32_t k = 0; k < ca.PatternCount(row); ++k) {
                const auto& x = ca.RowSpectrum(row, k);
                const auto& y = cb.RowSpectrum(row, k);
                ASSERT_EQ(x.size(), y.size()) << row << " " << k;
                // Compares bytes, so the two ways of supplying patterns must agree to the last bit
                // and not just within a tolerance.
                EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(Complex32f)), 0) << row << " " << k;
            }
        }
    }

    // Nothing is built for scheme 0, and the lent patterns are forgotten all the same.
    SignalParams p = LayerTenParams();
    p.payloadScheme = 0;
    const PatternTable t = BuildPatternTable(3, p, 2, true, 2);
    DetectorHolder h;
    CreateFor(h, p);
    h.UseReferenceSpectra(t.spectra.data(), t.spectra.size());
    h.BuildReferences(false, t.bins, t.columns, t.rows);
    EXPECT_EQ(h.GetDetector()->lentSpectra, nullptr);
}
