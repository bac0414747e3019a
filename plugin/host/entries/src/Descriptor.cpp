// The descriptor, its constant texts and lists, and the entries that need no
// instance and can neither fail nor log.

#include <cstdlib>

#include "plugin/control/VariablesDescription.hpp"
#include "plugin/entries/Entries.hpp"
#include "plugin/host/PluginVersion.hpp"

namespace quorvel {

namespace {

constexpr char kPluginName[] = "PRAXON Quorvel.RQ";
constexpr uint32_t kVersionNumber = 1u << 24 | 2u << 16 | 0u << 8;  // 1.2.0
constexpr int kEntry18Value = 3;

}  // namespace

extern "C" {

void plugquorvel_FreeParameterString(char* text) { std::free(text); }

// A function of its own, although it does what position 9 does: the host
// frees each text through the entry that belongs to its maker.
void plugquorvel_FreeJsonString(char* text) { std::free(text); }

int plugquorvel_Entry18() { return kEntry18Value; }

const char* plugquorvel_GetVarsXML() { return GetVarsXMLText(); }

const uint32_t* plugquorvel_GetSupportedChunkFrames() { return kSupportedChunkFrames; }

// Positions 28 and 45 hold no operation of this plug-in.
int plugquorvel_Reserved28() { return 0; }
int plugquorvel_Reserved45() { return 0; }

}  // extern "C"

const PluginDescriptor kPluginDescriptor = {
    sizeof(PluginDescriptor),
    9,  // read by the host only
    4,  // insert position
    3,  // flags
    kPluginName,
    kVersionNumber,
    0,
    kPluginVersion,
    64,  // frames per chunk of CreateInstance
    2,
    1,
    1,
    48000,
    0,
    {
        &plugquorvel_StaticInit,
        &plugquorvel_StaticExit,
        &plugquorvel_CheckCompatibility,
        &plugquorvel_SetLoggerCallback,
        &plugquorvel_SetLogLevel,
        &plugquorvel_NewParameters,
        &plugquorvel_DeleteParameters,
        &plugquorvel_SetParameter,
        &plugquorvel_GetParameter,
        &plugquorvel_FreeParameterString,
        &plugquorvel_CreateInstance,
        &plugquorvel_TerminateInstance,
        &plugquorvel_DeleteInstance,
        &plugquorvel_SetMetadata,
        &plugquorvel_GetMetadataInfos,
        &plugquorvel_FreeMetadataInfos,
        &plugquorvel_StartUpdate,
        &plugquorvel_StopUpdate,
        &plugquorvel_Entry18,
        &plugquorvel_ProcessAudio,
        &plugquorvel_GetEstimatedDelay,
        &plugquorvel_NewClient,
        &plugquorvel_DeleteClient,
        &plugquorvel_ProcessJson,
        &plugquorvel_FreeJsonString,
        &plugquorvel_LoadState,
        &plugquorvel_SaveState,
        &plugquorvel_GetVarsXML,
        &plugquorvel_Reserved28,
        &plugquorvel_CreateInstance3,
        &plugquorvel_GetSupportedChunkFrames,
        &plugquorvel_GetProcessChunkFrames,
        &plugquorvel_SetPresetManager,
        &plugquorvel_SetMetadataMulti,
        &plugquorvel_IsOperating,
        &plugquorvel_TerminateUpdate,
        &plugquorvel_SetTracingProvider,
        &plugquorvel_SetTracingActivityProcess,
        &plugquorvel_SetTracingActivityUpdate,
        &plugquorvel_GetAuxOutputInfos,
        &plugquorvel_FreeAuxOutputInfos,
        &plugquorvel_ActivateAuxiliaryAudioID,
        &plugquorvel_IsActivatedAuxiliaryAudioID,
        &plugquorvel_GetEstimatedDelayAuxiliaryAudioID,
        &plugquorvel_GetVarsXMLInst,
        &plugquorvel_Reserved45,
        &plugquorvel_ForcePluginState,
    },
};

}  // namespace quorvel
