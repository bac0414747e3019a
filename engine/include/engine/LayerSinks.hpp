#pragma once

// The three sinks through which the layer embedder reports to the engine:
// layer alarms, marked output buffers and (in PayloadEventManager.hpp) payload
// events.

#include <cstdint>

#include "dsp/SampleBuffer.hpp"

namespace AudioWM {

// A problem seen inside the layer embedder. The engine maps kind and severity
// to a result code and an alarm level.
struct LayerAlarm {
    std::int32_t severity = 0;  // 0 and 1 alarm, 2 warning, above information
    std::int32_t kind = 0;
    const char* text = "";
};

class AWM_AlarmManager {
public:
    virtual ~AWM_AlarmManager() = default;
    virtual std::int32_t OnLayerAlarm(const LayerAlarm& alarm) = 0;
};

// Receives every marked buffer, in input order, on the output thread.
class AWM_Box {
public:
    virtual ~AWM_Box() = default;
    virtual void ReceiveBuffer(AWM_SampleBuffer* buffer) = 0;
};

}  // namespace AudioWM
