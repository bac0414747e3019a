/*
 * Reads job metadata from a JSON file and checks it against a schema whose fields are keyed by
 * metadata name. Problems with the values come back as negative codes, whereas malformed JSON
 * throws.
 */
#include "online/Schema.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "Members.hpp"
#include "support/StringUtils.hpp"

namespace OnlineService {

using detail::Member;

void MetadataField::serialize(AL::Serializer& s) {
    Member(s, "mandatory", mandatory);
    Member(s, "description", description);
    Member(s, "title", title);
    Member(s, "type", type);
    Member(s, "case", letter_case);
}

void Schema::serialize(AL::Serializer& s) {
    Member(s, "id", id);
    Member(s, "name", name);
    Member(s, "description", description);
    Member(s, "value", value);
}

int LoadMetadataJson(const std::string& path, std::map<std::string, std::string>& metadata) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) return -1;
    Json::CharReaderBuilder builder;  // default settings allow comments
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        throw std::runtime_error("Unable to parse JSON data - " + errors);
    }
    // getMemberNames accepts objects and null only; the names come sorted.
    for (const std::string& name : root.getMemberNames()) metadata[name] = root[name].asString();
    return 0;
}

// Stops at the first failing field and names it in error_name. Case changes are made in place, so
// entries handled before an error stay converted.
int ApplyMetadataSchema(std::string& error_name, std::map<std::string, std::string>& metadata, const Schema& schema) {
    error_name.clear();
    for (const auto& [name, fieldPtr] : schema.value) {
        const MetadataField& field = *fieldPtr;  // throws for an empty pointer
        auto entry = metadata.find(name);
        if (entry == metadata.end()) {
            if (field.mandatory) {
                error_name = name;
                return -11;
            }
            continue;
        }
        if (entry->second.empty() && field.mandatory) {
            error_name = name;
            return -12;
        }
        // Any other setting leaves the text as it is.
        if (field.letter_case == "upper") {
            AL::ToUpper(entry->second);
        } else if (field.letter_case == "lower") {
            AL::ToLower(entry->second);
        }
    }
    // Covers all entries, including those the schema does not name. A value of exactly
    // kMaxMetadataBytes passes, and error_name stays empty for -8.
    for (const auto& [name, value] : metadata) {
        if (std::strlen(value.c_str()) > kMaxMetadataBytes) return -8;
    }
    return 0;
}

}  // namespace OnlineService
