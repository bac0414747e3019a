#pragma once

// Metadata schemas: which metadata entries a job must or may carry and how
// their values are normalised. The job service serves them by number
// (Client::GetMetadataSchema); LoadMetadataJson and ApplyMetadataSchema apply
// one to metadata read from a JSON file. Results are the job-metadata error
// numbers: 0, -1 file not opened, -8 a value too long, -11 a mandatory entry
// missing, -12 a mandatory entry empty (texts: ReportTexts, MetadataErrorText).

#include <map>
#include <string>

#include "support/Ptr.hpp"
#include "support/Serializer.hpp"

namespace OnlineService {

struct MetadataField {
    std::string text;  // empty; kept with the field, never read and not written as JSON
    bool mandatory = false;
    std::string type;  // named by the service, not interpreted
    std::string title;
    std::string description;
    std::string letter_case;  // JSON "case": "upper" or "lower" converts the value; any other text leaves it
    void serialize(AL::Serializer& s);
};

struct Schema {
    long long id = 0;
    std::string description;
    std::string name;
    // One field per metadata entry name. Copies of a schema share the fields.
    std::map<std::string, AL::Ptr<MetadataField>> value;
    // Reading "value" replaces the fields it names and keeps the others.
    void serialize(AL::Serializer& s);
};

// Values longer than this many bytes (up to the first zero byte) are refused.
inline constexpr size_t kMaxMetadataBytes = 256;

// Reads the root object of a JSON file into the map, one entry per member, as
// text (numbers and bools in their JSON form, null empty); existing entries
// of other names stay. -1 when the file cannot be opened (the map unchanged).
// Throws std::runtime_error "Unable to parse JSON data - ..." for text that is
// no JSON, and the JSON library's exception for a root that is neither an
// object nor null or a member that is an object or array.
int LoadMetadataJson(const std::string& path, std::map<std::string, std::string>& metadata);

// Checks the metadata against the schema in ascending field-name order and
// converts the case of the values in place; stops at the first failure (-11,
// -12, error_name the entry's name). Then refuses any value, named by the
// schema or not, longer than kMaxMetadataBytes (-8). Case conversions made
// before a failure stay. An empty field pointer throws AL::Exception
// "Pointer with null value".
int ApplyMetadataSchema(std::string& error_name, std::map<std::string, std::string>& metadata, const Schema& schema);

}  // namespace OnlineService
