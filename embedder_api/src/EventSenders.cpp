/*
 * Wraps a code and a text into an event for the listener and hands the code back, so callers can
 * report and return in one statement.
 */
#include "embedder_api/EmbedderInterfaces.hpp"

namespace QuorvelMedia {

namespace {

AUDIOSDK_Error Send(IEmbedderListener* listener, EmbedderEventType type, AUDIOSDK_Error code,
                    const std::string& message) {
    // Without a listener the caller's code is lost and this one is returned, even for information
    // events.
    if (listener == nullptr) return AUDIOSDK_ERROR_NULL_LISTENER;
    // The event and its text live just for this call; a listener that needs them later must copy
    // them.
    const EmbedderEvent event{type, code, message.c_str()};
    try {
        listener->OnEvent(&event);
    } catch (...) {
        // The listener's failure is its own; the operation reports its code.
    }
    return code;
}

}  // namespace

AUDIOSDK_Error SendAlarmEvent(IEmbedderListener* listener, AUDIOSDK_Error code, const std::string& message) {
    return Send(listener, EMBEDDER_EVENT_ALARM, code, message);
}

AUDIOSDK_Error SendWarningEvent(IEmbedderListener* listener, AUDIOSDK_Error code, const std::string& message) {
    return Send(listener, EMBEDDER_EVENT_WARNING, code, message);
}

AUDIOSDK_Error SendInfoEvent(IEmbedderListener* listener, const std::string& message) {
    return Send(listener, EMBEDDER_EVENT_INFORMATION, AUDIOSDK_NO_ERROR, message);
}

}  // namespace QuorvelMedia
