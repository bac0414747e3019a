#pragma once

// The one JSON parse of the plug-in: state files, control requests and job
// metadata all come through here. It parses with RapidJSON's default flags
// (strict UTF-8 JSON, one value, whitespace around it) but stops past a
// nesting depth of kMaxJsonDepth with RapidJSON's termination error (16).
//
// The depth bound matters beyond the parse itself: RapidJSON parses, copies,
// compares and writes values recursively, so a text of a few thousand "["
// from a file or a control client would otherwise overflow the stack of the
// thread that touches the document.

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>

#include <istream>
#include <string_view>

namespace quorvel {

inline constexpr unsigned kMaxJsonDepth = 256;

// Parses one JSON value into the document. On failure the document keeps the
// value it had and the result holds RapidJSON's error code and offset.
rapidjson::ParseResult ParseJsonBounded(rapidjson::Document& document, std::istream& in);
// The text ends at its end or at its first NUL byte, whichever comes first.
rapidjson::ParseResult ParseJsonBounded(rapidjson::Document& document, std::string_view text);

// RapidJSON's English text of a parse error code ("Unknown error." outside
// its table).
const char* JsonParseErrorText(rapidjson::ParseErrorCode code);

}  // namespace quorvel
