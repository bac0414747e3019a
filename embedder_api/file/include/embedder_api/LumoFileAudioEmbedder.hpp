#pragma once

// The exported interface of liblumofileaudioembedder: the file-mode embedder,
// which watermarks one finite job (a file, or a programme of known
// duration), writes a per-job XML report and, when created for online use,
// registers the job with the online job service.
//
// The base order and each view's slot order are the calling contract between
// separately built programs (the object pointer is converted to the base
// views under the platform's standard class layout):
//   ILumoEmbedder (the object pointer): channel lists, SetChannelName, then
//                                       GetEmbedderParameters
//   IFileEmbedder:  AddMetadata, SetReportPath, SetInputFileName,
//                   SetReportStatus
//   IAudioEmbedder: Initialize, Finalize(), Finalize(const char**),
//                   AddAudioBuffer, EnableRecord
//   IThreadManager: SetThreadCPUAffinity, SetThreadPriority
//   IOnlineEmbedder: SendReport
//
// A job: GetEmbedderParameters (required) and its setters, SetInputFileName
// (required), SetReportPath, AddMetadata, SetChannelName (offline),
// EnableRecord, thread settings; Initialize; AddAudioBuffer for all audio;
// SetReportStatus; then Finalize() offline or Finalize(const char**) online
// (the other one answers 10). The object can then run the next job.
//
// SetReportStatus(false, ...) ends the job as failed: its report says NOK and
// the online job ends failed (or canceled for a manual stop). A caller that
// cannot store the marked audio says so this way, also from its listener's
// OnData while Finalize flushes the last audio: the report is written after
// that flush. A failure stands: a later SetReportStatus(true, ...) does not
// make the job good again. A job with less than 4.096 s of marked audio, none
// at all included, fails at SetReportStatus (alarm 63) and its report says
// NOK. A job whose status was never set ends with the two report alarms
// (120) and leaves no report file.

#include <atomic>

#include "embedder_api/EmbedderInterfaces.hpp"
#include "support/Export.hpp"

namespace QuorvelMedia {

class LUMO_EXPORT ILumoFileAudioEmbedder : public ILumoEmbedder,
                                           public IFileEmbedder,
                                           public IAudioEmbedder,
                                           public IThreadManager,
                                           public IOnlineEmbedder {
public:
    // The job's parameters; the embedder owns the object. The setters send no
    // event (the object has no listener); on an online embedder the four file
    // setters answer 10 once the object was handed out.
    class LUMO_EXPORT IEmbedderParameters : public IAudioEmbedder::IAudioEmbedderParameters,
                                            public IFileEmbedder::IFileEmbedderParameters {
    public:
        ~IEmbedderParameters() override = default;
        virtual AUDIOSDK_Error SetUniqueContentId(const char* id) = 0;
        virtual AUDIOSDK_Error SetMetadataFilePath(const char* path) = 0;
        virtual AUDIOSDK_Error SetFileDuration(long long seconds) = 0;
    };

    ~ILumoFileAudioEmbedder() override = default;
    // The same object on every call, valid until the embedder is destroyed.
    virtual AUDIOSDK_Error GetEmbedderParameters(IEmbedderParameters*& parameters) = 0;
};

// The library's create and destroy functions. The plain exports with C
// linkage (QuorvelMedia_CreateLumoFileAudioEmbedder, ...) only call these.
//
// Offline: the three reserved texts are not read (null is fine). 2 for a null
// out, 20 for a null listener (no event, *out untouched); 11 (with an alarm)
// when the embedder cannot be built, for instance because its settings file
// is unusable.
AUDIOSDK_Error CreateLumoFileAudioEmbedder(const char* reserved1, const char* reserved2, IEmbedderListener* listener,
                                           ILumoFileAudioEmbedder** out, const char* reserved3);
// Online: 20 for a null listener, 2 for a null out, login, password or
// address; otherwise builds the embedder and logs on; any failure leaves
// *out null and no object behind (43 refused log-on, 47 unreachable
// service, 42 missing values).
AUDIOSDK_Error CreateOnlineLumoFileAudioEmbedder(IEmbedderListener* listener, ILumoFileAudioEmbedder** out,
                                                 const char* login, const char* password, int port,
                                                 const char* address);
// 4 for a null or foreign pointer. Finalises a job still running (its report
// and online end included), destroys the embedder and nulls the pointer.
AUDIOSDK_Error DestroyLumoFileAudioEmbedder(ILumoFileAudioEmbedder*& embedder);

}  // namespace QuorvelMedia

extern "C" {
typedef QuorvelMedia::AUDIOSDK_Error (*QuorvelMedia_CreateLumoFileAudioEmbedder_t)(
    const char*, const char*, QuorvelMedia::IEmbedderListener*, QuorvelMedia::ILumoFileAudioEmbedder**, const char*);
typedef QuorvelMedia::AUDIOSDK_Error (*QuorvelMedia_CreateOnlineLumoFileAudioEmbedder_t)(
    QuorvelMedia::IEmbedderListener*, QuorvelMedia::ILumoFileAudioEmbedder**, const char*, const char*, int,
    const char*);
typedef QuorvelMedia::AUDIOSDK_Error (*QuorvelMedia_DestroyLumoFileAudioEmbedder_t)(
    QuorvelMedia::ILumoFileAudioEmbedder**);
typedef const char* (*QuorvelMedia_GetVersion_t)();
// Both libraries: QuorvelMedia_SetAbandonFlag names the flag that the online
// requests of the calling thread watch, and returns the one named before.
typedef const std::atomic<bool>* (*QuorvelMedia_SetAbandonFlag_t)(const std::atomic<bool>*);
}
