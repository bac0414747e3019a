/*
 * Loads a plug-in library, checks that its descriptor has the expected size, and gives access to
 * its entries and named exports. Strings the plug-in allocates are copied and go back through its
 * own free entries. The module must outlive whatever uses those entries, as its destructor unloads
 * the library. The audio buffers are separate from this.
 */
#include "tools/host/PluginModule.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace lumo::host {

namespace {

constexpr std::size_t kAudioAlignment = 64;  // bytes, what ProcessAudio requires

// dlerror clears its message when read, so a second call for the same failure gives "unknown
// error".
std::string LastError() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown error";
}

}  // namespace

PluginModule::PluginModule(const std::filesystem::path& file) : file_(file) {
    ::dlerror();
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error("cannot open " + file.string() + ": " + LastError());
    auto init = reinterpret_cast<quorvel::PluginInitExport>(Symbol(quorvel::kPluginInitExport));
    descriptor_ = init != nullptr ? init() : nullptr;
    // The throw below leaves the constructor, so the destructor will not run and the handle is
    // closed here.
    if (descriptor_ == nullptr || descriptor_->size != sizeof(quorvel::PluginDescriptor)) {
        ::dlclose(handle_);
        throw std::runtime_error(file.string() + " has no plug-in descriptor of " +
                                 std::to_string(sizeof(quorvel::PluginDescriptor)) + " bytes");
    }
}

PluginModule::~PluginModule() { ::dlclose(handle_); }

const void* const* PluginModule::Positions() const {
    return reinterpret_cast<const void* const*>(&descriptor_->entries);
}

void* PluginModule::Symbol(const char* name) const { return ::dlsym(handle_, name); }

quorvel::PluginTextExport PluginModule::TextExport(const char* name) const {
    return reinterpret_cast<quorvel::PluginTextExport>(Symbol(("PRAXON_Plugin_" + std::string(name)).c_str()));
}

quorvel::PluginNumberExport PluginModule::NumberExport(const char* name) const {
    return reinterpret_cast<quorvel::PluginNumberExport>(Symbol(("PRAXON_Plugin_" + std::string(name)).c_str()));
}

std::string PluginModule::GetParameter(quorvel::Parameters* parameters, const std::string& key) const {
    char* text = Entries().GetParameter(parameters, key.c_str());
    std::string value = text != nullptr ? text : "";
    Entries().FreeParameterString(text);
    return value;
}

// On false, answer keeps its old content.
bool PluginModule::ProcessJson(quorvel::CCloudClient* client, const std::string& request, std::string& answer,
                               int* changed) const {
    char* text = Entries().ProcessJson(client, request.c_str(), changed);
    if (text == nullptr) return false;
    answer = text;
    Entries().FreeJsonString(text);
    return true;
}

AudioChunk::AudioChunk(std::size_t frames) : frames_(frames) {
    // Two samples per frame, rounded up to a multiple of the alignment: 100 frames need 800 bytes
    // and get 832.
    const std::size_t bytes = (2 * frames * sizeof(float) + kAudioAlignment - 1) / kAudioAlignment * kAudioAlignment;
    // Zero frames still get one 64-byte block, so a null result means failure.
    samples_ = static_cast<float*>(std::aligned_alloc(kAudioAlignment, bytes > 0 ? bytes : kAudioAlignment));
    if (samples_ == nullptr) throw std::bad_alloc();
    std::memset(samples_, 0, bytes);
}

AudioChunk::~AudioChunk() { std::free(samples_); }

}  // namespace lumo::host
