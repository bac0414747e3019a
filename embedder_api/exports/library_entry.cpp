// Compiled once into each embedder library; holds what differs between the
// file-mode and the live-mode library.
//
// The version registry and the build constants live in the static
// lumo_embedder_api library, which both shared libraries take in whole. The
// one fact that differs, the build time, is a weak function there; the
// definition below overrides it inside each shared library. The exported C
// entry points are defined here, in an object of the shared library itself,
// because the symbols of the static libraries are kept local to it.

#include <atomic>

#include "embedder_api/VersionRegistry.hpp"
#include "support/Export.hpp"
#include "support/RestClient.hpp"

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

// The flag that the online requests of the calling thread watch (null: none);
// the one named before comes back. A caller names it around the calls that
// may reach the online job service and sets it when it closes: a request
// under way then stops within about a second (the embedder call fails as for
// an unreachable service) instead of running into its time-out.
extern "C" LUMO_EXPORT const std::atomic<bool>* QuorvelMedia_SetAbandonFlag(const std::atomic<bool>* flag) {
    return AL::RestClient::SetThreadAbandonFlag(flag);
}
