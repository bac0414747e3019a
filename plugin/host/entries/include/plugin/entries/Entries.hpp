#pragma once

// The plug-in's entry points, as the descriptor's table holds them, and the
// descriptor itself. Every entry that serves an instance or a control client
// checks its handle (a null one gives the entry's neutral result and an
// ERROR line "plugquorvel_<entry> without valid instance", "... without
// client" or "... without valid parameters"; IsOperating and the tracing
// entries return silently), sets the calling thread's log context to the
// instance's label for the call, and catches everything: an exception is
// logged at ERROR as "<entry>: unexpected exception: <text>" once the
// context is back, and the neutral result returned. The audio entry logs
// through the realtime logger only.

#include <cstdint>
#include <vector>

#include "plugin/control/AuxOutputs.hpp"
#include "plugin/control/ControlProtocol.hpp"
#include "plugin/control/ProcessingEngine.hpp"
#include "plugin/entries/PluginInstance.hpp"
#include "plugin/host/Parameters.hpp"
#include "plugin/host/PluginAbi.hpp"

namespace quorvel {

// The descriptor PRAXON_Plugin_Init hands out; its getters read it.
extern const PluginDescriptor kPluginDescriptor;

// The frames per chunk an instance may be created with, then a 0.
inline constexpr uint32_t kSupportedChunkFrames[] = {8, 12, 16, 24, 32, 48, 64, 128, 240, 256, 0};

// A delay fraction in frames at 48000 Hz, rounded up, in 64-bit arithmetic
// clamped to the int range; a denominator of 0 or less gives 0.
int DelayInFrames(DelayFraction delay);

// The host's records of auxiliary outputs: id and name texts copied (C
// allocator), the sample rate in the low and the channel count in the high
// half of the first number, the buffer's address as the second; records and
// array of the plug-in's allocator, null-terminated. Null for no output.
AuxOutputInfo** MakeAuxOutputInfos(const std::vector<AuxOutput>& outputs);

extern "C" {

// Module start, compatibility, logging and parameters.
int plugquorvel_StaticInit();
void plugquorvel_StaticExit();
int plugquorvel_CheckCompatibility(const HostInfo* info);
void plugquorvel_SetLoggerCallback(HostLogCallback callback);
void plugquorvel_SetLogLevel(int level);
Parameters* plugquorvel_NewParameters();
void plugquorvel_DeleteParameters(Parameters* parameters);
void plugquorvel_SetParameter(Parameters* parameters, const char* key, const char* value);
char* plugquorvel_GetParameter(Parameters* parameters, const char* key);
void plugquorvel_SetPresetManager(Parameters* parameters, const char* name, PresetReadCallback read,
                                  PresetReleaseTextCallback release_text, PresetWriteCallback write,
                                  PresetExistsCallback exists, PresetListCallback list,
                                  PresetReleaseListCallback release_list, PresetRemoveCallback remove,
                                  PresetRenameCallback rename, int read_only, void* user);

// Entries that need no instance and neither log nor fail.
void plugquorvel_FreeParameterString(char* text);
void plugquorvel_FreeJsonString(char* text);
int plugquorvel_Entry18();
const char* plugquorvel_GetVarsXML();
const uint32_t* plugquorvel_GetSupportedChunkFrames();
int plugquorvel_Reserved28();
int plugquorvel_Reserved45();

// Instances and their lifecycle.
PluginInstance* plugquorvel_CreateInstance(const HostServiceTable* services, const char* reserved1, const char* name,
                                           const char* reserved2, const char* reserved3, const char* storage_path,
                                           Parameters* parameters);
PluginInstance* plugquorvel_CreateInstance3(const HostServiceTable* services, const char* reserved1, const char* name,
                                            const char* reserved2, const char* reserved3, const char* storage_path,
                                            Parameters* parameters, unsigned frames_per_chunk);
void plugquorvel_StartUpdate(PluginInstance* instance, void* host_context);
void plugquorvel_StopUpdate(PluginInstance* instance);
void plugquorvel_TerminateUpdate(PluginInstance* instance);
int plugquorvel_TerminateInstance(PluginInstance* instance);
void plugquorvel_DeleteInstance(PluginInstance* instance);

// Audio, delay, state queries, metadata, auxiliary outputs, tracing.
void plugquorvel_ProcessAudio(PluginInstance* instance, const float* input, float* output);
int plugquorvel_GetProcessChunkFrames(PluginInstance* instance);
int plugquorvel_GetEstimatedDelay(PluginInstance* instance);
int plugquorvel_GetEstimatedDelayAuxiliaryAudioID(PluginInstance* instance, const char* id);
int plugquorvel_IsOperating(PluginInstance* instance);
int plugquorvel_ForcePluginState(PluginInstance* instance, int state);
void plugquorvel_SetMetadata(PluginInstance* instance, const char* key, const char* value);
void plugquorvel_SetMetadataMulti(PluginInstance* instance, const MetadataItem* items);
char** plugquorvel_GetMetadataInfos(PluginInstance* instance);
void plugquorvel_FreeMetadataInfos(PluginInstance* instance, char** infos);
AuxOutputInfo** plugquorvel_GetAuxOutputInfos(PluginInstance* instance);
void plugquorvel_FreeAuxOutputInfos(PluginInstance* instance, AuxOutputInfo** infos);
int plugquorvel_ActivateAuxiliaryAudioID(PluginInstance* instance, const char* id, int activate);
int plugquorvel_IsActivatedAuxiliaryAudioID(PluginInstance* instance, const char* id);
void plugquorvel_SetTracingProvider(PluginInstance* instance, void* tracing);
void plugquorvel_SetTracingActivityProcess(PluginInstance* instance, void* tracing);
void plugquorvel_SetTracingActivityUpdate(PluginInstance* instance, void* tracing);

// Control clients and the state.
CCloudClient* plugquorvel_NewClient(PluginInstance* instance);
void plugquorvel_DeleteClient(CCloudClient* client);
char* plugquorvel_ProcessJson(CCloudClient* client, const char* request, int* changed);
int plugquorvel_LoadState(PluginInstance* instance);
int plugquorvel_SaveState(PluginInstance* instance);
const char* plugquorvel_GetVarsXMLInst(PluginInstance* instance);

}  // extern "C"

}  // namespace quorvel
