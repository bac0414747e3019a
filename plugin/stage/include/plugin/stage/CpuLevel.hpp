#pragma once

// The processor's instruction-set level and the choice of stage build.
//
// The stage is compiled five times, each build for one instruction set (see
// StageBuilds.hpp). Which one runs is decided once per process from the
// processor's identification flags. Everything here is compiled with baseline
// flags: it runs before anything is known of the processor.
//
// The choice is made from pure functions of the feature flags, so that every
// processor the tests can describe is covered, not only the one they run on.

#include <cstdint>

namespace quorvel {

// Features as the stage counts them. AVX, FMA, AVX2 and AVX-512F count only
// when the operating system saves the register state they need.
enum CpuFeature : uint32_t {
    kCpuMmx = 1u << 0,
    kCpuSse = 1u << 1,
    kCpuSse2 = 1u << 2,
    kCpuSse3 = 1u << 3,
    kCpuSsse3 = 1u << 4,
    kCpuSse41 = 1u << 5,
    kCpuSse42 = 1u << 6,
    kCpuAvx = 1u << 7,
    kCpuAvx2 = 1u << 8,
    kCpuFma = 1u << 9,
    kCpuAvx512f = 1u << 10,
};
using CpuFeatures = uint32_t;

// The cpuid words the features are read from (leaf 1 ECX and EDX, leaf 7
// sub-leaf 0 EBX); a leaf the processor lacks reads as zeros.
struct CpuidWords {
    uint32_t leaf1Ecx = 0;
    uint32_t leaf1Edx = 0;
    uint32_t leaf7Ebx = 0;
};

// The features the words report. `readXcr0` gives the operating system's
// enabled register state (XGETBV 0); it is called only when the words report
// OSXSAVE, since XGETBV faults otherwise. Without it nothing that needs the
// AVX or AVX-512 state counts.
CpuFeatures FeaturesFromCpuid(const CpuidWords& words, uint64_t (*readXcr0)());

// Levels 0 ("invalid", not yet detected) to 12 ("avx512f").
using CpuLevel = int;
inline constexpr CpuLevel kCpuLevelInvalid = 0;
inline constexpr CpuLevel kCpuLevelAvx2 = 10;  // AVX2 without FMA
inline constexpr CpuLevel kCpuLevelAvx512f = 12;

// The highest test that holds: AVX-512F 12; AVX2 11 with FMA, else 10; AVX 9;
// SSE4.2 8; SSE4.1 7; SSSE3 6; SSE3 5; SSE2 4; SSE 3; MMX 2; otherwise 1.
// A higher feature decides alone, whatever else is missing.
CpuLevel CpuLevelFromFeatures(CpuFeatures features);

// "invalid", "default", "mmx", "sse", "sse2", "sse3", "ssse3", "sse41",
// "sse42", "avx", "avx2", "avx2+fma", "avx512f"; "invalid" above 12.
const char* CpuLevelName(unsigned level);

// The first feature that `level` implies and `features` lacks, in the order
// mmx, sse, sse2, sse3, ssse3, sse4.1, sse4.2, avx, avx2, fma, avx512f; null
// when none is missing.
const char* FirstMissingFeature(CpuLevel level, CpuFeatures features);

// The five builds, from the lowest instruction set.
enum class StageBuild : int { kBaseline = 0, kSse42 = 1, kAvx = 2, kAvx2 = 3, kAvx512 = 4 };
inline constexpr int kStageBuildCount = 5;

// "baseline", "sse42", "avx", "avx2", "avx512".
const char* StageBuildName(StageBuild build);

// The build the level names: 12 and above AVX-512, 11 AVX2, 9 and 10 AVX,
// 8 SSE4.2, below 8 baseline.
StageBuild BuildForLevel(CpuLevel level);

// Every feature the build's code may use.
CpuFeatures BuildFeatures(StageBuild build);

// The build that runs: the level's build, or the highest build below it whose
// whole instruction set the processor offers. A processor that reports
// AVX-512F but hides FMA has level 12 yet runs the AVX build, since the
// AVX-512 build uses FMA instructions.
StageBuild RunnableBuild(CpuLevel level, CpuFeatures features);

// This processor, detected once per process (concurrent first callers wait
// for the detection); afterwards read without a lock.
CpuLevel GetCpuLevel();
CpuFeatures GetCpuFeatures();
StageBuild SelectedStageBuild();

}  // namespace quorvel
