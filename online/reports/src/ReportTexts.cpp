/*
 * Turns the numeric result codes of the report writer and of the metadata reader into English
 * texts. Both functions are plain lookups that refuse no number: an id without an entry gets a
 * general "Unknown error" text. The two code ranges overlap, so a caller must pick the function
 * that fits the source of the id: -5 is "Log file not opened" in one and "Metadata1 node is empty"
 * in the other.
 */
#include "online/ReportTexts.hpp"

#include <map>

namespace QuorvelMedia::ReportTexts {

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* OutputLogErrorText(int id) {
    static const std::map<int, const char*> kTexts = {
        {0, "No error."},
        {-1, "Error with Channel name size."},
        {-2, "Log file already opened."},
        {-3, "Open log file failed"},
        {-4, "Log Parameters error."},
        {-5, "Log file not opened"},
        {-7, "Error with Tandeso name size."},
        {-8, "Log data not initialized."},
        {-9, "Status should be KO if manual stop."},
        {-10, "Metadata format error."},
        {-20, "Stream not set."},
        {-21, "Channel name not set."},
        {-22, "Lumo Id not set."},
        {-23, "LUMO start timecode not set."},
        {-24, "Invalid value for start time."},
        {-25, "JobId not set."},
        {-40, "Product version not set."},
        {-41, "Product name not set."},
        {-42, "Status not set."},
        {-43, "Stop status not set."},
        {-44, "Invalid overmarking value."},
        {-45, "Invalid value for last Timecode."},
        {-46, "Invalid value for stop time."},
        {-47, "Invalid value for Lumo start Timestamp."},
        {-48, "Invalid value for Lumo last Timestamp."},
        {-60, "Invalid overmarking value."},
        {-61, "Invalid status value."},
        {-62, "Invalid stop status value."},
        {-63, "Invalid layer configuration value."},
        {-64, "Invalid first track value."},
        {-65, "Log file isn't reachable. If it is located on a network drive, maybe the connection has been lost."},
    };
    // The ids have gaps: -6, for example, has no entry and ends in the fallback text.
    auto found = kTexts.find(id);
    return found != kTexts.end() ? found->second : "Logs Manager: Unknown error.";
}

// Returns a string by value because -11 and -12 build their text at run time. The other ids ignore
// entryName; an empty name leaves "()" at the end.
std::string MetadataErrorText(int id, const std::string& entryName) {
    switch (id) {
        case 0:
            return "No error";
        case -1:
            return "Unable to open metadata file";
        case -2:
            return "Metadata XML Error.";
        case -3:
            return "One metadata node is redundant";
        case -4:
            return "Metadata1 node is missing";
        case -5:
            return "Metadata1 node is empty";
        case -6:
            return "Metadata2 node is missing";
        case -7:
            return "Metadata2 node is empty";
        case -8:
            return "Size of metadata is invalid";
        case -11:
            return "Mandatory metadata parameter is missing: (" + entryName + ")";
        case -12:
            return "Mandatory metadata parameter is empty: (" + entryName + ")";
        default:
            return "Metadata Manager: Unknown error.";
    }
}

}  // namespace QuorvelMedia::ReportTexts
