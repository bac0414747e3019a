// Any bytes as an instance's state file: parsed through a memory provider,
// read into a settings tree, then loaded by the state store, changed and
// saved. Beyond the sanitizers it checks what a user relies on: a saved file
// reads back as the settings it was saved from, a file the store could not
// use survives byte for byte as a backup, and no log line shows the password.

#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "../../tests/IdleInstance.hpp"
#include "plugin/control/CloudProcessing.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "plugin/control/StateStore.hpp"
#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"

namespace {

using namespace quorvel;

constexpr char kPasswordMark[] = "pw-\x01mark\x02-pw";

void CheckLogLine(int, const char* text) {
    if (std::strstr(text, kPasswordMark) != nullptr) std::abort();
}

bool NotInContainer() { return false; }
void NoWait(std::chrono::milliseconds) {}

using FuzzInstance = control_test::IdleInstance;

std::string Read(CPreset_Provider& provider, const std::filesystem::path& name) {
    std::unique_ptr<std::istream> in = provider.OpenRead(name, std::ios::in);
    if (!in) std::abort();
    return std::string(std::istreambuf_iterator<char>(*in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        InstallHostLogCallback(&CheckLogLine);
        SetLogLevel(DEBUG);
        SetLoadJsonHooks({&NotInContainer, &NoWait});
        return true;
    }();
    (void)ready;
    const std::string input(reinterpret_cast<const char*>(data), size);

    auto provider = std::make_shared<CPreset_Provider_Memory>();
    *provider->OpenWrite(kDefaultStateFileName, std::ios::out) << input;

    // The parse and the typed reads on their own.
    rapidjson::Document document;
    if (provider->ParseJson(document, kDefaultStateFileName) && document.IsObject()) {
        const auto settings = document.FindMember("settings");
        if (settings != document.MemberEnd()) {
            CCloudSettings tree;
            CStateStore::ReadSettings(settings->value, tree, kStateFileReadFlags);
            CStateStore::ReadSettings(settings->value, tree, 0);
            DescribeJsonValue(settings->value);
        }
    }

    // The store: load, change, save.
    FuzzInstance instance;
    instance.StateStore().SetProvider(provider);
    const bool loaded = instance.LoadState();
    {
        std::lock_guard<std::mutex> lock(instance.ControlMutex());
        CCloudSettings& live = instance.State().settings;
        live.channelname += "+";
        live.online_passwd = kPasswordMark;
    }
    if (!instance.SaveState()) std::abort();  // memory storage cannot refuse

    // The saved file reads back as the live settings.
    rapidjson::Document saved;
    if (!provider->ParseJson(saved, kDefaultStateFileName)) std::abort();
    const auto settings = saved.FindMember("settings");
    if (settings == saved.MemberEnd()) std::abort();
    CCloudSettings reread;
    if (!CStateStore::ReadSettings(settings->value, reread, 0).ok) std::abort();
    {
        std::lock_guard<std::mutex> lock(instance.ControlMutex());
        if (!(reread == instance.State().settings)) std::abort();
    }

    // What the store could not use is kept as it was.
    if (!loaded) {
        bool kept = false;
        for (const std::filesystem::path& name : provider->List()) {
            if (name.string().starts_with("state.json.bad-")) kept = kept || Read(*provider, name) == input;
        }
        if (!kept) std::abort();
    }
    return 0;
}
