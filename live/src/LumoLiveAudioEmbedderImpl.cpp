/*
 * Fits the live embedder onto the shared layers: the public calls mostly forward to a base class,
 * while the Specific methods hold what is particular to starting and ending a live stream. The
 * caller must fetch the parameters object before Initialize, or the start is refused. The online_
 * flag, set once at construction, decides which Finalize is accepted, where the identifier comes
 * from and whether a job is created, started and closed around the stream.
 */
#include "live/LumoLiveAudioEmbedderImpl.hpp"

#include <cstdio>
#include <sstream>

#include "embedder_api/MessageTexts.hpp"
#include "online/Config.hpp"

namespace QuorvelMedia {

namespace {

constexpr std::int32_t kSampleRate = 48000;
// The live engine's mode.
constexpr std::int32_t kLiveMode = 2;

// The format must take exactly one int. Text beyond 127 characters is cut, never overrun. With
// code 7, "SetEmbedderParameters failed (code:%d)" becomes "SetEmbedderParameters failed
// (code:7)".
std::string Formatted(const char* format, int code) {
    char text[128];
    std::snprintf(text, sizeof(text), format, code);
    return text;
}

}  // namespace

CLumoLiveAudioEmbedderImpl::CLumoLiveAudioEmbedderImpl(IEmbedderListener* listener, std::string login,
                                                       std::string password, int port, std::string address, bool online)
    : CLiveCommonEmbedderImpl(listener, &engine_), COnlineLumoEmbedderImpl(listener) {
    online_ = online;
    if (online) {
        SetConnection(std::move(login), std::move(password), port, std::move(address));
        // The record is shared by the whole process, so embedders built on several threads must
        // write it under this lock.
        std::lock_guard<std::mutex> lock(ConfigMutex());
        g_config.productName = "LumoLiveAudioEmbedderSDK";
    }
}

// A stream still running ends as the caller would end it (online: completed).
CLumoLiveAudioEmbedderImpl::~CLumoLiveAudioEmbedderImpl() { FinalizeBeforeDestruction(); }

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::Initialize() { return CAudioEmbedderImpl::Initialize(); }

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::Finalize() {
    // Refused before the core is reached, so a wrong call leaves the running stream as it was and
    // the other overload can still end it.
    if (online_) return AUDIOSDK_ERROR_NOT_AVAILABLE_FOR_EMBEDDER;
    return CAudioEmbedderImpl::Finalize(nullptr);
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::Finalize(const char** report) {
    if (!online_) return AUDIOSDK_ERROR_NOT_AVAILABLE_FOR_EMBEDDER;
    return CAudioEmbedderImpl::Finalize(report);
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::AddAudioBuffer(const char* data, unsigned long bytes,
                                                          const void* userValue) {
    return CAudioEmbedderImpl::AddAudioBuffer(data, bytes, userValue);
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::EnableRecord(const char* folder) {
    return CAudioEmbedderImpl::EnableRecord(folder);
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::GetEmbedderParameters(IEmbedderParameters*& parameters) {
    if (online_) parameters_.LockForOnline();
    parameters = &parameters_;
    // SpecificInitialize tests this flag. It records only that the object was fetched, not that a
    // setter was called.
    parametersHandedOut_ = true;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::AddMetadata(const char* text) {
    if (text == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
    if (!IsUTF8(text)) return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_ENCODING, Texts::kInvalidEncodingText);
    // Both rejections return before the assignment, so metadata accepted earlier survives a bad
    // call. Nothing here checks that the text is valid JSON.
    if (*text == '\0') return SendAlarmEvent(listener_, AUDIOSDK_ERROR_EMPTY_PARAMETER, Texts::kEmptyParameterText);
    metadataText_ = text;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::GetChannelNameList(char**& names, unsigned long& count) {
    return CLumoCommonEmbedderImpl::GetChannelNameList(names, count);
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::GetChannelNameIDList(char**& names, long long*& identifiers,
                                                                unsigned long& count) {
    return CLumoCommonEmbedderImpl::GetChannelNameIDList(names, identifiers, count);
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::ResynchronizeTimecode() {
    return CLiveCommonEmbedderImpl::ResynchronizeTimecode();
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::SetThreadCPUAffinity(unsigned long processorMask) {
    return CAudioEmbedderImpl::SetThreadCPUAffinity(processorMask);
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::SetThreadPriority(eSchedulerPolicy policy, int priority) {
    return CAudioEmbedderImpl::SetThreadPriority(policy, priority);
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::SendReport(const char* json) {
    return COnlineEmbedderImpl::SendReport(json);
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::SetChannelName(const char* name) { return SetChannelNameForMode(name); }

// Live mode sets no condition of its own on incoming audio, whatever the byte count.
AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::SpecificControl(unsigned long) { return AUDIOSDK_NO_ERROR; }

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::InitAwmEmbedderParameters(
    quorvelmedia::AwmSyncEmbedder::EmbedderParameters& p) {
    // The copy comes first so that the verbose flag and live mode set below win over anything it
    // brings.
    CopyLayerSettings(p);
    p.verbose = parameters_.GetVerboseMode();
    p.mode = kLiveMode;
    if (online_) {
        // Throws std::runtime_error for an identifier that is not a number.
        p.contentId = AL::Type::Int128(job_.info.watermarking.wmk_id);
        return AUDIOSDK_NO_ERROR;
    }
    // The -1 never reaches the engine: a failed lookup returns before contentId is set. A channel
    // listed with identifier 321 gives contentId 321.
    long long identifier = -1;
    if (const AUDIOSDK_Error r = GetLumoIDFromChannelName(selectedChannelName_, identifier); r != AUDIOSDK_NO_ERROR) {
        return r;
    }
    p.contentId = AL::Type::Int128(identifier);
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::SpecificInitialize() {
    // Cleared ahead of every check, so even a refused start leaves no text from an earlier stream.
    report_.clear();
    if (!parametersHandedOut_) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_PARAMETERS_NOT_INITIALIZED, Texts::kParametersNotHandedOutText);
    }
    // The rate is fixed; only sample width and channel count come from the caller. No job has been
    // created yet, so a failure here needs only its code translated.
    if (const auto e =
            engine_->SetAudioParameters(kSampleRate, parameters_.GetBitsPerSample(), parameters_.GetNbChannels());
        e != 0) {
        return TranslateAwmErrorCode(e);
    }
    if (online_) {
        // The metadata must be read first because the channel name is taken from it. CreateJob
        // comes last, so bad metadata or an unknown channel returns before a job is made.
        if (const AUDIOSDK_Error r = ReadJobMetadata(); r != AUDIOSDK_NO_ERROR) return r;
        if (const AUDIOSDK_Error r = SetChannelNameInternal(job_.info.metadata["channel_name"].c_str());
            r != AUDIOSDK_NO_ERROR) {
            return r;
        }
        job_.info.watermarking.id_size = 16;
        job_.info.watermarking.timecode_size = 20;
        CreateJob();
    }
    quorvelmedia::AwmSyncEmbedder::EmbedderParameters p;
    // Must follow CreateJob when online, since the identifier is read from the job. From here on a
    // failure also has to mark the created job as failed, with the step and its code as the
    // reason.
    if (const AUDIOSDK_Error r = InitAwmEmbedderParameters(p); r != AUDIOSDK_NO_ERROR) {
        FailCreatedJob(Formatted("InitAwmEmbedderParameters failed (code:%d)", r));
        return r;
    }
    if (const auto e = engine_->SetEmbedderParameters(p); e != 0) {
        FailCreatedJob(Formatted("SetEmbedderParameters failed (code:%d)", e));
        return TranslateAwmErrorCode(e);
    }
    if (online_) {
        // The same sizes as before CreateJob; change both places together.
        job_.info.watermarking.id_size = 16;
        job_.info.watermarking.timecode_size = 20;
        UpdateJobStarted();
    }
    // The identifier is 128 bits wide, which std::to_string does not cover, so it is written
    // through a stream.
    std::ostringstream identifier;
    identifier << p.contentId;
    return SendInfoEvent(listener_, Texts::kStartWatermarkingText + identifier.str() + " (LUMO)");
}

AUDIOSDK_Error CLumoLiveAudioEmbedderImpl::SpecificFinalize(std::string& report) {
    if (!online_) return AUDIOSDK_NO_ERROR;
    try {
        // Tells a stream that really started from one whose start broke off; only the first may be
        // closed as a success.
        if (initialized_) {
            // A live job has no failed or canceled outcome: it ends completed,
            // with the duration handed to the watermarking as its measure.
            job_.report.duration = engine_->GetEmbeddedDuration();
            UpdateJobSuccess();
        } else {
            // A job whose start failed after the service created it (or whose
            // engine did not start) would otherwise stay open there.
            FailCreatedJob(Texts::kUnconfirmedJobText);
        }
    } catch (const std::exception&) {
        // The only path that fills the report here: the job could not be closed, so its text goes
        // back to the caller along with the error.
        report = JobReportText();
        return HandleException(listener_, AUDIOSDK_ERROR_JOB_NOT_FINISHED);
    }
    return AUDIOSDK_NO_ERROR;
}

}  // namespace QuorvelMedia
