#pragma once

// Receiving end of the layer embedder's events. The embedder side passes
// every event to OnLayerEvent, which the engine overrides. The read side (mode
// 1) interprets events read back from marked audio into readings and reports
// stable payload values, timestamps and the "Not marked" and "Marked But Not
// Identified" states through the same OnLayerEvent.
//
// No locking: the engine's override locks what it shares; the read side
// serves one caller thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "support/Int128.hpp"

namespace AudioWM {

struct LayerEvent {
    std::int32_t kind = 5;  // read side: 1 timestamp, 2 payload, 3 not marked, 4 unidentified, 5 none
    std::int32_t layer = -1;
    std::string text;
    AL::Type::Int128 value{0};
    std::int32_t delay = 0;
    std::int64_t time = 0;  // ms, or seconds when the manager works in seconds
    float confidence = 0.0f;
    bool continues = false;
    std::int64_t readingStart = 0;
};

}  // namespace AudioWM

class PayloadEventManager {
public:
    struct ReadingEntry {
        std::int64_t time = 0;  // ms
        AL::Type::Int128 value{0};
        float confidence = 0.0f;
        std::int32_t layer = 0;
    };

    static constexpr const char* kEndOfReadingText = "End of the reading process";
    static constexpr std::size_t kMaxListEntries = 5;

    PayloadEventManager();
    virtual ~PayloadEventManager() = default;

    // Receives every event (embedder side) or interpreted event (read side).
    virtual std::int32_t OnLayerEvent(AudioWM::LayerEvent& event) = 0;

    void Reset();
    // minutes <= 1440: window = minutes x 60000, mode 1, true; else mode 0,
    // false. Then Reset and store the seconds flag.
    bool Configure(bool seconds, std::int32_t windowMinutes);
    std::int32_t Submit(AudioWM::LayerEvent& event, bool end);
    // Periodic check of the read side; true when something was due.
    bool Tick(std::int64_t now);
    std::int32_t EndReading(std::int64_t time);
    std::int32_t Deliver(AudioWM::LayerEvent& event, std::int64_t now);

    static std::int64_t ToMilliseconds(std::int64_t value, bool seconds) { return seconds ? value * 1000 : value; }
    static std::int64_t FromMilliseconds(std::int64_t value, bool seconds) { return seconds ? value / 1000 : value; }
    static void Int128FromUnsigned(AL::Type::Int128& target, std::uint64_t value);
    static float ListConfidence(const std::vector<ReadingEntry>& list);
    static std::int32_t CountDifferentHexDigits(const AL::Type::Int128& a, const AL::Type::Int128& b,
                                                std::int32_t digits);
    // Appends, or replaces the fifth entry of a full list keeping the larger
    // confidence.
    static void AddEntry(std::vector<ReadingEntry>& list, const ReadingEntry& entry);

    bool IsDue(std::int64_t now) const;

    std::int32_t GetMode() const { return mode_; }
    std::int32_t GetWindow() const { return window_; }
    std::int32_t GetGap() const { return gap_; }

protected:
    std::int32_t Interpret(AudioWM::LayerEvent& event);
    std::int32_t Emit(AudioWM::LayerEvent& event, bool forced, bool useSaved, bool final, std::int64_t now);
    void ApplyDelay(AudioWM::LayerEvent& event);
    void SaveLists();

    std::int32_t mode_ = 0;
    float tolerance_ = 4000.0f;
    bool synchronised_ = false;
    bool seconds_ = true;
    std::int64_t reference_[2] = {0, 0};
    bool restarted_ = false;
    std::int64_t firstPayloadOffset_ = 0;
    bool notMarkedIdle_ = true;
    bool unidentifiedIdle_ = true;
    bool payloadPending_ = true;
    bool timestampPending_ = true;
    std::int32_t gap_ = 30000;
    std::int32_t window_ = 86400000;
    std::int64_t lastDelivery_ = 0;
    std::int64_t lastStateTime_ = 0;
    std::vector<ReadingEntry> payloads_;
    std::vector<ReadingEntry> timestamps_;
    AudioWM::LayerEvent lastNotMarked_;
    AudioWM::LayerEvent lastUnidentified_;
    std::vector<ReadingEntry> savedPayloads_;
    std::vector<ReadingEntry> savedTimestamps_;
    std::int64_t savedReference_[2] = {0, 0};
    bool endFlag_ = false;
};
