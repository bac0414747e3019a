// What liblumofileaudioembedder shows: its create and destroy functions, both
// as C functions and as functions of the QuorvelMedia namespace (a caller may
// bind either), the configuration record, and the type information of the
// interfaces it hands out. Everything else in the library stays local to it
// (see the root CMakeLists.txt).

#include <typeinfo>

#include "embedder_api/FileLibrary.hpp"
#include "embedder_api/LumoFileAudioEmbedder.hpp"
#include "online/Config.hpp"
#include "support/Export.hpp"

namespace QuorvelMedia {

LUMO_EXPORT Config g_config;

LUMO_EXPORT AUDIOSDK_Error CreateLumoFileAudioEmbedder(const char*, const char*, IEmbedderListener* listener,
                                                       ILumoFileAudioEmbedder** out, const char*) {
    return FileLibrary::Create(listener, out);
}

LUMO_EXPORT AUDIOSDK_Error CreateOnlineLumoFileAudioEmbedder(IEmbedderListener* listener, ILumoFileAudioEmbedder** out,
                                                             const char* login, const char* password, int port,
                                                             const char* address) {
    return FileLibrary::CreateOnline(listener, out, login, password, port, address);
}

LUMO_EXPORT AUDIOSDK_Error DestroyLumoFileAudioEmbedder(ILumoFileAudioEmbedder*& embedder) {
    return FileLibrary::Destroy(embedder);
}

// Naming the interfaces' type information here makes this object define it,
// visible, ahead of the library's archives (the base interfaces' comes with
// their derived ones').
[[gnu::used]] static const std::type_info* const kInterfaceTypes[] = {
    &typeid(ILumoFileAudioEmbedder),
    &typeid(ILumoFileAudioEmbedder::IEmbedderParameters),
    &typeid(IEmbedderListener),
};

}  // namespace QuorvelMedia

extern "C" {

LUMO_EXPORT QuorvelMedia::AUDIOSDK_Error QuorvelMedia_CreateLumoFileAudioEmbedder(
    const char* reserved1, const char* reserved2, QuorvelMedia::IEmbedderListener* listener,
    QuorvelMedia::ILumoFileAudioEmbedder** out, const char* reserved3) {
    return QuorvelMedia::CreateLumoFileAudioEmbedder(reserved1, reserved2, listener, out, reserved3);
}

LUMO_EXPORT QuorvelMedia::AUDIOSDK_Error QuorvelMedia_CreateOnlineLumoFileAudioEmbedder(
    QuorvelMedia::IEmbedderListener* listener, QuorvelMedia::ILumoFileAudioEmbedder** out, const char* login,
    const char* password, int port, const char* address) {
    return QuorvelMedia::CreateOnlineLumoFileAudioEmbedder(listener, out, login, password, port, address);
}

// The caller's pointer is passed by address; a null address is refused.
LUMO_EXPORT QuorvelMedia::AUDIOSDK_Error QuorvelMedia_DestroyLumoFileAudioEmbedder(
    QuorvelMedia::ILumoFileAudioEmbedder** embedder) {
    if (embedder == nullptr) return QuorvelMedia::AUDIOSDK_ERROR_BAD_OBJECT_TYPE;
    return QuorvelMedia::DestroyLumoFileAudioEmbedder(*embedder);
}

}  // extern "C"
