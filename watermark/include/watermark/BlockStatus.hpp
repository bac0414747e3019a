#pragma once

// The decision of the core's block analysis: given the detector's state and
// the symbol clock, whether the caller is to make the pending payload change
// now (status 1), resynchronise to the watermark found in the input (status
// 2, or 3 when a payload was due), or do nothing (0).

#include <cstdint>

namespace AudioWM {

struct BlockStatusInput {
    bool ready = true;              // the detector holder is ready
    std::int32_t layerCount = 1;    // watermark layers the detector tracks
    std::int32_t currentLayer = 0;  // k: the layer to watermark now
    std::int32_t lastDecided = 0;   // the layer of the last decision
    bool payloadFlag = true;        // the detector allows payload marking
    bool presenceFlag = true;       // the detector reports presence
    bool resyncAsked = false;       // the caller asked for resynchronisation
    bool holderResync = false;      // the detector asks for resynchronisation
    std::int32_t detectedPosition = 0;
    std::int32_t packetCounter = 0;
    std::int32_t queuedSymbols = 0;  // in channel 0's scheduler
    std::uint32_t columnPosition = 0;
    std::int32_t symbolIndex = 0;
    bool payloadDue = false;  // the latch of the payload-due test
};

struct BlockStatusDecision {
    std::int32_t status = 0;  // 0, 1, 2 or 3
    // Status 2 or 3: the packet counter becomes 2k, the requests and the
    // latch are cleared and the found position is reported.
    bool resynchronise = false;
};

BlockStatusDecision DecideBlockStatus(const BlockStatusInput& in);

}  // namespace AudioWM
