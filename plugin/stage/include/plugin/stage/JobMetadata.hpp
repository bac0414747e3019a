#pragma once

// The descriptive metadata of a watermarking job, as the stage hands it to a
// file-mode embedder: read from a job metadata file (XML or JSON), replaced
// by host parameters, and written as the JSON text of an online job.
//
// Texts are kept exactly as they come: the stage neither checks nor converts
// them. The readers never throw; the XML reader logs its parse failures, the
// JSON reader a root that is not an object.

#include <rapidjson/document.h>

#include <string>

#include "plugin/control/JsonDiagnostics.hpp"

namespace quorvel {

struct JobMetadataRecord {
    std::string content_reference;
    std::string channel_name;
    std::string metadata_3;
    std::string metadata_4;
    std::string metadata_5;
    std::string metadata_6;
    std::string metadata_7;
    std::string metadata_8;
    std::string offset = "0";
    std::string duration = "3600";
    // Read from files, never written into the job's JSON text.
    std::string login;
    std::string password;

    // Empties every field, then offset "0" and duration "3600".
    void Reset();
    bool operator==(const JobMetadataRecord&) const = default;
};

// The XML document's nesting limit: deeper documents are refused before the
// (recursive) parse.
constexpr int kMaxJobMetadataXmlDepth = 256;

// The children of the first top-level element JobMetadata, each field from
// the first child of its name (Metadata1 .. Metadata10, Login, Password).
// True when the text parsed, whether or not it held JobMetadata; false, with
// "Parsing XML: <reason>" at ERROR and the record unchanged, otherwise.
bool ReadJobMetadataXml(JobMetadataRecord& record, const std::string& text);

// One JSON object of string members; false for text that is not JSON (not
// logged) or a member of another type (the members before it are kept).
bool ReadJobMetadataJson(JobMetadataRecord& record, const std::string& text);
bool ReadJobMetadataMembers(const rapidjson::Value& value, JobMetadataRecord& record, uint32_t flags);

// A job metadata file's text through the reader its first byte names ("{"
// JSON, "<" XML); any other start tries both, JSON first for an online job.
void ReadJobMetadataText(JobMetadataRecord& record, const std::string& text, bool online);

// The JSON text for an online job: the non-empty fields among
// content_reference, channel_name, duration, offset, metadata_3..8, pretty
// printed; "null" when all are empty. False (output unchanged) when the
// writer fails.
bool WriteJobMetadataJson(const JobMetadataRecord& record, std::string& output);
bool WriteJobMetadataMembers(rapidjson::Value& value, const JobMetadataRecord& record, JsonAllocator& allocator);

}  // namespace quorvel
