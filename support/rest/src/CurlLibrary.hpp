#pragma once

// libcurl, opened at run time. The embedder libraries do not link it: an
// offline job never maps libcurl nor the TLS, compression and directory
// libraries it needs, which are most of the memory a small process has. The
// REST client opens it at its first transfer handle and keeps it open for
// the life of the process.

#include <curl/curl.h>

#include <string>

namespace AL::RestClient::detail {

// The libcurl functions the REST client calls, resolved from one library.
struct CurlLibrary {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_global_cleanup) globalCleanup = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
    // Why the library cannot be used; empty when every function resolved.
    std::string failure;

    bool Usable() const { return failure.empty(); }
};

// The shared object name of the libcurl ABI the client is written for.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// Opens the named library and resolves the functions. The library stays open
// (a table that resolved is used until the process ends); on failure the
// table names the library and the loader's reason, and no function is set.
CurlLibrary OpenCurlLibrary(const char* name);

// Throws AL::NetworkException (code CURLE_FAILED_INIT) with the table's
// failure when the table is not usable.
void RequireUsable(const CurlLibrary& library);

// The process's libcurl (kCurlSoname), opened and globally initialised at
// the first call, on any thread; cleaned up when the process ends. Throws as
// RequireUsable when it cannot be loaded, at this and every later call.
const CurlLibrary& LoadedCurl();

}  // namespace AL::RestClient::detail
