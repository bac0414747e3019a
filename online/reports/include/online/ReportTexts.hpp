#pragma once

// The texts of the per-job XML report and of the job-metadata reader. Only
// the file-mode library writes reports and reads job-metadata files, so these
// live apart from the texts both embedder libraries carry
// (embedder_api/MessageTexts.hpp) in a library that the live-mode library
// does not take.

#include <string>

namespace QuorvelMedia::ReportTexts {

// Report writer result ids (OutputLogError) and their texts; any other id
// gives "Logs Manager: Unknown error.".
const char* OutputLogErrorText(int id);

// Job-metadata result ids (AudioMetadataError) and their texts; any other id
// gives "Metadata Manager: Unknown error.". For -11 and -12 the entry's name
// follows the fixed part as ": (" name ")".
std::string MetadataErrorText(int id, const std::string& entryName);

// Job status and how the job ended, as the report states them.
inline constexpr const char* kStatusOk = "OK";
inline constexpr const char* kStatusNotOk = "NOK";
inline constexpr const char* kManualStop = "Manual stop";
inline constexpr const char* kAutomaticStop = "Automatic stop";
// The report format version.
inline constexpr const char* kReportVersion = "3.3.0";
// A metadata value that was not given / given empty.
inline constexpr const char* kNotPresent = "[NotPresent]";
inline constexpr const char* kEmpty = "[Empty]";
// The report's product name offline and online.
inline constexpr const char* kProductNameOffline = "Ridud Arud Edurizuv IRU";
inline constexpr const char* kProductNameOnline = "Zedida Vevav Arer Ozezoriv EDU";

}  // namespace QuorvelMedia::ReportTexts
