#pragma once

// What the JSON control protocol uses around CCloudProcessing::ProcessJson:
// the control client's own context, the settings reader of "set" and the
// quoting of texts into the answers the protocol assembles itself.

#include <rapidjson/document.h>

#include <string>
#include <string_view>

#include "plugin/control/CloudState.hpp"
#include "plugin/control/JsonDiagnostics.hpp"

namespace quorvel {

class CCloudProcessing;

// One control client of an instance: the tree as last sent to it and whether
// its next "change" answers the whole tree. Touched only by that client's
// requests.
struct CCloudClient {
    explicit CCloudClient(CCloudProcessing& owner) : instance(owner) {}

    CCloudProcessing& instance;
    CCloudState copy;
    bool resend_all = true;
};

// The answer to a request that is not one non-empty JSON object.
inline constexpr char kBadJsonAnswer[] = R"({"ERROR":{"command":"_unknown_","message":"Bad JSON string"}})";

// The text up to its first NUL as one JSON string literal, escaped as
// RapidJSON's writer escapes.
std::string QuoteJsonString(std::string_view text);

// What a password equal to the placeholder means to the settings reader.
enum class PlaceholderRule {
    // A client's request: the placeholder is what the client was shown in
    // place of the password, so it leaves the password as it is. A panel that
    // sends back what it got must not replace the password with it.
    KeepsPassword,
    // The text as it stands (the undo record of a request).
    IsText,
};

// Reads the argument of "set" ({"settings":{"wm":{...}}}) into the settings
// of `target`: members absent or null change nothing; the first member of a
// wrong type stops the read, the members before it stay written. A top-level
// "vu" or "status" fails with an empty message once the rest was read. With
// an undo record, every field a member is given for first has its previous
// value recorded there, in the argument's shape.
JsonDiagnostics ReadSettingsJSON(const rapidjson::Value& argument, CCloudState& target, rapidjson::Document* undo,
                                 PlaceholderRule rule);

}  // namespace quorvel
