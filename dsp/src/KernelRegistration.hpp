#pragma once

// The writing side of the kernel registry, private to the kit.
//
// Registration writes the process-wide kernel slots and the registry's
// records. It runs once, during the library's static initialisation, before
// any other thread of the library exists; afterwards every thread reads the
// slots without locking. A registration after load would race with those
// reads, so only the kit's own sources include this header (and its tests,
// which register into registries and slot tables of their own, or repeat the
// process's own choice before any other thread runs).

#include <cstdint>
#include <memory>
#include <string>

#include "dsp/KernelSlots.hpp"

using KernelFunction = void (*)();

struct KernelVariantEntry {
    KernelFunction implementation = nullptr;
    std::string name;  // empty: the entry is free
};

struct KernelSlotRecord {
    uint32_t level = 0;  // mask of the variant in the slot; 0: none written
    const void* slot = nullptr;
    std::unique_ptr<std::string> slotName;  // null when registered without a name
    KernelVariantEntry variants[10];        // indexed by the bit number of the level mask
};

class KernelRegistration {
public:
    // Offers one variant of one operation to `registry`; writes it into the
    // slot when it is the best supported so far.
    template <typename Fn>
    static void Register(CpuDispatchRegistry& registry, KernelSlot<Fn>* slot, const char* slotName, Fn* implementation,
                         const char* variantName, uint32_t levelMask) {
        if (Offer(registry, slot, slotName, reinterpret_cast<KernelFunction>(implementation), variantName, levelMask)) {
            *slot = implementation;
        }
    }

    // The record bookkeeping of Register; returns whether the slot must now
    // hold `implementation`.
    static bool Offer(CpuDispatchRegistry& registry, const void* slot, const char* slotName,
                      KernelFunction implementation, const char* variantName, uint32_t levelMask);

    // The record of a slot, or null when nothing was offered for it.
    static const KernelSlotRecord* FindRecord(const CpuDispatchRegistry& registry, const void* slot);
};

// Offers every variant of every kernel to CpuDispatchRegistry::Instance() and
// so fills the global slots. Runs once per process (during static
// initialisation); further calls do nothing.
void RegisterKernelVariants();

// Offers every variant of every kernel to `registry`, writing the global
// slots by the registry's choice. Re-running it on
// CpuDispatchRegistry::Instance() restores the process's own choice.
void RegisterKernelVariants(CpuDispatchRegistry& registry);
