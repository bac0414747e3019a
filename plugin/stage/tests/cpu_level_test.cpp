// The processor level, the feature check and the choice of build, as pure
// functions of the feature flags; then the builds this processor runs, each
// called through its entry points.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StageTestSupport.hpp"
#include "plugin/host/ProcessingModule.hpp"
#include "plugin/stage/CpuLevel.hpp"
#include "plugin/stage/StageBuilds.hpp"

namespace {

using namespace quorvel;

// Each set below contains the one before it, so a case can remove a single flag from a full set:
// kSse42All & ~kCpuSse42 is a processor that stops at SSE4.1.
constexpr CpuFeatures kX8664 = kCpuMmx | kCpuSse | kCpuSse2;
constexpr CpuFeatures kSse42All = kX8664 | kCpuSse3 | kCpuSsse3 | kCpuSse41 | kCpuSse42;
constexpr CpuFeatures kAvxAll = kSse42All | kCpuAvx;
constexpr CpuFeatures kAvx2All = kAvxAll | kCpuAvx2 | kCpuFma;

TEST(CpuLevel, LevelFeatureCheckAndBuildOfEachProcessor) {
    struct Case {
        const char* name;
        CpuFeatures features;
        CpuLevel level;
        const char* levelName;
        StageBuild levelBuild;  // what the level names
        StageBuild runs;        // what the processor can run
        // Only the first gap is reported: AVX-512F alone lacks every lower feature, yet the
        // expected name is "mmx". AVX2 without FMA passes, because level 10 does not ask for FMA;
        // level 11 does.
        const char* missing;    // null: the check passes
    };
    const std::vector<Case> cases = {
        {"nothing", 0, 1, "default", StageBuild::kBaseline, StageBuild::kBaseline, nullptr},
        {"mmx", kCpuMmx, 2, "mmx", StageBuild::kBaseline, StageBuild::kBaseline, nullptr},
        {"x86-64", kX8664, 4, "sse2", StageBuild::kBaseline, StageBuild::kBaseline, nullptr},
        {"sse3", kX8664 | kCpuSse3, 5, "sse3", StageBuild::kBaseline, StageBuild::kBaseline, nullptr},
        {"ssse3", kX8664 | kCpuSse3 | kCpuSsse3, 6, "ssse3", StageBuild::kBaseline, StageBuild::kBaseline, nullptr},
        {"sse4.1", kSse42All & ~kCpuSse42, 7, "sse41", StageBuild::kBaseline, StageBuild::kBaseline, nullptr},
        {"sse4.2", kSse42All, 8, "sse42", StageBuild::kSse42, StageBuild::kSse42, nullptr},
        {"sse4.2 without ssse3", kSse42All & ~kCpuSsse3, 8, "sse42", StageBuild::kSse42, StageBuild::kBaseline,
         "ssse3"},
        {"avx", kAvxAll, 9, "avx", StageBuild::kAvx, StageBuild::kAvx, nullptr},
        {"avx2 without fma", kAvxAll | kCpuAvx2, 10, "avx2", StageBuild::kAvx, StageBuild::kAvx, nullptr},
        {"avx2 and fma", kAvx2All, 11, "avx2+fma", StageBuild::kAvx2, StageBuild::kAvx2, nullptr},
        {"avx-512f", kAvx2All | kCpuAvx512f, 12, "avx512f", StageBuild::kAvx512, StageBuild::kAvx512, nullptr},
        // A virtual machine that hides FMA: the AVX-512 and AVX2 builds use
        // FMA instructions, so the AVX build runs.
        {"avx-512f without fma", (kAvx2All | kCpuAvx512f) & ~kCpuFma, 12, "avx512f", StageBuild::kAvx512,
         StageBuild::kAvx, "fma"},
        {"avx-512f without avx2", (kAvx2All | kCpuAvx512f) & ~kCpuAvx2, 12, "avx512f", StageBuild::kAvx512,
         StageBuild::kAvx, "avx2"},
        {"avx-512f alone", kCpuAvx512f, 12, "avx512f", StageBuild::kAvx512, StageBuild::kBaseline, "mmx"},
        {"avx without sse4.2", kAvxAll & ~kCpuSse42, 9, "avx", StageBuild::kAvx, StageBuild::kBaseline, "sse4.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CpuLevel level = CpuLevelFromFeatures(c.features);
        EXPECT_EQ(level, c.level);
        EXPECT_STREQ(CpuLevelName(static_cast<unsigned>(level)), c.levelName);
        EXPECT_EQ(BuildForLevel(level), c.levelBuild);
        EXPECT_EQ(RunnableBuild(level, c.features), c.runs);
        const char* missing = FirstMissingFeature(level, c.features);
        if (c.missing == nullptr) {
            // The streamed value is evaluated only when the expectation fails, and then the
            // pointer is not null.
            EXPECT_EQ(missing, nullptr) << missing;
        } else {
            EXPECT_STREQ(missing, c.missing);
        }
    }
}

// Valid levels run from 1 to 12, so 0 and 13 are the nearest values outside, and 0xFFFFFFFF is
// what -1 becomes as unsigned. The last line shows that a valid level still gets its name.
TEST(CpuLevel, NamesOutsideTheTableAreInvalid) {
    EXPECT_STREQ(CpuLevelName(0), "invalid");
    EXPECT_STREQ(CpuLevelName(13), "invalid");
    EXPECT_STREQ(CpuLevelName(0xFFFFFFFFu), "invalid");
    EXPECT_STREQ(CpuLevelName(11), "avx2+fma");
}

// Leaf 1 ECX: SSE3 0, SSSE3 9, FMA 12, SSE4.1 19, SSE4.2 20, OSXSAVE 27, AVX 28;
// EDX: MMX 23, SSE 25, SSE2 26. Leaf 7 EBX: AVX2 5, AVX-512F 16.
TEST(CpuLevel, RegisterStateFeaturesCountOnlyWhenTheSystemSavesTheirState) {
    // Bit 27, OSXSAVE, is left out here because each case decides whether to add it.
    constexpr uint32_t kEcxAll = (1u << 0) | (1u << 9) | (1u << 12) | (1u << 19) | (1u << 20) | (1u << 28);
    constexpr uint32_t kOsxsave = 1u << 27;
    constexpr uint32_t kEdx = (1u << 23) | (1u << 25) | (1u << 26);
    constexpr uint32_t kEbx = (1u << 5) | (1u << 16);
    // These are static so that the lambda can use them without a capture; only a lambda without
    // captures converts to the plain function pointer that +read passes.
    static uint64_t xcr0 = 0;
    static int reads = 0;
    const auto read = [] {
        ++reads;
        return xcr0;
    };
    struct Case {
        const char* name;
        bool osxsave;
        uint64_t xcr0;
        CpuFeatures expected;
        int reads;
    };
    // In XCR0, bits 0 and 1 stand for x87 and SSE state, bit 2 for the upper AVX halves and bits 5
    // to 7 for AVX-512. 0x3 lacks bit 2, so AVX, FMA, AVX2 and AVX-512F all drop out; 0x7 brings
    // back all but AVX-512F; 0xC7 has bits 6 and 7 but not the opmask bit 5, so AVX-512F stays
    // out.
    const std::vector<Case> cases = {
        {"no OSXSAVE: XCR0 is never read", false, 0xE7, kSse42All, 0},
        {"no AVX state", true, 0x3, kSse42All, 1},
        {"AVX state", true, 0x7, kAvx2All, 1},
        {"AVX-512 state", true, 0xE7, kAvx2All | kCpuAvx512f, 1},
        {"AVX-512 state without the opmask", true, 0xC7, kAvx2All, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xcr0 = c.xcr0;
        // The counter is shared by all cases and must restart, since each row states its own
        // number of reads.
        reads = 0;
        const CpuidWords words{kEcxAll | (c.osxsave ? kOsxsave : 0), kEdx, kEbx};
        EXPECT_EQ(FeaturesFromCpuid(words, +read), c.expected);
        EXPECT_EQ(reads, c.reads);
    }
    // With all words zero OSXSAVE is clear, so the reader is not called and may be null.
    EXPECT_EQ(FeaturesFromCpuid(CpuidWords{}, nullptr), 0u);
}

TEST(CpuLevel, ThisProcessorIsDetectedOnceAndChecked) {
    const CpuLevel level = GetCpuLevel();
    EXPECT_GE(level, 4);  // every x86-64 processor has SSE2
    EXPECT_EQ(level, CpuLevelFromFeatures(GetCpuFeatures()));
    EXPECT_EQ(SelectedStageBuild(), RunnableBuild(level, GetCpuFeatures()));
    // Both strings start with marker text to show what the call writes: the notice is emptied in
    // either case, while the missing name is replaced only when the check fails.
    std::string missing = "unchanged";
    std::string notice = "not empty";
    const bool complete = GetCpuFeatureNames(missing, notice);
    EXPECT_EQ(notice, "");
    const char* first = FirstMissingFeature(level, GetCpuFeatures());
    EXPECT_EQ(complete, first == nullptr);
    EXPECT_EQ(missing, complete ? "unchanged" : first);
    std::cout << "[          ] this processor: level " << level << " (" << CpuLevelName(level) << "), runs the "
              << StageBuildName(SelectedStageBuild()) << " build\n";
}

// Each build this processor can run, through its entry points: the flags it
// was compiled with, and the module initialisation with both libraries beside
// this program.
class StageBuildTest : public ::testing::TestWithParam<StageBuild> {};

TEST_P(StageBuildTest, RunsItsModuleAndVectorisesWithItsInstructionSet) {
    const StageBuild build = GetParam();
    // Every flag the build needs must be present, hence the comparison with the whole mask and not
    // just with zero. Running the build without one of them could stop the program on an illegal
    // instruction.
    if ((GetCpuFeatures() & BuildFeatures(build)) != BuildFeatures(build)) {
        GTEST_SKIP() << "this processor cannot run the " << StageBuildName(build) << " build";
    }
    // Indexed by the numeric value of StageBuild, so the order must follow the enumeration. The
    // AVX and AVX2 entries are the same text, so this check cannot tell those two builds apart.
    const char* kEigenTexts[] = {
        "SSE, SSE2", "SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2", "AVX SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2",
        "AVX SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2", "AVX512, FMA, AVX2, AVX, SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2"};
    const StageBuildEntries& entries = EntriesOf(build);
    EXPECT_STREQ(entries.eigenInstructionSets(), kEigenTexts[static_cast<int>(build)]);

    // The capture must be in place before the initialisation, which logs the lines checked below.
    stage_test::LogCapture log;
    ASSERT_TRUE(entries.initEmbedderModule());
    const std::vector<std::string> lines = log.Take();
    // An ASSERT, because the lines are indexed next: live mode first, file mode second.
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match only at the start of the line, which makes this a prefix
    // test that leaves the version open.
    EXPECT_EQ(lines[0].rfind("INFO QUORVEL: Loaded library version ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" (live mode) [Online support]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" (file mode) [Online support]"), std::string::npos) << lines[1];
    entries.unloadEmbedderLibraries();
}

INSTANTIATE_TEST_SUITE_P(Builds, StageBuildTest,
                         ::testing::Values(StageBuild::kBaseline, StageBuild::kSse42, StageBuild::kAvx,
                                           StageBuild::kAvx2, StageBuild::kAvx512),
                         [](const ::testing::TestParamInfo<StageBuild>& info) {
                             // The build's name replaces the default index in the test name, so it
                             // must be unique and hold only characters that GoogleTest allows
                             // there.
                             return std::string(StageBuildName(info.param));
                         });

TEST(ProcessingModule, StartsAndStopsTheSelectedBuild) {
    // Declared first so that the capture outlives ExitProcessingModule, and lines logged while
    // stopping still have a logger.
    stage_test::LogCapture log;
    ASSERT_TRUE(InitProcessingModule());
    EXPECT_EQ(log.Take().size(), 2u);
    ExitProcessingModule();
}

}  // namespace
