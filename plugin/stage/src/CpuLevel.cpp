/*
 * Turns the processor's cpuid words into feature flags, the flags into a level, and the level into
 * the stage build to run. The first query runs the detection, which reads the words, derives both
 * values and stores them in two atomics that later queries load directly. The steps from words to
 * build are pure functions of their arguments, so they can be called with made-up processors. Only
 * the queries at the end of the file touch the shared state.
 */
#include "plugin/stage/CpuLevel.hpp"

#include <cpuid.h>

#include <atomic>
#include <mutex>

namespace quorvel {

namespace {

// Leaf 1 ECX.
constexpr uint32_t kEcxSse3 = 1u << 0;
constexpr uint32_t kEcxSsse3 = 1u << 9;
constexpr uint32_t kEcxFma = 1u << 12;
constexpr uint32_t kEcxSse41 = 1u << 19;
constexpr uint32_t kEcxSse42 = 1u << 20;
constexpr uint32_t kEcxOsxsave = 1u << 27;
constexpr uint32_t kEcxAvx = 1u << 28;
// Leaf 1 EDX.
constexpr uint32_t kEdxMmx = 1u << 23;
constexpr uint32_t kEdxSse = 1u << 25;
constexpr uint32_t kEdxSse2 = 1u << 26;
// Leaf 7 EBX.
constexpr uint32_t kEbxAvx2 = 1u << 5;
constexpr uint32_t kEbxAvx512f = 1u << 16;
// XCR0: the SSE and AVX state (bits 1, 2), and the opmask and both halves of
// the upper ZMM state that AVX-512 adds (bits 5 to 7).
constexpr uint64_t kXcr0AvxState = 0x6;
constexpr uint64_t kXcr0Avx512State = 0xE6;

// XGETBV returns the register in two halves, EDX high and EAX low. Inline assembly lets this
// compile without the XSAVE target flag that the compiler's intrinsic needs.
uint64_t ReadXcr0() {
    uint32_t eax = 0;
    uint32_t edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

CpuidWords ReadCpuidWords() {
    CpuidWords words;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        words.leaf1Ecx = ecx;
        words.leaf1Edx = edx;
    }
    // __cpuid_count makes no range check of its own, and a processor asked for a leaf above its
    // maximum may answer with another leaf's data, which would pass for feature bits.
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        words.leaf7Ebx = ebx;
    }
    return words;
}

// One detection per process; the level and the features are written once,
// inside it, and only read afterwards.
std::once_flag g_detection;
std::atomic<CpuLevel> g_level{kCpuLevelInvalid};
std::atomic<CpuFeatures> g_features{0};

void Detect() {
    std::call_once(g_detection, [] {
        const CpuFeatures features = FeaturesFromCpuid(ReadCpuidWords(), &ReadXcr0);
        // The features must be stored before the level. GetCpuLevel takes a non-zero level as
        // proof that detection is done, so with the order reversed another thread could see the
        // level and still load features of 0.
        g_features.exchange(features);
        g_level.exchange(CpuLevelFromFeatures(features));
    });
}

}  // namespace

CpuFeatures FeaturesFromCpuid(const CpuidWords& words, uint64_t (*readXcr0)()) {
    const uint32_t ecx = words.leaf1Ecx;
    const uint32_t edx = words.leaf1Edx;
    CpuFeatures f = 0;
    if (edx & kEdxMmx) f |= kCpuMmx;
    if (edx & kEdxSse) f |= kCpuSse;
    if (edx & kEdxSse2) f |= kCpuSse2;
    if (ecx & kEcxSse3) f |= kCpuSse3;
    if (ecx & kEcxSsse3) f |= kCpuSsse3;
    if (ecx & kEcxSse41) f |= kCpuSse41;
    if (ecx & kEcxSse42) f |= kCpuSse42;
    // Stays 0 without OSXSAVE or without a reader, so both state tests below fail.
    const uint64_t xcr0 = (ecx & kEcxOsxsave) && readXcr0 != nullptr ? readXcr0() : 0;
    // Both bits must be set: a value of 0x3 gives 0x2 under the mask, and AVX, FMA and AVX2 are
    // all left out.
    if ((xcr0 & kXcr0AvxState) == kXcr0AvxState) {
        if (ecx & kEcxAvx) f |= kCpuAvx;
        if (ecx & kEcxFma) f |= kCpuFma;
        if (words.leaf7Ebx & kEbxAvx2) f |= kCpuAvx2;
    }
    // This mask contains the AVX bits too. A value of 0x7 passes the test above but gives 0x6
    // here, not 0xE6, so AVX-512F is left out.
    if ((xcr0 & kXcr0Avx512State) == kXcr0Avx512State && (words.leaf7Ebx & kEbxAvx512f)) f |= kCpuAvx512f;
    return f;
}

CpuLevel CpuLevelFromFeatures(CpuFeatures f) {
    if (f & kCpuAvx512f) return 12;
    if (f & kCpuAvx2) return (f & kCpuFma) ? 11 : 10;
    if (f & kCpuAvx) return 9;
    if (f & kCpuSse42) return 8;
    if (f & kCpuSse41) return 7;
    if (f & kCpuSsse3) return 6;
    if (f & kCpuSse3) return 5;
    if (f & kCpuSse2) return 4;
    if (f & kCpuSse) return 3;
    if (f & kCpuMmx) return 2;
    return 1;
}

const char* CpuLevelName(unsigned level) {
    static constexpr const char* kNames[] = {"invalid", "default", "mmx", "sse",  "sse2",     "sse3",   "ssse3",
                                             "sse41",   "sse42",   "avx", "avx2", "avx2+fma", "avx512f"};
    // The parameter is unsigned, so a negative level converts to a huge number and also yields
    // "invalid".
    return level < sizeof(kNames) / sizeof(kNames[0]) ? kNames[level] : "invalid";
}

const char* FirstMissingFeature(CpuLevel level, CpuFeatures features) {
    // Row i applies from level i + 2 on.
    static constexpr struct {
        CpuFeature feature;
        const char* name;
    } kChecks[] = {{kCpuMmx, "mmx"},     {kCpuSse, "sse"},      {kCpuSse2, "sse2"},      {kCpuSse3, "sse3"},
                   {kCpuSsse3, "ssse3"}, {kCpuSse41, "sse4.1"}, {kCpuSse42, "sse4.2"},   {kCpuAvx, "avx"},
                   {kCpuAvx2, "avx2"},   {kCpuFma, "fma"},      {kCpuAvx512f, "avx512f"}};
    for (int i = 0; i < static_cast<int>(sizeof(kChecks) / sizeof(kChecks[0])); ++i) {
        // Level 10 checks rows 0 to 8, ending at avx2, so a missing FMA is not reported there;
        // level 11 adds the fma row.
        if (level > i + 1 && (features & kChecks[i].feature) == 0) return kChecks[i].name;
    }
    return nullptr;
}

const char* StageBuildName(StageBuild build) {
    switch (build) {
        case StageBuild::kBaseline:
            return "baseline";
        case StageBuild::kSse42:
            return "sse42";
        case StageBuild::kAvx:
            return "avx";
        case StageBuild::kAvx2:
            return "avx2";
        case StageBuild::kAvx512:
            return "avx512";
    }
    return "invalid";
}

StageBuild BuildForLevel(CpuLevel level) {
    if (level >= 12) return StageBuild::kAvx512;
    if (level == 11) return StageBuild::kAvx2;
    if (level >= 9) return StageBuild::kAvx;
    if (level == 8) return StageBuild::kSse42;
    return StageBuild::kBaseline;
}

CpuFeatures BuildFeatures(StageBuild build) {
    constexpr CpuFeatures kBaseline = kCpuMmx | kCpuSse | kCpuSse2;
    constexpr CpuFeatures kSse42 = kBaseline | kCpuSse3 | kCpuSsse3 | kCpuSse41 | kCpuSse42;
    constexpr CpuFeatures kAvx = kSse42 | kCpuAvx;
    constexpr CpuFeatures kAvx2 = kAvx | kCpuAvx2 | kCpuFma;
    switch (build) {
        case StageBuild::kBaseline:
            return kBaseline;
        case StageBuild::kSse42:
            return kSse42;
        case StageBuild::kAvx:
            return kAvx;
        case StageBuild::kAvx2:
            return kAvx2;
        case StageBuild::kAvx512:
            return kAvx2 | kCpuAvx512f;
    }
    return kBaseline;
}

// Starts at the level's build and steps down until every needed flag is present. With AVX2 and FMA
// but no SSSE3, the level is 11, yet builds 3, 2 and 1 all need SSSE3, so the result is baseline.
StageBuild RunnableBuild(CpuLevel level, CpuFeatures features) {
    int build = static_cast<int>(BuildForLevel(level));
    // The baseline build is the x86-64 instruction set, which every processor
    // that loads this code runs.
    while (build > 0) {
        const CpuFeatures needed = BuildFeatures(static_cast<StageBuild>(build));
        if ((features & needed) == needed) break;
        // Relies on the StageBuild values being consecutive and ordered from the lowest
        // instruction set.
        --build;
    }
    return static_cast<StageBuild>(build);
}

CpuLevel GetCpuLevel() {
    const CpuLevel level = g_level.load(std::memory_order_acquire);
    // Detection never stores level 0, since CpuLevelFromFeatures returns at least 1, so 0 can only
    // mean that no result is stored yet.
    if (level != kCpuLevelInvalid) return level;
    Detect();
    return g_level.load(std::memory_order_acquire);
}

CpuFeatures GetCpuFeatures() {
    // Called for its effect: once it returns, the features are stored.
    GetCpuLevel();
    return g_features.load(std::memory_order_acquire);
}

StageBuild SelectedStageBuild() { return RunnableBuild(GetCpuLevel(), GetCpuFeatures()); }

}  // namespace quorvel
