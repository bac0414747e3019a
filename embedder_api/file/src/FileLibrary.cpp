/*
 * Three free functions make and end a file embedder through shared factory templates: two build
 * the same implementation class, offline or online, and the third takes it down.
 */
#include "embedder_api/FileLibrary.hpp"

#include "embedder_api/LumoFileAudioEmbedderImpl.hpp"
#include "online/EmbedderFactories.hpp"

namespace QuorvelMedia::FileLibrary {

AUDIOSDK_Error Create(IEmbedderListener* listener, ILumoFileAudioEmbedder** out) {
    // out is checked before listener, so with both null the caller gets the null pointer error.
    if (out == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
    if (listener == nullptr) return AUDIOSDK_ERROR_NULL_LISTENER;
    return BuildOfflineEmbedder<CLumoFileAudioEmbedderImpl>(listener, out);
}

AUDIOSDK_Error CreateOnline(IEmbedderListener* listener, ILumoFileAudioEmbedder** out, const char* login,
                            const char* password, int port, const char* address) {
    return BuildOnlineEmbedder<CLumoFileAudioEmbedderImpl>(listener, out, login, password, port, address);
}

AUDIOSDK_Error Destroy(ILumoFileAudioEmbedder*& embedder) {
    return DestroyEmbedder<CLumoFileAudioEmbedderImpl>(embedder);
}

}  // namespace QuorvelMedia::FileLibrary
