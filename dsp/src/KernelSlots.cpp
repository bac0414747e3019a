// The kernel slots, their registration and the self-dispatching entry points.
//
// The slots are defined here, next to the static initialiser that fills
// them: whatever uses a slot links this file and therefore runs the
// registration at load time. Until then each slot holds a first-use stub
// (constant-initialised, so valid even during other files' static
// initialisation) that runs the registration and calls on through the slot.

#include <cstring>
#include <string>
#include <type_traits>

#include "KernelLevels.hpp"
#include "KernelRegistration.hpp"

namespace {

template <auto& Slot, typename Fn>
struct FirstUse;

template <auto& Slot, typename R, typename... Args>
struct FirstUse<Slot, R(Args...)> {
    static R Call(Args... args) {
        RegisterKernelVariants();
        return Slot(args...);
    }
};

template <auto& Slot>
constexpr auto FirstUseOf() {
    using Fn = std::remove_pointer_t<std::remove_reference_t<decltype(Slot)>>;
    return &FirstUse<Slot, Fn>::Call;
}

}  // namespace

#define LUMO_DEFINE_KERNEL_SLOT(op) decltype(zirb_##op) zirb_##op = FirstUseOf<zirb_##op>();
LUMO_KERNEL_OP_LIST(LUMO_DEFINE_KERNEL_SLOT)
#undef LUMO_DEFINE_KERNEL_SLOT

namespace {

// Offers one operation's variants from the highest level down: l9 (AVX2),
// e9 (AVX), y8 (SSE4.2), m7 (SSE3), then under the baseline mask the SSE2
// compile, named m7 as well. The square root has no l9 or e9 variant and the
// power spectrum no l9 variant.
template <typename Fn>
void OfferVariants(CpuDispatchRegistry& registry, KernelSlot<Fn>* slot, const char* op,
                   KernelSlot<Fn> KernelLevelTable::*field) {
    const std::string slotName = std::string("zirb_") + op;
    bool withL9 = true;
    bool withE9 = true;
    if (strcmp(op, "ippsSqrt_32f_I") == 0) {
        withL9 = false;
        withE9 = false;
    } else if (strcmp(op, "ippsPowerSpectr_32fc") == 0) {
        withL9 = false;
    }
    auto offer = [&](const KernelLevelTable& table, const char* prefix, uint32_t mask) {
        const std::string variantName = prefix + std::string(op);
        KernelRegistration::Register(registry, slot, slotName.c_str(), table.*field, variantName.c_str(), mask);
    };
    if (withL9) {
        offer(lumo_kernels_l9::kTable, "l9_", kLevelAvx2);
    }
    if (withE9) {
        offer(lumo_kernels_e9::kTable, "e9_", kLevelAvx);
    }
    offer(lumo_kernels_y8::kTable, "y8_", kLevelSse42);
    offer(lumo_kernels_m7::kTable, "m7_", kLevelSse3);
    offer(lumo_kernels_baseline::kTable, "m7_", kLevelBaseline);
}

void RegisterAll(CpuDispatchRegistry& registry, KernelLevelTable* shadow) {
#define LUMO_OFFER_KERNEL(op) \
    OfferVariants(registry, shadow != nullptr ? &shadow->op : &::zirb_##op, #op, &KernelLevelTable::op);
    LUMO_KERNEL_OP_LIST(LUMO_OFFER_KERNEL)
#undef LUMO_OFFER_KERNEL
}

const KernelLevelTable& BestTable() {
    static const KernelLevelTable& table = KernelTableForLevels(CpuDispatchRegistry::Instance().GetLevelFlags());
    return table;
}

// Fills the slots while the library loads, before any of its threads exist.
[[maybe_unused]] const bool kRegisteredAtLoad = (RegisterKernelVariants(), true);

}  // namespace

void RegisterKernelVariants() {
    static const bool registered = (RegisterKernelVariants(CpuDispatchRegistry::Instance()), true);
    (void)registered;
}

void RegisterKernelVariants(CpuDispatchRegistry& registry) { RegisterAll(registry, nullptr); }

void RegisterKernelVariantsInto(CpuDispatchRegistry& registry, KernelLevelTable& slots) {
    RegisterAll(registry, &slots);
}

const KernelLevelTable& KernelTableForLevels(uint32_t levelFlags) {
    if (levelFlags & kLevelAvx2) {
        return lumo_kernels_l9::kTable;
    }
    if (levelFlags & kLevelAvx) {
        return lumo_kernels_e9::kTable;
    }
    if (levelFlags & kLevelSse42) {
        return lumo_kernels_y8::kTable;
    }
    if (levelFlags & kLevelSse3) {
        return lumo_kernels_m7::kTable;
    }
    return lumo_kernels_baseline::kTable;
}

KernelStatus ippsMagnitude_32fc(const Complex32f* src, float* dst, int len) {
    return BestTable().ippsMagnitude_32fc(src, dst, len);
}

KernelStatus ippsMul_32f_I(const float* src, float* srcDst, int len) {
    return BestTable().ippsMul_32f_I(src, srcDst, len);
}

KernelStatus ippsZero_32f(float* dst, int len) { return BestTable().ippsZero_32f(dst, len); }

KernelStatus ippsZero_32fc(Complex32f* dst, int len) { return BestTable().ippsZero_32fc(dst, len); }

KernelStatus ippsSqrSumMaxIndx_32f(const float* src, int len, float* sum, float* max, int* index) {
    return BestTable().ippsSqrSumMaxIndx_32f(src, len, sum, max, index);
}

KernelStatus ippsLn_32f_A21(const float* src, float* dst, int len) { return BestTable().ippsLn_32f_A21(src, dst, len); }

KernelStatus ippsAsin_32f_A21(const float* src, float* dst, int len) {
    return BestTable().ippsAsin_32f_A21(src, dst, len);
}

KernelStatus ippsAtan2_32f_A21(const float* srcY, const float* srcX, float* dst, int len) {
    return BestTable().ippsAtan2_32f_A21(srcY, srcX, dst, len);
}

KernelStatus ippsSinCos_32f_A21(const float* src, float* dstSin, float* dstCos, int len) {
    return BestTable().ippsSinCos_32f_A21(src, dstSin, dstCos, len);
}
