#pragma once

// The per-job XML report of a file job (root element EmbedderLog): one file
// per job in the report folder, named after the channel, the identifier, the
// first time code, the start time and the input's stem.
//
// Calling order of one job: SetInitLogData, OpenLogFile, SetTerminateLogData,
// WriteLogFile; the caller may change its record between the calls. Every
// operation returns 0 or a negative OutputLogError id, throws nothing on bad
// values and sends no event: the caller turns ids into alarm texts with
// ErrorIdToMessage. Reset makes the writer ready for the next job.
//
// A report file appears only whole: OpenLogFile prepares an unnamed file in
// the folder (or, where the file system has none, nothing), and WriteLogFile
// writes the document, syncs it and only then gives it its name. A job that
// never writes its report, a failed write and a killed process leave no file.
// A report never replaces an existing file: when the name is taken, "_1",
// "_2", ... go before ".xml". A file name longer than 255 bytes is cut (the
// folder is never cut).

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace QuorvelMedia {

enum OutputLogError : int {
    OUTPUT_LOG_NO_ERROR = 0,
    OUTPUT_LOG_ALREADY_OPEN = -2,
    OUTPUT_LOG_OPEN_FAILED = -3,
    OUTPUT_LOG_PARAMETERS = -4,
    OUTPUT_LOG_NOT_OPEN = -5,
    OUTPUT_LOG_NOT_INITIALIZED = -8,
    OUTPUT_LOG_MANUAL_STOP_OK = -9,
    OUTPUT_LOG_STREAM_NOT_SET = -20,
    OUTPUT_LOG_CHANNEL_NOT_SET = -21,
    OUTPUT_LOG_ID_NOT_SET = -22,
    OUTPUT_LOG_TIMECODE_NOT_SET = -23,
    OUTPUT_LOG_START_TIME = -24,
    OUTPUT_LOG_JOB_ID_NOT_SET = -25,
    OUTPUT_LOG_VERSION_NOT_SET = -40,
    OUTPUT_LOG_PRODUCT_NOT_SET = -41,
    OUTPUT_LOG_STATUS_NOT_SET = -42,
    OUTPUT_LOG_STOP_STATUS_NOT_SET = -43,
    OUTPUT_LOG_OVERMARKING_NOT_SET = -44,
    OUTPUT_LOG_LAST_TIMECODE = -45,
    OUTPUT_LOG_END_TIME = -46,
    OUTPUT_LOG_FIRST_TIMESTAMP = -47,
    OUTPUT_LOG_LAST_TIMESTAMP = -48,
    OUTPUT_LOG_OVERMARKING = -60,
    OUTPUT_LOG_STATUS = -61,
    OUTPUT_LOG_STOP_STATUS = -62,
    OUTPUT_LOG_LAYER_CONFIGURATION = -63,
    OUTPUT_LOG_FIRST_TRACK = -64,
    OUTPUT_LOG_UNREACHABLE = -65,
};

// The values of one report. A new record holds the "not set" value of every
// field.
struct LumoEmbLogs {
    std::string stream;  // input file name
    std::string channelName;
    std::string commandLine;
    std::int64_t identifier = -1;
    std::int64_t firstTimecode = -1;
    double firstTimestamp = -1.0;  // seconds
    std::tm startTime{};           // UTC; all fields 0: not set
    std::string productName;
    std::string productVersion;
    std::int64_t overmarking = -1;     // 0 or 1
    std::int32_t firstTrackOnly = -1;  // 0 or 1
    std::int32_t status = -1;          // 0 OK, 1 not OK
    std::int32_t stopStatus = -1;      // 0 automatic, 1 manual stop
    std::int64_t lastTimecode = -1;
    double lastTimestamp = -1.0;
    double fileOffset = -1.0;           // seconds
    std::vector<std::string> metadata;  // Metadata1 first
    std::tm endTime{};
    std::int64_t jobId = -1;
};

class AudioOutputLogsManager {
public:
    AudioOutputLogsManager() = default;
    AudioOutputLogsManager(const AudioOutputLogsManager&) = delete;
    AudioOutputLogsManager& operator=(const AudioOutputLogsManager&) = delete;
    // Closes a report file that is still open.
    virtual ~AudioOutputLogsManager();

    virtual OutputLogError OpenLogFile(const std::string& folder, std::string& fileName) = 0;
    virtual OutputLogError WriteLogFile() = 0;

    static std::string ErrorIdToMessage(OutputLogError id);

    // "%lld.%02lld:%02lld:%06.3f" days, hours, minutes, seconds:
    // 90061.5 gives "1.01:01:01.500". Numbers are written with "." whatever
    // the process locale.
    static std::string DurationToText(double seconds);
    // 0 "false", 1 "true"; other values fail and leave the text alone.
    static bool BoolToText(std::int64_t value, std::string& text);
    // 0 "OK", 1 "NOK".
    static bool StatusToText(std::int64_t value, std::string& text);
    // 0 "Automatic stop", 1 "Manual stop".
    static bool StopStatusToText(std::int64_t value, std::string& text);
    static void GetCurrentUtcTime(std::tm& time);

    void SetLayerConfiguration(int layerConfiguration) { layerConfiguration_ = layerConfiguration; }

protected:
    void CloseFile();

    int file_ = -1;  // descriptor of the report file being prepared
    int layerConfiguration_ = 10;
};

class LumoEmbOutputLogsManager : public AudioOutputLogsManager {
public:
    explicit LumoEmbOutputLogsManager(bool online);
    ~LumoEmbOutputLogsManager() override = default;

    // Stores the start values: -20 stream, -21 channel, -22 identifier, -23
    // first time code, -24 start time not set, -25 job id (online writer).
    OutputLogError SetInitLogData(const LumoEmbLogs& logs);
    // Stores the end values: -40 to -48 for a value not set, -9 for an OK
    // status with a manual stop.
    OutputLogError SetTerminateLogData(const LumoEmbLogs& logs);
    // Prepares the report file in `folder` (-3 when the folder cannot take
    // it); `fileName` receives the full name the report will have unless a
    // report of that name exists by the time it is written.
    OutputLogError OpenLogFile(const std::string& folder, std::string& fileName) override;
    // Writes the whole document and gives it its name (-65 and no file when
    // that fails). Afterwards the writer holds no file.
    OutputLogError WriteLogFile() override;
    // Forgets the prepared file, every value and flag.
    void Reset();

    // Full name of the report the last WriteLogFile wrote; empty before.
    const std::string& WrittenFileName() const { return writtenName_; }
    // The system's text for the last failure of OpenLogFile or WriteLogFile
    // ("No space left on device"); empty when none was met.
    std::string LastSystemError() const;

    // The report's file name (without folder) for the stored start values.
    std::string BaseFileName() const;
    // Escapes & " ' < > for XML text.
    static std::string Escape(const std::string& text);

protected:
    // False where the report goes through a named temporary file instead of
    // an unnamed one (file systems without unnamed files; tests).
    bool unnamedFiles_ = true;

private:
    std::string BuildDocument(const std::string& overmarking, const std::string& status, const std::string& firstTrack,
                              const std::string& stopStatus) const;

    OutputLogError Failed(OutputLogError id);
    bool WriteAll(int fd, const std::string& document);
    bool LinkUnnamed(int fd, const std::string& base);
    bool PlaceThroughTemporary(const std::string& document, const std::string& base);

    bool online_;
    LumoEmbLogs logs_;
    bool startData_ = false;
    bool endData_ = false;
    bool open_ = false;        // OpenLogFile succeeded, WriteLogFile not yet done
    std::string directory_;    // absolute, ends in "/"
    std::string writtenName_;  // full name of the written report
    int error_ = 0;            // errno of the last failure
};

}  // namespace QuorvelMedia
