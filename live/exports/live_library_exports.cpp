// What liblumoliveaudioembedder shows: its create and destroy functions as C
// functions, the configuration record and the type information of the
// interfaces it hands out. Everything else, the namespaced functions behind
// the C ones included, stays local to the library (see the root
// CMakeLists.txt).

#include <typeinfo>

#include "live/LumoLiveAudioEmbedder.hpp"
#include "online/Config.hpp"
#include "support/Export.hpp"

namespace QuorvelMedia {

LUMO_EXPORT Config g_config;

// Naming the interfaces' type information here makes this object define it,
// visible, ahead of the library's archives.
[[gnu::used]] static const std::type_info* const kInterfaceTypes[] = {
    &typeid(ILumoLiveAudioEmbedder),
    &typeid(ILumoLiveAudioEmbedder::IEmbedderParameters),
    &typeid(IEmbedderListener),
};

}  // namespace QuorvelMedia

extern "C" {

LUMO_EXPORT QuorvelMedia::AUDIOSDK_Error QuorvelMedia_CreateLumoLiveAudioEmbedder(
    const char* reserved1, const char* reserved2, QuorvelMedia::IEmbedderListener* listener,
    QuorvelMedia::ILumoLiveAudioEmbedder** out, const char* reserved3) {
    return QuorvelMedia::CreateLumoLiveAudioEmbedder(reserved1, reserved2, listener, out, reserved3);
}

LUMO_EXPORT QuorvelMedia::AUDIOSDK_Error QuorvelMedia_CreateOnlineLumoLiveAudioEmbedder(
    QuorvelMedia::IEmbedderListener* listener, QuorvelMedia::ILumoLiveAudioEmbedder** out, const char* login,
    const char* password, int port, const char* address) {
    return QuorvelMedia::CreateOnlineLumoLiveAudioEmbedder(listener, out, login, password, port, address);
}

// The caller's pointer is passed by address; a null address is refused.
LUMO_EXPORT QuorvelMedia::AUDIOSDK_Error QuorvelMedia_DestroyLumoLiveAudioEmbedder(
    QuorvelMedia::ILumoLiveAudioEmbedder** embedder) {
    if (embedder == nullptr) return QuorvelMedia::AUDIOSDK_ERROR_BAD_OBJECT_TYPE;
    return QuorvelMedia::DestroyLumoLiveAudioEmbedder(*embedder);
}

}  // extern "C"
