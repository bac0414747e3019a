/*
 * Drives one layer embedder on behalf of a host and its listener. Listener, audio format and
 * embedder parameters must be set before Initialize, which configures the layer and starts it.
 * AddAudioBuffer then sends the frames inside the marking window to the layer, and OnLayerOutput
 * returns them to the listener, rejoined with any unmarked head or tail by matching sequence
 * numbers. Teardown and the control calls take layerMutex_, alarms are delivered one at a time
 * under alarmMutex_, and splitLock_ guards the parts kept aside.
 */
#include "engine/AwmSyncEmbedderHybrid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <sstream>
#include <stdexcept>

#include "embedder_api/LayerProfiles.hpp"

namespace quorvelmedia {
namespace {

// Input and output counters wrap by the same modulus, so they keep matching. Their values are
// never negative, which leaves -1 free to mean that no head or tail is held.
constexpr std::int64_t kSequenceModulo = INT64_MAX;  // 2^63 - 1

// Narrowest band the pattern table can hold: two spectral bins of the
// 1024-sample frame at 48 kHz.
constexpr float kMinBandWidthHz = 2.0f * 48000.0f / 1024.0f;

struct BandDefaults {
    float low;
    float high;
};

// Band edges in Hz, used for each edge that the parameters leave at -1. Configuration 10 takes the
// default branch.
BandDefaults DefaultBand(std::int32_t layerConfiguration) {
    switch (layerConfiguration) {
        case 13:
            return {4078.0f, 8014.0f};
        case 18:
            return {1969.0f, 4078.0f};
        default:
            return {1969.0f, 5015.0f};
    }
}

// Creates `base` + ".wav", or base + "_N.wav" when that name is taken, without
// ever truncating an existing file. Empty on failure.
std::string CreateUniqueFile(const std::string& base) {
    // Tries base.wav, then base_1.wav up to base_999.wav.
    for (int n = 0; n < 1000; ++n) {
        const std::string path = n == 0 ? base + ".wav" : base + "_" + std::to_string(n) + ".wav";
        // O_EXCL makes the test for an existing name and the creation one step, so two processes
        // cannot both get the same file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        // The file is left empty and closed; WriteRecord opens it again by path when the first
        // buffer arrives.
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Only a taken name is worth another try. A missing directory or a denied permission would
        // fail for each further name as well.
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace

AwmSyncEmbedderHybrid::AwmSyncEmbedderHybrid(std::int32_t layerConfiguration, AudioWM::CoreFactory factory,
                                             AudioWM::WallClock clock)
    : layerConfiguration_(layerConfiguration), factory_(std::move(factory)), clock_(std::move(clock)) {
    // Throws for an unsupported configuration, so no object exists without one of the three
    // accepted values.
    CreateLayerEmbedder();
}

AwmSyncEmbedderHybrid::~AwmSyncEmbedderHybrid() {
    // Covers a host that never called Finalize. When Initialize never succeeded this only reports
    // an error, and the deletion below removes the layer made by the constructor.
    Finalize();
    std::lock_guard<std::mutex> guard(layerMutex_);
    DeleteLayerLocked();
}

void AwmSyncEmbedderHybrid::CreateLayerEmbedder() {
    if (layerConfiguration_ != 10 && layerConfiguration_ != 13 && layerConfiguration_ != 18) {
        throw std::runtime_error("Invalid layerConfiguration for AwmSyncEmbedderHybrid");
    }
    layer_ = std::make_unique<AudioWM::Hybrid_C_Embedder>(factory_, clock_);
    // The layer's configuration reports alarms and events back to this object, so the layer must
    // be gone before this object's members are destroyed.
    layer_->GetConfig().SetAlarmSink(this);
    layer_->GetConfig().SetEventSink(this);
}

// The caller must hold layerMutex_. The drain reaches the listener while that mutex is held, so
// OnData must not call a method that takes it, such as StopMarking. With no layer left the call
// does nothing.
void AwmSyncEmbedderHybrid::DeleteLayerLocked() {
    sampleBuffer_.reset();
    layer_.reset();  // drains every queued sample to OnData first
}

void AwmSyncEmbedderHybrid::DeleteLayerEmbedder() {
    std::lock_guard<std::mutex> guard(layerMutex_);
    DeleteLayerLocked();
}

// Without a listener the result is AWM_ERROR_LISTENER_NOT_SET and the original code is lost.
// OnAlarm runs with alarmMutex_ held, so a listener must not call anything from there that reports
// another error. Methods that hold layerMutex_ report through here, which fixes the lock order:
// layerMutex_ first, then alarmMutex_.
AwmSyncEmbedderError AwmSyncEmbedderHybrid::ReportError(AwmSyncEmbedderError code, const char* text) {
    std::lock_guard<std::mutex> guard(alarmMutex_);
    AwmSyncEmbedderListener* listener = listener_.load();
    if (listener == nullptr) return AWM_ERROR_LISTENER_NOT_SET;
    listener->OnAlarm({2, code, text != nullptr ? text : ""});
    return code;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::SetListener(AwmSyncEmbedderListener* listener) {
    // A null argument keeps the earlier listener in place. The pointer is stored without taking
    // ownership, so the host keeps the listener alive.
    if (listener == nullptr) return ReportCode(AWM_ERROR_NULL_POINTER);
    listener_.store(listener);
    return AWM_NO_ERROR;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::SetAudioParameters(std::int32_t sampleRate, std::int32_t bitsPerSample,
                                                               std::int32_t channels) {
    if (sampleRate != 48000) return ReportCode(AWM_ERROR_UNSUPPORTED_SAMPLE_RATE);
    if (bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32) {
        return ReportCode(AWM_ERROR_UNSUPPORTED_BITS_PER_SAMPLE);
    }
    if (channels <= 0) return ReportCode(AWM_ERROR_INVALID_CHANNELS);
    if (initialized_) {
        // The running layer and its output thread work in the format given
        // at Initialize: it stays fixed from then on.
        if (sampleRate == sampleRate_ && bitsPerSample == bitsPerSample_ && channels == channels_) {
            return AWM_NO_ERROR;
        }
        return ReportCode(AWM_ERROR_ALREADY_INITIALIZED);
    }
    // Stored only after each check has passed, so a refused call leaves an earlier accepted format
    // in force.
    sampleRate_ = sampleRate;
    bitsPerSample_ = bitsPerSample;
    channels_ = channels;
    audioParametersSet_ = true;
    return AWM_NO_ERROR;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::SetEmbedderParameters(const EmbedderParameters& parameters) {
    parameters_ = parameters;
    // A failing call withdraws an earlier success: Initialize must not run
    // with parameters that were just refused.
    embedderParametersSet_ = false;
    // Configuration 13 takes identifier types 6 to 8. This refusal is only returned; the listener
    // gets no alarm.
    if (layerConfiguration_ == 13 && (parameters.identifierType < 6 || parameters.identifierType > 8)) {
        return AWM_ERROR_INVALID_IDENTIFIER_TYPE;
    }
    const AwmSyncEmbedderError result = ValidateParameters();
    if (result == AWM_NO_ERROR) embedderParametersSet_ = true;
    return result;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::ValidateParameters() {
    // The value -1 stands for a key that was never set, so it cannot be used as a key.
    if (parameters_.watermarkKey == -1) return ReportCode(AWM_ERROR_KEY_NOT_SET);
    // The negated range test also refuses NaN, because each comparison with NaN is false. The
    // pilot tone test below works the same way.
    if (!(parameters_.quality >= 0.0f && parameters_.quality <= 12.0f)) return ReportCode(AWM_ERROR_INVALID_QUALITY);
    if (!(parameters_.pilotToneStrength >= 0.0f && parameters_.pilotToneStrength <= 1.0f)) {
        return ReportCode(AWM_ERROR_INVALID_PILOT_TONE_STRENGTH);
    }
    // Checks that the content id and first time code fit the payload layout of this configuration
    // and identifier type. Negative results become separate error codes below.
    const int check =
        QuorvelMedia::CheckProfilePayload(layerConfiguration_, parameters_.identifierType, parameters_.contentId,
                                          AL::Type::Int128(static_cast<long long>(parameters_.firstTimecode)));
    switch (check) {
        case 0:
            return AWM_NO_ERROR;
        case -1:
            return ReportCode(AWM_ERROR_PAYLOAD_SIZE_UNAVAILABLE);
        case -2:
            return ReportCode(AWM_ERROR_INVALID_PAYLOAD_SIZE);
        case -3:
            return ReportCode(AWM_ERROR_INVALID_ID);
        case -4:
            return ReportCode(AWM_ERROR_INVALID_TIMECODE);
        default:
            return ReportCode(AWM_ERROR_NO_EMBEDDER_PARAMETERS);
    }
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::Initialize() {
    if (listener_.load() == nullptr) return AWM_ERROR_LISTENER_NOT_SET;
    std::lock_guard<std::mutex> guard(layerMutex_);
    // Tested under the lock, so of two simultaneous calls the second one sees the flag set by the
    // first.
    if (initialized_) return ReportError(AWM_ERROR_ALREADY_INITIALIZED, "Initialization already done.");
    if (!audioParametersSet_) return ReportCode(AWM_ERROR_NO_AUDIO_PARAMETERS);
    if (!embedderParametersSet_) return ReportCode(AWM_ERROR_NO_EMBEDDER_PARAMETERS);
    if (!layer_) return ReportCode(AWM_ERROR_EMBEDDER_NOT_CREATED);
    // Set before the layer starts, so that its first output already has a receiver.
    layer_->SetOutputBox(this);
    AudioWM::ConfigParams& config = layer_->GetConfig();
    config.SetAudioFormat(static_cast<std::int16_t>(bitsPerSample_), channels_, static_cast<float>(sampleRate_));
    config.SetVerbose(parameters_.verbose);
    config.SetBypass(parameters_.bypass);
    layer_->SetBypass(parameters_.bypass);
    // Mode 1 selects file mode; each other value counts as 0.
    config.SetFileMode(parameters_.mode == 1 ? 1 : 0);
    AwmSyncEmbedderError result = ApplyLayerSettings();
    if (result != AWM_NO_ERROR) return result;
    result = StartLayer();
    if (result != AWM_NO_ERROR) return result;
    // Set last, so after a failed step the setters still accept changes and Initialize can be
    // called again.
    initialized_ = true;
    return AWM_NO_ERROR;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::ApplyLayerSettings() {
    AudioWM::ConfigParams& config = layer_->GetConfig();
    // Cleared first because only configuration 18 turns it on again below.
    config.SetSyncFlag(false);
    const BandDefaults band = DefaultBand(layerConfiguration_);
    const float low = parameters_.lowBandEdge == -1 ? band.low : static_cast<float>(parameters_.lowBandEdge);
    const float high = parameters_.highBandEdge == -1 ? band.high : static_cast<float>(parameters_.highBandEdge);
    const float rate = static_cast<float>(sampleRate_);
    std::int32_t built = 0;
    if (layerConfiguration_ == 10) {
        if (config.BuildLayer10(rate, low, high) != 0) built = -100;
        // A last time code below 0 skips this test. Otherwise it must not lie before the first
        // one: first 100 with last 50 is refused.
        if (parameters_.lastTimecode >= 0 && parameters_.lastTimecode < parameters_.firstTimecode) built = -100;
        config.SetTimecodeLoopLimit(parameters_.lastTimecode);
    } else if (layerConfiguration_ == 13) {
        if (config.BuildLayer13(parameters_.identifierType, rate, low, high) != 0) built = -100;
        config.SetTimecodeLoopLimit(parameters_.lastTimecode);
    } else {
        if (config.BuildLayer18(rate, low, high) != 0) built = -100;
        config.SetSyncFlag(true);
        config.SetSyncPosition(parameters_.syncOffset);
        config.SetTimecodeLoopLimit(parameters_.lastTimecode);
    }
    // A band narrower than the pattern table's bins cannot be marked; the
    // layout check alone lets it through.
    if (high - low < kMinBandWidthHz) built = -100;
    // The order of these two settings matters: passthrough comes second, so its mode 5 wins over
    // the mode 0 of disabled marking.
    if (!parameters_.markingEnabled) config.SetMarkingMode(0);
    if (parameters_.passthrough) {
        config.SetMarkingMode(5);
        if (AwmSyncEmbedderListener* listener = listener_.load()) {
            const char* text = "Passthrough mode activated on layer 0";
            listener->OnDebug(text);
        }
    }
    // Failures from the layer build, the time-code order and the band width are gathered in one
    // variable and reported once here. The narrowest accepted band is 2 * 48000 / 1024 = 93.75 Hz,
    // so edges of 2000 and 2080 Hz end here.
    if (built != 0) return ReportCode(AWM_ERROR_SET_PARAMETERS_FAILED);
    config.SetKey(static_cast<std::int64_t>(parameters_.watermarkKey));
    config.SetQuality(parameters_.quality);
    config.SetPilotStrength(parameters_.pilotToneStrength);
    config.SetClassifierEnabled(parameters_.phoneSpeechDetection);
    config.SetMaskingPreset(parameters_.pamType);
    config.SetBypass(parameters_.bypass);
    config.SetFirstTimecode(parameters_.firstTimecode);
    return AWM_NO_ERROR;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::StartLayer() {
    if (!layer_) return ReportCode(AWM_ERROR_EMBEDDER_NOT_CREATED);
    layer_->GetConfig().SetIdentifier(parameters_.contentId);
    if (!layer_->Start()) return ReportCode(AWM_ERROR_INTERNAL_SETUP);
    // Read only after a successful start; TimecodeToSeconds depends on this value.
    periodSeconds_ = layer_->GetPeriodSeconds();
    return AWM_NO_ERROR;
}

// Must come before Initialize. It only reserves two empty files and remembers their paths;
// WriteRecord adds headers and samples later.
AwmSyncEmbedderError AwmSyncEmbedderHybrid::EnableRecord(const char* directory, std::string* inputRecordPath,
                                                         std::string* outputRecordPath) {
    if (directory == nullptr) return ReportCode(AWM_ERROR_NULL_POINTER);
    if (initialized_) return ReportError(AWM_ERROR_ALREADY_INITIALIZED, "Initialization already done.");
    std::string prefix = directory;
    // An empty directory string stays empty, which puts the files in the working directory.
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    // Local time with letters instead of colons in the file name: 14:05:09 becomes T14H05M09.
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%HH%MM%S", &local);
    // Two engines started in the same second get distinct names: an existing
    // file is never truncated.
    const std::string input = CreateUniqueFile(prefix + "input_record_" + stamp);
    const std::string output = input.empty() ? std::string() : CreateUniqueFile(prefix + "output_record_" + stamp);
    if (input.empty() || output.empty()) {
        // Recording needs both files, so an input file without its partner is removed again. The
        // members and the caller's strings are set only when both exist.
        if (!input.empty()) ::unlink(input.c_str());
        return ReportError(AWM_ERROR_RECORD_FILE, "Unable to open record file");
    }
    inputRecordPath_ = input;
    outputRecordPath_ = output;
    if (inputRecordPath != nullptr) *inputRecordPath = input;
    if (outputRecordPath != nullptr) *outputRecordPath = output;
    return AWM_NO_ERROR;
}

void AwmSyncEmbedderHybrid::WriteRecord(std::unique_ptr<CWAVPCMMuxer>& recorder, std::string& path, const char* data,
                                        std::int32_t bytes) {
    // An empty path means that recording is off for this side.
    if (path.empty()) return;
    bool failed = false;
    try {
        // The writer is created with the first buffer, when the audio format can no longer change.
        if (!recorder) {
            recorder = std::make_unique<CWAVPCMMuxer>();
            if (recorder->Open(path.c_str(), static_cast<std::int16_t>(channels_),
                               static_cast<std::uint32_t>(sampleRate_),
                               static_cast<std::int16_t>(bitsPerSample_)) != CWAVPCMMuxer::kOk) {
                failed = true;
            }
        }
        if (!failed) {
            if (bitsPerSample_ == 24) {
                // 24-bit samples arrive in 4-byte containers and are stored as 3 bytes: 4096 bytes
                // hold 1024 samples and become 3072 bytes.
                std::vector<char> packed(static_cast<std::size_t>(bytes) / 4 * 3);
                ConvertPcmSampleWidth(32, 24, data, packed.data(), static_cast<std::size_t>(bytes) / 4);
                failed = recorder->Write(packed.data(), static_cast<std::int32_t>(packed.size())) != CWAVPCMMuxer::kOk;
            } else {
                failed = recorder->Write(data, bytes) != CWAVPCMMuxer::kOk;
            }
        }
    } catch (...) {
        // Catches a failed allocation too, so that a recording problem does not interrupt the
        // audio path.
        failed = true;
    }
    if (failed) {
        // Clearing the path stops recording on this side, so the alarm is raised once and not for
        // each later buffer.
        path.clear();
        ReportError(AWM_ERROR_RECORD_FILE, kRecordWriteFailedText);
    }
}

// The paths are cleared as well: with a path left, a later buffer would create a new writer that
// truncates the finished file.
void AwmSyncEmbedderHybrid::CloseRecords() {
    if (inputRecorder_) inputRecorder_->Close();
    if (outputRecorder_) outputRecorder_->Close();
    inputRecorder_.reset();
    outputRecorder_.reset();
    inputRecordPath_.clear();
    outputRecordPath_.clear();
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::Finalize() {
    if (!initialized_) return ReportCode(AWM_ERROR_NOT_INITIALIZED);
    {
        std::lock_guard<std::mutex> guard(layerMutex_);
        // The layer goes before the records are closed, because its drain still passes through
        // OnLayerOutput and writes to the output record. initialized_ stays true, so the object
        // cannot be initialized a second time.
        DeleteLayerLocked();
    }
    CloseRecords();
    return AWM_NO_ERROR;
}

// Splits a buffer at the edges of the marking window. The running time and the sequence number
// change without a lock, so one thread at a time may feed buffers, in playing order.
AwmSyncEmbedderError AwmSyncEmbedderHybrid::AddAudioBuffer(const char* data, std::int32_t bytes,
                                                           const void* userValue) {
    if (data == nullptr) return ReportCode(AWM_ERROR_NULL_POINTER);
    if (bytes <= 0) return ReportCode(AWM_ERROR_EMPTY_BUFFER);
    AwmSyncEmbedderListener* listener = listener_.load();
    if (listener == nullptr) return AWM_ERROR_LISTENER_NOT_SET;
    if (!initialized_) return ReportCode(AWM_ERROR_NOT_INITIALIZED);
    std::int32_t bytesPerSample = 0;
    // Container size: 2 bytes for 16-bit samples, 4 bytes for 24-bit and 32-bit samples.
    if (bitsPerSample_ <= 16) {
        bytesPerSample = 2;
    } else if (bitsPerSample_ <= 32) {
        bytesPerSample = 4;
    } else {
        return ReportCode(AWM_ERROR_UNSUPPORTED_BITS_PER_SAMPLE);
    }
    const std::int32_t frameBytes = channels_ * bytesPerSample;
    if (bytes % frameBytes != 0) return ReportCode(AWM_ERROR_INVALID_BUFFER_SIZE);
    // The input record takes the whole buffer, whether or not any of it will be marked.
    WriteRecord(inputRecorder_, inputRecordPath_, data, bytes);

    const std::int32_t frames = bytes / frameBytes;
    const double duration = static_cast<double>(frames) / static_cast<double>(sampleRate_);
    // The clock advances for each accepted buffer, marked or not; this buffer covers the time from
    // before to totalSeconds_.
    totalSeconds_ += duration;
    const double before = totalSeconds_ - duration;
    // A start below 0 marks from the first sample, and the end counts from
    // there.
    const double start = parameters_.markingStart < 0.0 ? 0.0 : parameters_.markingStart;
    const double end = start + parameters_.markingDuration;
    const double rate = static_cast<double>(static_cast<float>(sampleRate_));

    if (start >= totalSeconds_) {
        listener->OnData(data, bytes, userValue);  // nothing is queued before the start
        return AWM_NO_ERROR;
    }
    std::int32_t headFrames = 0;
    // With 48000 frames covering 0 s to 1 s and a start at 0.25 s, 12000 head frames stay
    // unmarked. The clamp keeps rounding from leaving the buffer.
    if (start > before) headFrames = std::clamp(static_cast<std::int32_t>(rate * (start - before)), 0, frames);
    std::int32_t insideEnd = frames;
    // A duration of -1 means marking without an end.
    const bool hasEnd = parameters_.markingDuration != -1.0;
    if (hasEnd && end < totalSeconds_) {
        // Continuing the example with a duration of 0.5 s, the end at 0.75 s gives 36000, so
        // frames 12000 to 35999 go to the layer. An end at or before this buffer gives 0.
        insideEnd = end <= before ? 0 : std::clamp(static_cast<std::int32_t>(rate * (end - before)), 0, frames);
        if (insideEnd <= headFrames) {
            // Nothing of this buffer is marked: the marking is over. Drain
            // what is queued, then pass this buffer through, in order.
            std::lock_guard<std::mutex> guard(layerMutex_);
            DeleteLayerLocked();
            listener->OnData(data, bytes, userValue);
            return AWM_NO_ERROR;
        }
    }
    // Rounding can put the start on the buffer's last edge, which leaves no frame to mark.
    if (headFrames >= frames) {
        listener->OnData(data, bytes, userValue);
        return AWM_NO_ERROR;
    }
    {
        // The parts are stored before the push because the layer's output may arrive before Push
        // returns. inputSequence_ is still the number of the buffer about to be pushed.
        std::lock_guard<std::mutex> guard(splitLock_);
        if (headFrames > 0) {
            headBytes_.assign(data, data + static_cast<std::ptrdiff_t>(headFrames) * frameBytes);
            headSequence_ = inputSequence_;
        }
        if (insideEnd < frames) {
            tailBytes_.assign(data + static_cast<std::ptrdiff_t>(insideEnd) * frameBytes, data + bytes);
            tailSequence_ = inputSequence_;
        }
    }
    const AwmSyncEmbedderError result = Push(data + static_cast<std::ptrdiff_t>(headFrames) * frameBytes,
                                             (insideEnd - headFrames) * frameBytes, userValue);
    // A failed push does not advance inputSequence_. Parts left under this number would be joined
    // to the next buffer that succeeds, so they are dropped.
    if (result != AWM_NO_ERROR) {
        std::lock_guard<std::mutex> guard(splitLock_);
        if (headSequence_ == inputSequence_) headBytes_.clear(), headSequence_ = -1;
        if (tailSequence_ == inputSequence_) tailBytes_.clear(), tailSequence_ = -1;
    }
    return result;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::Push(const char* data, std::int32_t bytes, const void* userValue) {
    if (!layer_) return ReportCode(AWM_ERROR_EMBEDDER_NOT_CREATED);
    // A layer embedder whose threads are not running would drop the buffer.
    if (!layer_->IsRunning()) return ReportCode(AWM_ERROR_NOT_INITIALIZED);
    const std::int32_t bytesPerSample = bitsPerSample_ <= 16 ? 2 : 4;
    const std::int32_t frames = bytes / (channels_ * bytesPerSample);
    // The buffer is reused while it is large enough. The old one is released before the
    // allocation, so after a failure the pointer is null and the next call tries again.
    if (!sampleBuffer_ || static_cast<std::int64_t>(sampleBuffer_->GetCapacityBytes()) < bytes) {
        sampleBuffer_.reset();
        try {
            sampleBuffer_ =
                std::make_unique<AudioWM::AWM_SampleBufferAlloc>(bytesPerSample == 2 ? 0 : 1, frames, channels_);
        } catch (...) {
            return ReportCode(AWM_ERROR_GENERAL_FAILURE);
        }
    }
    // The user value is only carried along and comes back to the listener with the same buffer in
    // OnData.
    sampleBuffer_->SetUserData(const_cast<void*>(userValue));
    sampleBuffer_->SetFrames(frames);
    std::memcpy(sampleBuffer_->GetData(), data, static_cast<std::size_t>(bytes));
    layer_->PushInputBuffer(sampleBuffer_.get());
    // Advances once per pushed buffer, as outputSequence_ does per delivered one. Matching heads
    // and tails relies on the layer returning one buffer for each input, in order.
    inputSequence_ = (inputSequence_ + 1) % kSequenceModulo;
    embeddedSeconds_.store(embeddedSeconds_.load() +
                           static_cast<double>(static_cast<float>(frames) / static_cast<float>(sampleRate_)));
    return AWM_NO_ERROR;
}

void AwmSyncEmbedderHybrid::OnLayerOutput(AudioWM::AWM_SampleBuffer* buffer) {
    AwmSyncEmbedderListener* listener = listener_.load();
    if (listener == nullptr || buffer == nullptr) return;
    const std::int32_t length = channels_ * buffer->GetBytesPerSample() * buffer->GetFrames();
    const char* data = static_cast<const char*>(buffer->GetData());
    // Written before the joining, so the output record holds what the layer returned, without the
    // unmarked head and tail.
    WriteRecord(outputRecorder_, outputRecordPath_, data, length);
    bool joined = false;
    {
        std::lock_guard<std::mutex> guard(splitLock_);
        // Both tests are needed: the number ties the part to this buffer, and the bytes must not
        // be empty.
        const bool head = headSequence_ == outputSequence_ && !headBytes_.empty();
        const bool tail = tailSequence_ == outputSequence_ && !tailBytes_.empty();
        if (head || tail) {
            joined_.clear();
            if (head) joined_.insert(joined_.end(), headBytes_.begin(), headBytes_.end());
            joined_.insert(joined_.end(), data, data + length);
            if (tail) joined_.insert(joined_.end(), tailBytes_.begin(), tailBytes_.end());
            if (head) headBytes_.clear(), headSequence_ = -1;
            if (tail) tailBytes_.clear(), tailSequence_ = -1;
            joined = true;
        }
    }
    // Counted before the call: a listener that throws does not shift the
    // re-joining of later buffers.
    outputSequence_ = (outputSequence_ + 1) % kSequenceModulo;
    // The listener is called after splitLock_ is released, so slow listener code does not hold up
    // AddAudioBuffer.
    if (joined) {
        listener->OnData(joined_.data(), static_cast<int>(joined_.size()), buffer->GetUserData());
    } else {
        listener->OnData(data, length, buffer->GetUserData());
    }
}

std::int32_t AwmSyncEmbedderHybrid::OnLayerAlarm(const AudioWM::LayerAlarm& alarm) {
    // Reverses the scale: severity 1 or lower becomes level 2, severity 2 becomes level 1, and
    // anything higher becomes level 0.
    const std::int32_t level = alarm.severity <= 1 ? 2 : (alarm.severity == 2 ? 1 : 0);
    std::int32_t code = AWM_ERROR_LAYER_GENERAL;
    switch (alarm.kind) {
        case 0:
            code = AWM_ERROR_LAYER_METHOD;
            break;
        case 3:
            code = AWM_ERROR_LAYER_TIMECODE;
            break;
        case 5:
            code = AWM_ERROR_LAYER_CONFIGURATION;
            break;
        case 6:
            code = AWM_ERROR_UNSUPPORTED_BITS_PER_SAMPLE;
            break;
        case 8:
            code = AWM_ERROR_LAYER_PRIORITY;
            break;
        case 11:
            // Kind 11 is passed on with AWM_NO_ERROR, so a listener must not treat each alarm as a
            // failure.
            code = AWM_NO_ERROR;
            break;
        default:
            break;
    }
    std::lock_guard<std::mutex> guard(alarmMutex_);
    if (AwmSyncEmbedderListener* listener = listener_.load()) listener->OnAlarm({level, code, alarm.text});
    return 0;
}

std::int32_t AwmSyncEmbedderHybrid::OnLayerEvent(AudioWM::LayerEvent& event) {
    AwmSyncEmbedderListener* listener = listener_.load();
    if (listener == nullptr) return -1;
    // Fields that an event kind does not fill keep -1, which tells the listener what the event
    // carries.
    AwmSyncEmbedderListener::PayloadEvent payload{event.layer, AL::Type::Int128(-1), event.time, -1, -1};
    switch (event.kind) {
        case 5: {
            const char* text = event.text.c_str();
            listener->OnDebug(text);
            return 0;
        }
        case 2:
            payload.id = event.value;
            listener->OnPayload(payload);
            return 0;
        case 0: {
            const std::int64_t value = event.value.convert_to_int64();
            payload.timestamp = value;
            // On layer 5 a value that does not exceed the previous one counts as a wrap: 3 after
            // 99 sets the flag, and so does a repeated 99. The comparison must come before the new
            // value is stored.
            if (event.layer == 5 && value <= lastTimecodeEvent_.load()) wrapFlag_.store(true);
            lastTimecodeEvent_.store(value);
            listener->OnPayload(payload);
            return 0;
        }
        case 1: {
            const std::int64_t value = event.value.convert_to_int64();
            payload.timecode = value;
            lastTimestampEvent_.store(value);
            listener->OnPayload(payload);
            return 0;
        }
        default:
            // Unknown kinds get the same answer as a missing listener.
            return -1;
    }
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::RestartThreads() {
    std::lock_guard<std::mutex> guard(layerMutex_);
    if (!layer_) return ReportCode(AWM_ERROR_EMBEDDER_NOT_CREATED);
    if (!layer_->RestartThreads()) return ReportCode(AWM_ERROR_INTERNAL_SETUP);
    return AWM_NO_ERROR;
}

// Changes the current layer only; the stored parameters keep their own bypass value.
AwmSyncEmbedderError AwmSyncEmbedderHybrid::SetLayerOption(bool bypass) {
    std::lock_guard<std::mutex> guard(layerMutex_);
    if (!layer_) return ReportCode(AWM_ERROR_EMBEDDER_NOT_CREATED);
    layer_->SetBypass(bypass);
    return AWM_NO_ERROR;
}

std::int32_t AwmSyncEmbedderHybrid::StopMarking() {
    std::lock_guard<std::mutex> guard(layerMutex_);
    // Answers -1 once the layer is gone, for instance after Finalize or after the marking window
    // has ended. No alarm is raised.
    return layer_ ? layer_->StopMarking() : -1;
}

std::int32_t AwmSyncEmbedderHybrid::StartMarking() {
    std::lock_guard<std::mutex> guard(layerMutex_);
    return layer_ ? layer_->StartMarking() : -1;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::ResynchronizeTimecode() {
    std::lock_guard<std::mutex> guard(layerMutex_);
    if (!layer_) return ReportCode(AWM_ERROR_EMBEDDER_NOT_CREATED);
    layer_->ResynchronizeTimecode();
    return AWM_NO_ERROR;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::TimecodeToSeconds(std::int64_t n, double* seconds) {
    // Gives the end of period n, counted from 0: with a period of 0.5 s, n = 3 gives 2.0 s. A null
    // pointer is skipped and still counts as success.
    if (seconds != nullptr) *seconds = (static_cast<double>(n) + 1.0) * periodSeconds_;
    return AWM_NO_ERROR;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::SetThreadCPUAffinity(std::uint64_t processorMask) {
    std::lock_guard<std::mutex> guard(layerMutex_);
    if (!layer_) return ReportCode(AWM_ERROR_EMBEDDER_NOT_CREATED);
    // A refusal by the layer is only returned, without an alarm; SetThreadPriority below does the
    // same.
    return layer_->SetThreadCPUAffinity(processorMask, true) == 0 ? AWM_NO_ERROR : AWM_ERROR_GENERAL_FAILURE;
}

AwmSyncEmbedderError AwmSyncEmbedderHybrid::SetThreadPriority(std::int32_t policy, std::int32_t priority) {
    std::lock_guard<std::mutex> guard(layerMutex_);
    if (!layer_) return ReportCode(AWM_ERROR_EMBEDDER_NOT_CREATED);
    return layer_->SetThreadPriority(policy, priority) == 0 ? AWM_NO_ERROR : AWM_ERROR_GENERAL_FAILURE;
}

}  // namespace quorvelmedia

quorvelmedia::AwmSyncEmbedder* CreateAwmSyncEmbedder(std::int32_t layerConfiguration) {
    // Filters the value first, so an unsupported configuration gives null here instead of the
    // constructor's exception. The caller owns the result and releases it with
    // DestroyAwmSyncEmbedder.
    if (layerConfiguration != 10 && layerConfiguration != 13 && layerConfiguration != 18) return nullptr;
    return new quorvelmedia::AwmSyncEmbedderHybrid(layerConfiguration);
}

// Destruction still drains queued audio to the listener, so the listener must outlive this call.
// The caller's pointer is then set to null, which turns a repeated call into a no-op.
void DestroyAwmSyncEmbedder(quorvelmedia::AwmSyncEmbedder** embedder) {
    if (embedder == nullptr || *embedder == nullptr) return;
    delete *embedder;
    *embedder = nullptr;
}
