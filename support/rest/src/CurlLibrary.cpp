#include "CurlLibrary.hpp"

#include <dlfcn.h>

#include "support/Exception.hpp"

namespace AL::RestClient::detail {

namespace {

template <class F>
bool Resolve(void* module, const char* symbol, F& target, std::string& failure) {
    target = reinterpret_cast<F>(::dlsym(module, symbol));
    if (target == nullptr && failure.empty()) failure = std::string("it has no ") + symbol;
    return target != nullptr;
}

// The process's library, initialised once; curl_global_cleanup runs when the
// process ends (or when this library is unloaded), after every handle is gone.
struct ProcessCurl {
    CurlLibrary library;
    bool initialised = false;

    ProcessCurl() : library(OpenCurlLibrary(kCurlSoname)) {
        if (!library.Usable()) return;
        const CURLcode code = library.globalInit(CURL_GLOBAL_ALL);
        if (code != CURLE_OK) {
            library.failure = std::string("libcurl could not be initialised: ") + library.easyStrerror(code);
            return;
        }
        initialised = true;
    }
    ~ProcessCurl() {
        if (initialised) library.globalCleanup();
    }
};

}  // namespace

CurlLibrary OpenCurlLibrary(const char* name) {
    CurlLibrary out;
    // Never closed: a handle of the library may live until the process ends,
    // and libcurl's TLS backend keeps state past curl_global_cleanup.
    void* module = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = ::dlerror();
        out.failure = std::string("the transfer library ") + name + " cannot be loaded: " +
                      (reason != nullptr ? reason : "no reason given");
        return out;
    }
    std::string missing;
    Resolve(module, "curl_global_init", out.globalInit, missing);
    Resolve(module, "curl_global_cleanup", out.globalCleanup, missing);
    Resolve(module, "curl_easy_init", out.easyInit, missing);
    Resolve(module, "curl_easy_cleanup", out.easyCleanup, missing);
    Resolve(module, "curl_easy_setopt", out.easySetopt, missing);
    Resolve(module, "curl_easy_perform", out.easyPerform, missing);
    Resolve(module, "curl_easy_getinfo", out.easyGetinfo, missing);
    Resolve(module, "curl_easy_strerror", out.easyStrerror, missing);
    Resolve(module, "curl_slist_append", out.slistAppend, missing);
    Resolve(module, "curl_slist_free_all", out.slistFreeAll, missing);
    if (!missing.empty()) {
        out = CurlLibrary{};
        out.failure = std::string("the transfer library ") + name + " cannot be used: " + missing;
    }
    return out;
}

void RequireUsable(const CurlLibrary& library) {
    if (library.Usable()) return;
    NetworkException error;
    error.SetCode(CURLE_FAILED_INIT);
    error.Throw(library.failure);
}

const CurlLibrary& LoadedCurl() {
    // Made once, by whichever thread comes first; the others wait for it.
    static ProcessCurl process;
    RequireUsable(process.library);
    return process.library;
}

}  // namespace AL::RestClient::detail
