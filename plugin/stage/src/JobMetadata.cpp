/*
 * Moves job metadata between a flat record of strings and its XML or JSON text. Two tables pair
 * element and member names with pointers to record fields, and the readers and the writer loop
 * over them, so a field is added by extending a table. ReadJobMetadataText picks the format from
 * the first character or by trying both. XML is measured for nesting depth before the parser sees
 * it, and JSON goes through the bounded parser. Readers change only the fields they find and do
 * not clear the record first, so a caller wanting a fresh one calls Reset beforehand.
 */
#include "plugin/stage/JobMetadata.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "plugin/host/JsonParse.hpp"
#include "plugin/host/Logging.hpp"

namespace quorvel {

namespace {

using Field = std::string JobMetadataRecord::*;

// Pairs an XML element name with the record field that takes its text.
struct XmlField {
    const char* element;
    Field field;
};

// The numbers do not always match the field names: Metadata1 and Metadata2 fill the content
// reference and the channel name, Metadata9 the offset and Metadata10 the duration. Names are
// matched with case.
constexpr XmlField kXmlFields[] = {
    {"Metadata1", &JobMetadataRecord::content_reference},
    {"Metadata2", &JobMetadataRecord::channel_name},
    {"Metadata3", &JobMetadataRecord::metadata_3},
    {"Metadata4", &JobMetadataRecord::metadata_4},
    {"Metadata5", &JobMetadataRecord::metadata_5},
    {"Metadata6", &JobMetadataRecord::metadata_6},
    {"Metadata7", &JobMetadataRecord::metadata_7},
    {"Metadata8", &JobMetadataRecord::metadata_8},
    {"Metadata9", &JobMetadataRecord::offset},
    {"Metadata10", &JobMetadataRecord::duration},
    {"Login", &JobMetadataRecord::login},
    {"Password", &JobMetadataRecord::password},
};

// Pairs a JSON member name with its record field; the reader and the writer share the one table.
struct JsonField {
    const char* member;
    Field field;
};

// The order members are read in.
constexpr JsonField kJsonReadOrder[] = {
    {"content_reference", &JobMetadataRecord::content_reference},
    {"channel_name", &JobMetadataRecord::channel_name},
    {"duration", &JobMetadataRecord::duration},
    {"offset", &JobMetadataRecord::offset},
    {"metadata_3", &JobMetadataRecord::metadata_3},
    {"metadata_4", &JobMetadataRecord::metadata_4},
    {"metadata_5", &JobMetadataRecord::metadata_5},
    {"metadata_6", &JobMetadataRecord::metadata_6},
    {"metadata_7", &JobMetadataRecord::metadata_7},
    {"metadata_8", &JobMetadataRecord::metadata_8},
    {"login", &JobMetadataRecord::login},
    {"password", &JobMetadataRecord::password},
};

// The members of the online job's text: the read order without the log-on
// name and password.
constexpr int kJsonWrittenFields = 10;

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips to just past `end` from `at`; the text's end when it is missing.
std::size_t SkipPast(std::string_view text, std::size_t at, std::string_view end) {
    // The search starts at `at`, so callers pass a position after the opening mark. Otherwise the
    // dashes in "<!-->" would serve as both the start and the end of a comment.
    const std::size_t found = text.find(end, at);
    return found == std::string_view::npos ? text.size() : found + end.size();
}

// How deep the document's elements nest, read the way the parser reads
// them: comments, CDATA sections, declarations and processing instructions
// hold no elements, and quoted attribute values may hold any character.
// Stops counting once past `limit`.
int ElementDepth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    std::size_t at = 0;
    // `deepest` grows by one at a time, so the result is at most limit + 1, which is enough for
    // the caller's comparison. For "<a><b/><c></c></a>" the depth goes 1, 1, 2, 1, 0 and the
    // result is 2.
    while (at < text.size() && deepest <= limit) {
        at = text.find('<', at);
        if (at == std::string_view::npos) break;
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            at = SkipPast(text, at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            at = SkipPast(text, at + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            at = SkipPast(text, at + 2, "?>");
        } else if (rest.starts_with("<!")) {
            // A declaration; its internal subset may hold brackets.
            int brackets = 0;
            // A '>' ends the declaration only outside brackets, so the declarations inside
            // "<!DOCTYPE a [<!ELEMENT a ANY>]>" do not end it early.
            for (++at; at < text.size(); ++at) {
                if (text[at] == '[') ++brackets;
                if (text[at] == ']') --brackets;
                if (text[at] == '>' && brackets <= 0) break;
            }
            ++at;
        } else if (rest.starts_with("</")) {
            --depth;
            at = SkipPast(text, at + 2, ">");
        } else {
            // An opening tag. It is scanned by character because a quoted attribute value may
            // contain '>' or "/>", as in <a b="/>">.
            char quote = 0;
            bool closed = false;
            std::size_t i = at + 1;
            for (; i < text.size(); ++i) {
                const char c = text[i];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    // A self-closing tag has no content and leaves the depth as it was. Index i -
                    // 1 is at least the position of the '<', so it stays inside the text.
                    closed = text[i - 1] == '/';
                    break;
                }
            }
            // A tag cut off by the end of the text counts as opened; `at` then lies past the end
            // and stops the loop.
            if (!closed) deepest = std::max(deepest, ++depth);
            at = i + 1;
        }
    }
    return deepest;
}

// The element's first run of text that is not white space alone, raw.
std::string ElementText(const rapidxml::xml_node<char>* element) {
    for (const rapidxml::xml_node<char>* child = element->first_node(); child != nullptr;
         child = child->next_sibling()) {
        // Only plain data nodes are considered. CDATA sections and child elements have other node
        // types and are passed over.
        if (child->type() != rapidxml::node_data) continue;
        // The size has to be used: the non-destructive parse puts no NUL after a value.
        const std::string_view value(child->value(), child->value_size());
        for (const char c : value) {
            // Returns the whole run with its surrounding white space, and entities such as &amp;
            // stay as written.
            if (!IsXmlSpace(c)) return std::string(value);
        }
    }
    return {};
}

}  // namespace

void JobMetadataRecord::Reset() { *this = JobMetadataRecord{}; }

// Returns false when the nesting is too deep or the parser throws. The fields are filled only
// after the whole text has been parsed, so a syntax error leaves the record unchanged.
bool ReadJobMetadataXml(JobMetadataRecord& record, const std::string& text) {
    // Cuts the text at its first NUL, where the parser would stop too, so the depth check and the
    // parser see the same characters.
    std::string_view body(text.data(), std::strlen(text.c_str()));
    // Drops a UTF-8 byte order mark.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    // Has to come before the parse: rapidxml descends into nested elements by recursion, so very
    // deep input could exhaust the stack, which the catch below cannot handle.
    if (ElementDepth(body, kMaxJobMetadataXmlDepth) > kMaxJobMetadataXmlDepth) {
        QUORVEL_LOG(ERROR, "Parsing XML: elements nested too deeply");
        return false;
    }
    // The parser reads a NUL-terminated buffer it may not keep pointers into
    // past the document; the non-destructive mode leaves it unchanged.
    std::vector<char> buffer(body.begin(), body.end());
    buffer.push_back('\0');
    try {
        rapidxml::xml_document<char> document;
        document.parse<rapidxml::parse_non_destructive>(buffer.data());
        const rapidxml::xml_node<char>* root = document.first_node("JobMetadata", 0, true);
        // Well-formed XML without this root counts as read and changes nothing.
        if (root == nullptr) return true;
        for (const XmlField& f : kXmlFields) {
            if (const rapidxml::xml_node<char>* child = root->first_node(f.element, 0, true)) {
                // An element that is present but blank empties its field, while an absent one
                // leaves the old value. When an element is repeated, the first one is used.
                record.*f.field = ElementText(child);
            }
        }
        return true;
    } catch (const std::exception& e) {
        // rapidxml::parse_error among them.
        QUORVEL_LOG(ERROR, "Parsing XML: " << e.what());
    }
    return false;
}

// Null is accepted as "no metadata" and leaves the record alone; any other value that is not an
// object is refused. Reading stops at the first member that fails, and what earlier members stored
// is not rolled back.
bool ReadJobMetadataMembers(const rapidjson::Value& value, JobMetadataRecord& record, uint32_t flags) {
    if (value.IsNull()) return true;
    if (!value.IsObject()) {
        QUORVEL_LOG(WARN, " JSON is not an object but " << DescribeJsonValue(value));
        return false;
    }
    for (const JsonField& f : kJsonReadOrder) {
        if (!ReadStringMember(value, flags, f.member, record.*f.field).ok) return false;
    }
    return true;
}

bool ReadJobMetadataJson(JobMetadataRecord& record, const std::string& text) {
    rapidjson::Document document;
    if (ParseJsonBounded(document, text).IsError()) return false;
    return ReadJobMetadataMembers(document, record, kJsonParentRequired);
}

// Reports nothing to the caller; the results of the readers serve only to decide on a second try.
// A leading '{' or '<' settles the format. Anything else, such as empty text, leading white space
// or a byte order mark, is tried as JSON first when online and as XML first otherwise.
void ReadJobMetadataText(JobMetadataRecord& record, const std::string& text, bool online) {
    const char first = text.empty() ? '\0' : text[0];
    if (first == '{') {
        ReadJobMetadataJson(record, text);
    } else if (first == '<') {
        ReadJobMetadataXml(record, text);
    } else if (online) {
        // The record is not reset between the two tries, so fields stored by a failed JSON read
        // stay unless the XML replaces them.
        if (!ReadJobMetadataJson(record, text)) ReadJobMetadataXml(record, text);
    } else if (!ReadJobMetadataXml(record, text)) {
        ReadJobMetadataJson(record, text);
    }
}

// Adds the filled fields to `value`, turning a null into an object first. On failure the members
// written so far remain.
bool WriteJobMetadataMembers(rapidjson::Value& value, const JobMetadataRecord& record, JsonAllocator& allocator) {
    if (value.IsNull()) value.SetObject();
    // Covers indexes 0 to 9, content_reference to metadata_8. Reordering the table can therefore
    // change what is written: a member for the output has to stand before the log-on pair, with
    // the count raised to match.
    for (int i = 0; i < kJsonWrittenFields; ++i) {
        const std::string& text = record.*kJsonReadOrder[i].field;
        if (text.empty()) continue;
        if (!WriteStringMember(value, allocator, kJsonReadOrder[i].member, text).ok) return false;
    }
    // With no field filled the object goes back to null, so a caller sees "no metadata" and not an
    // empty object.
    if (value.IsObject() && value.MemberCount() == 0) value.SetNull();
    return true;
}

// A new document starts as null, so a record with nothing to write gives the text null. `output`
// is assigned only once everything has succeeded.
bool WriteJobMetadataJson(const JobMetadataRecord& record, std::string& output) {
    rapidjson::Document document;
    if (!WriteJobMetadataMembers(document, record, document.GetAllocator())) return false;
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    if (!document.Accept(writer)) {
        QUORVEL_LOG(ERROR, "Failed to get JSON buffer");
        return false;
    }
    output.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

}  // namespace quorvel
