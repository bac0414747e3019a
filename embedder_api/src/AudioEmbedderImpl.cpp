/*
 * Runs one watermarking job on an engine object and stands between that engine and the caller's
 * listener. Settings are stored first; Initialize then creates the engine, applies them and marks
 * the job ready, AddAudioBuffer feeds it, and Finalize flushes it, runs the mode's hook and
 * destroys it. A non-null engine_ means a job is open, and the calls test it to refuse work out of
 * order. Engine events come back through OnAlarm and OnData. A failed engine step during set-up
 * tears the job down, so a new Initialize can follow.
 */
#include "embedder_api/AudioEmbedderImpl.hpp"

#include <unistd.h>

#include <charconv>
#include <exception>

#include "embedder_api/MessageTexts.hpp"
#include "engine/AwmSyncEmbedderHybrid.hpp"

namespace QuorvelMedia {

using quorvelmedia::AwmSyncEmbedderError;

// Pairs creation with destruction so that an engine is freed by the counterpart of the call that
// made it. The destroy lambda passes the address of its own parameter, so the caller's pointer is
// not cleared; ReleaseEngine does that itself.
EngineFactory DefaultEngineFactory() {
    return EngineFactory{[](std::int32_t layerConfiguration) { return CreateAwmSyncEmbedder(layerConfiguration); },
                         [](quorvelmedia::AwmSyncEmbedder* engine) {
                             DestroyAwmSyncEmbedder(&engine);
                         }};
}

AUDIOSDK_Error CAudioEmbedderParametersImpl::SetBitsPerSample(int bitsPerSample) {
    // A refused value leaves the earlier setting in place, since the member is written after the
    // test.
    if (bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32)
        return AUDIOSDK_ERROR_INVALID_BITS_PER_SAMPLE;
    bitsPerSample_ = bitsPerSample;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CAudioEmbedderParametersImpl::SetChannels(int channels) {
    if (channels <= 0) return AUDIOSDK_ERROR_INVALID_CHANNELS;
    channels_ = channels;
    return AUDIOSDK_NO_ERROR;
}

namespace {

// Gives lowercase digits without a "0x" prefix, so 255 becomes "ff". A 64-bit value needs at most
// 16 digits, which fit the buffer, and to_chars writes no terminator, hence the string is built
// from its end pointer.
std::string Hex(std::uint64_t value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof(text), value, 16);
    return std::string(text, result.ptr);
}

// The numbers are those Linux gives these policies; the text is used for the event message and
// does not affect what the engine receives.
const char* PolicyText(std::int32_t policy) {
    switch (policy) {
        case 0:
            return " Policy: SCHED_OTHER - Priority: ";
        case 1:
            return " Policy: SCHED_FIFO - Priority: ";
        case 2:
            return " Policy: SCHED_RR - Priority: ";
        default:
            return " Policy: Unknown - Priority: ";
    }
}

}  // namespace

CAudioEmbedderImpl::CAudioEmbedderImpl(IEmbedderListener* listener) : listener_(listener) {}

// layerConfiguration is not copied here, because the engine is already created for it in
// InitializeSteps.
void CAudioEmbedderImpl::CopyLayerSettings(quorvelmedia::AwmSyncEmbedder::EmbedderParameters& p) const {
    p.watermarkKey = layer_.watermarkKey;
    p.quality = layer_.quality;
    p.phoneSpeechDetection = layer_.phoneSpeechDetection;
    p.pilotToneStrength = layer_.pilotToneStrength;
    p.pamType = layer_.pamType;
    p.lowBandEdge = layer_.lowBandEdge;
    p.highBandEdge = layer_.highBandEdge;
    p.passthrough = layer_.passThrough;
}

// The derived part of the object is gone by now, so the mode's hook cannot run from here. Only the
// engine is released.
CAudioEmbedderImpl::~CAudioEmbedderImpl() { ReleaseEngine(); }

// May be called repeatedly: a null engine_ ends it at once. The members are cleared before destroy
// runs, so nothing reached from the destruction still sees an open job.
void CAudioEmbedderImpl::ReleaseEngine() {
    if (engine_ == nullptr) return;
    if (engineInitialized_) engine_->Finalize();
    engineInitialized_ = false;
    quorvelmedia::AwmSyncEmbedder* engine = engine_;
    engine_ = nullptr;
    initialized_ = false;
    factory_.destroy(engine);
}

// Ends an open job with the hook included, while the whole object still exists. Exceptions stop
// here because one leaving a destructor during unwinding would end the process.
void CAudioEmbedderImpl::FinalizeBeforeDestruction() {
    if (engine_ == nullptr) return;
    try {
        CAudioEmbedderImpl::Finalize(nullptr);
    } catch (...) {
        ReleaseEngine();
    }
}

// The engine's code is what the caller gets; the result of the clean-up is dropped so it cannot
// hide the first failure.
AUDIOSDK_Error CAudioEmbedderImpl::FailEngine(AwmSyncEmbedderError code) {
    CAudioEmbedderImpl::Finalize(nullptr);
    return TranslateAwmErrorCode(code);
}

// Calling it twice without Finalize is refused and leaves the running job alone.
AUDIOSDK_Error CAudioEmbedderImpl::Initialize() {
    if (engine_ != nullptr)
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_ALREADY_INITIALIZED, Texts::kAlreadyInitializedText);
    try {
        return InitializeSteps();
    } catch (const std::exception&) {
        // The exception may come before or after the engine was created. Without this clean-up a
        // half-prepared engine would make the next Initialize answer "already initialized".
        if (engine_ != nullptr) {
            try {
                CAudioEmbedderImpl::Finalize(nullptr);
            } catch (...) {
                // The hook failed again; the engine must not outlive the call.
                ReleaseEngine();
            }
        }
        // The inner handler has ended by now, so the current exception is again the one that
        // stopped the initialization, and that is the one reported.
        return HandleException(listener_, AUDIOSDK_ERROR_INITIALIZATION_FAILED);
    }
}

// The order matters: the engine is created, then recording and the mode's hook prepare it, then it
// is initialized, and last come the thread settings. Each failure after creation goes through
// Finalize before returning.
AUDIOSDK_Error CAudioEmbedderImpl::InitializeSteps() {
    SendInfoEvent(listener_, "Embedder Initialization starting ...");
    if (!initializeNotice_.empty()) SendInfoEvent(listener_, initializeNotice_);

    engine_ = factory_.create(layer_.layerConfiguration);
    if (engine_ == nullptr) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_SETTINGS,
                              "Embedder initialization has failled (wrong settings or init sequence)");
    }
    // Set before the other steps so that events they raise arrive in OnAlarm.
    engine_->SetListener(this);

    if (recording_) {
        std::string inputRecord;
        std::string outputRecord;
        const AwmSyncEmbedderError e = engine_->EnableRecord(recordFolder_.c_str(), &inputRecord, &outputRecord);
        if (e != 0) return FailEngine(e);
        SendInfoEvent(listener_, "Recording enabled - Input: " + inputRecord + " - Output: " + outputRecord);
    }

    // On failure Finalize still calls SpecificFinalize, so a mode's final hook must cope with a
    // start that did not complete.
    if (const AUDIOSDK_Error r = SpecificInitialize(); r != AUDIOSDK_NO_ERROR) {
        CAudioEmbedderImpl::Finalize(nullptr);
        return r;
    }

    if (const AwmSyncEmbedderError e = engine_->Initialize(); e != 0) return FailEngine(e);
    // From here on Finalize has audio to flush; failures before this point skip the flush.
    engineInitialized_ = true;

    // A mask of 0 is reported as all CPUs, yet it is still handed to the engine like any other
    // value.
    SendInfoEvent(listener_,
                  std::string("Applying CPU affinity mask") +
                      (processorMask_ == 0 ? " - All CPU(s) selected" : " - Value: 0x" + Hex(processorMask_)));
    if (const AwmSyncEmbedderError e = engine_->SetThreadCPUAffinity(processorMask_); e != 0) return FailEngine(e);

    // kNotSet means SetThreadPriority was never accepted, and the engine then keeps its own
    // priority.
    if (priority_ != kNotSet) {
        SendInfoEvent(listener_,
                      std::string("Applying Thread priority") + PolicyText(policy_) + std::to_string(priority_));
        if (const AwmSyncEmbedderError e = engine_->SetThreadPriority(policy_, priority_); e != 0) return FailEngine(e);
    }

    initialized_ = true;
    SendInfoEvent(listener_, "Embedder Initialization finished");
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CAudioEmbedderImpl::Finalize() { return CAudioEmbedderImpl::Finalize(nullptr); }

// The hook runs even when the flush returned an error, and the engine is released in either case.
// Events sent during the flush still reach the listener, because the engine is alive until
// ReleaseEngine.
AUDIOSDK_Error CAudioEmbedderImpl::Finalize(const char** report) {
    if (engine_ == nullptr)
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_NOT_INITIALIZED, Texts::kNotInitializedText);

    // The engine is flushed before the mode's hook ends the job: the job's
    // report and its end at the service then tell what the whole job did
    // (its last time code, and a caller's word that it could not store the
    // last audio, which reaches it during the flush).
    AwmSyncEmbedderError e = quorvelmedia::AWM_NO_ERROR;
    if (engineInitialized_) {
        SendInfoEvent(listener_, "Flushing remaining audio data from embedder ...");
        e = engine_->Finalize();
        engineInitialized_ = false;
    }
    AUDIOSDK_Error r = AUDIOSDK_NO_ERROR;
    try {
        r = SpecificFinalize(report_);
    } catch (...) {
        // The hook's exception reaches the caller; the engine goes all the
        // same.
        ReleaseEngine();
        throw;
    }
    // The caller gets a pointer into report_, not a copy; it holds until the string changes or
    // this object goes.
    if (report != nullptr) *report = report_.c_str();

    SendInfoEvent(listener_, "Embedder uninitialization starting ...");
    ReleaseEngine();
    // An engine error outranks the hook's result. If the flush and the hook both fail, the flush's
    // code is returned.
    if (e != 0) r = TranslateAwmErrorCode(e);
    if (r != AUDIOSDK_NO_ERROR) return r;
    SendInfoEvent(listener_, "Embedder uninitialization finished");
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CAudioEmbedderImpl::AddAudioBuffer(const char* data, unsigned long bytes, const void* userValue) {
    if (engine_ == nullptr)
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_NOT_INITIALIZED, Texts::kNotInitializedText);
    if (data == nullptr) return SendAlarmEvent(listener_, AUDIOSDK_ERROR_NULL_POINTER, Texts::kNullPointerText);
    // Cutting the count to 32 bits would drop audio without a word.
    if (bytes > kMaxBufferBytes) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_BUFFER_SIZE, Texts::kBufferTooLargeText);
    }
    // The hook's result does not hold the audio back. It is returned when the engine accepts the
    // buffer; otherwise the engine's error replaces it.
    const AUDIOSDK_Error r = SpecificControl(bytes);
    const AwmSyncEmbedderError e = engine_->AddAudioBuffer(data, static_cast<std::int32_t>(bytes), userValue);
    return e != 0 ? TranslateAwmErrorCode(e) : r;
}

// Just stores the folder; InitializeSteps turns recording on. The null test comes first because
// IsUTF8 measures the string.
AUDIOSDK_Error CAudioEmbedderImpl::EnableRecord(const char* folder) {
    if (folder == nullptr) return SendAlarmEvent(listener_, AUDIOSDK_ERROR_NULL_POINTER, Texts::kNullPointerText);
    if (engine_ != nullptr)
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_ALREADY_INITIALIZED, Texts::kAlreadyInitializedText);
    if (!IsUTF8(folder)) return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_ENCODING, Texts::kInvalidEncodingText);
    recording_ = true;
    recordFolder_ = folder;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CAudioEmbedderImpl::SetThreadPriority(eSchedulerPolicy policy, int priority) {
    // This value marks "no priority chosen", so accepting it would make InitializeSteps skip the
    // setting silently.
    if (priority == kNotSet) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_THREAD_PRIORITY,
                              "Invalid thread priority parameter provided");
    }
    // Compared as a number, since a caller can cast any integer to the enum.
    const std::int32_t policyValue = static_cast<std::int32_t>(policy);
    if (policyValue != 0 && policyValue != 1 && policyValue != 2) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INVALID_SCHEDULER_POLICY,
                              "Invalid thread policy parameter provided");
    }
    // Real-time policies and raised priorities need the superuser.
    if ((policyValue != 0 || priority < 0) && ::getuid() != 0) {
        return SendAlarmEvent(listener_, AUDIOSDK_ERROR_INSUFFICIENT_RIGHTS,
                              "Operation cannot be performed - only root can perform the operation");
    }
    // Kept even without an engine, so the next Initialize applies them. With a running job they
    // take effect at once, and a refusal by the engine ends that job.
    policy_ = policyValue;
    priority_ = priority;
    if (engine_ == nullptr) return AUDIOSDK_NO_ERROR;
    if (const AwmSyncEmbedderError e = engine_->SetThreadPriority(policy_, priority_); e != 0) return FailEngine(e);
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error CAudioEmbedderImpl::SetThreadCPUAffinity(unsigned long processorMask) {
    // The mask is remembered for later jobs too. As with the priority, an engine that refuses it
    // has its job finalized.
    processorMask_ = processorMask;
    if (engine_ == nullptr) return AUDIOSDK_NO_ERROR;
    SendInfoEvent(listener_, "Applying CPU affinity mask " + Hex(processorMask_));
    if (const AwmSyncEmbedderError e = engine_->SetThreadCPUAffinity(processorMask_); e != 0) return FailEngine(e);
    return AUDIOSDK_NO_ERROR;
}

void CAudioEmbedderImpl::OnPayload(const PayloadEvent&) {}

void CAudioEmbedderImpl::OnDebug(const char* const&) {}

// Levels 0, 1 and 2 become information, warning and alarm; other levels are dropped. The
// translated code is not passed on for level 0, as information events carry no error.
void CAudioEmbedderImpl::OnAlarm(const AlarmEvent& event) {
    if (listener_ == nullptr) return;
    const std::string text = event.text != nullptr ? event.text : "";
    const AUDIOSDK_Error code = TranslateAwmErrorCode(static_cast<AwmSyncEmbedderError>(event.code));
    switch (event.level) {
        case 0:
            SendInfoEvent(listener_, text);
            break;
        case 1:
            SendWarningEvent(listener_, code, text);
            break;
        case 2:
            SendAlarmEvent(listener_, code, text);
            break;
        default:
            break;
    }
}

void CAudioEmbedderImpl::OnData(const char* data, int bytes, const void* userValue) {
    if (listener_ != nullptr) listener_->OnData(data, static_cast<std::uint64_t>(bytes), userValue);
}

}  // namespace QuorvelMedia
