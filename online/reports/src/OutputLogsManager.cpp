/*
 * Collects the values of one job in a single record and turns them into an XML report that gets
 * its name only when complete. SetInitLogData and SetTerminateLogData fill the record, OpenLogFile
 * settles the folder and, where possible, holds an unnamed file open, and WriteLogFile builds the
 * text and places it. The report is placed either by linking the unnamed file or through a
 * temporary one, and both ways step through numbered names until one is free. System failures are
 * kept as an errno for LastSystemError.
 */
#include "online/OutputLogsManager.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "embedder_api/LayerProfiles.hpp"
#include "online/ReportTexts.hpp"

namespace QuorvelMedia {

namespace {

// The longest file name a Linux file system takes.
constexpr std::size_t kMaxFileName = 255;
// NumberedName takes four characters off the end of a name, the length of this text, so the two
// must change together.
constexpr const char* kExtension = ".xml";
// Report names tried with a counter before giving up.
constexpr int kMaxNameAttempts = 10000;

// printf's "%.<precision>f", always with "." as decimal point.
std::string Fixed(double value, int precision) {
    char text[400];
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, precision);
    return std::string(text, result.ptr);
}

bool AllZero(const std::tm& t) {
    // A real date has a day of the month from 1 up, so a filled time cannot look unset.
    return t.tm_sec == 0 && t.tm_min == 0 && t.tm_hour == 0 && t.tm_mday == 0 && t.tm_mon == 0 && t.tm_year == 0 &&
           t.tm_wday == 0 && t.tm_yday == 0 && t.tm_isdst == 0;
}

std::string DateText(const std::tm& t, const char* format) {
    char text[64];
    // tm counts years from 1900 and months from 0: 100 and 0 print as 2000 and 01. The format must
    // take six ints in this order.
    std::snprintf(text, sizeof(text), format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// The input's last path component without its last extension.
std::string Stem(const std::string& stream) {
    // The folders go first, so a dot in a folder name does not count. "/in.d/a.b.wav" gives "a.b",
    // and a name without a dot stays whole.
    const std::size_t slash = stream.find_last_of('/');
    std::string name = slash == std::string::npos ? stream : stream.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

// `base` (which ends in ".xml") with "_<n>" before the extension when n > 0,
// cut so that the whole name stays within the file system's limit.
std::string NumberedName(const std::string& base, int n) {
    std::string stem = base.substr(0, base.size() - 4);
    const std::string suffix = (n > 0 ? "_" + std::to_string(n) : std::string()) + kExtension;
    // The stem is cut and not the counter, or the numbered names of a long base would all be the
    // same. A stem of 256 bytes is cut to 251 for ".xml" and to 249 for "_1.xml"; both names are
    // then 255 bytes.
    if (stem.size() + suffix.size() > kMaxFileName) stem.resize(kMaxFileName - suffix.size());
    return stem + suffix;
}

}  // namespace

// --------------------------------------------------------------- base

AudioOutputLogsManager::~AudioOutputLogsManager() { CloseFile(); }

void AudioOutputLogsManager::CloseFile() {
    if (file_ >= 0) ::close(file_);
    // The -1 makes a second call harmless, as when the destructor runs after WriteLogFile. An
    // unnamed file that was not linked vanishes with the close.
    file_ = -1;
}

std::string AudioOutputLogsManager::ErrorIdToMessage(OutputLogError id) { return ReportTexts::OutputLogErrorText(id); }

std::string AudioOutputLogsManager::DurationToText(double seconds) {
    // For 90061.5 this gives 1501 whole minutes, so 1 day, 25 - 24 = 1 hour, 1501 % 60 = 1 minute
    // and a rest of 1.5 seconds, which is padded to "01.500".
    const long long minutes = static_cast<long long>(seconds / 60.0);
    const long long days = minutes / 1440;
    const long long hours = minutes / 60 - 24 * days;
    const double rest = seconds - 60.0 * static_cast<double>(minutes);
    // "%06.3f": at least six characters, zeros after the sign.
    std::string secondsText = Fixed(rest, 3);
    const std::size_t digitsAt = !secondsText.empty() && secondsText[0] == '-' ? 1 : 0;
    if (secondsText.size() < 6) secondsText.insert(digitsAt, 6 - secondsText.size(), '0');
    char head[96];
    std::snprintf(head, sizeof(head), "%lld.%02lld:%02lld:", days, hours, minutes % 60);
    return head + secondsText;
}

bool AudioOutputLogsManager::BoolToText(std::int64_t value, std::string& text) {
    // The unset value -1 fails here too, which is how WriteLogFile catches a first-track flag that
    // SetTerminateLogData let through.
    if (value != 0 && value != 1) return false;
    text = value == 1 ? "true" : "false";
    return true;
}

bool AudioOutputLogsManager::StatusToText(std::int64_t value, std::string& text) {
    if (value != 0 && value != 1) return false;
    text = value == 0 ? ReportTexts::kStatusOk : ReportTexts::kStatusNotOk;
    return true;
}

bool AudioOutputLogsManager::StopStatusToText(std::int64_t value, std::string& text) {
    if (value != 0 && value != 1) return false;
    text = value == 0 ? ReportTexts::kAutomaticStop : ReportTexts::kManualStop;
    return true;
}

void AudioOutputLogsManager::GetCurrentUtcTime(std::tm& time) {
    const std::time_t now = std::time(nullptr);
    gmtime_r(&now, &time);
}

// ------------------------------------------------------------- writer

LumoEmbOutputLogsManager::LumoEmbOutputLogsManager(bool online) : online_(online) {}

// The online mode, the layer configuration and the choice of unnamed files outlive a reset.
void LumoEmbOutputLogsManager::Reset() {
    CloseFile();
    open_ = false;
    directory_.clear();
    writtenName_.clear();
    error_ = 0;
    logs_ = LumoEmbLogs();
    startData_ = false;
    endData_ = false;
}

OutputLogError LumoEmbOutputLogsManager::SetInitLogData(const LumoEmbLogs& logs) {
    // The checks come before the copy, so a refused record leaves the stored values and flags as
    // they were. An identifier or time code of 0 counts as set.
    if (logs.stream.empty()) return OUTPUT_LOG_STREAM_NOT_SET;
    if (logs.channelName.empty()) return OUTPUT_LOG_CHANNEL_NOT_SET;
    if (logs.identifier == -1) return OUTPUT_LOG_ID_NOT_SET;
    if (logs.firstTimecode == -1) return OUTPUT_LOG_TIMECODE_NOT_SET;
    if (AllZero(logs.startTime)) return OUTPUT_LOG_START_TIME;
    if (online_ && logs.jobId == -1) return OUTPUT_LOG_JOB_ID_NOT_SET;
    const double offset = logs_.fileOffset;
    // The whole record is taken. The command line enters only here, because SetTerminateLogData
    // does not copy it.
    logs_ = logs;
    logs_.fileOffset = offset;  // the end values bring it
    startData_ = true;
    return OUTPUT_LOG_NO_ERROR;
}

OutputLogError LumoEmbOutputLogsManager::SetTerminateLogData(const LumoEmbLogs& logs) {
    if (logs.productVersion.empty()) return OUTPUT_LOG_VERSION_NOT_SET;
    if (logs.productName.empty()) return OUTPUT_LOG_PRODUCT_NOT_SET;
    if (logs.status == -1) return OUTPUT_LOG_STATUS_NOT_SET;
    if (logs.stopStatus == -1) return OUTPUT_LOG_STOP_STATUS_NOT_SET;
    if (logs.overmarking == -1) return OUTPUT_LOG_OVERMARKING_NOT_SET;
    if (logs.lastTimecode == -1) return OUTPUT_LOG_LAST_TIMECODE;
    if (AllZero(logs.endTime)) return OUTPUT_LOG_END_TIME;
    if (logs.firstTimestamp == -1.0) return OUTPUT_LOG_FIRST_TIMESTAMP;
    if (logs.lastTimestamp == -1.0) return OUTPUT_LOG_LAST_TIMESTAMP;
    if (logs.stopStatus == 1 && logs.status == 0) return OUTPUT_LOG_MANUAL_STOP_OK;
    // Stream, channel, identifier, first time code and start time are not copied, so the name that
    // OpenLogFile announced still fits when WriteLogFile builds it again. An unset offset is
    // accepted and written as N/A.
    logs_.productName = logs.productName;
    logs_.productVersion = logs.productVersion;
    logs_.overmarking = logs.overmarking;
    logs_.firstTrackOnly = logs.firstTrackOnly;
    logs_.status = logs.status;
    logs_.stopStatus = logs.stopStatus;
    logs_.firstTimestamp = logs.firstTimestamp;
    logs_.lastTimecode = logs.lastTimecode;
    logs_.lastTimestamp = logs.lastTimestamp;
    logs_.fileOffset = logs.fileOffset;
    logs_.metadata = logs.metadata;
    logs_.endTime = logs.endTime;
    endData_ = true;
    return OUTPUT_LOG_NO_ERROR;
}

std::string LumoEmbOutputLogsManager::BaseFileName() const {
    char numbers[96];
    // The widths are minimums, so longer numbers are not cut. Channel "CH1", identifier 42 and
    // time code 1234 start the name with "EBR_LUMO_CH1_00042_0001234_"; the start time and the
    // input's stem follow.
    std::snprintf(numbers, sizeof(numbers), "_%05lli_%07lli_", static_cast<long long>(logs_.identifier),
                  static_cast<long long>(logs_.firstTimecode));
    return "EBR_LUMO_" + logs_.channelName + numbers + DateText(logs_.startTime, "%04d%02d%02d_%02d%02d%02d") + "_" +
           Stem(logs_.stream) + kExtension;
}

OutputLogError LumoEmbOutputLogsManager::OpenLogFile(const std::string& folder, std::string& fileName) {
    error_ = 0;
    if (!startData_) return OUTPUT_LOG_NOT_INITIALIZED;
    if (folder.empty()) return OUTPUT_LOG_PARAMETERS;
    if (open_) return OUTPUT_LOG_ALREADY_OPEN;

    std::string directory = folder + "/";
    // A relative folder is tied to the present working directory, so a later change of directory
    // does not move the report.
    if (directory[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof(cwd)) == nullptr) return Failed(OUTPUT_LOG_OPEN_FAILED);
        directory = std::string(cwd) + "/" + directory;
    }
    // Nothing gets a name in the folder before the report is complete: an
    // unnamed file now, linked under the report's name once written. A job
    // that ends without a report, a failed write and a killed process all
    // leave nothing behind.
    int fd = -1;
    if (unnamedFiles_) {
        // O_EXCL must stay out of these flags: with it, the unnamed file could not be linked to a
        // name later.
        fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        // These three errors are taken to mean that unnamed files do not work here and lead to the
        // check below. Others, such as a missing folder, end the call.
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Failed(OUTPUT_LOG_OPEN_FAILED);
    }
    if (fd < 0) {
        // File systems without unnamed files get a named temporary file at
        // the end; the folder must be usable now all the same.
        struct stat info {};
        if (::stat(directory.c_str(), &info) != 0) return Failed(OUTPUT_LOG_OPEN_FAILED);
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return Failed(OUTPUT_LOG_OPEN_FAILED);
        }
        if (::access(directory.c_str(), W_OK | X_OK) != 0) return Failed(OUTPUT_LOG_OPEN_FAILED);
    }
    // Apart from the error number, members change only from here on, so a failed open can be
    // repeated. file_ may be -1 while open_ is true; open_ tells whether a report is under way.
    file_ = fd;
    open_ = true;
    directory_ = directory;
    writtenName_.clear();
    fileName = directory + NumberedName(BaseFileName(), 0);
    return OUTPUT_LOG_NO_ERROR;
}

std::string LumoEmbOutputLogsManager::Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string LumoEmbOutputLogsManager::BuildDocument(const std::string& overmarking, const std::string& status,
                                                    const std::string& firstTrack,
                                                    const std::string& stopStatus) const {
    const auto element = [](int indent, const std::string& tag, const std::string& content) {
        return std::string(static_cast<std::size_t>(indent), '\t') + "<" + tag + ">" + content + "</" + tag + ">\n";
    };
    const auto timestamp = [](double value) {
        return value == -1.0 ? std::string("N/A") : DurationToText(value);
    };
    std::string offset = "N/A";
    if (logs_.fileOffset != -1.0) {
        offset =
            std::floor(logs_.fileOffset) == logs_.fileOffset ? Fixed(logs_.fileOffset, 0) : Fixed(logs_.fileOffset, 6);
    }

    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<EmbedderLog>\n";
    d += element(1, "LogVersion", ReportTexts::kReportVersion);
    d += element(1, "ProductName", logs_.productName);
    d += element(1, "ProductVersion", logs_.productVersion);
    d += element(1, "Stream", Escape(logs_.stream));
    d += element(1, "FirstTrackOnly", firstTrack);
    d += element(1, "Status", status);
    d += element(1, "ProcessEnd", stopStatus);
    if (online_) d += element(1, "JobId", std::to_string(logs_.jobId));
    d += element(1, "ChannelName", Escape(logs_.channelName));
    d += element(1, "Overmarking", overmarking);
    d += "\t<LUMO>\n";
    d += element(2, "ID", std::to_string(logs_.identifier));
    d += element(2, "FirstTimecode", std::to_string(logs_.firstTimecode));
    d += element(2, "FirstTimestamp", timestamp(logs_.firstTimestamp));
    d += element(2, "LastTimecode", std::to_string(logs_.lastTimecode));
    d += element(2, "LastTimestamp", timestamp(logs_.lastTimestamp));
    d += element(2, "FileOffset", offset);
    d += "\t</LUMO>\n";
    const std::vector<std::string>& metadata = logs_.metadata;
    if (metadata.size() >= 2) {
        d += "\t<JobMetadata>\n";
        for (std::size_t i = 0; i < metadata.size() && i < 10; ++i) {
            // From the third entry on, the [NotPresent] mark becomes an element without content,
            // while [Empty] is written out as text. In the first two, either mark is written like
            // any other text.
            const bool absent = i >= 2 && metadata[i] == ReportTexts::kNotPresent;
            d += element(2, "Metadata" + std::to_string(i + 1), absent ? std::string() : Escape(metadata[i]));
        }
        d += "\t</JobMetadata>\n";
    }
    if (!logs_.commandLine.empty()) d += element(1, "CommandLine", Escape(logs_.commandLine));
    d += element(1, "StartTime", DateText(logs_.startTime, "%04d-%02d-%02d %02d:%02d:%02d"));
    d += element(1, "EndTime", DateText(logs_.endTime, "%04d-%02d-%02d %02d:%02d:%02d"));
    d += "</EmbedderLog>\n";
    return d;
}

OutputLogError LumoEmbOutputLogsManager::WriteLogFile() {
    error_ = 0;
    if (!open_) return OUTPUT_LOG_NOT_OPEN;
    if (!endData_) return OUTPUT_LOG_NOT_INITIALIZED;
    std::string overmarking;
    std::string status;
    std::string firstTrack;
    std::string stopStatus;
    std::string profile;  // only checked: the report does not name the profile
    // A failed check returns with the report still open, so the caller can set corrected values
    // and call again.
    if (!BoolToText(logs_.overmarking, overmarking)) return OUTPUT_LOG_OVERMARKING;
    if (!StatusToText(logs_.status, status)) return OUTPUT_LOG_STATUS;
    if (!BoolToText(logs_.firstTrackOnly, firstTrack)) return OUTPUT_LOG_FIRST_TRACK;
    if (!StopStatusToText(logs_.stopStatus, stopStatus)) return OUTPUT_LOG_STOP_STATUS;
    if (!GetLayerProfileName(layerConfiguration_, profile)) return OUTPUT_LOG_LAYER_CONFIGURATION;

    const std::string document = BuildDocument(overmarking, status, firstTrack, stopStatus);
    const std::string base = BaseFileName();
    bool done = false;
    if (file_ >= 0) {
        // The link is tried only after the whole text is written and synced. If either step fails,
        // the close that follows discards the unnamed file.
        done = WriteAll(file_, document) && LinkUnnamed(file_, base);
        CloseFile();
    }
    // A disk that takes no more takes no temporary file either.
    if (!done && error_ != ENOSPC && error_ != EDQUOT && error_ != EFBIG && error_ != EIO) {
        done = PlaceThroughTemporary(document, base);
    }
    open_ = false;
    return done ? OUTPUT_LOG_NO_ERROR : OUTPUT_LOG_UNREACHABLE;
}

OutputLogError LumoEmbOutputLogsManager::Failed(OutputLogError id) {
    // errno must still be that of the failed call, so nothing that can change it may come in
    // between.
    error_ = errno;
    return id;
}

std::string LumoEmbOutputLogsManager::LastSystemError() const { return error_ != 0 ? std::strerror(error_) : ""; }

bool LumoEmbOutputLogsManager::WriteAll(int fd, const std::string& document) {
    std::size_t written = 0;
    while (written < document.size()) {
        // write may take less than it is given: if 4096 of 10000 bytes go out, the next turn
        // starts at byte 4096 with 5904 left. An interrupted call has written nothing and is
        // repeated.
        const ssize_t n = ::write(fd, document.data() + written, document.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno;
            return false;
        }
        if (n == 0) {
            // Without this, a write that keeps taking nothing would loop forever. EIO also keeps
            // WriteLogFile from trying the temporary way.
            error_ = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // The report reaches the disk before it gets its name: a name never
    // stands for an empty or half-written file. A file system that fails
    // late (a network drive) says so here.
    if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        error_ = errno;
        return false;
    }
    return true;
}

// Gives the unnamed file the first free report name. link() never replaces
// an existing file, so no report of another job is lost.
bool LumoEmbOutputLogsManager::LinkUnnamed(int fd, const std::string& base) {
    // The descriptor's entry in /proc is a symbolic link to the unnamed file; AT_SYMLINK_FOLLOW
    // makes linkat name the file behind it and not the link itself.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int n = 0; n < kMaxNameAttempts; ++n) {
        const std::string path = directory_ + NumberedName(base, n);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            writtenName_ = path;
            return true;
        }
        // Only a taken name leads on to the next number; any other error ends the search.
        if (errno != EEXIST) break;
    }
    error_ = errno;
    return false;
}

// For file systems without unnamed files (or without /proc): the document
// goes to a hidden temporary name in the folder, then moves to the first
// free report name without replacing anything.
bool LumoEmbOutputLogsManager::PlaceThroughTemporary(const std::string& document, const std::string& base) {
    std::string temporary = directory_ + ".EBR_report-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    const bool written = WriteAll(fd, document);
    const bool closed = ::close(fd) == 0;
    // A failed write has set error_ already, and the close must not cover it. Some file systems
    // report a write error only at close, so a failed close also prevents the naming.
    if (!closed && written) error_ = errno;
    bool placed = false;
    if (written && closed) {
        for (int n = 0; n < kMaxNameAttempts && !placed; ++n) {
            const std::string path = directory_ + NumberedName(base, n);
            // Where the file system refuses hard links, the rename takes over, and
            // RENAME_NOREPLACE makes it fail with EEXIST on a taken name. The branch below then
            // sees the errno of whichever call ran last.
            if (::link(temporary.c_str(), path.c_str()) == 0 ||
                ((errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) &&
                 ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)) {
                writtenName_ = path;
                placed = true;
            } else if (errno != EEXIST) {
                error_ = errno;
                break;
            }
        }
    }
    ::unlink(temporary.c_str());
    // The unlink above takes away only the temporary name: after a link the report keeps its own,
    // and after a rename there is nothing left to remove.
    return placed;
}

}  // namespace QuorvelMedia
