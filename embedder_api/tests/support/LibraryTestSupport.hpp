#pragma once

// Test support for whole jobs through a built embedder library: the library
// opened with dlopen, a listener that keeps the output audio in order, a
// music-like test signal and the exported symbols as nm lists them.
// Test-only.

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "embedder_api/EmbedderInterfaces.hpp"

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

// Keeps the events and, in order, the 32-bit samples of the output.
class AudioListener : public QuorvelMedia::IEmbedderListener {
public:
    struct Event {
        int32_t type;
        int32_t code;
        std::string message;
    };

    void OnEvent(const QuorvelMedia::EmbedderEvent* event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({event->type, event->code, event->message != nullptr ? event->message : ""});
    }
    void OnData(const char* data, uint64_t bytes, const void*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* samples = reinterpret_cast<const int32_t*>(data);
        output_.insert(output_.end(), samples, samples + bytes / 4);
    }
    std::vector<int32_t> Output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool Has(int32_t type, int32_t code, const std::string& message) {
        for (const Event& e : Events()) {
            if (e.type == type && e.code == code && e.message == message) return true;
        }
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        output_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<int32_t> output_;
};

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

// The dynamic symbols a shared library defines, as `nm -D` lists them.
inline std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::set<std::string> out;
    FILE* pipe = ::popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const std::size_t space = text.find_last_of(' ');
        if (space != std::string::npos) out.insert(text.substr(space + 1));
    }
    ::pclose(pipe);
    return out;
}

}  // namespace embedder_test
