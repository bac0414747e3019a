// The file-mode embedder object: its parameter object, the operations it
// forwards to its layers and the file operations of a job.

#include "embedder_api/LumoFileAudioEmbedderImpl.hpp"

#include <cmath>

#include "embedder_api/MessageTexts.hpp"
#include "online/Config.hpp"

namespace QuorvelMedia {

// Scales, adds a half, takes the floor and scales back: 12.3456 with 3 digits goes through
// 12345.6, 12346.1 and 12346 to 12.346. Negative digits round to tens or hundreds.
double round(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::floor(value * scale + 0.5) / scale;
}

// ------------------------------------------------------------ parameters

AUDIOSDK_Error CLumoFileAudioEmbedderParametersImpl::SetBitsPerSample(int bitsPerSample) {
    // The base class name is needed here and in the other forwarding methods: an unqualified call
    // would come back to this method and never end.
    return CAudioEmbedderParametersImpl::SetBitsPerSample(bitsPerSample);
}

AUDIOSDK_Error CLumoFileAudioEmbedderParametersImpl::SetChannels(int channels) {
    return CAudioEmbedderParametersImpl::SetChannels(channels);
}

AUDIOSDK_Error CLumoFileAudioEmbedderParametersImpl::SetUniqueContentId(const char* id) {
    // Null is refused before the lock is looked at, so a null id gives the same error in both
    // modes.
    if (id == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
    if (onlineLock_) return AUDIOSDK_ERROR_NOT_AVAILABLE_FOR_EMBEDDER;
    return SetUniqueContentIdInternal(id);
}

// Stores the id without looking at the lock or at null, so the caller must have ruled out null.
// The text is copied first and then checked: an empty id replaces the earlier one and is reported
// as an error.
AUDIOSDK_Error CLumoFileAudioEmbedderParametersImpl::SetUniqueContentIdInternal(const char* id) {
    uniqueContentId_ = id;
    return uniqueContentId_.empty() ? AUDIOSDK_ERROR_EMPTY_PARAMETER : AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoFileAudioEmbedderParametersImpl::SetMetadataFilePath(const char* path) {
    if (path == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
    if (onlineLock_) return AUDIOSDK_ERROR_NOT_AVAILABLE_FOR_EMBEDDER;
    // The encoding is checked before the assignment, so a path with a bad encoding leaves the
    // earlier path in place. An empty path passes this check and is stored.
    if (!IsUTF8(path)) return AUDIOSDK_ERROR_INVALID_ENCODING;
    metadataFilePath_ = path;
    return metadataFilePath_.empty() ? AUDIOSDK_ERROR_EMPTY_PARAMETER : AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoFileAudioEmbedderParametersImpl::SetFileDuration(long long seconds) {
    if (onlineLock_) return AUDIOSDK_ERROR_NOT_AVAILABLE_FOR_EMBEDDER;
    return SetFileDurationInternal(seconds);
}

AUDIOSDK_Error CLumoFileAudioEmbedderParametersImpl::SetFileDurationInternal(long long seconds) {
    // Zero and negative durations are refused before the assignment, so the last good duration
    // stays.
    if (seconds <= 0) return AUDIOSDK_ERROR_INVALID_FILE_DURATION;
    fileDuration_ = seconds;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoFileAudioEmbedderParametersImpl::SetFileOffset(double seconds) {
    if (onlineLock_) return AUDIOSDK_ERROR_NOT_AVAILABLE_FOR_EMBEDDER;
    if (!(seconds >= 0.0)) return AUDIOSDK_ERROR_INVALID_FILE_OFFSET;  // NaN too
    fileOffset_ = seconds;
    // The flag tells an offset of 0 that the caller set from one never set; the number alone could
    // not.
    fileOffsetSet_ = true;
    return AUDIOSDK_NO_ERROR;
}

// Puts back the four values that belong to one job. The path of the metadata file is not among
// them and stays as it was.
void CLumoFileAudioEmbedderParametersImpl::RestoreJobValues(const JobValues& values) {
    fileOffsetSet_ = values.fileOffsetSet;
    fileOffset_ = values.fileOffset;
    fileDuration_ = values.fileDuration;
    uniqueContentId_ = values.uniqueContentId;
}

// ------------------------------------------------------------- embedder

CLumoFileAudioEmbedderImpl::CLumoFileAudioEmbedderImpl(IEmbedderListener* listener, std::string login,
                                                       std::string password, int port, std::string address, bool online)
    : CFileCommonEmbedderImpl(listener, &engine_), COnlineLumoEmbedderImpl(listener), reportWriter_(online) {
    // The mode is fixed here; the checks in the methods below read it to decide which calls and
    // which kind of metadata they accept.
    online_ = online;
    if (online) {
        SetConnection(std::move(login), std::move(password), port, std::move(address));
        // g_config is shared by the whole process, so it is changed under its mutex. The lock ends
        // with this block.
        std::lock_guard<std::mutex> lock(ConfigMutex());
        g_config.productName = "LumoFileAudioEmbedderSDK";
    }
}

// A job still running ends with its report written and its online job ended.
CLumoFileAudioEmbedderImpl::~CLumoFileAudioEmbedderImpl() { FinalizeBeforeDestruction(); }

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::GetChannelNameList(char**& names, unsigned long& count) {
    return CLumoCommonEmbedderImpl::GetChannelNameList(names, count);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::GetChannelNameIDList(char**& names, long long*& identifiers,
                                                                unsigned long& count) {
    return CLumoCommonEmbedderImpl::GetChannelNameIDList(names, identifiers, count);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::SetChannelName(const char* name) { return SetChannelNameForMode(name); }

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::GetEmbedderParameters(IEmbedderParameters*& parameters) {
    // The lock comes before the pointer is handed out, so online the caller can't set the content
    // id, metadata path, duration or offset through it. Bits per sample and channels stay open.
    if (online_) parameters_.LockForOnline();
    // The caller gets the address of a member: it is the same at each call, belongs to the
    // embedder and ends with it.
    parameters = &parameters_;
    parametersHandedOut_ = true;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::Initialize() { return CAudioEmbedderImpl::Initialize(); }

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::Finalize(const char** report) {
    // Offline the call is refused before report is touched, so the caller's pointer keeps its
    // value.
    if (!online_) return AUDIOSDK_ERROR_NOT_AVAILABLE_FOR_EMBEDDER;
    return CAudioEmbedderImpl::Finalize(report);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::Finalize() {
    if (online_) return AUDIOSDK_ERROR_NOT_AVAILABLE_FOR_EMBEDDER;
    // Offline there is no report text to hand back, so the base gets a null pointer in its place.
    return CAudioEmbedderImpl::Finalize(nullptr);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::AddAudioBuffer(const char* data, unsigned long bytes,
                                                          const void* userValue) {
    return CAudioEmbedderImpl::AddAudioBuffer(data, bytes, userValue);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::EnableRecord(const char* folder) {
    return CAudioEmbedderImpl::EnableRecord(folder);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::SetThreadCPUAffinity(unsigned long processorMask) {
    return CAudioEmbedderImpl::SetThreadCPUAffinity(processorMask);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::SetThreadPriority(eSchedulerPolicy policy, int priority) {
    return CAudioEmbedderImpl::SetThreadPriority(policy, priority);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::SendReport(const char* json) {
    return COnlineEmbedderImpl::SendReport(json);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::SetInputFileName(const char* name) {
    return CFileCommonEmbedderImpl::SetInputFileName(name);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::SetReportPath(const char* folder) {
    return CFileCommonEmbedderImpl::SetReportPath(folder);
}

AUDIOSDK_Error CLumoFileAudioEmbedderImpl::AddMetadata(const char* text) {
    // Null returns its code without an alarm, while the other refusals in this method also tell
    // the listener.
    if (text == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
    if (*text == '\0') return SendAlarmEvent(listener_, AUDIOSDK_ERROR_EMPTY_PARAMETER, Texts::kEmptyParameterText);
    if (online_) {
        if (!IsUTF8(text)) {
            return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_ENCODING, Texts::kInvalidEncodingText);
        }
        // Online there is one text for a job and a later call replaces it. Its JSON is not looked
        // at here, so a malformed text is accepted now and refused by Initialize.
        metadataText_ = text;
        return AUDIOSDK_NO_ERROR;
    }
    // Positions 3 to 8 of the job's metadata list take the free texts.
    if (metadataList_.size() >= kMaxMetadataTexts) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_TOO_MANY_METADATA, "Unable to add more metadata");
    }
    metadataList_.push_back(text);
    return AUDIOSDK_NO_ERROR;
}

// Records how the job ended, for Finalize to use. reportStatus_ holds -1 while nothing is set, 0
// for good and 1 for failed; a refused call changes neither it nor stopFlag_.
AUDIOSDK_Error CLumoFileAudioEmbedderImpl::SetReportStatus(bool ok, bool automaticStop) {
    if (engine_ == nullptr) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_NOT_INITIALIZED, Texts::kNotInitializedText);
    }
    // A job stopped by hand can't be called good, so this pair of arguments is refused before
    // anything is stored.
    if (ok && !automaticStop) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_REPORT_WRITER,
                              "Report log status mismatch. Unable to set log status to 'OK' with 'Manual stop'");
    }
    bool failed = !ok;
    // Too little marked audio turns a good status into a failed one. The alarm's return value is
    // dropped on purpose of the flow: the call still stores the status and returns no error.
    if (engine_->GetEmbeddedDuration() < kMinimumEmbeddedSeconds) {
        SendAlarmEvent(listener_, AUDIOSDK_ERROR_DURATION_SHORTER_THAN_PAYLOAD,
                       "Watermark actual duration is 0 seconds, set job as failed. Check file length.");
        failed = true;
    }
    // A failure stands: a job whose output could not be stored is not made
    // good again by a later call, in whatever order the caller's threads
    // make them.
    if (failed) {
        reportStatus_ = 1;
    } else {
        std::int32_t notSet = -1;
        // Only the step from -1 to 0 is possible here. If another thread has already stored 1, the
        // exchange finds 1 where it expects -1 and leaves it.
        reportStatus_.compare_exchange_strong(notSet, 0);
    }
    // Unlike the status, the stop flag follows the last accepted call: 0 for an automatic stop, 1
    // for a manual one.
    stopFlag_ = automaticStop ? 0 : 1;
    return AUDIOSDK_NO_ERROR;
}

// Accepts any value and does nothing with it, so callers get success in both modes.
AUDIOSDK_Error CLumoFileAudioEmbedderImpl::SpecificControl(unsigned long) { return AUDIOSDK_NO_ERROR; }

}  // namespace QuorvelMedia
