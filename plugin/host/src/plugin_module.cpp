// Module of the host plug-in: the nine exports and the data object the host
// looks up by name. Everything else is reached through the descriptor. The
// plug-in opens the embedder libraries at run time and links against
// neither of them.

#include "plugin/entries/Entries.hpp"

#define PLUGIN_EXPORT __attribute__((visibility("default")))

using quorvel::kPluginDescriptor;

extern "C" {

PLUGIN_EXPORT const quorvel::PluginDescriptor* PRAXON_Plugin_Init() { return &kPluginDescriptor; }
PLUGIN_EXPORT const char* PRAXON_Plugin_GetName() { return kPluginDescriptor.name; }
PLUGIN_EXPORT const char* PRAXON_Plugin_GetVersion() { return kPluginDescriptor.version_text; }
PLUGIN_EXPORT uint32_t PRAXON_Plugin_GetFlags() { return kPluginDescriptor.flags; }
PLUGIN_EXPORT uint32_t PRAXON_Plugin_GetChannelCount() { return kPluginDescriptor.channels; }
PLUGIN_EXPORT uint32_t PRAXON_Plugin_GetAudioInputCount() { return kPluginDescriptor.audio_inputs; }
PLUGIN_EXPORT uint32_t PRAXON_Plugin_GetAudioOutputCount() { return kPluginDescriptor.audio_outputs; }
PLUGIN_EXPORT uint32_t PRAXON_Plugin_GetSampleRate() { return kPluginDescriptor.sample_rate; }
PLUGIN_EXPORT uint32_t PRAXON_Plugin_GetInsertPosition() { return kPluginDescriptor.insert_position; }

// Identifies the build to tools that scan the library; nothing reads it.
PLUGIN_EXPORT extern const char* const plugquorvel_VERSION_IDENTIFIER;
const char* const plugquorvel_VERSION_IDENTIFIER = "PraxonProc $VER: 1.2.0 (RELEASE) ";

}  // extern "C"
