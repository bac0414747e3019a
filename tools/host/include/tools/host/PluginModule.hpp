#pragma once

// Our host's loader of the plug-in module: opens the module file, reads its
// descriptor through PRAXON_Plugin_Init and calls its entry points through
// the descriptor's table, as a host audio processor does.
//
//   lumo::host::PluginModule module("build/plain/plugin/libpraxon.quorvel");
//   const quorvel::PluginEntryTable& entries = module.Entries();
//   if (entries.StaticInit() == 1) { ... entries.CreateInstance3(...) ... }
//
// The texts the plug-in hands out are freed through the plug-in; the helpers
// below copy them first. The module stays loaded as long as the object lives
// (the plug-in keeps itself mapped until the process ends in any case).

#include <filesystem>
#include <string>

#include "plugin/host/PluginAbi.hpp"

namespace lumo::host {

class PluginModule {
public:
    // Opens the module (all symbols bound at once) and reads its descriptor.
    // std::runtime_error when the module cannot be opened, lacks
    // PRAXON_Plugin_Init, or answers with a descriptor of another size.
    explicit PluginModule(const std::filesystem::path& file);
    ~PluginModule();

    const std::filesystem::path& File() const { return file_; }
    const quorvel::PluginDescriptor& Descriptor() const { return *descriptor_; }
    const quorvel::PluginEntryTable& Entries() const { return descriptor_->entries; }
    // The descriptor's table as its 47 positions, for walking it.
    const void* const* Positions() const;

    // An exported symbol of the module; null when there is none.
    void* Symbol(const char* name) const;
    // The export PRAXON_Plugin_<name>; null when there is none.
    quorvel::PluginTextExport TextExport(const char* name) const;
    quorvel::PluginNumberExport NumberExport(const char* name) const;

    // GetParameter's answer ("" for a null one), freed through the plug-in.
    std::string GetParameter(quorvel::Parameters* parameters, const std::string& key) const;
    // ProcessJson's answer, freed through the plug-in; false when the entry
    // answered null.
    bool ProcessJson(quorvel::CCloudClient* client, const std::string& request, std::string& answer,
                     int* changed = nullptr) const;

    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

private:
    std::filesystem::path file_;
    void* handle_ = nullptr;
    const quorvel::PluginDescriptor* descriptor_ = nullptr;
};

// A 64-byte aligned buffer of interleaved stereo samples for ProcessAudio,
// zero-filled.
class AudioChunk {
public:
    explicit AudioChunk(std::size_t frames);
    ~AudioChunk();
    float* Data() { return samples_; }
    const float* Data() const { return samples_; }
    std::size_t Frames() const { return frames_; }

    AudioChunk(const AudioChunk&) = delete;
    AudioChunk& operator=(const AudioChunk&) = delete;

private:
    std::size_t frames_;
    float* samples_;
};

}  // namespace lumo::host
