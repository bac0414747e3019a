// Compiled once into each embedder library; holds what differs between the
// file-mode and the live-mode library.
//
// The version registry and the build constants live in the static
// lumo_embedder_api library, which both shared libraries take in whole. The
// one fact that differs, the build time, is a weak function there; the
// definition below overrides it inside each shared library. The exported C
// entry points are defined here, in an object of the shared library itself,
// because the symbols of the static libraries are kept local to it.

#include "embedder_api/VersionRegistry.hpp"
#include "support/Export.hpp"

#if defined(LUMO_FILE_MODE_LIBRARY) == defined(LUMO_LIVE_MODE_LIBRARY)
#error "library_entry.cpp is built with exactly one of LUMO_FILE_MODE_LIBRARY or LUMO_LIVE_MODE_LIBRARY"
#endif

namespace QuorvelMedia {

const char* GetBuildTime() {
#if defined(LUMO_LIVE_MODE_LIBRARY)
    return "17:39:16";
#else
    return "17:37:40";
#endif
}

}  // namespace QuorvelMedia

extern "C" LUMO_EXPORT const char* QuorvelMedia_GetVersion() { return QuorvelMedia::GetVersion(); }
