// Control clients, their JSON requests, and the state entries.

#include <string>

#include "EntryWrappers.hpp"
#include "plugin/control/ControlProtocol.hpp"
#include "plugin/control/VariablesDescription.hpp"
#include "plugin/entries/Entries.hpp"

namespace quorvel {

namespace {

using entries::CopyForHost;
using entries::Guarded;
using entries::HostText;
using entries::Label;
using entries::Missing;
using entries::MissingInstance;

// A client has no label of its own and logs under its instance's. This adds an overload beside the
// imported one for instances.
const char* Label(const CCloudClient& client) { return client.instance.LogHeader().c_str(); }

}  // namespace

extern "C" {

// The client refers to the instance's processing object, which cannot be copied, so the host has
// to delete its clients before the instance.
CCloudClient* plugquorvel_NewClient(PluginInstance* instance) {
    if (MissingInstance(instance, "NewClient")) return nullptr;
    // A client whose copy cannot be built is freed before the catch-all runs.
    return Guarded("NewClient", Label(*instance), static_cast<CCloudClient*>(nullptr),
                   [=] { return new CCloudClient(instance->processing); });
}

void plugquorvel_DeleteClient(CCloudClient* client) {
    if (Missing(client, "DeleteClient", "client")) return;
    Guarded("DeleteClient", Label(*client), [=] { delete client; });
}

// The client's copy and resend flag are handed over with each request and carry its view from one
// to the next. The host frees the answer through plugquorvel_FreeJsonString.
char* plugquorvel_ProcessJson(CCloudClient* client, const char* request, int* changed) {
    if (Missing(client, "ProcessJson", "client")) return nullptr;
    return Guarded("ProcessJson", Label(*client), static_cast<char*>(nullptr), [=] {
        const std::string text = HostText(request, "request");
        bool applied = false;
        const std::string answer = client->instance.ProcessJson(text, client->copy, client->resend_all, applied);
        // Written only once the request has been processed; with a null client or an earlier
        // exception the host's variable keeps its value.
        if (changed != nullptr) *changed = applied ? 1 : 0;
        return CopyForHost(answer);
    });
}

// 0 stands for a failed load as well as for a null instance or an exception; only the log tells
// them apart.
int plugquorvel_LoadState(PluginInstance* instance) {
    if (MissingInstance(instance, "LoadState")) return 0;
    return Guarded("LoadState", Label(*instance), 0, [=] { return instance->processing.LoadState() ? 1 : 0; });
}

int plugquorvel_SaveState(PluginInstance* instance) {
    if (MissingInstance(instance, "SaveState")) return 0;
    return Guarded("SaveState", Label(*instance), 0, [=] { return instance->processing.SaveState() ? 1 : 0; });
}

// The same constant text as plugquorvel_GetVarsXML, not a copy, so the host must not free it. The
// instance serves only for the handle check and the log label.
const char* plugquorvel_GetVarsXMLInst(PluginInstance* instance) {
    if (MissingInstance(instance, "GetVarsXMLInst")) return nullptr;
    return Guarded("GetVarsXMLInst", Label(*instance), static_cast<const char*>(nullptr),
                   [] { return GetVarsXMLText(); });
}

}  // extern "C"

}  // namespace quorvel
