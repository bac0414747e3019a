#pragma once

// The embedder API's result codes, the translation of the engine's codes, the
// mapping of exceptions caught at the API boundary, and the UTF-8 test that
// guards every text input.

#include <cstdint>
#include <string>

#include "engine/AwmSyncEmbedder.hpp"
#include "support/Exception.hpp"

namespace QuorvelMedia {

class IEmbedderListener;

// Result of every API operation, also carried by listener events. The numbers
// are fixed; the gaps are unused.
enum AUDIOSDK_Error : int32_t {
    AUDIOSDK_NO_ERROR = 0,
    AUDIOSDK_ERROR_UNDEFINED = 1,
    AUDIOSDK_ERROR_NULL_POINTER = 2,
    AUDIOSDK_ERROR_EMPTY_PARAMETER = 3,
    AUDIOSDK_ERROR_BAD_OBJECT_TYPE = 4,
    AUDIOSDK_ERROR_OUT_OF_MEMORY = 5,
    AUDIOSDK_ERROR_INTERNAL = 6,
    AUDIOSDK_ERROR_INVALID_SCHEDULER_POLICY = 7,
    AUDIOSDK_ERROR_INVALID_THREAD_PRIORITY = 8,
    AUDIOSDK_ERROR_INSUFFICIENT_RIGHTS = 9,
    AUDIOSDK_ERROR_NOT_AVAILABLE_FOR_EMBEDDER = 10,
    AUDIOSDK_ERROR_CREATION_FAILED = 11,
    AUDIOSDK_ERROR_ONLINE_NOT_AVAILABLE = 13,
    AUDIOSDK_ERROR_NOT_SUPPORTED_ONLINE = 14,
    AUDIOSDK_ERROR_NULL_LISTENER = 20,
    AUDIOSDK_ERROR_NOT_INITIALIZED = 21,
    AUDIOSDK_ERROR_INITIALIZATION_FAILED = 22,
    AUDIOSDK_ERROR_ALREADY_INITIALIZED = 23,
    AUDIOSDK_ERROR_PARAMETERS_NOT_INITIALIZED = 24,
    AUDIOSDK_ERROR_INVALID_BITS_PER_SAMPLE = 25,
    AUDIOSDK_ERROR_INVALID_CHANNELS = 26,
    AUDIOSDK_ERROR_INVALID_BUFFER_SIZE = 27,
    AUDIOSDK_ERROR_INVALID_SETTINGS = 28,
    AUDIOSDK_ERROR_INVALID_TECHNOLOGY = 29,
    AUDIOSDK_ERROR_INVALID_FILE_DURATION = 30,
    AUDIOSDK_ERROR_INVALID_ENCODING = 31,
    AUDIOSDK_ERROR_INVALID_CONNECTION_PARAMETERS = 42,
    AUDIOSDK_ERROR_INVALID_CREDENTIALS = 43,
    AUDIOSDK_ERROR_CONNECTION_FAILED = 47,
    AUDIOSDK_ERROR_HTTP = 48,
    AUDIOSDK_ERROR_JOB_NOT_FINISHED = 49,
    AUDIOSDK_ERROR_REPORT_MISSING = 50,
    AUDIOSDK_ERROR_REPORT_NOT_JSON = 51,
    AUDIOSDK_ERROR_INVALID_PAYLOAD_CONFIGURATION = 60,
    AUDIOSDK_ERROR_INVALID_PAYLOAD_ID = 61,
    AUDIOSDK_ERROR_INVALID_PAYLOAD_TIMECODE = 62,
    AUDIOSDK_ERROR_DURATION_SHORTER_THAN_PAYLOAD = 63,
    AUDIOSDK_ERROR_TIMECODE_WRAPPED = 64,
    AUDIOSDK_ERROR_UNKNOWN_CHANNEL = 80,
    AUDIOSDK_ERROR_RESYNCHRONIZATION_NOT_ALLOWED = 81,
    AUDIOSDK_ERROR_RECORD_IO = 100,
    AUDIOSDK_ERROR_METADATA_FILE_CONFLICT = 110,
    AUDIOSDK_ERROR_INVALID_BROADCAST_DATE = 111,
    AUDIOSDK_ERROR_INVALID_FILE_OFFSET = 112,
    AUDIOSDK_ERROR_INVALID_WATERMARKING_DURATION = 113,
    AUDIOSDK_ERROR_METADATA_FILE = 114,
    AUDIOSDK_ERROR_TOO_MANY_METADATA = 115,
    AUDIOSDK_ERROR_METADATA_MANDATORY_ONLINE = 116,
    AUDIOSDK_ERROR_METADATA_NOT_JSON = 117,
    AUDIOSDK_ERROR_REPORT_WRITER = 120,
};

// An exception whose code is an AUDIOSDK_Error. The libraries' own operations
// do not throw it; HandleException reports it with its own code and message.
class AUDIOSDK_Exception : public AL::Exception {
public:
    AUDIOSDK_Exception() = default;
    ~AUDIOSDK_Exception() override;
    [[noreturn]] void Raise() const override;
};

// The API code of an engine code; any value outside -100 to 0 gives 1.
// Engine codes -80 (quality) and -79 (pilot-tone strength) come from the
// configured watermark layer settings and give 28.
AUDIOSDK_Error TranslateAwmErrorCode(quorvelmedia::AwmSyncEmbedderError code);

// Call only inside an exception handler: classifies the exception in flight,
// sends one alarm to the listener (SendAlarmEvent) and returns its code.
//   AL::UnAuthorizedException    43, its message
//   AL::NetworkException         47, its message
//   AL::BadParameterException    defaultCode, its message
//   AL::HttpException            48, kHttpErrorText followed by the status
//                                (a redirect's own text, naming its target, first)
//   AUDIOSDK_Exception           its own code and message
//   any other AL::Exception      defaultCode, its message
//   std::bad_cast                4
//   std::bad_alloc               5
//   any other std::exception     6, its what()
// Any other exception propagates unchanged. With a null listener the result is
// 20. Called without an exception in flight it reports 6.
AUDIOSDK_Error HandleException(IEmbedderListener* listener, AUDIOSDK_Error defaultCode);

// True when the bytes form UTF-8 text as the API accepts it: lead bytes with
// their continuation bytes complete, no UTF-16 surrogates (0xED 0xA0..0xBF);
// overlong forms and lead bytes 0xF5 to 0xF7 pass. "" is valid. The pointer
// must not be null; a text of 2^31 bytes or more is invalid.
bool IsUTF8(const char* text);
bool IsUTF8(std::string text);

}  // namespace QuorvelMedia
