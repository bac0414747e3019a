#include "embedder_api/FileLibrary.hpp"

#include <memory>

#include "embedder_api/LumoFileAudioEmbedderImpl.hpp"

namespace QuorvelMedia::FileLibrary {

AUDIOSDK_Error Create(IEmbedderListener* listener, ILumoFileAudioEmbedder** out) {
    if (out == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
    if (listener == nullptr) return AUDIOSDK_ERROR_NULL_LISTENER;
    try {
        *out = new CLumoFileAudioEmbedderImpl(listener, "", "", 0, "", false);
        return AUDIOSDK_NO_ERROR;
    } catch (const std::exception&) {
        *out = nullptr;
        return HandleException(listener, AUDIOSDK_ERROR_CREATION_FAILED);
    }
}

AUDIOSDK_Error CreateOnline(IEmbedderListener* listener, ILumoFileAudioEmbedder** out, const char* login,
                            const char* password, int port, const char* address) {
    if (listener == nullptr) return AUDIOSDK_ERROR_NULL_LISTENER;
    if (out == nullptr || address == nullptr || login == nullptr || password == nullptr) {
        return AUDIOSDK_ERROR_NULL_POINTER;
    }
    std::unique_ptr<CLumoFileAudioEmbedderImpl> embedder;
    try {
        embedder = std::make_unique<CLumoFileAudioEmbedderImpl>(listener, login, password, port, address, true);
        if (const AUDIOSDK_Error r = embedder->OnlineInit(); r != AUDIOSDK_NO_ERROR) {
            *out = nullptr;
            return r;
        }
    } catch (const std::exception&) {
        embedder.reset();
        *out = nullptr;
        return HandleException(listener, AUDIOSDK_ERROR_CREATION_FAILED);
    }
    *out = embedder.release();
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error Destroy(ILumoFileAudioEmbedder*& embedder) {
    if (embedder == nullptr) return AUDIOSDK_ERROR_BAD_OBJECT_TYPE;
    auto* object = dynamic_cast<CLumoFileAudioEmbedderImpl*>(embedder);
    if (object == nullptr) return AUDIOSDK_ERROR_BAD_OBJECT_TYPE;
    // The destructor finalises a job that is still running.
    delete object;
    embedder = nullptr;
    return AUDIOSDK_NO_ERROR;
}

}  // namespace QuorvelMedia::FileLibrary
