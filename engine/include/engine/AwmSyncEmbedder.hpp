#pragma once

// The embedding engine's interface towards the embedder API layer: the engine
// object itself, the parameter record that configures it, the listener through
// which it returns audio, payload events and alarms, and its result codes.

#include <cstdint>
#include <string>

#include "support/Int128.hpp"

namespace quorvelmedia {

// Result of every engine operation that can fail: 0 for success, a negative
// code otherwise. The engine returns no other values.
enum AwmSyncEmbedderError : std::int32_t {
    AWM_NO_ERROR = 0,
    AWM_ERROR_GENERAL_FAILURE = -100,  // sample buffer, thread affinity or priority
    AWM_ERROR_EMBEDDER_NOT_CREATED = -98,
    AWM_ERROR_LISTENER_NOT_SET = -97,
    AWM_ERROR_NULL_POINTER = -96,
    AWM_ERROR_EMPTY_BUFFER = -95,
    AWM_ERROR_INVALID_BUFFER_SIZE = -94,
    AWM_ERROR_UNSUPPORTED_SAMPLE_RATE = -93,
    AWM_ERROR_UNSUPPORTED_BITS_PER_SAMPLE = -92,
    AWM_ERROR_INVALID_CHANNELS = -91,
    AWM_ERROR_PAYLOAD_SIZE_UNAVAILABLE = -90,
    AWM_ERROR_INVALID_PAYLOAD_SIZE = -89,
    AWM_ERROR_INVALID_ID = -88,
    AWM_ERROR_INVALID_TIMECODE = -87,
    AWM_ERROR_KEY_NOT_SET = -85,
    AWM_ERROR_INVALID_IDENTIFIER_TYPE = -84,  // returned without alarm
    AWM_ERROR_NO_EMBEDDER_PARAMETERS = -83,
    AWM_ERROR_NO_AUDIO_PARAMETERS = -82,
    AWM_ERROR_SET_PARAMETERS_FAILED = -81,
    AWM_ERROR_INVALID_QUALITY = -80,
    AWM_ERROR_INVALID_PILOT_TONE_STRENGTH = -79,
    AWM_ERROR_INTERNAL_SETUP = -78,
    // Alarms of the layer embedder, sent with the layer embedder's own text.
    AWM_ERROR_LAYER_METHOD = -77,         // a core method failed
    AWM_ERROR_LAYER_CONFIGURATION = -76,  // payload or layer configuration
    AWM_ERROR_LAYER_TIMECODE = -75,
    AWM_ERROR_LAYER_GENERAL = -74,
    AWM_ERROR_LAYER_PRIORITY = -73,
    AWM_ERROR_NOT_INITIALIZED = -71,
    AWM_ERROR_RECORD_FILE = -69,
    AWM_ERROR_ALREADY_INITIALIZED = -68,
};

// The fixed text sent to the listener's OnAlarm with `code`; nullptr for the
// codes that carry no fixed text (0, -84, the layer alarms -77 to -73, and any
// value outside the set). For -69 it is the text of EnableRecord; a failed
// write of a record sends kRecordWriteFailedText instead.
const char* AwmSyncEmbedderErrorText(std::int32_t code);
inline constexpr const char* kRecordWriteFailedText = "Unable to write record file";

class AwmSyncEmbedderListener {
public:
    struct AlarmEvent {
        std::int32_t level;  // 0 information, 1 warning, 2 alarm
        std::int32_t code;   // an AwmSyncEmbedderError
        const char* text;
    };

    struct PayloadEvent {
        std::int32_t layer;
        AL::Type::Int128 id;     // -1 unless an identifier packet is reported
        std::int64_t time;       // milliseconds, as carried by the layer event
        std::int64_t timestamp;  // -1 unless a time-code packet is reported
        std::int64_t timecode;   // -1 unless a time-stamp packet is reported
    };

    virtual ~AwmSyncEmbedderListener() = default;

    // Records passed to these calls live only during the call.
    virtual void OnPayload(const PayloadEvent& event) = 0;
    virtual void OnAlarm(const AlarmEvent& event) = 0;
    virtual void OnDebug(const char* const& text) = 0;
    // Output audio in the PCM format and buffer sizes that came in, each with
    // the user value of its input buffer.
    virtual void OnData(const char* data, int bytes, const void* userValue) = 0;
};

class AwmSyncEmbedder {
public:
    // Plain record that the caller owns; SetEmbedderParameters copies it whole.
    // The defaults are the values the engine holds before the first
    // SetEmbedderParameters.
    struct EmbedderParameters {
        std::int32_t mode = 1;             // 1 file mode, 2 live mode
        double markingStart = -1.0;        // seconds from the first sample; < 0: from the start
        double markingDuration = -1.0;     // seconds; exactly -1.0: no end
        bool bypass = false;               // copy every block unmarked, PCM without dither
        bool verbose = true;               // report every packet, else only the first
        bool markingEnabled = true;        // false: marking mode 0
        bool passthrough = false;          // true: marking mode 5
        std::int32_t watermarkKey = -1;    // -1: unset
        AL::Type::Int128 contentId{-1};    // identifier carried in the payload
        float quality = -1.0f;             // valid 0.0 to 12.0
        bool phoneSpeechDetection = true;  // speech classifier switch
        float pilotToneStrength = 0.0f;    // valid 0.0 to 1.0
        std::int32_t pamType = 0;          // psycho-acoustic model type
        std::int64_t firstTimecode = 0;    // file mode: value of the first time-code packet
        std::int64_t lastTimecode = -1;    // file mode: exclusive limit; <= 0: 2^bits
        std::int64_t syncOffset = 0;       // layerConfiguration 18: initial sync position, samples
        std::int32_t identifierType = -1;  // layerConfiguration 13: 6, 7 or 8
        std::int32_t lowBandEdge = -1;     // Hz; -1: default of the layer configuration
        std::int32_t highBandEdge = -1;    // Hz; -1: default of the layer configuration
    };

    virtual ~AwmSyncEmbedder() = default;

    virtual void DeleteLayerEmbedder() = 0;
    // The same constant text for every engine.
    virtual const char* GetBuildTag() { return ".BETA-"; }
    virtual AwmSyncEmbedderError SetListener(AwmSyncEmbedderListener* listener) = 0;
    virtual AwmSyncEmbedderError SetAudioParameters(std::int32_t sampleRate, std::int32_t bitsPerSample,
                                                    std::int32_t channels) = 0;
    virtual AwmSyncEmbedderError SetEmbedderParameters(const EmbedderParameters& parameters) = 0;
    virtual AwmSyncEmbedderError Initialize() = 0;
    virtual AwmSyncEmbedderError EnableRecord(const char* directory, std::string* inputRecordPath,
                                              std::string* outputRecordPath) = 0;
    virtual AwmSyncEmbedderError Finalize() = 0;
    // May block while the input queue is full.
    virtual AwmSyncEmbedderError AddAudioBuffer(const char* data, std::int32_t bytes, const void* userValue) = 0;
    virtual AwmSyncEmbedderError RestartThreads() = 0;
    virtual AwmSyncEmbedderError SetLayerOption(bool bypass) = 0;
    // Value of the last time-stamp packet event, -1 before any.
    virtual std::int64_t GetLastTimecode() = 0;
    // Value of the last time-code packet event, -1 before any.
    virtual std::int64_t GetLastTimestamp() = 0;
    virtual bool GetTimestampWrapFlag() = 0;
    // Seconds of audio handed to the layer embedder so far.
    virtual double GetEmbeddedDuration() = 0;
    virtual AwmSyncEmbedderError ResynchronizeTimecode() = 0;
    // Writes (n + 1) x the time-code period in seconds.
    virtual AwmSyncEmbedderError TimecodeToSeconds(std::int64_t n, double* seconds) = 0;
    virtual AwmSyncEmbedderError SetThreadCPUAffinity(std::uint64_t processorMask) = 0;
    virtual AwmSyncEmbedderError SetThreadPriority(std::int32_t policy, std::int32_t priority) = 0;
};

}  // namespace quorvelmedia
