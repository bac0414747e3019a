// The processor-feature query behind the kernel registry's level flags.
// Built with baseline flags: it runs before anything is known of the processor.

#include <cpuid.h>

#include "dsp/KernelSlots.hpp"

namespace {

// XCR0 bits: the OS saves the SSE (bit 1) and AVX (bit 2) register state.
constexpr uint64_t kXcr0SseAvxState = 0x6;

uint64_t ReadXcr0() {
    uint32_t eax = 0;
    uint32_t edx = 0;
    // XGETBV with ECX = 0; only executed when CPUID reports OSXSAVE.
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

}  // namespace

KernelStatus QueryCpuFeatures(uint64_t* featureMask) {
    if (featureMask == nullptr) {
        return kKernelNullPtrErr;
    }
    *featureMask = 0;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf < 1 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return kKernelNoErr;
    }
    uint64_t mask = 0;
    if (edx & bit_MMX) mask |= kCpuMmx;
    if (edx & bit_SSE) mask |= kCpuSse;
    if (edx & bit_SSE2) mask |= kCpuSse2;
    if (ecx & bit_SSE3) mask |= kCpuSse3;
    if (ecx & bit_SSSE3) mask |= kCpuSsse3;
    if (ecx & bit_MOVBE) mask |= kCpuMovbe;
    if (ecx & bit_SSE4_1) mask |= kCpuSse41;
    if (ecx & bit_SSE4_2) mask |= kCpuSse42;
    if (ecx & bit_AVX) mask |= kCpuAvx;
    const bool hasFma = (ecx & bit_FMA) != 0;
    if ((ecx & bit_OSXSAVE) && (ReadXcr0() & kXcr0SseAvxState) == kXcr0SseAvxState) {
        mask |= kCpuAvxOsEnabled;
    }
    if (maxLeaf >= 7) {
        unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
        __cpuid_count(7, 0, a7, b7, c7, d7);
        // The AVX2 kernels are built with FMA; a processor without it must
        // not be offered them.
        if ((b7 & bit_AVX2) && hasFma) {
            mask |= kCpuAvx2;
        }
    }
    *featureMask = mask;
    return kKernelNoErr;
}
