/*
 * Turns a numeric error code into fixed English text through a single switch. It keeps no state
 * and has no failure path: a code with a case gets its own sentence and every other int gets one
 * shared fallback, so a caller has a string to show whatever number comes in.
 */
#include "plugin/stage/EmbedderErrorText.hpp"

namespace quorvel {

// The result points at a string literal. It is never null, must not be freed or written to, and
// stays valid for as long as this module is loaded. No buffer is shared between calls, so several
// threads may call this at once.
const char* EmbedderErrorText(int code) {
    // The cases are plain numbers, not enumerators, so the compiler cannot warn about a code that
    // was added elsewhere without a text here; it would simply come out as the fallback.
    switch (code) {
        // Zero has a text of its own, so a caller has to test the code, not the returned string,
        // to tell success from failure.
        case 0:
            return "Success code. No error returned";
        case 1:
            return "An undefined error occurred";
        case 2:
            return "A NULL pointer has been provided";
        case 3:
            return "An empty parameter has been provided";
        case 4:
            return "The object pointer provided is not of the correct type";
        case 5:
            return "Memory Allocation error - System cannot allocate memory";
        case 6:
            return "An internal error occurred";
        case 7:
            return "Thread policy set is invalid";
        case 8:
            return "Thread priority set is invalid";
        case 9:
            return "Insufficient rights to perform operation";
        // The two adjacent literals are joined into one string at compile time. The space that
        // ends the first one keeps "online/offline" and "combination" apart.
        case 10:
            return "Call to a method that is not allowed for the given product - technology - online/offline "
                   "combination";
        case 11:
            return "Embedder creation has failed";
        // The numbering has holes: 12 has no case, nor have 15 to 19 or 32 to 41, and all of them
        // end in the default branch.
        case 13:
            return "online embedding is not available for this platform";
        case 14:
            return "Call to set embedder parameter that is not supported for online implementation ";
        case 20:
            // A null listener is told apart from the general null pointer of code 2.
            return "Listener provided is a NULL pointer";
        case 21:
            return "Embedder has not already been initialized";
        case 22:
            return "Embedder initialization has failled";
        case 23:
            return "Embedder has already been initialized";
        case 24:
            return "Embedder parameters have not been initialized";
        case 25:
            return "Bits per sample value provided is invalid - bits per sample value shall be either 16, 24 or 32";
        case 26:
            return "Number of audio channels provided is invalid - This shall be greater than 0";
        case 27:
            return "A buffer whose size is not a factor of sample size has been provided";
        case 28:
            return "Some settings are not provided for embedder initialization";
        case 29:
            return "Watermarking technology is invalid";
        case 30:
            return "File duration is invalid";
        case 31:
            return "Invalid string encoding. UTF8 required";
        case 42:
            return "Invalid parameter for connection to vyr (address, port, login, password)";
        case 43:
            return "Invalid login or password";
        case 47:
            return "Error connection to server";
        case 48:
            return "Online job service answered with an HTTP error";
        case 49:
            return "Unable to finish online job";
        case 50:
            return "Missing report in json is mandatory for send report to job";
        case 51:
            return "Report json have a problem parsing to json";
        case 60:
            return "Tandeso payload configuration is invalid";
        case 61:
            return "The payload ID value provided is invalid";
        case 62:
            return "The payload Timecode value provided is invalid";
        case 63:
            return "Watermark duration is lower than payload duration";
        case 64:
            return "Timecode looped while embedding";
        case 80:
            return "Channel name provided is invalid - it shall be one of the embedder's channel list";
        case 81:
            return "The time resynchronization feature is not allowed";
        case 100:
            return "Input/Output error for recording option. Check if directory exists, or if rights are granted";
        case 110:
            return "Do not use SetMetadataFilePath along with SetUniqueContentId, SetChannelName or SetMetadataList";
        // Joined like the text of code 10; the space before the line break separates the date from
        // the time.
        case 111:
            return "Error with Metadata 3 Broadcast Bis not recognized as well formed date or anterior to 2006-01-01 "
                   "00:00:00";
        case 112:
            return "File offset duration is invalid";
        case 113:
            return "Watermarking duration is invalid";
        case 114:
            return "Error on metadata file";
        case 115:
            return "Maximum 7 metadata can be added";
        case 116:
            return "Metadata (json) string is mandatory for online SDK";
        case 117:
            return "Metadata (json) string parsing error";
        case 120:
            return "Log manager error";
        // Takes negative values, the holes in the numbering such as 118, and everything above 120.
        // The text does not carry the number, so a caller that needs it has to report the code
        // itself.
        default:
            return "Unknown";
    }
}

}  // namespace quorvel
