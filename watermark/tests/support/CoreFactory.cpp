/*
 * Builds the payload descriptor for a CoreConfig, creates a core handle from it and starts
 * marking; the caller must delete the handle.
 */
#include <cmath>
#include <vector>

#include "CoreConfigs.hpp"

namespace lumo_test {

aspm_emb_handle* CreateCore(const CoreConfig& core, std::uint64_t key, std::int32_t channels) {
    const AudioWM::ConfigParams& c = core.config;
    auto descriptor = BuildPayload(core);
    if (!descriptor) return nullptr;
    // Rounds up to whole symbols: 28 identifier bits at 5 per symbol give 6, so arg2 is 8 when
    // other bits follow and 7 when none do.
    const auto symbols = static_cast<std::int32_t>(
        std::ceil(static_cast<float>(c.identifierBits) / static_cast<float>(core.symbolBits)));
    const std::int32_t arg2 = symbols + ((c.splitPayload || c.identifierBits < c.totalBits) ? 2 : 1);
    aspm_emb_handle* handle = nullptr;
    aspm_emb_create(std::move(descriptor), key, channels, c.signal, false, &handle, c.sampleRate, c.cyclicStep,
                    static_cast<std::int32_t>(c.packetSamples / c.signal.symbolLength), arg2);
    aspm_emb_start_marking(handle);
    aspm_emb_set_peak_detection(handle, c.peakDetection);
    return handle;
}

}  // namespace lumo_test
