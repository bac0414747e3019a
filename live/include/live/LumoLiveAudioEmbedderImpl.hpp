#pragma once

// The live-mode embedder object: the core with its channel list, the online
// layer and the live layer. A live job has no time-code range, no file
// offset and no report file: the engine runs in live mode with its time code
// on the wall clock, the identifier is the selected channel's (offline) or
// the one the service gave the job (online), and an online job ends as
// completed with the embedded duration as its measure.

#include <string>

#include "embedder_api/ModeLayers.hpp"
#include "live/LumoLiveAudioEmbedder.hpp"
#include "online/OnlineEmbedderImpl.hpp"

namespace QuorvelMedia {

class CLumoLiveAudioEmbedderParametersImpl : public ILumoLiveAudioEmbedder::IEmbedderParameters,
                                             public CAudioEmbedderParametersImpl {
public:
    // Live engines run with verbose output off.
    CLumoLiveAudioEmbedderParametersImpl() { SetVerboseMode(false); }
    ~CLumoLiveAudioEmbedderParametersImpl() override = default;

    AUDIOSDK_Error SetBitsPerSample(int bitsPerSample) override {
        return CAudioEmbedderParametersImpl::SetBitsPerSample(bitsPerSample);
    }
    AUDIOSDK_Error SetChannels(int channels) override { return CAudioEmbedderParametersImpl::SetChannels(channels); }
    void LockForOnline() { onlineLock_ = true; }

private:
    bool onlineLock_ = false;  // no live setter depends on it
};

class CLumoLiveAudioEmbedderImpl : public ILumoLiveAudioEmbedder,
                                   public CLiveCommonEmbedderImpl,
                                   public COnlineLumoEmbedderImpl {
public:
    // Throws what the settings reader throws. Online, the connection values
    // are kept for OnlineInit and the product name is written into the
    // process-wide configuration record.
    CLumoLiveAudioEmbedderImpl(IEmbedderListener* listener, std::string login, std::string password, int port,
                               std::string address, bool online);
    // Finalises a stream still running (hooks included) before the parts go.
    ~CLumoLiveAudioEmbedderImpl() override;

    AUDIOSDK_Error Initialize() override;
    AUDIOSDK_Error Finalize() override;
    AUDIOSDK_Error Finalize(const char** report) override;
    AUDIOSDK_Error AddAudioBuffer(const char* data, unsigned long bytes, const void* userValue) override;
    AUDIOSDK_Error EnableRecord(const char* folder) override;
    AUDIOSDK_Error GetEmbedderParameters(IEmbedderParameters*& parameters) override;
    // 2 for null (no event), 31 for text that is not UTF-8, 3 for an empty
    // text; else the text replaces the stored one.
    AUDIOSDK_Error AddMetadata(const char* text) override;
    AUDIOSDK_Error GetChannelNameList(char**& names, unsigned long& count) override;
    AUDIOSDK_Error GetChannelNameIDList(char**& names, long long*& identifiers, unsigned long& count) override;
    AUDIOSDK_Error ResynchronizeTimecode() override;
    AUDIOSDK_Error SetThreadCPUAffinity(unsigned long processorMask) override;
    AUDIOSDK_Error SetThreadPriority(eSchedulerPolicy policy, int priority) override;
    AUDIOSDK_Error SendReport(const char* json) override;
    AUDIOSDK_Error SetChannelName(const char* name) override;
    AUDIOSDK_Error SpecificInitialize() override;
    AUDIOSDK_Error SpecificFinalize(std::string& report) override;
    AUDIOSDK_Error SpecificControl(unsigned long bytes) override;

    // The live engine parameters: the layer settings, mode 2, no time-code
    // range, the job's identifier. The channel lookup's code when offline and
    // the selected channel is unknown.
    AUDIOSDK_Error InitAwmEmbedderParameters(quorvelmedia::AwmSyncEmbedder::EmbedderParameters& p);

private:
    CLumoLiveAudioEmbedderParametersImpl parameters_;
    bool parametersHandedOut_ = false;
};

}  // namespace QuorvelMedia
