// Compiled once per build namespace (with baseline flags: it only calls into
// the build).

#include "ModuleProbes.hpp"

#include "EmbedderSessionBase.hpp"

namespace quorvel::LUMO_STAGE_NS {

namespace {

// Ignores every event and data callback, so the probes exercise only creation and destruction.
class ProbeSession final : public EmbedderSessionBase {
public:
    // Destroys here, while the overrides above the base class still exist for any callback.
    ~ProbeSession() override { Destroy(); }
    void OnEvent(const QuorvelMedia::EmbedderEvent*) override {}
    void OnData(const char*, uint64_t, const void*) override {}
};

// Owned here; kept between calls only while an embedder may still be alive.
ProbeSession* g_session = nullptr;

}  // namespace

// A second call reuses the live session, so the session itself answers a repeated create.
int ProbeCreate(int mode) {
    if (g_session == nullptr) g_session = new ProbeSession;
    int result;
    switch (mode) {
        case 0:
            result = g_session->CreateFileOffline();
            break;
        case 1:
            result = g_session->CreateLiveOffline();
            break;
        case 2:
            result = g_session->CreateFileOnline("user", "password", 80, "http://127.0.0.1");
            break;
        default:
            result = g_session->CreateLiveOnline("user", "password", 80, "http://127.0.0.1");
            break;
    }
    // After a failed first create this resets to null, so ProbeDestroy then returns 2.
    if (!g_session->HasEmbedder()) {
        delete g_session;
        g_session = nullptr;
    }
    return result;
}

int ProbeDestroy() {
    if (g_session == nullptr) return 2;
    const int result = g_session->Destroy();
    // On failure the session stays, so destroy can be called again.
    if (result == 0) {
        delete g_session;
        g_session = nullptr;
    }
    return result;
}

// File with online support but no live library gives 1 | 2 = 3.
int ProbeAvailability() {
    return (IsSupportedFile() ? 1 : 0) | (IsSupportedFileOnline() ? 2 : 0) | (IsSupportedLive() ? 4 : 0) |
           (IsSupportedLiveOnline() ? 8 : 0);
}

}  // namespace quorvel::LUMO_STAGE_NS
