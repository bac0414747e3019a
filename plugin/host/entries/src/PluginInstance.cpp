#include "plugin/entries/PluginInstance.hpp"

#include <utility>

namespace quorvel {

namespace {

// The auxiliary outputs are set up for chunks up to this size at this rate.
constexpr uint32_t kAuxOutputMaxFrames = 256;
constexpr int32_t kAuxOutputHostRate = 48000;

}  // namespace

PluginInstance::PluginInstance(const HostServiceTable* table, std::string label_text, std::string name_text,
                               bool file_mode, const Parameters& host_options, uint32_t frames)
    : services_table(table),
      options(host_options),
      label(std::move(label_text)),
      name(std::move(name_text)),
      processing(file_mode, options, frames) {
    processing.SetInstanceName(name);
    processing.BuildAuxOutputs(kAuxOutputMaxFrames, kAuxOutputHostRate);
    aux_outputs = processing.GetAuxOutputs();
}

}  // namespace quorvel
