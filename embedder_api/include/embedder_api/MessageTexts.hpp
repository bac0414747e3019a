#pragma once

// Constant texts that both embedder libraries carry. The engine's alarm texts
// are the engine's own (quorvelmedia::AwmSyncEmbedderErrorText). The texts of
// the per-job report and of the job-metadata reader, which only the file-mode
// library has, are kept apart with them (online/ReportTexts.hpp).

namespace QuorvelMedia::Texts {

// Online job states, as sent to the job service.
inline constexpr const char* kJobStatusPending = "pending";
inline constexpr const char* kJobStatusProcessing = "processing";
inline constexpr const char* kJobStatusCompleted = "completed";
inline constexpr const char* kJobStatusFailed = "failed";
inline constexpr const char* kJobStatusCanceled = "canceled";
inline constexpr const char* kJobStatusIgnored = "ignored";

// The alarm text of code 48; the HTTP status follows it directly.
inline constexpr const char* kHttpErrorText = "The online job service answered with HTTP error code ";

inline constexpr const char* kBadCastText = "Invalid Object used (Internal error)";

// Alarm texts that several operations send.
inline constexpr const char* kNullPointerText = "Null pointer provided as input parameter";
inline constexpr const char* kEmptyParameterText = "An empty parameter has been provided";
inline constexpr const char* kNotInitializedText = "Embedder has not been initialized yet";
inline constexpr const char* kAlreadyInitializedText = "Embedder has already been initialized";
inline constexpr const char* kInvalidEncodingText = "Invalid string encoding. UTF8 required";
inline constexpr const char* kBufferTooLargeText = "Buffer too large: at most 2147483647 bytes";
inline constexpr const char* kUnknownChannelPrefix = "Unable to set Channel Name: ";
inline constexpr const char* kParametersNotHandedOutText = "Embedder parameters have not been initialized";
inline constexpr const char* kMetadataMandatoryText = "Metadata file (json) is mandatory for online SDK";
inline constexpr const char* kMetadataNotJsonText = "Metadata json parsing error, check metadata format";
// The job end of an online job that was started but never confirmed good.
inline constexpr const char* kUnconfirmedJobText =
    "Application has not confirmed good completion of the job, this may be due to file access error, IO error, job "
    "finalization or other application specific errors";
// The information of a job start; the identifier in decimal and " (LUMO)"
// follow.
inline constexpr const char* kStartWatermarkingText = "Start watermarking using ID ";
inline constexpr const char* kBadAllocText = "Unable to allocate memory";

}  // namespace QuorvelMedia::Texts
