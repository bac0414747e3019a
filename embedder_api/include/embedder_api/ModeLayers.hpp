#pragma once

// The thin layers between the core and the concrete embedder classes:
//  - CLumoCommonEmbedderImpl: the core plus the channel list of the
//    embedder's settings, channel selection, the choice of a job's
//    identifier and start time code, and the engine's running time code;
//  - CFileCommonEmbedderImpl: the path setters and job status of file jobs;
//  - CLiveCommonEmbedderImpl: time-code resynchronisation of live streams.
// None of them locks; the caller serialises its calls.

#include <atomic>
#include <cstdint>
#include <string>

#include "embedder_api/AudioEmbedderImpl.hpp"
#include "embedder_api/EmbedderInterfaces.hpp"
#include "embedder_api/WatermarkSettings.hpp"

namespace QuorvelMedia {

class CLumoCommonEmbedderImpl : public ILumoEmbedder, public CAudioEmbedderImpl {
public:
    // Reads the embedder settings (LoadEmbedderSettings): the layer
    // configuration and the channel list. Throws AL::Exception when the
    // settings file is unusable; the create functions turn it into code 11.
    explicit CLumoCommonEmbedderImpl(IEmbedderListener* listener);
    ~CLumoCommonEmbedderImpl() override;

    // The embedder's own arrays; the caller neither frees nor changes them.
    // Null pointers and a count of 0 without channels.
    AUDIOSDK_Error GetChannelNameList(char**& names, unsigned long& count) override;
    AUDIOSDK_Error GetChannelNameIDList(char**& names, long long*& identifiers, unsigned long& count) override;

    // Selects a channel of the list by exact name: 2 for null, 80 for an
    // empty or unknown name.
    AUDIOSDK_Error SetChannelNameInternal(const char* name);
    // SetChannelName of the mode classes: an online embedder takes its
    // channel from the job's metadata (10, no event); refused with 23 once an
    // engine exists; else SetChannelNameInternal.
    AUDIOSDK_Error SetChannelNameForMode(const char* name);
    AUDIOSDK_Error GetLumoIDFromChannelName(std::string name, long long& identifier);
    // Makes the channel's entry the job's current entry and hands out its
    // identifier and start time code; 80 for an unknown channel.
    AUDIOSDK_Error UseFirstLumoIdAndTimecodeForChannel(std::string name, long long length, long long& identifier,
                                                       long long& startTimecode);
    // The engine's last time code (-1 before any); 21 without an engine.
    AUDIOSDK_Error GetLumoTimecode(long long& timecode);
    AUDIOSDK_Error GetLumoTimecodeLoop(bool& looped);
    // (timecode + 1) time-code periods in seconds; 21 without an engine.
    AUDIOSDK_Error GetLumoTimestampFromTimecode(long long timecode, double& seconds);
    void FreeChannelNameId();

protected:
    ChannelStore channelStore_;
    char** channelNames_ = nullptr;
    long long* channelIdentifiers_ = nullptr;
    unsigned long channelCount_ = 0;
    std::string selectedChannelName_;
    ChannelEntry currentEntry_;
    bool entryChosen_ = false;

private:
    AUDIOSDK_Error UnknownChannel(const std::string& name);
};

class CFileCommonEmbedderImpl : public IFileEmbedder {
public:
    CFileCommonEmbedderImpl(IEmbedderListener* listener, quorvelmedia::AwmSyncEmbedder** engine);
    ~CFileCommonEmbedderImpl() override = default;

    // Only while no engine exists; 2 for null, 23 with an engine, 31 for text
    // that is not UTF-8. An empty folder is accepted (the executable's
    // directory is used).
    AUDIOSDK_Error SetReportPath(const char* folder) override;
    // As SetReportPath; an empty name is stored and answered with 3.
    AUDIOSDK_Error SetInputFileName(const char* name) override;

    std::string GetReportPath() const { return reportFolder_; }
    std::string GetInputFileName() const { return inputFileName_; }

protected:
    // Atomic: a caller may set them from its listener's OnData, on the
    // engine's output thread, when it cannot store the audio (see
    // SetReportStatus).
    // 0 good, 1 failed, -1 not set.
    std::atomic<std::int32_t> reportStatus_{-1};
    // 0 automatic stop (the input ended), 1 manual stop, -1 not set.
    std::atomic<std::int32_t> stopFlag_{-1};

private:
    AUDIOSDK_Error CheckPathArgument(const char* text);

    std::string inputFileName_;
    std::string reportFolder_;
    IEmbedderListener* fileListener_;
    quorvelmedia::AwmSyncEmbedder** fileEngine_;
};

class CLiveCommonEmbedderImpl : public ILiveEmbedder {
public:
    CLiveCommonEmbedderImpl(IEmbedderListener* listener, quorvelmedia::AwmSyncEmbedder** engine);
    ~CLiveCommonEmbedderImpl() override = default;

    // 21 without an engine; otherwise the engine re-derives its time code
    // from the wall clock (its code translated).
    AUDIOSDK_Error ResynchronizeTimecode() override;

private:
    IEmbedderListener* liveListener_;
    quorvelmedia::AwmSyncEmbedder** liveEngine_;
};

// The directory of the running program with a trailing "/" (from
// /proc/<pid>/exe, at most 2047 bytes); failing that the current directory
// without one, or "./".
std::string GetExecutableDirectory();

}  // namespace QuorvelMedia
