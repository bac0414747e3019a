#include "engine/LayerConfig.hpp"
#include "engine/WatermarkCore.hpp"
#include "watermark/MathHelpers.hpp"

namespace AudioWM {

PayloadPartSizes ComputePayloadPartSizes(const ConfigParams& config) {
    PayloadPartSizes sizes;
    const std::int32_t rest = config.totalBits - config.identifierBits - config.extraBits;
    // A split layout without time-code bits has nothing to alternate with: it
    // sends its identifier in every packet.
    sizes.unsplit = !config.splitPayload || rest <= 0 || config.identifierBits <= 0;
    if (sizes.unsplit) {
        sizes.first = config.totalBits;
        sizes.second = 0;
    } else {
        sizes.first =
            PadToMultiple(config.identifierBits, config.extraBits, config.bitsPerSymbol + config.cyclicShiftBits);
        sizes.second = config.totalBits - sizes.first;
    }
    return sizes;
}

}  // namespace AudioWM
