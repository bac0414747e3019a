/*
 * Maps the embedder's error codes to fixed English texts through one switch.
 */
#include "engine/AwmSyncEmbedder.hpp"

namespace quorvelmedia {

// The texts are string literals, so they stay valid for the whole run and the caller must not free
// them. A caller must be ready for null, the answer for codes without a case here.
const char* AwmSyncEmbedderErrorText(std::int32_t code) {
    switch (code) {
        // The text names one cause only. AwmSyncEmbedderHybrid also returns this code when setting
        // thread affinity or priority fails, and raises no alarm then.
        case AWM_ERROR_GENERAL_FAILURE:
            return "Unable to allocate sample buffer memory.";
        case AWM_ERROR_EMBEDDER_NOT_CREATED:
            return "Embedder was not created";
        case AWM_ERROR_LISTENER_NOT_SET:
            return "Listener not set";
        case AWM_ERROR_NULL_POINTER:
            return "A NULL pointer has been provided";
        case AWM_ERROR_EMPTY_BUFFER:
            return "An empty buffer has been provided";
        // The size that counts is a whole frame, channels times container bytes: stereo 24-bit
        // audio in 4-byte containers needs a multiple of 8.
        case AWM_ERROR_INVALID_BUFFER_SIZE:
            return "An buffer with invalid size has been provided. Buffer size must be a multiple of sample size";
        case AWM_ERROR_UNSUPPORTED_SAMPLE_RATE:
            return "Sample rate is not supported. Only 48000Hz is allowed";
        case AWM_ERROR_UNSUPPORTED_BITS_PER_SAMPLE:
            return "Bits per channel value is not supported. Only 16, 24 and 32 are allowed";
        case AWM_ERROR_INVALID_CHANNELS:
            return "Invalid channel to embed value";
        case AWM_ERROR_PAYLOAD_SIZE_UNAVAILABLE:
            return "Unable to get payload size";
        case AWM_ERROR_INVALID_PAYLOAD_SIZE:
            return "Invalid payload size";
        case AWM_ERROR_INVALID_ID:
            return "Invalid 'id' with current payload id size";
        case AWM_ERROR_INVALID_TIMECODE:
            return "Invalid 'TC' with current 'TCsize'";
        case AWM_ERROR_KEY_NOT_SET:
            return "Watermark key is not set";
        case AWM_ERROR_NO_EMBEDDER_PARAMETERS:
            return "No or invalid embedder parameters was provided";
        case AWM_ERROR_NO_AUDIO_PARAMETERS:
            return "No audio parameters was provided";
        case AWM_ERROR_SET_PARAMETERS_FAILED:
            return "Set embedder parameters failed";
        case AWM_ERROR_INVALID_QUALITY:
            return "Invalid quality value";
        case AWM_ERROR_INVALID_PILOT_TONE_STRENGTH:
            return "Invalid PilotToneStrength value";
        case AWM_ERROR_INTERNAL_SETUP:
            return "Internal embedder setup error";
        case AWM_ERROR_NOT_INITIALIZED:
            return "Embedder initialization is not complete";
        case AWM_ERROR_RECORD_FILE:
            return "Unable to open record file";
        case AWM_ERROR_ALREADY_INITIALIZED:
            return "Initialization already done.";
        // The identifier-type code and the AWM_ERROR_LAYER_ codes end up here, since they have no
        // case above.
        default:
            return nullptr;
    }
}

}  // namespace quorvelmedia
