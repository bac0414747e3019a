#pragma once

// The class interfaces of the embedder libraries. A caller gets an embedder
// object from a library's create function and talks to it only through these
// interfaces; outcomes come back through the caller's IEmbedderListener.
//
// The layouts are the calling contract between separately built libraries:
// the order of the virtual operations (after the two destructor slots), their
// argument types and their results must not change. Every operation returns
// an AUDIOSDK_Error (0 success) unless noted otherwise; an operation that
// fails has sent an alarm with the same code before returning, except where
// its class says otherwise.
//
// The interfaces are marked for export so that a library that names them as
// its interface carries their type information (see the libraries' export
// objects).

#include <cstdint>
#include <string>

#include <sched.h>

#include "embedder_api/ResultCodes.hpp"
#include "support/Export.hpp"

namespace QuorvelMedia {

enum EmbedderEventType : int32_t {
    EMBEDDER_EVENT_INFORMATION = 0,
    EMBEDDER_EVENT_WARNING = 1,
    EMBEDDER_EVENT_ALARM = 2,
};

// Passed to IEmbedderListener::OnEvent. The record and its text belong to the
// sender and live only during the call; a listener copies what it keeps.
struct EmbedderEvent {
    EmbedderEventType type;
    AUDIOSDK_Error code;  // always 0 for information
    const char* message;  // NUL-terminated UTF-8
};

// Implemented by the caller, who owns it; it must outlive the embedder.
// OnEvent and OnData may run at the same time on different threads (the
// caller's and the engine's).
class LUMO_EXPORT IEmbedderListener {
public:
    virtual ~IEmbedderListener() = default;
    virtual void OnEvent(const EmbedderEvent* event) = 0;
    // Watermarked audio, valid during the call, with the user value given to
    // the AddAudioBuffer call that carried it.
    virtual void OnData(const char* data, uint64_t bytes, const void* userValue) = 0;
};

class LUMO_EXPORT IAudioEmbedder {
public:
    virtual ~IAudioEmbedder() = default;
    virtual AUDIOSDK_Error Initialize() = 0;
    virtual AUDIOSDK_Error Finalize() = 0;
    // The report text belongs to the embedder.
    virtual AUDIOSDK_Error Finalize(const char** report) = 0;
    // The audio stays the caller's; the user value comes back with its output.
    virtual AUDIOSDK_Error AddAudioBuffer(const char* data, unsigned long bytes, const void* userValue) = 0;
    virtual AUDIOSDK_Error EnableRecord(const char* folder) = 0;

    // Audio format; no listener, so failures send no event.
    class LUMO_EXPORT IAudioEmbedderParameters {
    public:
        virtual ~IAudioEmbedderParameters() = default;
        virtual AUDIOSDK_Error SetBitsPerSample(int bitsPerSample) = 0;
        virtual AUDIOSDK_Error SetChannels(int channels) = 0;
    };
};

class LUMO_EXPORT IFileEmbedder {
public:
    virtual ~IFileEmbedder() = default;
    virtual AUDIOSDK_Error AddMetadata(const char* metadata) = 0;
    virtual AUDIOSDK_Error SetReportPath(const char* folder) = 0;
    virtual AUDIOSDK_Error SetInputFileName(const char* fileName) = 0;
    virtual AUDIOSDK_Error SetReportStatus(bool first, bool second) = 0;

    class LUMO_EXPORT IFileEmbedderParameters {
    public:
        virtual ~IFileEmbedderParameters() = default;
        virtual AUDIOSDK_Error SetFileOffset(double seconds) = 0;
    };
};

class LUMO_EXPORT ILumoEmbedder {
public:
    virtual ~ILumoEmbedder() = default;
    // The names belong to the embedder.
    virtual AUDIOSDK_Error GetChannelNameList(char**& names, unsigned long& count) = 0;
    virtual AUDIOSDK_Error GetChannelNameIDList(char**& names, long long*& identifiers, unsigned long& count) = 0;
    virtual AUDIOSDK_Error SetChannelName(const char* channelName) = 0;
};

class LUMO_EXPORT ILiveEmbedder {
public:
    virtual ~ILiveEmbedder() = default;
    virtual AUDIOSDK_Error ResynchronizeTimecode() = 0;
};

class LUMO_EXPORT IThreadManager {
public:
    // The same numbers as the Linux policies; any other value is rejected.
    enum eSchedulerPolicy : int32_t {
        eSchedOther = SCHED_OTHER,
        eSchedFifo = SCHED_FIFO,
        eSchedRoundRobin = SCHED_RR,
    };

    virtual ~IThreadManager() = default;
    // 0: all processors.
    virtual AUDIOSDK_Error SetThreadCPUAffinity(unsigned long processorMask) = 0;
    virtual AUDIOSDK_Error SetThreadPriority(eSchedulerPolicy policy, int priority) = 0;
};

class LUMO_EXPORT IOnlineEmbedder {
public:
    virtual ~IOnlineEmbedder() = default;
    // The report text (JSON) that Finalize(const char**) gave.
    virtual AUDIOSDK_Error SendReport(const char* report) = 0;
};

// Event senders of the API layer. Each builds the event on its own stack with
// the message pointing into the caller's text, calls OnEvent once and returns
// as noted; with a null listener nothing is sent and the result is 20.
AUDIOSDK_Error SendAlarmEvent(IEmbedderListener* listener, AUDIOSDK_Error code, const std::string& message);
AUDIOSDK_Error SendWarningEvent(IEmbedderListener* listener, AUDIOSDK_Error code, const std::string& message);
// Type 0, code 0; returns 0.
AUDIOSDK_Error SendInfoEvent(IEmbedderListener* listener, const std::string& message);

}  // namespace QuorvelMedia
