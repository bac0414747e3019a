#pragma once

// The pattern every entry follows: handle check, the instance's log context
// for the call, a catch-all that logs once the context is back, and the
// entry's neutral result.

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "plugin/entries/PluginInstance.hpp"
#include "plugin/host/Logging.hpp"

namespace quorvel::entries {

// A null handle: logged at ERROR as "plugquorvel_<entry> without <what>".
inline bool Missing(const void* handle, const char* entry, const char* what) {
    if (handle != nullptr) return false;
    QUORVEL_LOG(ERROR, "plugquorvel_" << entry << " without " << what);
    return true;
}

inline bool MissingInstance(const PluginInstance* instance, const char* entry) {
    return Missing(instance, entry, "valid instance");
}

inline const char* Label(const PluginInstance& instance) { return instance.processing.LogHeader().c_str(); }

// A copy of a host text. A string is never built from null: a null text
// throws, for the entry's catch-all to log.
inline std::string HostText(const char* text, const char* what) {
    if (text == nullptr) throw std::invalid_argument(std::string("null ") + what);
    return text;
}

// A text handed to the host, which frees it through the plug-in (C allocator).
inline char* CopyForHost(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Runs `body` (in the log context `label` unless it is null) and returns its
// result; anything thrown is logged under the entry's name, after the
// context was restored, and gives `neutral`.
template <class Result, class Body>
Result Guarded(const char* entry, const char* label, Result neutral, Body&& body) noexcept {
    try {
        if (label == nullptr) return body();
        EntryGuard guard(label);
        return body();
    } catch (...) {
        LogCaughtException(entry);
    }
    return neutral;
}

template <class Body>
void Guarded(const char* entry, const char* label, Body&& body) noexcept {
    static_assert(std::is_void_v<decltype(body())>);
    try {
        if (label == nullptr) {
            body();
            return;
        }
        EntryGuard guard(label);
        body();
    } catch (...) {
        LogCaughtException(entry);
    }
}

}  // namespace quorvel::entries
