// The live library's create and destroy functions. They stay inside the
// library: its plain exports call them.

#include "live/LumoLiveAudioEmbedder.hpp"
#include "live/LumoLiveAudioEmbedderImpl.hpp"
#include "online/EmbedderFactories.hpp"

namespace QuorvelMedia {

// Hands the work of building and destroying to shared templates, instantiated here with the live
// implementation class. The offline create tests the listener before the out pointer, so a call
// with both null gets the null-listener code. The online create has no test of its own and passes
// every argument on as it came.
AUDIOSDK_Error CreateLumoLiveAudioEmbedder(const char*, const char*, IEmbedderListener* listener,
                                           ILumoLiveAudioEmbedder** out, const char*) {
    if (listener == nullptr) return AUDIOSDK_ERROR_NULL_LISTENER;
    if (out == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
    return BuildOfflineEmbedder<CLumoLiveAudioEmbedderImpl>(listener, out);
}

AUDIOSDK_Error CreateOnlineLumoLiveAudioEmbedder(IEmbedderListener* listener, ILumoLiveAudioEmbedder** out,
                                                 const char* login, const char* password, int port,
                                                 const char* address) {
    return BuildOnlineEmbedder<CLumoLiveAudioEmbedderImpl>(listener, out, login, password, port, address);
}

AUDIOSDK_Error DestroyLumoLiveAudioEmbedder(ILumoLiveAudioEmbedder*& embedder) {
    // The pointer goes on by reference, which is what lets the caller's own variable be nulled.
    return DestroyEmbedder<CLumoLiveAudioEmbedderImpl>(embedder);
}

}  // namespace QuorvelMedia
