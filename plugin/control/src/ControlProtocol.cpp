/*
 * Answers one JSON request at a time. The name of the first member picks the command, and its
 * value is the argument the handlers work on inside the parsed document, which is then serialized
 * as the answer. A successful "set" and all refusals leave that path and send short OK, ERROR or
 * fixed bad-JSON texts instead. The caller keeps the client's copy and the two flags between
 * calls.
 */
#include "plugin/control/ControlProtocol.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "plugin/control/CloudProcessing.hpp"
#include "plugin/control/StateWriters.hpp"
#include "plugin/control/VariablesDescription.hpp"
#include "plugin/host/JsonParse.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/host/PluginVersion.hpp"

namespace quorvel {

namespace {

using rapidjson::Value;

// RapidJSON cuts further digits off rather than rounding: 0.30000000000000004 goes out as 0.3.
constexpr unsigned kMaxDecimalPlaces = 13;

// A request text that names a password is not written to the log whole.
constexpr std::string_view kSecretMark = "passwd";

// Both texts pass through QuoteJsonString, so a quote or backslash in a client's command name
// cannot break the answer's syntax.
std::string ErrorAnswer(std::string_view command, std::string_view message) {
    return "{\"ERROR\":{\"command\":" + QuoteJsonString(command) + ",\"message\":" + QuoteJsonString(message) + "}}";
}

// The "warnings" member appears only when there are some; each is flattened to its message and
// path.
std::string OkAnswer(std::string_view command, const JsonDiagnostics& diagnostics) {
    std::string answer = "{\"OK\":{\"command\":" + QuoteJsonString(command);
    if (!diagnostics.warnings.empty()) {
        answer += ",\"warnings\":[";
        for (std::size_t i = 0; i < diagnostics.warnings.size(); ++i) {
            if (i > 0) answer += ',';
            answer += QuoteJsonString(diagnostics.warnings[i].ErrorText());
        }
        answer += ']';
    }
    return answer + "}}";
}

// The refused request, for whoever reads the log at VERB3. A malformed "set"
// may carry the password, so such a text is given by its length only.
void LogRefusedRequest(std::string_view request, bool present) {
    if (!LoggerFor(g_main_logger, VERB3)) return;
    if (!present) {
        QUORVEL_LOG(VERB3, "  message was: (null)");
    } else if (request.find(kSecretMark) != std::string_view::npos) {
        QUORVEL_LOG(VERB3, "  message was: (" << request.size() << " bytes, not shown: it names a password)");
    } else {
        QUORVEL_LOG(VERB3, "  message was: " << request);
    }
}

}  // namespace

// Cuts the text at its first NUL, then quotes and escapes it. Without a NUL, find gives npos and
// the whole text is kept.
std::string QuoteJsonString(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The allocator must be that of the document the result is put into, since the members may live in
// its memory.
Value CCloudProcessing::GetInfoJSON(JsonAllocator& allocator) {
    Value info(rapidjson::kObjectType);
    StringToJSON(info, 0, allocator, "product", "PRAXON Quorvel.RQ");
    StringToJSON(info, 0, allocator, "version", kPluginVersion);
    StringToJSON(info, 0, allocator, "title", "Quorvel.RQ");
    BoolToJSON(info, 0, allocator, "use_presets", false);
    BoolToJSON(info, 0, allocator, "use_undoredo", false);
    return info;
}

std::string CCloudProcessing::ProcessJson(std::string_view request, CCloudState& client_copy, bool& resend_all,
                                          bool& changed) {
    const bool present = request.data() != nullptr;
    const std::string_view text = request.substr(0, request.find('\0'));
    std::string_view body = text;
    // Strips a UTF-8 byte order mark, one byte per pass.
    for (const char mark : {'\xEF', '\xBB', '\xBF'}) {
        if (!body.empty() && body.front() == mark) body.remove_prefix(1);
    }

    // Bounded: the writers copy unknown members back, and RapidJSON recurses
    // through every level of what it parses, copies and writes.
    rapidjson::Document document;
    const rapidjson::ParseResult parsed = ParseJsonBounded(document, body);
    // The order of these tests matters: MemberCount may be called only on an object.
    if (parsed.IsError() || !document.IsObject() || document.MemberCount() == 0) {
        QUORVEL_LOG(WARN, " ProcessJson parse error: " << (parsed.IsError() ? JsonParseErrorText(parsed.Code())
                                                                            : "not a non-empty JSON object"));
        LogRefusedRequest(text, present);
        return kBadJsonAnswer;
    }

    JsonAllocator& allocator = document.GetAllocator();
    const Value::MemberIterator first = document.MemberBegin();
    // A view into the document's own memory. It stays valid because the commands replace the
    // member's value and not its name.
    const std::string_view command(first->name.GetString(), first->name.GetStringLength());
    Value& argument = first->value;
    JsonDiagnostics diagnostics;
    if (command == "get") {
        diagnostics.Merge(GetJSON(argument, allocator, kFilterByRequest));
    } else if (command == "change") {
        // A pending full resend applies to this one request and is then cleared; it is set again
        // below if the answer cannot be written.
        const uint32_t options = resend_all ? kFilterByRequest | kResendAll : kFilterByRequest;
        diagnostics.Merge(DiffToJSON(client_copy, argument, options, allocator, resend_all));
        resend_all = false;
    } else if (command == "set") {
        diagnostics.Merge(SetJSON(argument, client_copy));
        // A refused "set" leaves `changed` alone and falls through to the error answer. The flag
        // is never cleared here, so resetting it is up to the caller.
        if (diagnostics.ok) {
            changed = true;
            return OkAnswer(command, diagnostics);
        }
    } else if (command == "_info") {
        argument = GetInfoJSON(allocator);
    } else if (command == "_vars_xml") {
        // StringRef does not copy, so the text must stay valid until the document is written
        // below.
        argument.SetString(rapidjson::StringRef(GetVarsXMLText()));
    } else if (command == "_image" || command == "_ico") {
        argument.SetString(rapidjson::StringRef(""));
    } else {
        diagnostics.Merge(JsonDiagnostics::Failure("unknown command"));
    }
    if (!diagnostics.ok) return ErrorAnswer(command, diagnostics.ErrorText());

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.SetMaxDecimalPlaces(kMaxDecimalPlaces);
    // The writer refuses NaN and infinity by default, which ends up here; the partial text is
    // dropped.
    if (!document.Accept(writer)) {
        QUORVEL_LOG(ERROR, "Failed create answer to " << command);
        // The client missed what this change took from its copy.
        if (command == "change") resend_all = true;
        return ErrorAnswer(command, "");
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace quorvel
