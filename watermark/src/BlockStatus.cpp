/*
 * Turns the findings for one block into a decision: leave the status alone, report a change (1),
 * or ask for resynchronisation (2, or 3 when the payload is due).
 */
#include "watermark/BlockStatus.hpp"

namespace AudioWM {

BlockStatusDecision DecideBlockStatus(const BlockStatusInput& in) {
    BlockStatusDecision out;
    const auto resync = [&] {
        out.status = in.payloadDue ? 3 : 2;
        out.resynchronise = true;
        return out;
    };
    const auto change = [&] {
        out.status = 1;
        return out;
    };
    if (!in.ready || in.layerCount == 0) return out;

    const std::int32_t k = in.currentLayer;
    // The presence flag counts for layer 0 alone; the payload flag counts for any layer.
    bool go = in.payloadFlag || (k == 0 && in.presenceFlag);
    const bool match = in.resyncAsked && k == in.lastDecided;
    // Already in step with the watermark found?
    bool inSync = false;
    if (k != 0) {
        inSync = in.detectedPosition == 0 && match;
    } else if (in.packetCounter == 0 && static_cast<std::uint32_t>(in.queuedSymbols) == in.columnPosition) {
        inSync = in.symbolIndex == 0 && match;
    }

    bool aligned = false;
    bool cleared = false;
    bool layerStep = true;  // the layer rule below applies
    if (inSync) {
        if (!go) {
            if (k <= 0) return out;
            return resync();
        }
        cleared = true;
    } else if (in.holderResync && go) {
        go = in.payloadDue;
    } else if (k > 0) {
        if (in.payloadDue) return change();
        return out;
    } else if (in.holderResync) {
        return out;
    } else {
        go = go && in.payloadDue;
        layerStep = false;
    }
    if (layerStep && in.layerCount > 1) {
        // Layer 0 resynchronises here even when go has just been cleared because no payload is
        // due.
        if (k <= 0) return resync();
        aligned = k == in.lastDecided;
        // A higher layer equal to the one last decided goes ahead without any flag, and then as a
        // resynchronisation.
        go = go || aligned;
    }
    if (!go) return out;
    if (aligned || cleared) return resync();
    return change();
}

}  // namespace AudioWM
