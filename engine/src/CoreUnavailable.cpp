#include "engine/WatermarkCore.hpp"

// Stand-in until the core boundary's implementation is part of the build.
namespace AudioWM {

CoreFactory DefaultCoreFactory() {
    return [](ConfigParams&, const std::function<void(const char*, std::int32_t)>& alarm,
              bool* payloadFailed) -> std::unique_ptr<IWatermarkCore> {
        *payloadFailed = false;
        alarm("The watermark core is not part of this build", 5);
        return nullptr;
    };
}

std::string CoreVersionText() { return "unavailable"; }

}  // namespace AudioWM
