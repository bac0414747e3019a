#pragma once

// Reads a job-metadata XML file: root element JobMetadata with children
// Metadata1 to Metadata10, one text each. Metadata1 and Metadata2 are
// required; an absent Metadata3..10 gives "[NotPresent]", one without text
// "[Empty]". Texts are at most 256 bytes. Elements after Metadata10 are not
// read.
//
//   AudioMetadataManager reader;
//   std::vector<std::string> texts;
//   AudioMetadataError result = reader.Read(path, texts);  // 0: ten more texts
//   reader.Release();
//
// On a failure the texts appended before it stay in the list; the caller
// discards it. Nothing is thrown for bad content.

#include <memory>
#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlHandle;

namespace QuorvelMedia {

enum AudioMetadataError : int {
    METADATA_NO_ERROR = 0,
    METADATA_ERROR_OPEN = -1,
    METADATA_ERROR_XML = -2,
    METADATA_ERROR_REDUNDANT = -3,
    METADATA_ERROR_METADATA1_MISSING = -4,
    METADATA_ERROR_METADATA1_EMPTY = -5,
    METADATA_ERROR_METADATA2_MISSING = -6,
    METADATA_ERROR_METADATA2_EMPTY = -7,
    METADATA_ERROR_SIZE = -8,
    METADATA_ERROR_MANDATORY_MISSING = -11,
    METADATA_ERROR_MANDATORY_EMPTY = -12,
};

class AudioMetadataManager {
public:
    static constexpr size_t kMaxTextBytes = 256;

    AudioMetadataManager();
    AudioMetadataManager(const AudioMetadataManager&) = delete;
    AudioMetadataManager& operator=(const AudioMetadataManager&) = delete;
    ~AudioMetadataManager();

    // Appends the ten texts of the file to the list; once per object.
    AudioMetadataError Read(const std::string& path, std::vector<std::string>& texts);
    // For a list of at least two texts: first empty -5, second empty -7, any
    // text longer than 256 bytes -8, else 0.
    AudioMetadataError CheckMetadata(const std::vector<std::string>& texts) const;
    // The id's text; -11 and -12 quote the object's parameter text.
    std::string ErrorIdToMessage(AudioMetadataError id) const;
    // Frees the parsed document.
    void Release();

private:
    AudioMetadataError ReadRequired(const char* name, AudioMetadataError missing, AudioMetadataError empty,
                                    std::vector<std::string>& texts);

    std::string parameter_;  // quoted by the -11 and -12 texts; nothing fills it
    std::unique_ptr<TiXmlDocument> document_;
    std::unique_ptr<TiXmlHandle> handle_;
};

}  // namespace QuorvelMedia
