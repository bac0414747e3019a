#include "engine/LayerConfig.hpp"
#include "engine/WatermarkCore.hpp"
#include "watermark/MathHelpers.hpp"

namespace AudioWM {

PayloadPartSizes ComputePayloadPartSizes(const ConfigParams& config) {
    PayloadPartSizes sizes;
    // A split layout without time-code or extra bits has nothing to alternate
    // with: it sends its identifier in every packet.
    const std::int32_t rest = config.totalBits - config.identifierBits;
    sizes.unsplit = !(config.splitPayload && config.identifierBits != 0 && rest > 0);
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
