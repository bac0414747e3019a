#pragma once

// The exported interface of liblumoliveaudioembedder: the live-mode embedder,
// which watermarks a continuous stream and keeps its time code on the wall
// clock (ResynchronizeTimecode realigns it).
//
// The base order and each view's slot order are the calling contract between
// separately built programs:
//   IAudioEmbedder (the object pointer): Initialize, Finalize(),
//                  Finalize(const char**), AddAudioBuffer, EnableRecord, then
//                  GetEmbedderParameters and AddMetadata
//   ILumoEmbedder:  channel lists, SetChannelName
//   ILiveEmbedder:  ResynchronizeTimecode
//   IThreadManager: SetThreadCPUAffinity, SetThreadPriority
//   IOnlineEmbedder: SendReport
//
// A stream: GetEmbedderParameters (required) with the sample format,
// SetChannelName (offline) or AddMetadata with the job's JSON metadata
// (online), Initialize, AddAudioBuffer for the stream, ResynchronizeTimecode
// when wanted, then Finalize() offline or Finalize(const char**) online.

#include "embedder_api/EmbedderInterfaces.hpp"
#include "support/Export.hpp"

namespace QuorvelMedia {

class LUMO_EXPORT ILumoLiveAudioEmbedder : public IAudioEmbedder,
                                           public ILumoEmbedder,
                                           public ILiveEmbedder,
                                           public IThreadManager,
                                           public IOnlineEmbedder {
public:
    // The sample format only; the embedder owns the object.
    class LUMO_EXPORT IEmbedderParameters : public IAudioEmbedder::IAudioEmbedderParameters {
    public:
        ~IEmbedderParameters() override = default;
    };

    ~ILumoLiveAudioEmbedder() override = default;
    // The same object on every call, valid until the embedder is destroyed.
    virtual AUDIOSDK_Error GetEmbedderParameters(IEmbedderParameters*& parameters) = 0;
    // The job's JSON metadata (online); replaces the text given before.
    virtual AUDIOSDK_Error AddMetadata(const char* metadata) = 0;
};

// The library's create and destroy functions, reached through their plain
// exports (QuorvelMedia_CreateLumoLiveAudioEmbedder, ...).
//
// Offline: 20 for a null listener, 2 for a null out (no event, *out
// untouched); the reserved texts are not read.
AUDIOSDK_Error CreateLumoLiveAudioEmbedder(const char* reserved1, const char* reserved2, IEmbedderListener* listener,
                                           ILumoLiveAudioEmbedder** out, const char* reserved3);
// Online: as the offline one, 2 also for a null login, password or address;
// the embedder logs on before it is handed out.
AUDIOSDK_Error CreateOnlineLumoLiveAudioEmbedder(IEmbedderListener* listener, ILumoLiveAudioEmbedder** out,
                                                 const char* login, const char* password, int port,
                                                 const char* address);
// 4 for a null or foreign pointer; finalises a running stream, destroys the
// embedder and nulls the pointer.
AUDIOSDK_Error DestroyLumoLiveAudioEmbedder(ILumoLiveAudioEmbedder*& embedder);

}  // namespace QuorvelMedia

extern "C" {
typedef QuorvelMedia::AUDIOSDK_Error (*QuorvelMedia_CreateLumoLiveAudioEmbedder_t)(
    const char*, const char*, QuorvelMedia::IEmbedderListener*, QuorvelMedia::ILumoLiveAudioEmbedder**, const char*);
typedef QuorvelMedia::AUDIOSDK_Error (*QuorvelMedia_CreateOnlineLumoLiveAudioEmbedder_t)(
    QuorvelMedia::IEmbedderListener*, QuorvelMedia::ILumoLiveAudioEmbedder**, const char*, const char*, int,
    const char*);
typedef QuorvelMedia::AUDIOSDK_Error (*QuorvelMedia_DestroyLumoLiveAudioEmbedder_t)(
    QuorvelMedia::ILumoLiveAudioEmbedder**);
}
