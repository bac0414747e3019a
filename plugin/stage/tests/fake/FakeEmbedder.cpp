// The fake embedder library (see FakeEmbedder.hpp). It exports what a real
// library exports, and its control functions; nothing else is visible, so
// that it has no unique symbol that would keep it loaded after dlclose.

#include "FakeEmbedder.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "embedder_api/LumoFileAudioEmbedder.hpp"
#include "live/LumoLiveAudioEmbedder.hpp"

using namespace QuorvelMedia;

#define FAKE_EXPORT __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::string g_calls;
std::string g_callsCopy;
std::atomic<int> g_counts[4];
std::atomic<int> g_settings[3];

// Not std::to_string: its digit table is a unique symbol, which would keep
// the library loaded after its last dlclose.
std::string Text(long long value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%lld", value);
    return text;
}

void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls += call;
    g_calls += '\n';
}

char g_nameNews[] = "news";
char g_nameSport[] = "sport";
char* g_names[] = {g_nameNews, g_nameSport};
long long g_identifiers[] = {1234, 99};
const char kReport[] = R"({"id":42,"report":{"status":"completed"}})";

// What both kinds of fake embedder do.
class Core {
public:
    Core(const char* mode, IEmbedderListener* listener, bool online) : mode_(mode), listener_(listener) {
        g_counts[fake_embedder::kAlive].fetch_add(1);
        Record(std::string(mode_) + (online ? ":CreateOnline" : ":Create"));
    }
    ~Core() {
        closing_.store(true);
        Record(std::string(mode_) + ":Destroy");
        g_counts[fake_embedder::kAlive].fetch_sub(1);
    }
    AUDIOSDK_Error Call(const char* operation, const std::string& argument = {}) {
        Record(std::string(mode_) + ":" + operation + (argument.empty() ? "" : ":" + argument));
        return AUDIOSDK_NO_ERROR;
    }
    AUDIOSDK_Error Initialize() {
        Call("Initialize");
        const EmbedderEvent event{EMBEDDER_EVENT_INFORMATION, AUDIOSDK_NO_ERROR, "Start watermarking using ID 7"};
        listener_->OnEvent(&event);
        return AUDIOSDK_NO_ERROR;
    }
    AUDIOSDK_Error Finalize() {
        closing_.store(true);
        Call("Finalize");
        return static_cast<AUDIOSDK_Error>(g_settings[fake_embedder::kFinalizeResult].load());
    }
    AUDIOSDK_Error Finalize(const char** report) {
        closing_.store(true);
        Call("FinalizeReport", report == nullptr ? "null" : "");
        if (report != nullptr) *report = kReport;
        return static_cast<AUDIOSDK_Error>(g_settings[fake_embedder::kFinalizeResult].load());
    }
    AUDIOSDK_Error AddAudioBuffer(const char* data, unsigned long, const void*) {
        if (data == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
        g_counts[fake_embedder::kInsideAdd].fetch_add(1);
        if (closing_.load()) g_counts[fake_embedder::kAddsAfterClose].fetch_add(1);
        if (const int delay = g_settings[fake_embedder::kAddDelayMicroseconds].load(); delay > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        }
        g_counts[fake_embedder::kAdds].fetch_add(1);
        g_counts[fake_embedder::kInsideAdd].fetch_sub(1);
        return AUDIOSDK_NO_ERROR;
    }
    AUDIOSDK_Error GetChannelNameIDList(char**& names, long long*& identifiers, unsigned long& count) {
        Call("GetChannelNameIDList");
        names = g_names;
        identifiers = g_identifiers;
        count = 2;
        return AUDIOSDK_NO_ERROR;
    }

private:
    const char* mode_;
    IEmbedderListener* listener_;
    std::atomic<bool> closing_{false};
};

class FileParameters final : public ILumoFileAudioEmbedder::IEmbedderParameters {
public:
    explicit FileParameters(Core& core) : core_(core) {}
    AUDIOSDK_Error SetBitsPerSample(int bits) override { return core_.Call("SetBitsPerSample", Text(bits)); }
    AUDIOSDK_Error SetChannels(int channels) override { return core_.Call("SetChannels", Text(channels)); }
    AUDIOSDK_Error SetFileOffset(double seconds) override {
        return core_.Call("SetFileOffset", Text(static_cast<int>(seconds)));
    }
    AUDIOSDK_Error SetUniqueContentId(const char* id) override { return core_.Call("SetUniqueContentId", id); }
    AUDIOSDK_Error SetMetadataFilePath(const char* path) override { return core_.Call("SetMetadataFilePath", path); }
    AUDIOSDK_Error SetFileDuration(long long seconds) override {
        return core_.Call("SetFileDuration", Text(seconds));
    }

private:
    Core& core_;
};

class FakeFileEmbedder final : public ILumoFileAudioEmbedder {
public:
    FakeFileEmbedder(IEmbedderListener* listener, bool online) : core_("file", listener, online) {}
    AUDIOSDK_Error GetChannelNameList(char**& names, unsigned long& count) override {
        names = g_names;
        count = 2;
        return core_.Call("GetChannelNameList");
    }
    AUDIOSDK_Error GetChannelNameIDList(char**& names, long long*& ids, unsigned long& count) override {
        return core_.GetChannelNameIDList(names, ids, count);
    }
    AUDIOSDK_Error SetChannelName(const char* name) override { return core_.Call("SetChannelName", name); }
    AUDIOSDK_Error GetEmbedderParameters(IEmbedderParameters*& parameters) override {
        parameters = &parameters_;
        return core_.Call("GetEmbedderParameters");
    }
    AUDIOSDK_Error AddMetadata(const char* metadata) override { return core_.Call("AddMetadata", metadata); }
    AUDIOSDK_Error SetReportPath(const char* folder) override { return core_.Call("SetReportPath", folder); }
    AUDIOSDK_Error SetInputFileName(const char* name) override { return core_.Call("SetInputFileName", name); }
    AUDIOSDK_Error SetReportStatus(bool first, bool second) override {
        return core_.Call("SetReportStatus", std::string(first ? "1" : "0") + (second ? "1" : "0"));
    }
    AUDIOSDK_Error Initialize() override { return core_.Initialize(); }
    AUDIOSDK_Error Finalize() override { return core_.Finalize(); }
    AUDIOSDK_Error Finalize(const char** report) override { return core_.Finalize(report); }
    AUDIOSDK_Error AddAudioBuffer(const char* data, unsigned long bytes, const void* user) override {
        return core_.AddAudioBuffer(data, bytes, user);
    }
    AUDIOSDK_Error EnableRecord(const char*) override { return core_.Call("EnableRecord"); }
    AUDIOSDK_Error SetThreadCPUAffinity(unsigned long) override { return core_.Call("SetThreadCPUAffinity"); }
    AUDIOSDK_Error SetThreadPriority(eSchedulerPolicy, int) override { return core_.Call("SetThreadPriority"); }
    AUDIOSDK_Error SendReport(const char* report) override { return core_.Call("SendReport", report); }

private:
    Core core_;
    FileParameters parameters_{core_};
};

class LiveParameters final : public ILumoLiveAudioEmbedder::IEmbedderParameters {
public:
    explicit LiveParameters(Core& core) : core_(core) {}
    AUDIOSDK_Error SetBitsPerSample(int bits) override { return core_.Call("SetBitsPerSample", Text(bits)); }
    AUDIOSDK_Error SetChannels(int channels) override { return core_.Call("SetChannels", Text(channels)); }

private:
    Core& core_;
};

class FakeLiveEmbedder final : public ILumoLiveAudioEmbedder {
public:
    FakeLiveEmbedder(IEmbedderListener* listener, bool online) : core_("live", listener, online) {}
    AUDIOSDK_Error Initialize() override { return core_.Initialize(); }
    AUDIOSDK_Error Finalize() override { return core_.Finalize(); }
    AUDIOSDK_Error Finalize(const char** report) override { return core_.Finalize(report); }
    AUDIOSDK_Error AddAudioBuffer(const char* data, unsigned long bytes, const void* user) override {
        return core_.AddAudioBuffer(data, bytes, user);
    }
    AUDIOSDK_Error EnableRecord(const char*) override { return core_.Call("EnableRecord"); }
    AUDIOSDK_Error GetEmbedderParameters(IEmbedderParameters*& parameters) override {
        parameters = &parameters_;
        return core_.Call("GetEmbedderParameters");
    }
    AUDIOSDK_Error AddMetadata(const char* metadata) override { return core_.Call("AddMetadata", metadata); }
    AUDIOSDK_Error GetChannelNameList(char**& names, unsigned long& count) override {
        names = g_names;
        count = 2;
        return core_.Call("GetChannelNameList");
    }
    AUDIOSDK_Error GetChannelNameIDList(char**& names, long long*& ids, unsigned long& count) override {
        return core_.GetChannelNameIDList(names, ids, count);
    }
    AUDIOSDK_Error SetChannelName(const char* name) override { return core_.Call("SetChannelName", name); }
    AUDIOSDK_Error ResynchronizeTimecode() override { return core_.Call("ResynchronizeTimecode"); }
    AUDIOSDK_Error SetThreadCPUAffinity(unsigned long) override { return core_.Call("SetThreadCPUAffinity"); }
    AUDIOSDK_Error SetThreadPriority(eSchedulerPolicy, int) override { return core_.Call("SetThreadPriority"); }
    AUDIOSDK_Error SendReport(const char* report) override { return core_.Call("SendReport", report); }

private:
    Core core_;
    LiveParameters parameters_{core_};
};

template <class Fake, class Interface>
AUDIOSDK_Error Make(IEmbedderListener* listener, Interface** out, bool online) {
    if (listener == nullptr) return AUDIOSDK_ERROR_NULL_LISTENER;
    if (out == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
    if (const int refusal = g_settings[fake_embedder::kCreateResult].load(); refusal != 0) {
        return static_cast<AUDIOSDK_Error>(refusal);
    }
    *out = new Fake(listener, online);
    return AUDIOSDK_NO_ERROR;
}

template <class Interface>
AUDIOSDK_Error Unmake(Interface** embedder) {
    if (embedder == nullptr || *embedder == nullptr) return AUDIOSDK_ERROR_BAD_OBJECT_TYPE;
    delete *embedder;
    *embedder = nullptr;
    return AUDIOSDK_NO_ERROR;
}

}  // namespace

extern "C" {

FAKE_EXPORT void FakeEmbedder_Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    for (auto& c : g_counts) c.store(0);
    for (auto& s : g_settings) s.store(0);
}

FAKE_EXPORT const char* FakeEmbedder_Calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_callsCopy = g_calls;
    return g_callsCopy.c_str();
}

FAKE_EXPORT int FakeEmbedder_Count(int which) { return g_counts[which].load(); }

FAKE_EXPORT void FakeEmbedder_Set(int which, int value) { g_settings[which].store(value); }

FAKE_EXPORT const char* QuorvelMedia_GetVersion() {
#ifdef LUMO_FAKE_NULL_VERSION
    return nullptr;
#else
    return "0.0.7.fake";
#endif
}

FAKE_EXPORT AUDIOSDK_Error QuorvelMedia_CreateLumoFileAudioEmbedder(const char*, const char*,
                                                                    IEmbedderListener* listener,
                                                                    ILumoFileAudioEmbedder** out, const char*) {
    return Make<FakeFileEmbedder>(listener, out, false);
}

FAKE_EXPORT AUDIOSDK_Error QuorvelMedia_CreateLumoLiveAudioEmbedder(const char*, const char*,
                                                                    IEmbedderListener* listener,
                                                                    ILumoLiveAudioEmbedder** out, const char*) {
    return Make<FakeLiveEmbedder>(listener, out, false);
}

#ifndef LUMO_FAKE_NO_DESTROY
FAKE_EXPORT AUDIOSDK_Error QuorvelMedia_DestroyLumoFileAudioEmbedder(ILumoFileAudioEmbedder** embedder) {
    return Unmake(embedder);
}

FAKE_EXPORT AUDIOSDK_Error QuorvelMedia_DestroyLumoLiveAudioEmbedder(ILumoLiveAudioEmbedder** embedder) {
    return Unmake(embedder);
}
#endif

#ifndef LUMO_FAKE_NO_ONLINE
FAKE_EXPORT AUDIOSDK_Error QuorvelMedia_CreateOnlineLumoLiveAudioEmbedder(IEmbedderListener* listener,
                                                                          ILumoLiveAudioEmbedder** out, const char*,
                                                                          const char*, int, const char*) {
    return Make<FakeLiveEmbedder>(listener, out, true);
}
#endif

}  // extern "C"

#ifndef LUMO_FAKE_NO_ONLINE
// The file library's online factory is bound by its C++ name.
FAKE_EXPORT AUDIOSDK_Error QuorvelMedia::CreateOnlineLumoFileAudioEmbedder(IEmbedderListener* listener,
                                                                           ILumoFileAudioEmbedder** out, const char*,
                                                                           const char*, int, const char*) {
    return Make<FakeFileEmbedder>(listener, out, true);
}
#endif
