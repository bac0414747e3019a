// The start and end of a file job: the hooks of the core, and the functions
// they use.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

#include "embedder_api/LayerProfiles.hpp"
#include "embedder_api/LumoFileAudioEmbedderImpl.hpp"
#include "embedder_api/MessageTexts.hpp"
#include "embedder_api/VersionRegistry.hpp"
#include "online/AudioMetadataManager.hpp"
#include "online/ReportTexts.hpp"
#include "support/Date.hpp"

namespace QuorvelMedia {

namespace {

// StartJob gives the engine this rate for each job. Only the sample width and the channel count
// come from the caller's parameters.
constexpr std::int32_t kSampleRate = 48000;
// One time code covers this many seconds of audio, so the default 7200 s give 878.9 periods,
// rounded to 879 time codes.
constexpr double kTimecodePeriodSeconds = 8.192;
// UTC seconds of 2006-01-01T00:00:00Z, the time-code epoch, and the wrap.
constexpr long kTimecodeEpoch = 1136073600;
// 99 days of 86400 s. The largest remainder, 8553599 s, gives time code 1044141, which still fits
// in 20 bits (up to 1048575).
constexpr long kTimecodeWrapSeconds = 8553600;
constexpr const char* kBroadcastMark = "_BBis_";

// Serves both offline conflicts: no metadata file and an incomplete identity, or a metadata file
// together with values set by the caller.
constexpr const char* kMismatchText =
    "Operation mismatch: use only SetMetadataFilePath method or use SetUniqueContentId, SetChannelName, "
    "SetFileOffset and AddMetadata methods";
constexpr const char* kMissingContentIdText = "Missing unique content id reference parameter";
constexpr const char* kBadOffsetText = "Metadata 'offset' is invalid. Must be a double on seconds";
constexpr const char* kBadDurationText = "Metadata 'duration' is missing or invalid. Must be an integer on seconds";
constexpr const char* kDurationTooShortText =
    "Watermarking failed : Duration in metadata seems to be lower than real file duration";

// The format must take exactly one int. A result longer than 127 characters is cut, not overrun.
std::string Formatted(const char* format, int code) {
    char text[128];
    std::snprintf(text, sizeof(text), format, code);
    return text;
}

// A double as a default-formatted stream writes it (six significant
// digits), with "." whatever the process locale.
std::string StreamText(double value) {
    std::ostringstream out;
    // A new stream takes the global locale, which the host may have set to write a decimal comma;
    // 12.5 must come out as "12.5".
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// Reads one to `maxDigits` decimal digits at `at`.
bool ReadDigits(const std::string& text, std::size_t& at, std::size_t minDigits, std::size_t maxDigits, int& value) {
    std::size_t n = 0;
    value = 0;
    // The limit of maxDigits (4 at most among the callers) also keeps `value` far from overflow.
    // `at` moves on even when the read fails in the end, so a caller has to give up after a false
    // result.
    while (at < text.size() && n < maxDigits && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++n;
    }
    // A further digit would not fit the field's pattern.
    if (at < text.size() && text[at] >= '0' && text[at] <= '9') return false;
    // With minDigits 1 and maxDigits 2, "7" and "07" pass; a year such as "206" fails because four
    // digits are required.
    return n >= minDigits;
}

// A time code plus a count of time codes, held at the ends of the range
// where the sum would leave it. A time code held there lies beyond every
// layer's range, so the engine refuses it instead of wrapping.
long long AddTimecodes(long long a, long long b) {
    long long sum = 0;
    // A sum can overflow only when both operands have the same sign, so the sign of b tells which
    // end was passed: LLONG_MAX + 1 is held at LLONG_MAX.
    if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? LLONG_MIN : LLONG_MAX;
    return sum;
}

// Steps over c on a match and leaves `at` where it was otherwise, also at the end of the text.
bool Expect(const std::string& text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- helpers

long long CLumoFileAudioEmbedderImpl::ConvertSecondsToLumoTimecode(double seconds) {
    const double periods = seconds / kTimecodePeriodSeconds;
    // Beyond the count's range (or not a number) the count is held at its
    // ends.
    if (!(periods < 9.2e18)) return periods < 0.0 ? LLONG_MIN : LLONG_MAX;
    // Not-a-number has already left through the test above, so this catches only large negative
    // values. Both tests must come before the cast, which is undefined for values outside the
    // range of long long.
    if (!(periods > -9.2e18)) return LLONG_MIN;
    const double whole = std::trunc(periods);
    long long result = static_cast<long long>(whole);
    // 12 s are 1.46 periods and give 1; 13 s are 1.59 and give 2. Testing the fraction, instead of
    // adding 0.5 before truncating, keeps a value just below one half from being rounded up by the
    // addition itself.
    if (periods - whole >= 0.5) ++result;
    return result;
}

// Expects a time from 2006 on, which GetBroadcastBisTimestampFromMetadata ensures by answering -1
// for earlier dates. 2006-01-01T00:01:00Z is 60 s after the epoch, 7.32 periods, so time code 7;
// 2006-04-10T00:00:00Z is exactly 99 days after it and gives 0 again.
long long CLumoFileAudioEmbedderImpl::GetTimecodeFromTimestamp(long timestamp) {
    const std::int32_t since = static_cast<std::int32_t>(timestamp - kTimecodeEpoch);
    const std::int32_t within = static_cast<std::int32_t>(since % kTimecodeWrapSeconds);
    return ConvertSecondsToLumoTimecode(within);
}

long long CLumoFileAudioEmbedderImpl::GetBroadcastBisTimestampFromMetadata(std::string text) {
    // Matched by hand rather than with a regular expression: metadata texts
    // come from outside and may be long, and the library's matcher recurses
    // per character.
    // Not a time stamp at all (-2): the marks are missing, or a line break
    // lies between them (the "any character" of the pattern takes none).
    const std::size_t markLength = std::char_traits<char>::length(kBroadcastMark);
    // The length test must come first: a lone "_BBis_" would match as opening and closing mark at
    // once, and for a shorter text the subtraction below would wrap. When there is no line break,
    // find_first_of returns npos, which is not below the closing mark's position.
    if (text.size() < 2 * markLength || text.compare(0, markLength, kBroadcastMark) != 0 ||
        text.compare(text.size() - markLength, markLength, kBroadcastMark) != 0 ||
        text.find_first_of("\r\n", markLength) < text.size() - markLength) {
        // Free text is allowed here: -2 lets StartJob go on without a broadcast date, whereas -1
        // makes it refuse the job.
        return -2;
    }
    std::size_t at = markLength;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The chain stops at the first mismatch, and the last test wants the closing mark right after
    // the "Z". "_BBis_2024-3-7T8:05:09Z_BBis_" passes; a date without seconds does not.
    const bool wellFormed =
        ReadDigits(text, at, 4, 4, year) && Expect(text, at, '-') && ReadDigits(text, at, 1, 2, month) &&
        Expect(text, at, '-') && ReadDigits(text, at, 1, 2, day) && Expect(text, at, 'T') &&
        ReadDigits(text, at, 1, 2, hour) && Expect(text, at, ':') && ReadDigits(text, at, 1, 2, minute) &&
        Expect(text, at, ':') && ReadDigits(text, at, 1, 2, second) && Expect(text, at, 'Z') &&
        at == text.size() - markLength;
    if (!wellFormed) return -1;
    try {
        // ReadDigits checks digit counts, not ranges, so a month of 13 gets this far. A
        // std::invalid_argument from Date is answered like a malformed text.
        const AL::Date::Date date(year, month, day, hour, minute, second);
        if (date < AL::Date::Date(2006, 1, 1, 0, 0, 0)) return -1;
        return static_cast<long long>(date.ToTime());
    } catch (const std::invalid_argument&) {
        return -1;
    }
}

bool CLumoFileAudioEmbedderImpl::IsNumber(std::string text, double& value) {
    // Set before the first return, so that a caller sees -1 after each refusal.
    value = -1.0;
    if (text.empty()) return false;
    bool point = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (point) return false;
            point = true;
            // A point may end the text but may not be followed by another point: "5." and ".5"
            // pass, "1..2" does not.
            if (i + 1 < text.size() && (text[i + 1] < '0' || text[i + 1] > '9')) return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    // from_chars reads in the classic locale, whatever the host has set.
    double number = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::fixed);
    // A lone "." gets through the loop but holds no number, and a run of digits too large for a
    // double is reported as out of range; both are refused here.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
    value = number;
    return true;
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::CheckPathIsWritable(std::string folder) {
    // A new, uniquely named probe: a file or link of any fixed name in the
    // folder stays as it is.
    std::string probe = folder + "/.lumo-probe-XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs the string's own buffer,
    // and the unlink below then removes that very file.
    const int fd = ::mkstemp(probe.data());
    // Any failure gives this one answer, a missing folder as well as a lack of rights.
    if (fd < 0) return AUDIOSDK_ERROR_INSUFFICIENT_RIGHTS;
    ::close(fd);
    ::unlink(probe.c_str());
    return AUDIOSDK_NO_ERROR;
}

// First of two rounds of engine parameters. StartJob offers these, with identifier and time code
// 0, to the engine before a job exists at the service; UpdateAwmEmbedderJobParameters then fills
// in the job's real values.
AUDIOSDK_Error CLumoFileAudioEmbedderImpl::InitAwmEmbedderParameters(
    quorvelmedia::AwmSyncEmbedder::EmbedderParameters& p) {
    p = quorvelmedia::AwmSyncEmbedder::EmbedderParameters();
    p.contentId = AL::Type::Int128(0);
    p.firstTimecode = 0;
    p.verbose = parameters_.GetVerboseMode();
    // Must follow the reset above, which would wipe the copied layer settings.
    CopyLayerSettings(p);
    p.mode = 1;
    if (parameters_.GetFileDuration() > 0) {
        // The extra second leaves room at the end: 20 s alone would be 2.44 periods and give 2
        // time codes, 21 s are 2.56 and give 3. Without a duration the span keeps its default of
        // 879.
        jobTimecodeSpan_ = ConvertSecondsToLumoTimecode(static_cast<double>(parameters_.GetFileDuration()) + 1.0);
    }
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::UpdateAwmEmbedderJobParameters(
    quorvelmedia::AwmSyncEmbedder::EmbedderParameters& p) {
    // Online, the identifier and the range come from the job's record, so CreateJob has to run
    // before this.
    if (online_) {
        const OnlineService::JobWatermarking& w = job_.info.watermarking;
        p.firstTimecode = w.first_timecode.value_or(0);
        // max_timecode is the last usable time code, while lastTimecode lies one past it: 878
        // becomes 879. A missing maximum gives 0.
        p.lastTimecode = AddTimecodes(w.max_timecode.value_or(-1), 1);
        // Throws std::runtime_error for an identifier that is not a number.
        p.contentId = AL::Type::Int128(w.wmk_id);
        job_.report.first_timecode = w.first_timecode;
        return AUDIOSDK_NO_ERROR;
    }
    long long identifier = -1;
    long long first = -1;
    if (const AUDIOSDK_Error r =
            UseFirstLumoIdAndTimecodeForChannel(selectedChannelName_, jobTimecodeSpan_, identifier, first);
        r != AUDIOSDK_NO_ERROR) {
        return r;
    }
    p.firstTimecode = first;
    // With first time code 100 and a span of 879 this is 979, so the last time code inside the
    // span is 978, the same limit that SpecificFinalize computes after a loop.
    p.lastTimecode = AddTimecodes(first, jobTimecodeSpan_);
    p.contentId = AL::Type::Int128(identifier);
    return AUDIOSDK_NO_ERROR;
}

// ------------------------------------------------------------- job start

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::SpecificInitialize() {
    // Taken before anything is read from a metadata file or text, because those values go into the
    // same parameter object and channel name. EndJob puts this copy back.
    callerValues_ = CallerValues{parameters_.SaveJobValues(), selectedChannelName_};
    // Set ahead of the checks, since EndJob does nothing without it and a start that fails halfway
    // must be undone too.
    jobRunning_ = true;
    // EndJob leaves this value alone, so it is reset here; otherwise the previous job's broadcast
    // date would decide this job's time codes.
    broadcastTimestamp_ = -2;
    report_.clear();

    if (!parametersHandedOut_) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_PARAMETERS_NOT_INITIALIZED, Texts::kParametersNotHandedOutText);
    }
    if (GetInputFileName().empty()) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_SETTINGS,
                              "The input filename must be set before embedder initialization");
    }
    AUDIOSDK_Error r = AUDIOSDK_NO_ERROR;
    // Whichever way is taken, it must leave the content identifier, the channel name and the free
    // texts in place, because StartJob builds on them.
    if (online_) {
        r = TakeOnlineJobMetadata();
    } else if (parameters_.GetMetadataFilePath().empty()) {
        r = CheckOfflineIdentity();
    } else {
        r = ReadJobMetadataFile();
    }
    return r != AUDIOSDK_NO_ERROR ? r : StartJob();
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::CheckOfflineIdentity() {
    // Also the last check of ReadJobMetadataFile, so a metadata file with fewer than two texts is
    // refused here.
    if (parameters_.GetUniqueContentId().empty() || selectedChannelName_.empty()) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_METADATA_FILE_CONFLICT, kMismatchText);
    }
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::ReadJobMetadataFile() {
    // A metadata file must be the one source of the job's values. The offset is judged by its
    // flag, because its value 0 is also the default.
    if (!parameters_.GetUniqueContentId().empty() || !selectedChannelName_.empty() || !metadataList_.empty() ||
        parameters_.GetFileDuration() > 0 || parameters_.IsFileOffsetSet()) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_METADATA_FILE_CONFLICT, kMismatchText);
    }
    AudioMetadataManager reader;
    std::vector<std::string> texts;
    const AudioMetadataError read = reader.Read(parameters_.GetMetadataFilePath(), texts);
    if (read != METADATA_NO_ERROR) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_METADATA_FILE, reader.ErrorIdToMessage(read));
    }
    // The position decides the meaning: 1 content identifier, 2 channel, 3 to 8 free texts, 9
    // offset, 10 duration. Later texts are ignored, and a "not present" text at 9 or 10 leaves the
    // default.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const std::size_t position = i + 1;
        AUDIOSDK_Error r = AUDIOSDK_NO_ERROR;
        if (position == 1) {
            r = parameters_.SetUniqueContentId(text.c_str());
            if (r != AUDIOSDK_NO_ERROR) return SendAlarmEvent(listener_, r, kMissingContentIdText);
        } else if (position == 2) {
            // An error from here, or from AddMetadata below, leaves at the foot of the loop with
            // no further alarm from this method.
            r = SetChannelNameInternal(text.c_str());
        } else if (position <= 8) {
            r = AddMetadata(text.c_str());
            if (r == AUDIOSDK_NO_ERROR && position == 3)
                broadcastTimestamp_ = GetBroadcastBisTimestampFromMetadata(text);
        } else if (position == 9 && text != ReportTexts::kNotPresent) {
            double offset = -1.0;
            if (!IsNumber(text, offset) || offset < 0.0) {
                return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_FILE_OFFSET, kBadOffsetText);
            }
            // The internal setter leaves the "offset set" flag alone, which stands for the
            // caller's own choice.
            parameters_.SetFileOffsetInternal(offset);
        } else if (position == 10 && text != ReportTexts::kNotPresent) {
            double duration = -1.0;
            if (!IsNumber(text, duration)) {
                return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_FILE_DURATION, kBadDurationText);
            }
            // Beyond the range of the count, a duration is no duration.
            const long long seconds = duration < 9.2e18 ? static_cast<long long>(duration) : static_cast<long long>(0);
            // The cast above drops the fraction: "12.9" gives 12 s, while "0.5" gives 0, which the
            // setter refuses.
            r = parameters_.SetFileDuration(seconds);
            if (r != AUDIOSDK_NO_ERROR) return SendAlarmEvent(listener_, r, kBadDurationText);
        }
        if (r != AUDIOSDK_NO_ERROR) return r;
    }
    return CheckOfflineIdentity();
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::TakeOnlineJobMetadata() {
    if (const AUDIOSDK_Error r = ReadJobMetadata(); r != AUDIOSDK_NO_ERROR) return r;
    // A reference, so the defaults written below for a missing duration or offset become part of
    // the job's record.
    std::map<std::string, std::string>& metadata = job_.info.metadata;
    // The internal setters are needed because the public ones answer 10 once the online lock is
    // on. operator[] turns a missing member into an empty text, which the setter refuses.
    if (const AUDIOSDK_Error c = parameters_.SetUniqueContentIdInternal(metadata["content_reference"].c_str());
        c != AUDIOSDK_NO_ERROR) {
        return SendAlarmEvent(listener_, c, kMissingContentIdText);
    }
    if (const AUDIOSDK_Error r = SetChannelNameInternal(metadata["channel_name"].c_str()); r != AUDIOSDK_NO_ERROR) {
        return r;
    }

    long long duration = static_cast<long long>(kDefaultDurationSeconds);
    const auto durationMember = metadata.find("duration");
    if (durationMember == metadata.end()) {
        metadata["duration"] = std::to_string(duration);
    } else {
        // Exactly the decimal text of a 64-bit integer: no sign, spaces,
        // leading zeros or fraction.
        const std::string& text = durationMember->second;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), duration);
        // Writing the number back and comparing catches what from_chars accepts: "090" reads as 90
        // and "90s" stops after 90, but neither equals "90".
        if (text.empty() || result.ec != std::errc() || std::to_string(duration) != text) {
            return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_FILE_DURATION, kBadDurationText);
        }
    }
    // A duration of "0" passes the text test and is refused here.
    if (const AUDIOSDK_Error c = parameters_.SetFileDurationInternal(duration); c != AUDIOSDK_NO_ERROR) {
        return SendAlarmEvent(listener_, c, kBadDurationText);
    }
    job_.info.file.duration = parameters_.GetFileDuration();

    const std::map<std::string, std::string> copy = metadata;
    for (int n = 3; n <= 8; ++n) {
        const auto found = copy.find("metadata_" + std::to_string(n));
        const std::string text = found != copy.end() ? found->second : std::string();
        // Empty texts are stored too, so that each keeps its place: once StartJob has put two
        // entries in front, metadata_5 stands at index 4 whether or not metadata_4 was given.
        metadataList_.push_back(text);
        if (text.empty()) continue;
        // The loop itself adds exactly six texts, so this can fail only when the list already held
        // some before it.
        if (metadataList_.size() > kMaxMetadataTexts) {
            return SendAlarmEvent(listener_, AUDIOSDK_ERROR_TOO_MANY_METADATA, "Unable to add more metadata");
        }
        if (n == 3) broadcastTimestamp_ = GetBroadcastBisTimestampFromMetadata(text);
    }

    const auto offsetMember = metadata.find("offset");
    if (offsetMember == metadata.end()) {
        metadata["offset"] = "0";
    } else {
        double offset = -1.0;
        if (!IsNumber(offsetMember->second, offset) || offset < 0.0) {
            return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_FILE_OFFSET, kBadOffsetText);
        }
        parameters_.SetFileOffsetInternal(offset);
    }
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::StartJob() {
    // The job's metadata list: content identifier, channel, the free texts,
    // offset, duration.
    metadataList_.insert(metadataList_.begin(), selectedChannelName_);
    // Inserted after the channel name and therefore in front of it. The list then reads: 0
    // identifier, 1 channel, 2 to 7 free texts, padded with empty ones, 8 offset, 9 duration.
    metadataList_.insert(metadataList_.begin(), parameters_.GetUniqueContentId());
    while (metadataList_.size() < 8) metadataList_.emplace_back();
    // An offset above 0 from the parameters comes first. Failing that, a ninth entry already in
    // the list is read as the offset, and otherwise the offset is 0.
    if (parameters_.GetFileOffset() > 0.0) {
        metadataList_.push_back(StreamText(parameters_.GetFileOffset()));
    } else if (metadataList_.size() > 8 && !metadataList_[8].empty() && metadataList_[8] != ReportTexts::kNotPresent) {
        double offset = -1.0;
        if (!IsNumber(metadataList_[8], offset) || offset < 0.0) {
            return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_FILE_OFFSET, kBadOffsetText);
        }
        parameters_.SetFileOffsetInternal(offset);
    } else {
        parameters_.SetFileOffsetInternal(0.0);
        metadataList_.emplace_back("0");
    }
    const long long duration = parameters_.GetFileDuration();
    // An unset duration (-1) is listed as 7200 s, in step with the default span of 879 time codes.
    metadataList_.push_back(duration > 0 ? std::to_string(duration) : "7200");

    // Bound after the last push_back, since growth of the vector would leave the reference
    // dangling.
    const std::string& third = metadataList_[2];
    // Texts that an offline caller added himself have not been searched for a broadcast date yet.
    // For the other two ways this at most repeats a search that found none.
    if (!third.empty() && third != ReportTexts::kNotPresent && broadcastTimestamp_ == -2) {
        broadcastTimestamp_ = GetBroadcastBisTimestampFromMetadata(third);
    }
    if (broadcastTimestamp_ == -1) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_BROADCAST_DATE,
                              "Error with Metadata 3 Broadcast Bis not recognized as well formed date or anterior to "
                              "2006-01-01 00:00:00");
    }

    if (const auto e =
            engine_->SetAudioParameters(kSampleRate, parameters_.GetBitsPerSample(), parameters_.GetNbChannels());
        e != 0) {
        return TranslateAwmErrorCode(e);
    }
    // A reference to the member, so both rounds of SetEmbedderParameters work on the same record.
    quorvelmedia::AwmSyncEmbedder::EmbedderParameters& p = engineParameters_;
    InitAwmEmbedderParameters(p);
    // The job does not exist at the service yet: nothing to end there.
    if (const auto e = engine_->SetEmbedderParameters(p); e != 0) return TranslateAwmErrorCode(e);

    const std::string folder = GetReportPath().empty() ? GetExecutableDirectory() : GetReportPath();
    // Tested before CreateJob, so that an unwritable folder stops the start while there is nothing
    // to end at the service.
    if (CheckPathIsWritable(folder) != AUDIOSDK_NO_ERROR) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_REPORT_WRITER,
                              "Unable to create report log: Cannot write files in folder " + folder);
    }

    if (online_) {
        job_.info.file.input_filename = GetInputFileName();
        job_.info.watermarking.id_size = 16;
        job_.info.watermarking.timecode_size = 20;
        job_.info.watermarking.offset = parameters_.GetFileOffset();
        // From here until the report file is open, each error return first calls FailCreatedJob,
        // so that a job made at the service does not stay open there.
        CreateJob();
    }

    if (const AUDIOSDK_Error r = UpdateAwmEmbedderJobParameters(p); r != AUDIOSDK_NO_ERROR) {
        FailCreatedJob(Formatted("UpdateAwmEmbedderJobParameters failed (code:%d)", r));
        return r;
    }
    // Has to come after InitAwmEmbedderParameters, which resets the whole record.
    p.markingStart = parameters_.GetFileOffset();

    // A broadcast date replaces the range from the channel or the service. 2006-01-01T01:00:00Z is
    // 3600 s, so t is 439; with a duration of 60 s the 61 s give 7 time codes, lastTimecode is 446
    // and max_timecode 445.
    if (broadcastTimestamp_ != -2) {
        const long long t = GetTimecodeFromTimestamp(static_cast<long>(broadcastTimestamp_));
        currentEntry_.SetTimecode(t, false);
        p.firstTimecode = t;
        // Without a duration the job's time-code span bounds the range.
        p.lastTimecode = AddTimecodes(
            t, duration > 0 ? ConvertSecondsToLumoTimecode(static_cast<double>(duration) + 1.0) : jobTimecodeSpan_);
        // The job's record at the service must show the same range as the engine uses.
        if (online_) {
            job_.info.watermarking.first_timecode = t;
            job_.info.watermarking.max_timecode = p.lastTimecode - 1;
            job_.report.first_timecode = t;
        }
    }
    // The second round, now with the real identifier and range; the first one could not show
    // whether the engine accepts those.
    if (const auto e = engine_->SetEmbedderParameters(p); e != 0) {
        FailCreatedJob(Formatted("SetEmbedderParameters failed (code:%d)", e));
        return TranslateAwmErrorCode(e);
    }

    reportData_.jobId = online_ ? job_.id : 0;
    reportData_.stream = GetInputFileName();
    reportData_.channelName = selectedChannelName_;
    reportData_.identifier = p.contentId.convert_to_int64();
    reportData_.firstTimecode = p.firstTimecode;
    GetLumoTimestampFromTimecode(p.firstTimecode, reportData_.firstTimestamp);
    reportData_.fileOffset = parameters_.GetFileOffset();
    AudioOutputLogsManager::GetCurrentUtcTime(reportData_.startTime);
    // Needs the identifier, the first time code and the start time filled in above, which is why
    // it follows the engine's final parameters.
    if (const OutputLogError e = reportWriter_.SetInitLogData(reportData_); e != OUTPUT_LOG_NO_ERROR) {
        FailCreatedJob(Formatted("SetInitLogData failed (code:%d)", e));
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_EMPTY_PARAMETER,
                              "Report log initialization failed: " + AudioOutputLogsManager::ErrorIdToMessage(e));
    }

    std::string profile;
    reportData_.productName =
        GetLayerProfileName(layer_.layerConfiguration, profile)
            ? std::string(online_ ? ReportTexts::kProductNameOnline : ReportTexts::kProductNameOffline) + " - " +
                  profile
            : std::string("LUMO - ");
    reportData_.productVersion = GetVersion();
    reportData_.overmarking = 1;

    if (const OutputLogError e = reportWriter_.OpenLogFile(folder, reportFileName_); e != OUTPUT_LOG_NO_ERROR) {
        const std::string cause = reportWriter_.LastSystemError();
        const std::string text = "Unable to create report log: " + AudioOutputLogsManager::ErrorIdToMessage(e) +
                                 (cause.empty() ? std::string() : " (" + cause + ")");
        FailCreatedJob(text);
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_REPORT_WRITER, text);
    }
    // Tells SpecificFinalize that there is a report to complete. The job is reported as started
    // only after this, once its report file could be opened.
    reportFileOpen_ = true;
    if (online_) UpdateJobStarted();

    std::ostringstream identifier;
    // The identifier is a 128-bit type, for which std::to_string has no overload, so its own
    // stream operator writes it.
    identifier << p.contentId;
    return SendInfoEvent(listener_, Texts::kStartWatermarkingText + identifier.str() + " (LUMO)");
}

// --------------------------------------------------------------- job end

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::SpecificFinalize(std::string& report) {
    long long last = -1;
    // Without a last time code the job counts as failed. A value below the first one is raised to
    // it, so that the reported range does not run backwards.
    if (GetLumoTimecode(last) != AUDIOSDK_NO_ERROR) {
        reportStatus_ = 1;
    } else if (last < reportData_.firstTimecode) {
        last = reportData_.firstTimecode;
    }
    reportData_.lastTimecode = last;

    AUDIOSDK_Error r = AUDIOSDK_NO_ERROR;
    bool looped = false;
    // When the engine cannot say whether the time codes looped, the job is treated as if they had.
    if (GetLumoTimecodeLoop(looped) != AUDIOSDK_NO_ERROR || looped) {
        reportStatus_ = 1;
        // The time codes looped below the end of the job's span, or below the
        // top of the layer's range when the span reaches past it: the last
        // one marked is the lower of the two.
        long long top = AddTimecodes(AddTimecodes(reportData_.firstTimecode, jobTimecodeSpan_), -1);
        int identifierBits = 0;
        int timecodeBits = 0;
        // The bound of 63 keeps the shift below within a signed 64-bit value. With 20 bits the
        // layer ends at 1048575: a job from 1048000 with a span of 879 would end at 1048878 and is
        // reported as ending at 1048575.
        if (GetProfilePayloadSizes(layer_.layerConfiguration, -1, identifierBits, timecodeBits) && timecodeBits > 0 &&
            timecodeBits < 63) {
            const long long layerTop = (1LL << timecodeBits) - 1;
            if (top > layerTop) top = layerTop;
        }
        reportData_.lastTimecode = top;
        // Besides raising the alarm, the code kept in r selects the failure text sent to the
        // service below.
        r = SendAlarmEvent(listener_, AUDIOSDK_ERROR_TIMECODE_WRAPPED, kDurationTooShortText);
    }

    AudioOutputLogsManager::GetCurrentUtcTime(reportData_.endTime);
    reportData_.metadata = metadataList_;
    GetLumoTimestampFromTimecode(reportData_.firstTimecode, reportData_.firstTimestamp);
    // Derived only now, because the loop handling above may have replaced the last time code.
    GetLumoTimestampFromTimecode(reportData_.lastTimecode, reportData_.lastTimestamp);

    // Not initialized means that the start failed, so the report says failed whatever status the
    // caller had set.
    if (initialized_) {
        reportData_.status = reportStatus_;
        reportData_.stopStatus = stopFlag_;
        SendInfoEvent(listener_,
                      "Audio embedder terminating. Start LUMO timecode:" + std::to_string(reportData_.firstTimecode) +
                          " Last LUMO timecode:" + std::to_string(reportData_.lastTimecode));
    } else {
        reportData_.status = 1;
        reportData_.stopStatus = 0;
    }

    if (reportFileOpen_) {
        reportData_.firstTrackOnly = 0;
        // Writing is tried even when this step fails. A writer error replaces a wrap error in r,
        // and so also the reason given to the service.
        if (const OutputLogError e = reportWriter_.SetTerminateLogData(reportData_); e != OUTPUT_LOG_NO_ERROR) {
            r = SendAlarmEvent(listener_, AUDIOSDK_ERROR_REPORT_WRITER,
                               "Set terminate log failed: " + AudioOutputLogsManager::ErrorIdToMessage(e));
        }
        if (const OutputLogError e = reportWriter_.WriteLogFile(); e != OUTPUT_LOG_NO_ERROR) {
            const std::string cause = reportWriter_.LastSystemError();
            r = SendAlarmEvent(listener_, AUDIOSDK_ERROR_REPORT_WRITER,
                               "Unable to write report log: " + AudioOutputLogsManager::ErrorIdToMessage(e) +
                                   (cause.empty() ? std::string() : " (" + cause + ")"));
        } else {
            reportFileName_ = reportWriter_.WrittenFileName();
        }
    }

    if (online_) {
        job_.report.first_timecode = reportData_.firstTimecode;
        job_.report.first_timestamp = reportData_.firstTimestamp;
        job_.report.last_timecode = reportData_.lastTimecode;
        job_.report.last_timestamp = reportData_.lastTimestamp;
        job_.report.duration = engine_ != nullptr ? engine_->GetEmbeddedDuration() : 0.0;
    }

    // The report file is finished by now, so a failure at the service costs only the online end of
    // the job; the caller gets that as text for SendReport.
    try {
        if (online_ && initialized_) {
            // The order sets the priority: a wrap or writer error outranks the caller's status, 0
            // means success, and a manual stop cancels. What remains, a status that was never set
            // (-1) included, ends as failed.
            if (r == AUDIOSDK_ERROR_TIMECODE_WRAPPED) {
                UpdateJobFailed(kDurationTooShortText);
            } else if (r == AUDIOSDK_ERROR_REPORT_WRITER) {
                UpdateJobFailed("Error Writing XML report");
            } else if (reportStatus_ == 0) {
                UpdateJobSuccess();
            } else if (stopFlag_ == 1) {
                UpdateJobCanceled();
            } else {
                UpdateJobFailed(Texts::kUnconfirmedJobText);
            }
        } else if (online_) {
            // A job whose start failed after the service created it would
            // otherwise stay open there.
            FailCreatedJob(Texts::kUnconfirmedJobText);
        }
    } catch (const std::exception&) {
        // Built before EndJob, while the job's values are still there.
        report = JobReportText();
        r = HandleException(listener_, AUDIOSDK_ERROR_JOB_NOT_FINISHED);
    }
    EndJob();
    return r;
}

void CLumoFileAudioEmbedderImpl::EndJob() {
    // A second call must not put the old copy back over settings that the caller has changed
    // since.
    if (!jobRunning_) return;
    jobRunning_ = false;
    metadataList_.clear();
    // Without this, the values read from a metadata file would look like the caller's own in the
    // next job, and ReadJobMetadataFile would refuse it as a conflict.
    parameters_.RestoreJobValues(callerValues_.parameters);
    selectedChannelName_ = callerValues_.selectedChannelName;
    currentEntry_ = ChannelEntry();
    entryChosen_ = false;
    // Back to "not set", so that each job needs its own SetReportStatus and a failure does not
    // carry over.
    reportStatus_ = -1;
    stopFlag_ = -1;
    reportData_ = LumoEmbLogs();
    reportWriter_.Reset();
    reportFileName_.clear();
    reportFileOpen_ = false;
    // InitAwmEmbedderParameters changes the span only for a known duration, so the 7 time codes of
    // a 60 s job would otherwise limit a following job without one.
    jobTimecodeSpan_ = kDefaultTimecodeSpan;
}

}  // namespace QuorvelMedia
