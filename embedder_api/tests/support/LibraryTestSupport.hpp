#pragma once

// Test support for whole jobs through a built embedder library: the library
// opened with dlopen, the test settings file, a music-like test signal and
// the exported symbols as nm lists them (the recording listener is in
// EmbedderTestSupport.hpp).
// Test-only.

#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "EmbedderTestSupport.hpp"
#include "embedder_api/EmbedderInterfaces.hpp"
#include "embedder_api/WatermarkSettings.hpp"

namespace embedder_test {

class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    }
    ~LoadedLibrary() { ::dlclose(handle_); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    template <class F>
    F Bind(const char* name) const {
        void* symbol = ::dlsym(handle_, name);
        if (symbol == nullptr) throw std::runtime_error(std::string("dlsym: ") + name);
        return reinterpret_cast<F>(symbol);
    }
    void* Find(const char* name) const { return ::dlsym(handle_, name); }

private:
    void* handle_;
};

// The embedder settings of the library tests: layerConfiguration 10, key
// 4242, quality 7 and the given channels (a JSON list), written to `path`,
// which LUMO_EMBEDDER_SETTINGS then names.
inline constexpr std::int32_t kTestKey = 4242;
inline constexpr float kTestQuality = 7.0f;
inline void UseSettings(const std::string& path, const std::string& channels) {
    std::ofstream(path) << R"({"layerConfiguration":10, "watermarkKey":4242, "quality":7.0, "pamType":0,
        "pilotToneStrength":0.0, "phoneSpeechDetection":true, "lowBandEdge":-1, "highBandEdge":-1,
        "passThrough":false, "channels":)"
                        << channels << "}";
    ::setenv(QuorvelMedia::kSettingsVariable, path.c_str(), 1);
}

inline Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Interleaved stereo 32-bit samples of a music-like signal: harmonic tones
// and a little noise, about -12 dBFS.
inline std::vector<int32_t> MusicLike(int64_t frames, uint32_t seed = 7) {
    std::vector<int32_t> out(static_cast<std::size_t>(frames) * 2);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 0.01);
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += 0.15 / h * std::sin(2 * 3.14159265358979 * 196.0 * h * t + h);
        out[static_cast<std::size_t>(2 * i)] = static_cast<int32_t>((v + noise(random)) * 2147483647.0 * 0.5);
        out[static_cast<std::size_t>(2 * i + 1)] = static_cast<int32_t>((0.8 * v + noise(random)) * 2147483647.0 * 0.5);
    }
    return out;
}

inline std::vector<float> ToFloat(const std::vector<int32_t>& samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i] / 2147483648.0);
    return out;
}

// The dynamic symbols a shared library defines, as `nm -D` lists them, less
// the markers AddressSanitizer adds beside exported data ("__odr_asan.").
inline std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::set<std::string> out;
    FILE* pipe = ::popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const std::size_t space = text.find_last_of(' ');
        if (space == std::string::npos) continue;
        const std::string name = text.substr(space + 1);
        if (name.rfind("__odr_asan", 0) != 0) out.insert(name);
    }
    ::pclose(pipe);
    return out;
}

// The libraries a shared library needs (its DT_NEEDED entries, as readelf -d
// lists them).
inline std::set<std::string> NeededLibraries(const std::string& path) {
    std::set<std::string> out;
    FILE* pipe = ::popen(("readelf -d '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        const std::string text = line;
        if (text.find("(NEEDED)") == std::string::npos) continue;
        const std::size_t open = text.find('[');
        const std::size_t close = text.find(']', open);
        if (open != std::string::npos && close != std::string::npos) out.insert(text.substr(open + 1, close - open - 1));
    }
    ::pclose(pipe);
    return out;
}

// Whether a file whose name starts with the prefix is mapped into this process.
inline bool IsMapped(const std::string& prefix) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

}  // namespace embedder_test
