// The registry that fills each kernel slot with the variant of the highest
// processor level the machine supports.

#include <cstring>

#include "KernelRegistration.hpp"

namespace {

struct LevelName {
    uint32_t mask;
    const char* name;
};

// Highest first, as GetHighestLevel searches.
constexpr LevelName kLevelNames[] = {
    {kLevelAvx2, "AVX2"},     {kLevelAvx, "AVX"},      {kLevelSse42, "SSE-4.2"},
    {kLevelSse41, "SSE-4.1"}, {kLevelSsse3, "SSSE-3"}, {kLevelSse3, "SSE-3"},
    {kLevelSse2, "SSE-2"},    {kLevelSse, "SSE"},      {kLevelMmx, "MMX"},
};

// Bit number of a single-bit level mask from 1 to 512, or -1.
int EntryIndexOf(uint32_t levelMask) {
    for (int bit = 0; bit < 10; ++bit) {
        if (levelMask == (1u << bit)) {
            return bit;
        }
    }
    return -1;
}

}  // namespace

uint32_t LevelFlagsFromFeatures(uint64_t featureMask, int queryStatus) {
    uint32_t flags = kLevelBaseline;
    if (queryStatus != 0) {
        return flags;
    }
    if (featureMask & kCpuMmx) flags |= kLevelMmx;
    if (featureMask & kCpuSse) flags |= kLevelSse;
    if (featureMask & kCpuSse2) flags |= kLevelSse2;
    if (featureMask & kCpuSse3) flags |= kLevelSse3;
    if (featureMask & kCpuSsse3) flags |= kLevelSsse3;
    if (featureMask & kCpuSse41) flags |= kLevelSse41;
    if (featureMask & kCpuSse42) flags |= kLevelSse42;
    const bool osAvx = (featureMask & kCpuAvxOsEnabled) != 0;
    if ((featureMask & kCpuAvx) && osAvx) flags |= kLevelAvx;
    if ((featureMask & kCpuAvx2) && osAvx) flags |= kLevelAvx2;
    return flags;
}

CpuDispatchRegistry& CpuDispatchRegistry::Instance() {
    // Function-local statics: thread-safe one-time creation; the registry is
    // destroyed at process exit, the slots keep their values.
    struct FeatureQuery {
        uint64_t mask = 0;
        KernelStatus status = kKernelNoErr;
    };
    static const FeatureQuery query = [] {
        FeatureQuery q;
        q.status = QueryCpuFeatures(&q.mask);
        return q;
    }();
    static CpuDispatchRegistry registry(query.mask, query.status);
    return registry;
}

CpuDispatchRegistry::CpuDispatchRegistry(uint64_t featureMask, int queryStatus)
    : levelFlags_(LevelFlagsFromFeatures(featureMask, queryStatus)) {}

CpuDispatchRegistry::~CpuDispatchRegistry() = default;

bool KernelRegistration::Offer(CpuDispatchRegistry& registry, const void* slot, const char* slotName,
                               KernelFunction implementation, const char* variantName, uint32_t levelMask) {
    auto& records = registry.records_;
    auto found = records.find(slot);
    if (found == records.end()) {
        auto record = std::make_unique<KernelSlotRecord>();
        record->slot = slot;
        if (slotName != nullptr) {
            record->slotName = std::make_unique<std::string>(slotName);
        }
        found = records.emplace(slot, std::move(record)).first;
    }
    KernelSlotRecord& record = *found->second;

    const int entry = EntryIndexOf(levelMask);
    if (entry < 0) {
        return false;
    }
    KernelVariantEntry& variant = record.variants[entry];
    // An entry keeps the first variant offered for it. An empty name would
    // leave the entry free, so it is not stored either.
    if (variant.name.empty() && variantName != nullptr && variantName[0] != '\0') {
        variant.name = variantName;
        variant.implementation = implementation;
    }
    // The slot follows the highest supported offer so far, even when the
    // entry was already taken.
    if (levelMask >= record.level && (levelMask & registry.levelFlags_) != 0) {
        record.level = levelMask;
        return true;
    }
    return false;
}

int32_t CpuDispatchRegistry::GetHighestLevel(uint32_t* level) const {
    if (level == nullptr) {
        return -1;
    }
    for (const LevelName& candidate : kLevelNames) {
        if (levelFlags_ & candidate.mask) {
            *level = candidate.mask;
            return 0;
        }
    }
    return -1;
}

const KernelSlotRecord* KernelRegistration::FindRecord(const CpuDispatchRegistry& registry, const void* slot) {
    auto found = registry.records_.find(slot);
    return found == registry.records_.end() ? nullptr : found->second.get();
}

int32_t SimdLevelName(char* buffer, uint32_t* capacity) {
    return SimdLevelName(CpuDispatchRegistry::Instance(), buffer, capacity);
}

int32_t SimdLevelName(const CpuDispatchRegistry& registry, char* buffer, uint32_t* capacity) {
    if (capacity == nullptr) {
        return -1;
    }
    uint32_t level = 0;
    if (registry.GetHighestLevel(&level) != 0) {
        return -1;
    }
    const char* name = "Not detected";
    for (const LevelName& candidate : kLevelNames) {
        if (candidate.mask == level) {
            name = candidate.name;
        }
    }
    // The capacity asked for is one more than the name and its NUL need.
    const uint32_t required = static_cast<uint32_t>(strlen(name)) + 2;
    if (buffer == nullptr) {
        *capacity = required;
        return 0;
    }
    if (*capacity < required) {
        return -1;
    }
    memcpy(buffer, name, strlen(name) + 1);
    return 0;
}
