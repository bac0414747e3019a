#include <gtest/gtest.h>

#include "watermark/BlockStatus.hpp"

namespace {

using AudioWM::BlockStatusInput;
using AudioWM::DecideBlockStatus;

// The status the block analysis reports, for the detector and clock states
// that lead to each outcome.
TEST(BlockStatusTest, DecisionTable) {
    struct Case {
        const char* what;
        BlockStatusInput in;
        int status;
        bool resync;
    };
    const auto with = [](auto change) {
        BlockStatusInput in;
        change(in);
        return in;
    };
    const Case cases[] = {
        {"not ready", with([](auto& s) { s.ready = false, s.payloadDue = true; }), 0, false},
        {"no layers", with([](auto& s) { s.layerCount = 0, s.payloadDue = true; }), 0, false},
        // Without a detector (one layer, flags 1, no requests): a due payload
        // is changed now, nothing otherwise.
        {"one layer, due", with([](auto& s) { s.payloadDue = true; }), 1, false},
        {"one layer, not due", with([](auto&) {}), 0, false},
        {"one layer, nothing marks", with([](auto& s) { s.payloadFlag = s.presenceFlag = false, s.payloadDue = true; }),
         0, false},
        // The caller's resynchronisation while the clock is at a packet start
        // with nothing queued beyond the column: resynchronise (P = 0).
        {"asked, in step", with([](auto& s) { s.resyncAsked = true; }), 2, true},
        {"asked, in step, due", with([](auto& s) { s.resyncAsked = s.payloadDue = true; }), 3, true},
        {"asked, queue off the column", with([](auto& s) { s.resyncAsked = true, s.queuedSymbols = 2; }), 0, false},
        {"asked, second part", with([](auto& s) { s.resyncAsked = true, s.packetCounter = 1; }), 0, false},
        {"asked, mid packet", with([](auto& s) { s.resyncAsked = true, s.symbolIndex = 3; }), 0, false},
        // The detector asks for resynchronisation: only a due payload goes on,
        // as a change.
        {"detector asks, due", with([](auto& s) { s.holderResync = s.payloadDue = true; }), 1, false},
        {"detector asks, not due", with([](auto& s) { s.holderResync = true; }), 0, false},
        {"detector asks, nothing marks",
         with([](auto& s) { s.holderResync = true, s.payloadFlag = s.presenceFlag = false, s.payloadDue = true; }), 0,
         false},
        // Several layers, layer k > 0 to watermark.
        {"layer 2, due, not in step", with([](auto& s) { s.layerCount = 4, s.currentLayer = 2, s.payloadDue = true; }),
         1, false},
        {"layer 2, not due", with([](auto& s) { s.layerCount = 4, s.currentLayer = 2; }), 0, false},
        {"layer 2, in step at position 0",
         with([](auto& s) { s.layerCount = 4, s.currentLayer = s.lastDecided = 2, s.resyncAsked = true; }), 2, true},
        {"layer 2, in step, nothing marks", with([](auto& s) {
             s.layerCount = 4, s.currentLayer = s.lastDecided = 2, s.resyncAsked = true;
             s.payloadFlag = s.presenceFlag = false;
         }),
         2, true},
        {"layer 2 asked, position not 0", with([](auto& s) {
             s.layerCount = 4, s.currentLayer = s.lastDecided = 2, s.resyncAsked = true, s.detectedPosition = 512;
         }),
         0, false},
        {"layer 2, detector asks, decided layer",
         with([](auto& s) { s.layerCount = 4, s.currentLayer = s.lastDecided = 2, s.holderResync = true; }), 2, true},
        {"layer 2, detector asks, other layer decided", with([](auto& s) {
             s.layerCount = 4, s.currentLayer = 2, s.lastDecided = 1, s.holderResync = true, s.payloadDue = true;
         }),
         1, false},
        // Several layers at layer 0: the in-step case resynchronises.
        {"layer 0 of 4, asked, in step", with([](auto& s) { s.layerCount = 4, s.resyncAsked = true; }), 2, true},
        {"layer 0 of 4, due", with([](auto& s) { s.layerCount = 4, s.payloadDue = true; }), 1, false},
        {"layer 0 of 4, detector asks, due",
         with([](auto& s) { s.layerCount = 4, s.holderResync = s.payloadDue = true; }), 3, true},
        {"layer 0 of 4, presence only",
         with([](auto& s) { s.layerCount = 4, s.payloadFlag = false, s.payloadDue = true; }), 1, false},
    };
    for (const Case& c : cases) {
        const auto d = DecideBlockStatus(c.in);
        EXPECT_EQ(d.status, c.status) << c.what;
        EXPECT_EQ(d.resynchronise, c.resync) << c.what;
    }
}

}  // namespace
