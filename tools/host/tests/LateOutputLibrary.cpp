// The file library as a copy of the plug-in finds it beside itself, with one
// chunk of marked audio made late: every call goes on to the real library
// (LUMO_REAL_FILE_LIBRARY), but the audio it hands back from output frame
// LUMO_TEST_LATE_FRAME (an environment variable; none: nothing is held) on
// is held for kHold, longer than the plug-in waits for a file-mode chunk.
// The frames before it go on at once. So the chunk of the host that needs
// that frame comes late, whatever the machine's load.

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "embedder_api/LumoFileAudioEmbedder.hpp"

#define LATE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using QuorvelMedia::AUDIOSDK_Error;
using QuorvelMedia::IEmbedderListener;
using QuorvelMedia::ILumoFileAudioEmbedder;

constexpr std::chrono::milliseconds kHold{400};
constexpr std::uint64_t kFrameBytes = 8;  // the plug-in's 32-bit stereo

struct RealLibrary {
    QuorvelMedia_GetVersion_t version = nullptr;
    QuorvelMedia_CreateLumoFileAudioEmbedder_t create = nullptr;
    QuorvelMedia_DestroyLumoFileAudioEmbedder_t destroy = nullptr;

    RealLibrary() {
        void* handle = ::dlopen(LUMO_REAL_FILE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        version = reinterpret_cast<QuorvelMedia_GetVersion_t>(::dlsym(handle, "QuorvelMedia_GetVersion"));
        create = reinterpret_cast<QuorvelMedia_CreateLumoFileAudioEmbedder_t>(
            ::dlsym(handle, "QuorvelMedia_CreateLumoFileAudioEmbedder"));
        destroy = reinterpret_cast<QuorvelMedia_DestroyLumoFileAudioEmbedder_t>(
            ::dlsym(handle, "QuorvelMedia_DestroyLumoFileAudioEmbedder"));
    }
};

RealLibrary& Real() {
    static RealLibrary library;
    return library;
}

// Stands between the real embedder and the plug-in's listener.
class LateListener final : public IEmbedderListener {
public:
    explicit LateListener(IEmbedderListener* inner) : inner_(inner) {
        const char* late = std::getenv("LUMO_TEST_LATE_FRAME");
        lateFrame_ = late != nullptr ? std::strtoll(late, nullptr, 10) : -1;
    }

    void OnEvent(const QuorvelMedia::EmbedderEvent* event) override { inner_->OnEvent(event); }

    // One output thread calls it.
    void OnData(const char* data, std::uint64_t bytes, const void* user) override {
        const auto frames = static_cast<std::int64_t>(bytes / kFrameBytes);
        if (held_ || lateFrame_ < 0 || seen_ + frames <= lateFrame_) {
            seen_ += frames;
            inner_->OnData(data, bytes, user);
            return;
        }
        held_ = true;
        const auto before = static_cast<std::uint64_t>(lateFrame_ - seen_) * kFrameBytes;
        seen_ += frames;
        if (before > 0) inner_->OnData(data, before, user);
        std::this_thread::sleep_for(kHold);
        inner_->OnData(data + before, bytes - before, user);
    }

private:
    IEmbedderListener* inner_;
    std::int64_t lateFrame_ = -1;
    std::int64_t seen_ = 0;
    bool held_ = false;
};

std::mutex g_lock;
std::map<ILumoFileAudioEmbedder*, LateListener*> g_listeners;

}  // namespace

LATE_EXPORT const char* QuorvelMedia_GetVersion() { return Real().version != nullptr ? Real().version() : nullptr; }

LATE_EXPORT AUDIOSDK_Error QuorvelMedia_CreateLumoFileAudioEmbedder(const char* reserved1, const char* reserved2,
                                                                    IEmbedderListener* listener,
                                                                    ILumoFileAudioEmbedder** out,
                                                                    const char* reserved3) {
    if (Real().create == nullptr) return QuorvelMedia::AUDIOSDK_ERROR_INTERNAL;
    auto* late = new LateListener(listener);
    const AUDIOSDK_Error result = Real().create(reserved1, reserved2, late, out, reserved3);
    if (result != QuorvelMedia::AUDIOSDK_NO_ERROR || out == nullptr || *out == nullptr) {
        delete late;
        return result;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_listeners[*out] = late;
    return result;
}

LATE_EXPORT AUDIOSDK_Error QuorvelMedia_DestroyLumoFileAudioEmbedder(ILumoFileAudioEmbedder** embedder) {
    if (Real().destroy == nullptr) return QuorvelMedia::AUDIOSDK_ERROR_INTERNAL;
    ILumoFileAudioEmbedder* which = embedder != nullptr ? *embedder : nullptr;
    const AUDIOSDK_Error result = Real().destroy(embedder);
    std::lock_guard<std::mutex> guard(g_lock);
    if (const auto found = g_listeners.find(which); found != g_listeners.end() && result == 0) {
        delete found->second;
        g_listeners.erase(found);
    }
    return result;
}
