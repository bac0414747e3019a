#pragma once

// The file-mode embedder object: the core with its channel list, the online
// layer and the file layer, and the file job's start and end (the hooks).
//
// A job runs from a successful Initialize to Finalize. At the start it
// gathers and checks the job's metadata (offline setters, an offline
// job-metadata file, or an online JSON text), configures the engine for the
// job's identifier and time-code range, opens the report file and, online,
// creates and starts the job at the service. At the end it reads the last
// time code, writes the report, reports the outcome to the service and, when
// that fails, hands the job back as a JSON report text for SendReport.
//
// Everything a job derives (the metadata values taken from a metadata file or
// text, the status, the report data, file and writer state, the time-code
// span) ends with it, and so does its metadata list, the caller's
// AddMetadata texts included: the next job starts from the caller's settings
// and takes the metadata texts added for it.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "embedder_api/LumoFileAudioEmbedder.hpp"
#include "embedder_api/ModeLayers.hpp"
#include "online/OnlineEmbedderImpl.hpp"
#include "online/OutputLogsManager.hpp"

namespace QuorvelMedia {

// `value` rounded half up to `digits` decimals: floor(value x 10^digits +
// 0.5) / 10^digits (a negative `digits` rounds to tens, hundreds, ...). The
// embedder itself does not use it.
double round(double value, int digits);

class CLumoFileAudioEmbedderParametersImpl : public ILumoFileAudioEmbedder::IEmbedderParameters,
                                             public CAudioEmbedderParametersImpl {
public:
    CLumoFileAudioEmbedderParametersImpl() = default;
    ~CLumoFileAudioEmbedderParametersImpl() override = default;

    AUDIOSDK_Error SetBitsPerSample(int bitsPerSample) override;
    AUDIOSDK_Error SetChannels(int channels) override;
    // 2 for null, 10 when locked; an empty text is stored and answered 3.
    AUDIOSDK_Error SetUniqueContentId(const char* id) override;
    // 2 for null, 10 when locked, 31 for text that is not UTF-8; an empty
    // path is stored and answered 3.
    AUDIOSDK_Error SetMetadataFilePath(const char* path) override;
    // 10 when locked, 30 for 0 or less (nothing stored).
    AUDIOSDK_Error SetFileDuration(long long seconds) override;
    // 10 when locked, 112 for a negative value (nothing stored).
    AUDIOSDK_Error SetFileOffset(double seconds) override;

    long long GetFileDuration() const { return fileDuration_; }
    std::string GetMetadataFilePath() const { return metadataFilePath_; }
    std::string GetUniqueContentId() const { return uniqueContentId_; }
    double GetFileOffset() const { return fileOffset_; }
    bool IsFileOffsetSet() const { return fileOffsetSet_; }
    // The setters without the lock test.
    AUDIOSDK_Error SetUniqueContentIdInternal(const char* id);
    AUDIOSDK_Error SetFileDurationInternal(long long seconds);
    void SetFileOffsetInternal(double seconds) { fileOffset_ = seconds; }
    void LockForOnline() { onlineLock_ = true; }

    // The values a job may change, so that it can put them back at its end.
    struct JobValues {
        bool fileOffsetSet = false;
        double fileOffset = 0.0;
        long long fileDuration = -1;
        std::string uniqueContentId;
    };
    JobValues SaveJobValues() const { return {fileOffsetSet_, fileOffset_, fileDuration_, uniqueContentId_}; }
    void RestoreJobValues(const JobValues& values);

private:
    bool onlineLock_ = false;
    bool fileOffsetSet_ = false;
    double fileOffset_ = 0.0;      // seconds
    long long fileDuration_ = -1;  // seconds; -1 not set
    std::string metadataFilePath_;
    std::string uniqueContentId_;
};

class CLumoFileAudioEmbedderImpl : public ILumoFileAudioEmbedder,
                                   public CFileCommonEmbedderImpl,
                                   public COnlineLumoEmbedderImpl {
public:
    // Default number of time codes a job may use: 7200 s.
    static constexpr long long kDefaultTimecodeSpan = 879;
    static constexpr double kDefaultDurationSeconds = 7200.0;
    // A job shorter than half a time code counts as failed.
    static constexpr double kMinimumEmbeddedSeconds = 4.096;
    // Offline AddMetadata texts (positions 3 to 8 of the metadata list).
    static constexpr std::size_t kMaxMetadataTexts = 6;

    // Throws what the settings reader throws. Online, the connection values
    // are kept for OnlineInit and the product name is written into the
    // process-wide configuration record.
    CLumoFileAudioEmbedderImpl(IEmbedderListener* listener, std::string login, std::string password, int port,
                               std::string address, bool online);
    // Finalises a job still running (hooks included) before the parts go.
    ~CLumoFileAudioEmbedderImpl() override;

    AUDIOSDK_Error GetChannelNameList(char**& names, unsigned long& count) override;
    AUDIOSDK_Error GetChannelNameIDList(char**& names, long long*& identifiers, unsigned long& count) override;
    AUDIOSDK_Error SetChannelName(const char* name) override;
    AUDIOSDK_Error GetEmbedderParameters(IEmbedderParameters*& parameters) override;
    AUDIOSDK_Error Initialize() override;
    AUDIOSDK_Error Finalize(const char** report) override;
    AUDIOSDK_Error Finalize() override;
    AUDIOSDK_Error AddAudioBuffer(const char* data, unsigned long bytes, const void* userValue) override;
    AUDIOSDK_Error EnableRecord(const char* folder) override;
    AUDIOSDK_Error SetThreadCPUAffinity(unsigned long processorMask) override;
    AUDIOSDK_Error SetThreadPriority(eSchedulerPolicy policy, int priority) override;
    AUDIOSDK_Error SendReport(const char* json) override;
    AUDIOSDK_Error SetInputFileName(const char* name) override;
    AUDIOSDK_Error SetReportPath(const char* folder) override;
    AUDIOSDK_Error AddMetadata(const char* text) override;
    AUDIOSDK_Error SetReportStatus(bool ok, bool automaticStop) override;
    AUDIOSDK_Error SpecificInitialize() override;
    AUDIOSDK_Error SpecificControl(unsigned long bytes) override;
    AUDIOSDK_Error SpecificFinalize(std::string& report) override;

    // Job helpers.
    AUDIOSDK_Error InitAwmEmbedderParameters(quorvelmedia::AwmSyncEmbedder::EmbedderParameters& p);
    AUDIOSDK_Error UpdateAwmEmbedderJobParameters(quorvelmedia::AwmSyncEmbedder::EmbedderParameters& p);
    std::vector<std::string> GetMetadataList() const { return metadataList_; }
    // 0, or 9 when the folder cannot take a new file. The probe is a new,
    // uniquely named file, created exclusively and removed again.
    static AUDIOSDK_Error CheckPathIsWritable(std::string folder);
    // Seconds / 8.192, rounded half up: 7200 s -> 879, 4.096 s -> 1.
    static long long ConvertSecondsToLumoTimecode(double seconds);
    // Time code of a UTC time (seconds since 1970): units since
    // 2006-01-01T00:00:00Z, wrapping every 99 days.
    static long long GetTimecodeFromTimestamp(long timestamp);
    // "_BBis_yyyy-m-dTh:m:sZ_BBis_": UTC seconds since 1970; -2 when the text
    // is not such a date at all, -1 when it is malformed or before 2006.
    static long long GetBroadcastBisTimestampFromMetadata(std::string text);
    // Digits with at most one ".", read in the classic locale; no sign,
    // spaces or exponent. `value` is -1 unless the result is true.
    static bool IsNumber(std::string text, double& value);

    long long GetJobTimecodeSpan() const { return jobTimecodeSpan_; }

private:
    // The job's identity, in one of three ways: an offline job whose caller
    // set the content identifier and the channel; an offline job whose
    // metadata file gives both and the free texts (and nothing was set
    // besides the file); an online job, whose metadata text comes from the
    // service's caller.
    AUDIOSDK_Error CheckOfflineIdentity();
    AUDIOSDK_Error ReadJobMetadataFile();
    AUDIOSDK_Error TakeOnlineJobMetadata();
    // What every job does next: the metadata list, the engine's parameters,
    // the report, and online the job at the service.
    AUDIOSDK_Error StartJob();
    // Puts back everything the job derived.
    void EndJob();

    bool parametersHandedOut_ = false;
    CLumoFileAudioEmbedderParametersImpl parameters_;
    long long jobTimecodeSpan_ = kDefaultTimecodeSpan;
    LumoEmbLogs reportData_;
    LumoEmbOutputLogsManager reportWriter_;
    std::string reportFileName_;
    bool reportFileOpen_ = false;
    std::vector<std::string> metadataList_;

    // Per job.
    quorvelmedia::AwmSyncEmbedder::EmbedderParameters engineParameters_;
    long long broadcastTimestamp_ = -2;
    // What the caller had set when the job started.
    struct CallerValues {
        CLumoFileAudioEmbedderParametersImpl::JobValues parameters;
        std::string selectedChannelName;
    };
    CallerValues callerValues_;
    bool jobRunning_ = false;
};

}  // namespace QuorvelMedia
