#pragma once

// What the file-mode library's exported create and destroy functions do.
// The export object of the library defines the exported functions (the only
// objects whose symbols the library shows) and calls these.

#include "embedder_api/LumoFileAudioEmbedder.hpp"

namespace QuorvelMedia::FileLibrary {

AUDIOSDK_Error Create(IEmbedderListener* listener, ILumoFileAudioEmbedder** out);
AUDIOSDK_Error CreateOnline(IEmbedderListener* listener, ILumoFileAudioEmbedder** out, const char* login,
                            const char* password, int port, const char* address);
AUDIOSDK_Error Destroy(ILumoFileAudioEmbedder*& embedder);

}  // namespace QuorvelMedia::FileLibrary
