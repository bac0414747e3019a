// The entries through which the host drives a running instance: audio, chunk
// size and delay, operating and forced state, metadata, auxiliary outputs and
// the tracing entries it ignores.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "EntryWrappers.hpp"
#include "plugin/control/MetadataStore.hpp"
#include "plugin/entries/Entries.hpp"

namespace quorvel {

namespace {

using entries::CopyForHost;
using entries::Guarded;
using entries::HostText;
using entries::Label;
using entries::MissingInstance;

// Delays are reported to the host as frames at this rate, whatever denominator the engine's
// fraction carries.
constexpr int64_t kFramesPerSecond = 48000;
// Both audio buffers start on a boundary of this many bytes.
constexpr uintptr_t kAudioAlignment = 64;

// The host frees what it gets through the free entries: arrays and records
// with delete, texts with free.
struct FreeTexts {
    // The walk stops at the first null entry, so the array needs its terminator and must not
    // itself be null. A list abandoned halfway is freed correctly too, because its slots start out
    // null and are filled in order.
    void operator()(char** texts) const {
        for (char** text = texts; *text != nullptr; ++text) std::free(*text);
        delete[] texts;
    }
};

struct FreeAuxOutputs {
    // Each record comes from new but its two texts from malloc, hence the mixed release. A record
    // whose texts were not both copied is fine here, since free ignores null.
    void operator()(AuxOutputInfo** infos) const {
        for (AuxOutputInfo** info = infos; *info != nullptr; ++info) {
            std::free((*info)->id);
            std::free((*info)->name);
            delete *info;
        }
        delete[] infos;
    }
};

}  // namespace

// Converts a delay in seconds, given as a fraction, to frames at 48000 per second. A non-negative
// delay that falls between two frames is rounded up, and the result is limited to the int range.
int DelayInFrames(DelayFraction delay) {
    const int64_t numerator = delay.numerator;
    const int64_t denominator = delay.denominator;
    // Also keeps the divisions below from dividing by zero.
    if (denominator <= 0) return 0;
    int64_t frames = 0;
    if (denominator == kFramesPerSecond) {
        frames = numerator;
    } else if (denominator % kFramesPerSecond == 0) {
        // For a whole multiple of the frame rate a small division is enough, with no large
        // product. With 961/96000, k is 2 and (961 + 1) / 2 gives 481 frames for an exact 480.5.
        const int64_t k = denominator / kFramesPerSecond;
        frames = (numerator + k - 1) / k;
    } else {
        // The 64-bit operands keep the product from being computed in a narrower type. With
        // 100/44100 this is (4800000 + 44099) / 44100 = 109 frames, for an exact 108.8.
        frames = (numerator * kFramesPerSecond + denominator - 1) / denominator;
    }
    return static_cast<int>(std::clamp<int64_t>(frames, INT_MIN, INT_MAX));
}

// Builds a null-terminated array that the caller owns and gives back through FreeAuxOutputs. No
// outputs yield null rather than an empty array.
AuxOutputInfo** MakeAuxOutputInfos(const std::vector<AuxOutput>& outputs) {
    if (outputs.empty()) return nullptr;
    // Zero-filled: the terminator, and a record not made yet, read as null
    // when a failure frees what was built.
    std::unique_ptr<AuxOutputInfo*[], FreeAuxOutputs> infos(new AuxOutputInfo*[outputs.size() + 1]());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // The record goes into the array before its texts are copied, so that a failing copy
        // leaves it where the deleter finds it.
        infos[i] = new AuxOutputInfo{};
        infos[i]->id = CopyForHost(outputs[i].name);
        infos[i]->name = CopyForHost(outputs[i].label);
        // The sample rate fills the low 32 bits and the channel count the high 32. Two channels at
        // 48000 give 0x20000BB80. The count is widened before the shift, which would otherwise
        // push it out of a 32-bit type.
        infos[i]->first = uint64_t{outputs[i].sample_rate} | uint64_t{outputs[i].channels} << 32;
        // Only the address is passed on: the record holds no share in the buffer, and freeing the
        // record leaves the buffer alone.
        infos[i]->second = reinterpret_cast<uintptr_t>(outputs[i].buffer.get());
    }
    return infos.release();
}

extern "C" {

// Has its own try block instead of Guarded, whose handler logs through the ordinary path. On a
// rejected call the output buffer is left as it was.
void plugquorvel_ProcessAudio(PluginInstance* instance, const float* input, float* output) {
    // The audio thread logs into the realtime queue only.
    if (instance == nullptr) {
        QUORVEL_LOG_RT(ERROR, "plugquorvel_ProcessAudio without valid instance");
        return;
    }
    try {
        EntryGuard guard(Label(*instance));
        if (input == nullptr || output == nullptr) {
            QUORVEL_LOG_RT(ERROR, "plugquorvel_ProcessAudio with null pointers");
            return;
        }
        // Or-ing the addresses tests both at once, as any low bit set in either survives. With
        // 0x1000 and 0x1020 the masked result is 0x20, so the call is rejected.
        if (((reinterpret_cast<uintptr_t>(input) | reinterpret_cast<uintptr_t>(output)) & (kAudioAlignment - 1)) != 0) {
            QUORVEL_LOG_RT(ERROR, "plugquorvel_ProcessAudio with unaligned pointers");
            return;
        }
        instance->processing.ProcessAudio(input, output);
    } catch (...) {
        LogCaughtExceptionRealtime("ProcessAudio");
    }
}

int plugquorvel_GetProcessChunkFrames(PluginInstance* instance) {
    if (MissingInstance(instance, "GetProcessChunkFrames")) return 0;
    return Guarded("GetProcessChunkFrames", Label(*instance), 0,
                   [=] { return static_cast<int>(instance->processing.FramesPerChunk()); });
}

// A result of 0 can mean no delay, a missing instance or a caught exception; only the log tells
// them apart.
int plugquorvel_GetEstimatedDelay(PluginInstance* instance) {
    if (MissingInstance(instance, "GetEstimatedDelay")) return 0;
    return Guarded("GetEstimatedDelay", Label(*instance), 0,
                   [=] { return DelayInFrames(instance->processing.GetEstimatedDelay()); });
}

int plugquorvel_GetEstimatedDelayAuxiliaryAudioID(PluginInstance* instance, const char* /*id*/) {
    // The stage's delay is the same for every output, named or not.
    if (MissingInstance(instance, "GetEstimatedDelayAuxiliaryAudioID")) return 0;
    return Guarded("GetEstimatedDelayAuxiliaryAudioID", Label(*instance), 0,
                   [=] { return DelayInFrames(instance->processing.GetEstimatedDelay()); });
}

// Unlike its neighbours, this one answers 0 for a null handle without logging.
int plugquorvel_IsOperating(PluginInstance* instance) {
    if (instance == nullptr) return 0;
    return Guarded("IsOperating", Label(*instance), 0, [=] { return instance->processing.IsOperating() ? 1 : 0; });
}

// The instance reports success even when no engine is attached to take the state, so 0 comes only
// from a missing handle or an exception.
int plugquorvel_ForcePluginState(PluginInstance* instance, int state) {
    if (MissingInstance(instance, "ForcePluginState")) return 0;
    return Guarded("ForcePluginState", Label(*instance), 0,
                   [=] { return instance->processing.ForceState(state) ? 1 : 0; });
}

void plugquorvel_SetMetadata(PluginInstance* instance, const char* key, const char* value) {
    if (MissingInstance(instance, "SetMetadata")) return;
    Guarded("SetMetadata", Label(*instance), [=] {
        // A null value is a removal request here, not an error; a null key throws in either branch
        // and is logged.
        if (value == nullptr) {
            instance->processing.RemoveMetadata(HostText(key, "key"));
        } else {
            std::string stored = value;
            instance->processing.SetMetadata(HostText(key, "key"), std::move(stored));
        }
    });
}

// The items end at the first null key. A null list does nothing, while a list with only the
// terminator still passes on an empty set of changes.
void plugquorvel_SetMetadataMulti(PluginInstance* instance, const MetadataItem* items) {
    if (MissingInstance(instance, "SetMetadataMulti")) return;
    Guarded("SetMetadataMulti", Label(*instance), [=] {
        if (items == nullptr) return;
        MetadataChanges changes;
        // A key that comes again keeps the value of its first item; a null
        // value asks for the key's removal.
        for (const MetadataItem* item = items; item->key != nullptr; ++item) {
            changes.emplace(item->key, item->value != nullptr ? std::optional<std::string>(item->value) : std::nullopt);
        }
        instance->processing.SetMetadataMulti(changes);
    });
}

// Returns a flat, null-terminated array with two texts per entry, the pair's second member ahead
// of its first. Two entries take five slots: four texts and the terminator. The host returns it
// through FreeMetadataInfos.
char** plugquorvel_GetMetadataInfos(PluginInstance* instance) {
    if (MissingInstance(instance, "GetMetadataInfos")) return nullptr;
    return Guarded("GetMetadataInfos", Label(*instance), static_cast<char**>(nullptr), [=]() -> char** {
        const std::vector<MetadataInfo> list = instance->processing.GetMetadataInfos();
        if (list.empty()) return nullptr;
        std::unique_ptr<char*[], FreeTexts> texts(new char*[2 * list.size() + 1]());
        for (std::size_t i = 0; i < list.size(); ++i) {
            texts[2 * i] = CopyForHost(list[i].second);
            texts[2 * i + 1] = CopyForHost(list[i].first);
        }
        return texts.release();
    });
}

void plugquorvel_FreeMetadataInfos(PluginInstance* instance, char** infos) {
    if (infos == nullptr) return;
    // The optional lets the log context outlast the check below and cover the freeing. The
    // instance serves only for that context, so the texts are freed without one too.
    std::optional<EntryGuard> guard;
    if (instance != nullptr) guard.emplace(Label(*instance));
    FreeTexts()(infos);
}

AuxOutputInfo** plugquorvel_GetAuxOutputInfos(PluginInstance* instance) {
    if (MissingInstance(instance, "GetAuxOutputInfos")) return nullptr;
    return Guarded("GetAuxOutputInfos", Label(*instance), static_cast<AuxOutputInfo**>(nullptr),
                   [=] { return MakeAuxOutputInfos(instance->processing.GetAuxOutputs()); });
}

void plugquorvel_FreeAuxOutputInfos(PluginInstance* instance, AuxOutputInfo** infos) {
    if (infos == nullptr) return;
    std::optional<EntryGuard> guard;
    if (instance != nullptr) guard.emplace(Label(*instance));
    FreeAuxOutputs()(infos);
}

// Returns 0 when the instance accepts the change, 1 when it refuses, and -1 for a missing handle
// or an exception, which includes a null id.
int plugquorvel_ActivateAuxiliaryAudioID(PluginInstance* instance, const char* id, int activate) {
    if (MissingInstance(instance, "ActivateAuxiliaryAudioID")) return -1;
    return Guarded("ActivateAuxiliaryAudioID", Label(*instance), -1, [=] {
        return instance->processing.ActivateAuxiliaryAudioID(HostText(id, "id"), activate != 0) ? 0 : 1;
    });
}

// A null id throws inside the guarded body, so it is logged and reads as not activated.
int plugquorvel_IsActivatedAuxiliaryAudioID(PluginInstance* instance, const char* id) {
    if (MissingInstance(instance, "IsActivatedAuxiliaryAudioID")) return 0;
    return Guarded("IsActivatedAuxiliaryAudioID", Label(*instance), 0,
                   [=] { return instance->processing.IsActivatedAuxiliaryAudioID(HostText(id, "id")) ? 1 : 0; });
}

// The plug-in emits no tracing: the host's tracing objects are not kept.
void plugquorvel_SetTracingProvider(PluginInstance* instance, void* /*tracing*/) {
    // The guard's scope is this one statement, so the log context is entered and left at once.
    if (instance != nullptr) EntryGuard guard(Label(*instance));
}

void plugquorvel_SetTracingActivityProcess(PluginInstance* instance, void* /*tracing*/) {
    if (instance != nullptr) EntryGuard guard(Label(*instance));
}

void plugquorvel_SetTracingActivityUpdate(PluginInstance* instance, void* /*tracing*/) {
    if (instance != nullptr) EntryGuard guard(Label(*instance));
}

}  // extern "C"

}  // namespace quorvel
