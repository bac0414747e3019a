#pragma once

// Online tests through a built embedder library: the job service double
// speaks plain HTTP, which online embedders use only when their online
// settings ask for it. Test-only.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "online/Config.hpp"

namespace embedder_test {

// Sets allow_plain_http in the online settings of the configuration record
// that the embedder library at `path` (already loaded) exports: the job
// service double speaks plain HTTP, which online embedders use only when
// asked to.
inline void AllowPlainHttp(const std::string& path, bool allow) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) throw std::runtime_error("not loaded: " + path);
    auto* config = static_cast<QuorvelMedia::Config*>(::dlsym(handle, "_ZN12QuorvelMedia8g_configE"));
    if (config == nullptr) {
        ::dlclose(handle);
        throw std::runtime_error("no configuration record in " + path);
    }
    config->online.allow_plain_http = allow;
    ::dlclose(handle);
}

}  // namespace embedder_test
