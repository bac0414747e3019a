// The kernel registry: level flags, the Register rules, the variant chosen per
// processor level, the level name, and the slots filled at load.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KernelLevels.hpp"
#include "KernelRegistration.hpp"
#include "dsp/KernelSlots.hpp"

namespace {

// This combination yields flags 1023: bits 0 to 9, the baseline plus nine instruction set levels.
// kCpuAvxOsEnabled stands apart from kCpuAvx because the processor having AVX and the OS saving
// its registers are two separate conditions.
constexpr uint64_t kAllFeatures = kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3 | kCpuMovbe | kCpuSse41 |
                                  kCpuSse42 | kCpuAvx | kCpuAvxOsEnabled | kCpuAvx2;
// Yields 0xFF, the baseline bit plus levels 2 to 128. kCpuMovbe is absent and the flags still come
// out full, since that bit adds no level.
constexpr uint64_t kUpToSse42 = kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3 | kCpuSse41 | kCpuSse42;

// One processor as the registry sees it: the feature mask, the status of the query that delivered
// it, and the level flags expected. Any non-zero status here, negative or positive, leaves just
// flag 1.
struct FlagCase {
    uint64_t features;
    int status;
    uint32_t flags;
};

// Levels are independent bits, not a ladder: kCpuSse3 alone gives 0x11, which is 1 + 16, without
// the MMX, SSE and SSE2 bits in between. AVX needs both its own bit and the OS bit, so kUpToSse42
// | kCpuAvx stays at 0xFF.
TEST(KernelRegistryTest, LevelFlagsFollowTheFeatureMask) {
    const FlagCase cases[] = {
        {0, 0, 1},
        {kAllFeatures, 0, 1023},
        {kAllFeatures, -1, 1},  // a failed query leaves the baseline alone
        {kAllFeatures, 5, 1},
        {kUpToSse42, 0, 0xFF},
        {kUpToSse42 | kCpuAvx, 0, 0xFF},                       // AVX not saved by the OS
        {kUpToSse42 | kCpuAvx | kCpuAvx2, 0, 0xFF},            // nor AVX2
        {kUpToSse42 | kCpuAvxOsEnabled | kCpuAvx2, 0, 0x2FF},  // AVX2 needs only OS support
        {kUpToSse42 | kCpuAvx | kCpuAvxOsEnabled, 0, 0x1FF},
        {kCpuMovbe | 0x400 | 0x1000 | 0x4000 | 0x10000 | (1ull << 40), 0, 1},  // unnamed bits ignored
        {kCpuSse3, 0, 0x11},
        {kCpuSse41, 0, 0x41},
    };
    for (const FlagCase& c : cases) {
        // The flags are checked through the constructor and through the free function, so the two
        // must keep the same rules.
        CpuDispatchRegistry registry(c.features, c.status);
        EXPECT_EQ(registry.GetLevelFlags(), c.flags) << std::hex << c.features << " status " << c.status;
        EXPECT_EQ(LevelFlagsFromFeatures(c.features, c.status), c.flags);
    }
}

// The highest level above the baseline and its printable name. A null name marks the processor
// that has the baseline alone; GetHighestLevel then returns -1 and there is no name to give.
struct NameCase {
    uint64_t features;
    int32_t highestResult;
    uint32_t highest;
    const char* name;
};

TEST(KernelRegistryTest, HighestLevelAndItsName) {
    const NameCase cases[] = {
        {kAllFeatures, 0, 512, "AVX2"},
        {kUpToSse42 | kCpuAvx | kCpuAvxOsEnabled, 0, 256, "AVX"},
        {kUpToSse42, 0, 128, "SSE-4.2"},
        {kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3 | kCpuSse41, 0, 64, "SSE-4.1"},
        {kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3, 0, 32, "SSSE-3"},
        {kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3, 0, 16, "SSE-3"},
        {kCpuMmx | kCpuSse | kCpuSse2, 0, 8, "SSE-2"},
        {kCpuMmx | kCpuSse, 0, 4, "SSE"},
        {kCpuMmx, 0, 2, "MMX"},
        {0, -1, 0, nullptr},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "baseline only");
        CpuDispatchRegistry registry(c.features, 0);
        uint32_t highest = 0;
        EXPECT_EQ(registry.GetHighestLevel(&highest), c.highestResult);
        // A null output is refused even on processors that do have a level.
        EXPECT_EQ(registry.GetHighestLevel(nullptr), -1);

        uint32_t capacity = 0;
        if (c.name == nullptr) {
            // With the baseline alone both forms of the call fail: the size query with a null
            // buffer, and the real call with ample room, which must leave the buffer as it was.
            EXPECT_EQ(SimdLevelName(registry, nullptr, &capacity), -1);
            char buffer[16] = "untouched";
            capacity = sizeof buffer;
            EXPECT_EQ(SimdLevelName(registry, buffer, &capacity), -1);
            EXPECT_STREQ(buffer, "untouched");
            continue;
        }
        EXPECT_EQ(highest, c.highest);
        // The required size is the length plus two, one more than the string and its terminator
        // take. "SSE-4.2" has 7 characters, so 9 is demanded.
        const uint32_t required = static_cast<uint32_t>(strlen(c.name)) + 2;
        // A null buffer turns the call into a size query: capacity comes in as 0 and goes out as
        // the required size.
        EXPECT_EQ(SimdLevelName(registry, nullptr, &capacity), 0);
        EXPECT_EQ(capacity, required);

        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        // For "SSE-4.2" this is 8, which would hold the text and its terminator, yet the call must
        // still fail: the limit is the size reported by the query, not the string's real need.
        capacity = required - 1;  // one short: refused, buffer untouched
        EXPECT_EQ(SimdLevelName(registry, buffer, &capacity), -1);
        EXPECT_EQ(buffer[0], 'x');
        capacity = required;
        EXPECT_EQ(SimdLevelName(registry, buffer, &capacity), 0);
        EXPECT_STREQ(buffer, c.name);
        capacity = 16;  // what the engine passes
        EXPECT_EQ(SimdLevelName(registry, buffer, &capacity), 0);
        EXPECT_STREQ(buffer, c.name);
        EXPECT_EQ(SimdLevelName(registry, buffer, nullptr), -1);
    }
}

// Pins the size as a literal, so the rule of length plus two is also checked without the strlen
// arithmetic of the test above.
TEST(KernelRegistryTest, LevelNameOfASse42ProcessorNeedsNineBytes) {
    CpuDispatchRegistry registry(kUpToSse42, 0);
    uint32_t capacity = 0;
    EXPECT_EQ(SimdLevelName(registry, nullptr, &capacity), 0);
    EXPECT_EQ(capacity, 9u);
    char buffer[16] = "untouched";
    capacity = 8;
    EXPECT_EQ(SimdLevelName(registry, buffer, &capacity), -1);
    EXPECT_STREQ(buffer, "untouched");
}

// Distinct functions to offer, so the slot's content identifies the offer.
KernelStatus First(float*, int) { return static_cast<KernelStatus>(1); }
// The different return values keep the bodies distinct, so a linker that merges identical
// functions cannot give two of them the same address and blur the slot comparisons.
KernelStatus Second(float*, int) { return static_cast<KernelStatus>(2); }
KernelStatus Third(float*, int) { return static_cast<KernelStatus>(3); }

// One slot goes through a series of offers, and each step relies on the state left by the ones
// before, so the order of the Register calls matters. The slot and its record follow different
// rules: an entry in the record keeps its first offer, while the slot takes any supported offer at
// or above the recorded level.
TEST(KernelRegistryTest, RegisterKeepsTheFirstVariantOfAnEntryAndTheHighestSupportedSlot) {
    CpuDispatchRegistry registry(kUpToSse42, 0);  // flags 0xFF
    KernelSlot<KernelStatus(float*, int)> slot = nullptr;

    // Unsupported level: recorded but not written into the slot.
    KernelRegistration::Register(registry, &slot, "zirb_test", &First, "l9_test", kLevelAvx2);
    EXPECT_EQ(slot, nullptr);
    // The record is looked up by the address of the slot. The pointer is kept and read after later
    // Register calls, so a record must stay in place while further offers for its slot arrive.
    const KernelSlotRecord* record = KernelRegistration::FindRecord(registry, &slot);
    ASSERT_NE(record, nullptr);
    // Level 0 means that nothing has been chosen yet. The offer itself sits in entry 9, because an
    // entry's index is the bit position of its level: 512 is 1 << 9.
    EXPECT_EQ(record->level, 0u);
    ASSERT_NE(record->slotName, nullptr);
    EXPECT_EQ(*record->slotName, "zirb_test");
    EXPECT_EQ(record->variants[9].name, "l9_test");

    KernelRegistration::Register(registry, &slot, "zirb_test", &Second, "y8_test", kLevelSse42);
    // Level 128 is within the flags 0xFF and above the recorded 0, so this offer is written to the
    // slot and becomes the recorded level.
    EXPECT_EQ(slot, &Second);
    EXPECT_EQ(record->level, 128u);

    // A second offer under a filled entry keeps the record's first name and
    // implementation, but the slot still follows it.
    KernelRegistration::Register(registry, &slot, "zirb_test", &Third, "y8_other", kLevelSse42);
    EXPECT_EQ(record->variants[7].name, "y8_test");
    EXPECT_EQ(record->variants[7].implementation, reinterpret_cast<KernelFunction>(&Second));
    // An offer at a level equal to the recorded one still replaces the slot. Afterwards the slot
    // holds Third while entry 7 names Second, so the two need not agree after duplicate offers.
    EXPECT_EQ(slot, &Third);

    // Lower levels never replace a higher one.
    KernelRegistration::Register(registry, &slot, "zirb_test", &First, "m7_test", kLevelSse3);
    KernelRegistration::Register(registry, &slot, "zirb_test", &First, "m7_test", kLevelBaseline);
    EXPECT_EQ(slot, &Third);
    EXPECT_EQ(record->level, 128u);
    // Offers that lose to a higher level are still recorded, here in entry 4 for mask 16 and entry
    // 0 for mask 1.
    EXPECT_EQ(record->variants[4].name, "m7_test");
    EXPECT_EQ(record->variants[0].name, "m7_test");

    // Masks that are not a single level bit change nothing.
    for (uint32_t mask : {0u, 3u, 1024u, 0x80000000u}) {
        // 0 has no bit and 3 has two; 1024 and 0x80000000 are single bits, but above 512, the
        // highest level. Such a mask must leave the slot, the level and the entries alone.
        KernelRegistration::Register(registry, &slot, "zirb_test", &First, "bad_test", mask);
        EXPECT_EQ(slot, &Third);
        EXPECT_EQ(record->level, 128u);
    }
    for (const KernelVariantEntry& entry : record->variants) {
        EXPECT_NE(entry.name, "bad_test");
    }
}

// Names are optional and take no part in the choice. An entry counts as free while its name is
// empty, even if an implementation was offered for it, so the later offer can still put its name
// there; being at an equal level, it also takes the slot.
TEST(KernelRegistryTest, RegisterWithoutNamesStillFillsTheSlot) {
    CpuDispatchRegistry registry(0, 0);
    KernelSlot<KernelStatus(float*, int)> slot = nullptr;
    KernelRegistration::Register(registry, &slot, nullptr, &First, nullptr, kLevelBaseline);
    EXPECT_EQ(slot, &First);
    const KernelSlotRecord* record = KernelRegistration::FindRecord(registry, &slot);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->slotName, nullptr);
    EXPECT_TRUE(record->variants[0].name.empty());  // the entry stays free...
    KernelRegistration::Register(registry, &slot, nullptr, &Second, "m7_named", kLevelBaseline);
    EXPECT_EQ(record->variants[0].name, "m7_named");  // ...for a later named offer
    EXPECT_EQ(slot, &Second);
    // The address of a local variable that was never registered as a slot: the lookup gives null
    // and creates no record.
    EXPECT_EQ(KernelRegistration::FindRecord(registry, &record), nullptr);
}

// Which variant each slot holds after registration on a given processor.
struct ChoiceCase {
    const char* label;
    uint64_t features;
    int status;
    uint32_t mask;                  // level of ordinary slots
    const char* prefix;             // their variant prefix
    const KernelLevelTable* table;  // the compile they come from
    uint32_t sqrtMask;
    const char* sqrtPrefix;
    uint32_t powerMask;
    const char* powerPrefix;
};

// This list and the two helpers below expand the same LUMO_KERNEL_OP_LIST, so index i stands for
// the same kernel in all three vectors. The tests depend on that shared order.
std::vector<std::string> OpNames() {
    return {
#define LUMO_NAME(op) #op,
        LUMO_KERNEL_OP_LIST(LUMO_NAME)
#undef LUMO_NAME
    };
}

// Gives the addresses of the table's members, which serve as the slot keys for FindRecord. They
// stay valid just as long as the table itself lives.
std::vector<const void*> ShadowSlots(KernelLevelTable& table) {
    return {
#define LUMO_SHADOW(op) static_cast<const void*>(&table.op),
        LUMO_KERNEL_OP_LIST(LUMO_SHADOW)
#undef LUMO_SHADOW
    };
}

// Copies the pointers as they are at the time of the call, so a table that registration fills must
// be read after it.
std::vector<KernelFunction> TableFunctions(const KernelLevelTable& table) {
    return {
#define LUMO_FUNCTION(op) reinterpret_cast<KernelFunction>(table.op),
        LUMO_KERNEL_OP_LIST(LUMO_FUNCTION)
#undef LUMO_FUNCTION
    };
}

// Not every level has a compile of its own, so the choice falls to the highest supported level
// that has a variant. The SSE3 row has flags 0x7F, but nothing is registered for 64 or 32, so 16
// wins. The SSE2 row has flags 0xF and falls through 8, 4 and 2 to the baseline.
TEST(KernelRegistryTest, EachProcessorGetsTheVariantsOfItsHighestLevel) {
    const ChoiceCase cases[] = {
        {"AVX2", kAllFeatures, 0, 512, "l9_", &lumo_kernels_l9::kTable, 128, "y8_", 256, "e9_"},
        {"AVX without AVX2", kUpToSse42 | kCpuAvx | kCpuAvxOsEnabled, 0, 256, "e9_", &lumo_kernels_e9::kTable, 128,
         "y8_", 256, "e9_"},
        {"AVX and AVX2 not enabled by the OS", kUpToSse42 | kCpuAvx | kCpuAvx2, 0, 128, "y8_", &lumo_kernels_y8::kTable,
         128, "y8_", 128, "y8_"},
        {"SSE3 without SSE4.2", kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3 | kCpuSse41 | kCpuAvx, 0, 16, "m7_",
         &lumo_kernels_m7::kTable, 16, "m7_", 16, "m7_"},
        {"SSE2 only", kCpuMmx | kCpuSse | kCpuSse2, 0, 1, "m7_", &lumo_kernels_baseline::kTable, 1, "m7_", 1, "m7_"},
        {"failed query", kAllFeatures, -1, 1, "m7_", &lumo_kernels_baseline::kTable, 1, "m7_", 1, "m7_"},
    };
    const std::vector<std::string> names = OpNames();
    // Pins the number of kernels: adding one to the list or removing one has to be matched here.
    ASSERT_EQ(names.size(), 43u);
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.label);
        CpuDispatchRegistry registry(c.features, c.status);
        // A zeroed table for each processor, so that a kernel left out of registration shows up as
        // a null pointer in the checks below.
        KernelLevelTable shadow{};
        RegisterKernelVariantsInto(registry, shadow);
        const std::vector<const void*> slots = ShadowSlots(shadow);
        const std::vector<KernelFunction> held = TableFunctions(shadow);
        const std::vector<KernelFunction> expectedTable = TableFunctions(*c.table);
        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            uint32_t mask = c.mask;
            const char* prefix = c.prefix;
            if (names[i] == "ippsSqrt_32f_I") {
                mask = c.sqrtMask;
                prefix = c.sqrtPrefix;
            } else if (names[i] == "ippsPowerSpectr_32fc") {
                mask = c.powerMask;
                prefix = c.powerPrefix;
            }
            const KernelSlotRecord* record = KernelRegistration::FindRecord(registry, slots[i]);
            ASSERT_NE(record, nullptr);
            ASSERT_NE(record->slotName, nullptr);
            EXPECT_EQ(*record->slotName, "zirb_" + names[i]);
            EXPECT_EQ(record->level, mask);
            // The mask has one bit set, so counting its trailing zeros gives the entry index: 256
            // gives 8.
            const int entry = __builtin_ctz(mask);
            EXPECT_EQ(record->variants[entry].name, prefix + names[i]);
            ASSERT_NE(held[i], nullptr);
            EXPECT_EQ(held[i], record->variants[entry].implementation);
            // The expected table belongs to the ordinary level. With AVX2 the square root comes
            // from level 128, so comparing it with the l9 table would be wrong and is skipped.
            if (mask == c.mask) {
                EXPECT_EQ(held[i], expectedTable[i]);
            }
        }
    }
}

// With all features present the records show the whole registration table, including the variants
// that lost. Entries 0 and 4 carry the same m7_ name but come from two different compiles, which
// is why their implementations are compared as well as their names.
TEST(KernelRegistryTest, RecordsListTheVariantsOfTheRegistrationTable) {
    CpuDispatchRegistry registry(kAllFeatures, 0);
    KernelLevelTable shadow{};
    RegisterKernelVariantsInto(registry, shadow);
    const std::vector<std::string> names = OpNames();
    const std::vector<const void*> slots = ShadowSlots(shadow);
    const std::vector<KernelFunction> m7 = TableFunctions(lumo_kernels_m7::kTable);
    const std::vector<KernelFunction> baseline = TableFunctions(lumo_kernels_baseline::kTable);
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const KernelSlotRecord* record = KernelRegistration::FindRecord(registry, slots[i]);
        ASSERT_NE(record, nullptr);
        const bool noL9 = names[i] == "ippsSqrt_32f_I" || names[i] == "ippsPowerSpectr_32fc";
        const bool noE9 = names[i] == "ippsSqrt_32f_I";
        EXPECT_EQ(record->variants[9].name, noL9 ? "" : "l9_" + names[i]);
        EXPECT_EQ(record->variants[8].name, noE9 ? "" : "e9_" + names[i]);
        EXPECT_EQ(record->variants[7].name, "y8_" + names[i]);
        EXPECT_EQ(record->variants[4].name, "m7_" + names[i]);
        EXPECT_EQ(record->variants[0].name, "m7_" + names[i]);
        EXPECT_EQ(record->variants[4].implementation, m7[i]);
        EXPECT_EQ(record->variants[0].implementation, baseline[i]);
        // The levels 2, 4, 8, 32 and 64 have no variants; a processor that stops at one of them
        // uses the next lower registered level.
        for (int entry : {1, 2, 3, 5, 6}) {
            EXPECT_TRUE(record->variants[entry].name.empty());
        }
    }
}

// The global slots hold the process registry's choice, and a registration on
// another registry can be undone by re-running it on the process registry.
TEST(KernelRegistryTest, GlobalSlotsHoldTheProcessChoice) {
    CpuDispatchRegistry& process = CpuDispatchRegistry::Instance();
    EXPECT_EQ(&process, &CpuDispatchRegistry::Instance());
    // An ASSERT that fails in here leaves just this lambda, so the rest of the test still runs and
    // the slots still get restored.
    auto check = [&] {
// The slot must equal the implementation recorded at the chosen level, and that level must be one
// the process registry supports.
#define LUMO_CHECK(op)                                                                        \
    {                                                                                         \
        const KernelSlotRecord* record = KernelRegistration::FindRecord(process, &zirb_##op); \
        ASSERT_NE(record, nullptr) << #op;                                                    \
        ASSERT_NE(record->level, 0u) << #op;                                                  \
        EXPECT_EQ(reinterpret_cast<KernelFunction>(zirb_##op),                                \
                  record->variants[__builtin_ctz(record->level)].implementation)              \
            << #op;                                                                           \
        EXPECT_NE(record->level& process.GetLevelFlags(), 0u) << #op;                         \
    }
        LUMO_KERNEL_OP_LIST(LUMO_CHECK)
#undef LUMO_CHECK
    };
    check();

    // Status -1 leaves this registry with the baseline alone. Registering through it rewrites the
    // global slots, while the records of the process registry stay as they were.
    CpuDispatchRegistry baselineOnly(0, -1);
    RegisterKernelVariants(baselineOnly);
    EXPECT_EQ(zirb_ippsMul_32f, lumo_kernels_baseline::kTable.ippsMul_32f);
    // Puts the process choice back. It works because an offer at the recorded level still writes
    // the slot; without this call, later tests in the same run would go through the baseline
    // kernels.
    RegisterKernelVariants(process);
    RegisterKernelVariants();  // already done at load: nothing changes
    check();
}

TEST(KernelRegistryTest, ProcessorQueryAgreesWithTheCompiler) {
    EXPECT_EQ(QueryCpuFeatures(nullptr), kKernelNullPtrErr);
    uint64_t features = 0;
    ASSERT_EQ(QueryCpuFeatures(&features), kKernelNoErr);
    __builtin_cpu_init();
    EXPECT_EQ((features & kCpuSse2) != 0, __builtin_cpu_supports("sse2") != 0);
    EXPECT_EQ((features & kCpuSse3) != 0, __builtin_cpu_supports("sse3") != 0);
    EXPECT_EQ((features & kCpuSsse3) != 0, __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ((features & kCpuSse41) != 0, __builtin_cpu_supports("sse4.1") != 0);
    EXPECT_EQ((features & kCpuSse42) != 0, __builtin_cpu_supports("sse4.2") != 0);
    // The compiler's answers already include the OS's support of AVX state.
    const bool avx = (features & kCpuAvx) && (features & kCpuAvxOsEnabled);
    EXPECT_EQ(avx, __builtin_cpu_supports("avx") != 0);
    // The expected side also asks for FMA, so the AVX2 bit may be set just where the processor has
    // both.
    const bool avx2 = (features & kCpuAvx2) && (features & kCpuAvxOsEnabled);
    EXPECT_EQ(avx2, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));

    uint32_t flags = CpuDispatchRegistry::Instance().GetLevelFlags();
    // The process registry must have been built from a successful query, hence status 0.
    EXPECT_EQ(flags, LevelFlagsFromFeatures(features, 0));
    uint32_t capacity = 16;
    char name[16];
    int32_t result = SimdLevelName(name, &capacity);
    // A name exists exactly when some bit besides the baseline's is set. The 16 bytes are ample,
    // as the longest names need 9.
    EXPECT_EQ(result == 0, (flags & ~1u) != 0);
}

// The plain ipps names are compared with the table picked from the process flags. The length 19 is
// 2 * 8 + 3, so a loop over eight floats leaves a remainder to be handled too.
TEST(KernelRegistryTest, SelfDispatchingEntryPointsUseTheBestLevel) {
    const KernelLevelTable& best = KernelTableForLevels(CpuDispatchRegistry::Instance().GetLevelFlags());
    Complex32f values[19];
    float magnitudes[19];
    float expected[19];
    for (int i = 0; i < 19; ++i) {
        values[i] = {static_cast<float>(i) - 9.5f, 0.25f * static_cast<float>(i)};
    }
    ASSERT_EQ(ippsMagnitude_32fc(values, magnitudes, 19), kKernelNoErr);
    ASSERT_EQ(best.ippsMagnitude_32fc(values, expected, 19), kKernelNoErr);
    // A comparison of bytes, so even a difference in the last bit from the chosen table would
    // show.
    EXPECT_EQ(memcmp(magnitudes, expected, sizeof expected), 0);

    float product[19];
    for (int i = 0; i < 19; ++i) {
        product[i] = 1.5f;
    }
    ASSERT_EQ(ippsMul_32f_I(magnitudes, product, 19), kKernelNoErr);
    for (int i = 0; i < 19; ++i) {
        // Exact equality is right here, because each element is one float multiplication.
        EXPECT_EQ(product[i], 1.5f * magnitudes[i]);
    }
    ASSERT_EQ(ippsZero_32f(product, 19), kKernelNoErr);
    ASSERT_EQ(ippsZero_32fc(values, 19), kKernelNoErr);
    for (int i = 0; i < 19; ++i) {
        EXPECT_EQ(product[i], 0.0f);
        EXPECT_EQ(values[i].re, 0.0f);
        EXPECT_EQ(values[i].im, 0.0f);
    }
    // The entry points pass on the argument checks: null pointers and lengths below 1 come back as
    // their own error codes.
    EXPECT_EQ(ippsZero_32fc(nullptr, 4), kKernelNullPtrErr);
    EXPECT_EQ(ippsZero_32fc(values, 0), kKernelSizeErr);
    EXPECT_EQ(ippsMul_32f_I(nullptr, product, 4), kKernelNullPtrErr);
    EXPECT_EQ(ippsMagnitude_32fc(values, magnitudes, -1), kKernelSizeErr);
}

}  // namespace
