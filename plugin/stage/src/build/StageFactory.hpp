#pragma once

// The stages of one build, by chunk size. Each throws std::runtime_error
// "CreateStages with unsupported IO Frame Count" for a size other than 8, 12,
// 16, 24, 32, 48, 64, 128, 240 or 256.

#include <cstdint>

#include "StageCore.hpp"

namespace quorvel::LUMO_STAGE_NS {

// A configurable stage; no session until its state is loaded or its
// settings change.
StageCore* MakeWatermarkStageBase(CCloudProcessing& instance, CCloudState& state, uint32_t frames);
// A stage whose session starts now, from the settings of now, for good.
StageCore* MakeWatermarkStage(CCloudProcessing& instance, CCloudState& state, uint32_t frames);

// CreateProcessor and CreateStages of this build (see StageBuilds.hpp).

}  // namespace quorvel::LUMO_STAGE_NS
