// Payload event manager: the pass-through mode the engine uses, the read
// side's helpers and its main path (a reading reported after the gap).

#include <gtest/gtest.h>

#include "engine/PayloadEventManager.hpp"

using AudioWM::LayerEvent;

namespace {

class Recorder : public PayloadEventManager {
public:
    std::int32_t OnLayerEvent(LayerEvent& event) override {
        events.push_back(event);
        return 1;
    }
    using PayloadEventManager::Interpret;
    std::vector<LayerEvent> events;
};

PayloadEventManager::ReadingEntry Entry(float confidence) {
    PayloadEventManager::ReadingEntry e;
    e.confidence = confidence;
    return e;
}

LayerEvent Payload(std::int64_t seconds, long long value, float confidence = 0.9f) {
    LayerEvent e;
    e.kind = 2;
    e.layer = 5;
    e.value = AL::Type::Int128(value);
    e.time = seconds;
    e.confidence = confidence;
    e.continues = true;
    return e;
}

}  // namespace

TEST(PayloadEventManager, ConfigureChoosesTheModeByTheWindow) {
    Recorder m;
    EXPECT_EQ(m.GetMode(), 0);
    EXPECT_TRUE(m.Configure(true, 1440));
    EXPECT_EQ(m.GetMode(), 1);
    EXPECT_EQ(m.GetWindow(), 86400000);
    EXPECT_FALSE(m.Configure(true, 1441));
    EXPECT_EQ(m.GetMode(), 0);
    LayerEvent e = Payload(3, 7);
    EXPECT_EQ(m.Submit(e, false), 1);  // mode 0: straight through
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.events[0].time, 3);
}

TEST(PayloadEventManager, ListConfidenceHexDigitsAndFullLists) {
    using M = PayloadEventManager;
    EXPECT_FLOAT_EQ(M::ListConfidence({Entry(0.2f), Entry(0.3f), Entry(0.35f)}), 0.38f);
    EXPECT_FLOAT_EQ(M::ListConfidence({Entry(0.5f), Entry(0.2f), Entry(0.1f)}), 0.8f);
    EXPECT_FLOAT_EQ(M::ListConfidence({Entry(0.39f), Entry(0.1f), Entry(0.1f)}), 0.39f);
    EXPECT_FLOAT_EQ(M::ListConfidence({Entry(0.2f), Entry(0.3f)}), 0.3f);
    EXPECT_EQ(M::CountDifferentHexDigits(AL::Type::Int128(0x1234), AL::Type::Int128(0x1235), 4), 1);
    EXPECT_EQ(M::CountDifferentHexDigits(AL::Type::Int128(0x1234), AL::Type::Int128(0x1243), 4), 2);

    std::vector<M::ReadingEntry> list;
    for (int i = 0; i < 5; ++i) M::AddEntry(list, Entry(0.1f * static_cast<float>(i)));
    auto sixth = Entry(0.05f);
    sixth.time = 99;
    M::AddEntry(list, sixth);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4].time, 99);
    EXPECT_FLOAT_EQ(list[4].confidence, 0.4f);

    AL::Type::Int128 value;
    M::Int128FromUnsigned(value, 18446744073709551615ull);
    EXPECT_EQ(value, AL::Type::Int128(std::string("18446744073709551615")));
}

// A stable payload value is reported once the gap has passed since its first
// entry; the clock going back by more than 2.5 s also makes it due.
TEST(PayloadEventManager, AReadingIsReportedAfterTheGap) {
    Recorder m;
    m.Configure(true, 10);
    LayerEvent first = Payload(100, 0x1234);
    EXPECT_EQ(m.Submit(first, false), 0);
    EXPECT_FALSE(m.IsDue(100000 + 29999));
    EXPECT_TRUE(m.IsDue(100000 + 30000));
    EXPECT_TRUE(m.IsDue(100000 - 2501));
    for (int t = 110; t <= 130; t += 10) {
        LayerEvent again = Payload(t, 0x1234);
        m.Submit(again, false);
    }
    bool reported = false;
    for (const auto& e : m.events)
        reported |= e.kind == 2 && e.text == "Payload value" && e.value == AL::Type::Int128(0x1234);
    EXPECT_TRUE(reported);
    // The end of the reading reports a state event and resets.
    m.EndReading(200);
    EXPECT_EQ(m.events.back().kind, 3);
}
