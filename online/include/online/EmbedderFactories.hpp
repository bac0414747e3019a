#pragma once

// What the create and destroy functions of both embedder libraries share:
// building an embedder object (and logging it on, online) so that a failure
// leaves nothing behind, and destroying one only when it is of the library's
// own class. The functions' first argument checks are the libraries' own.

#include <exception>
#include <memory>

#include "embedder_api/EmbedderInterfaces.hpp"

namespace QuorvelMedia {

// An offline embedder in *out; on a standard exception *out is null and the
// result HandleException's (11 by default).
template <class Impl, class Interface>
AUDIOSDK_Error BuildOfflineEmbedder(IEmbedderListener* listener, Interface** out) {
    try {
        *out = new Impl(listener, "", "", 0, "", false);
        return AUDIOSDK_NO_ERROR;
    } catch (const std::exception&) {
        *out = nullptr;
        return HandleException(listener, AUDIOSDK_ERROR_CREATION_FAILED);
    }
}

// 20 for a null listener, 2 for a null out, login, password or address
// (no event, *out untouched); otherwise an online embedder that has logged
// on, or *out null and the failure's code.
template <class Impl, class Interface>
AUDIOSDK_Error BuildOnlineEmbedder(IEmbedderListener* listener, Interface** out, const char* login,
                                   const char* password, int port, const char* address) {
    if (listener == nullptr) return AUDIOSDK_ERROR_NULL_LISTENER;
    if (out == nullptr || address == nullptr || login == nullptr || password == nullptr) {
        return AUDIOSDK_ERROR_NULL_POINTER;
    }
    std::unique_ptr<Impl> embedder;
    try {
        embedder = std::make_unique<Impl>(listener, login, password, port, address, true);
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

// 4 for a null pointer or an object of another class (left alone); else the
// object is deleted (its destructor finalises a running job) and the
// caller's pointer nulled.
template <class Impl, class Interface>
AUDIOSDK_Error DestroyEmbedder(Interface*& embedder) {
    if (embedder == nullptr) return AUDIOSDK_ERROR_BAD_OBJECT_TYPE;
    auto* object = dynamic_cast<Impl*>(embedder);
    if (object == nullptr) return AUDIOSDK_ERROR_BAD_OBJECT_TYPE;
    delete object;
    embedder = nullptr;
    return AUDIOSDK_NO_ERROR;
}

}  // namespace QuorvelMedia
