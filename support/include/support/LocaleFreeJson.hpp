#pragma once

// JSON reading that does not depend on the process's global locale.
//
// jsoncpp's reader reads every number with a fraction or an exponent through a
// string stream made with the global C++ locale. A host that installs a
// locale with a comma as decimal point (std::locale::global) would make it
// refuse "1.5", or read it as 1 or as 15, depending on the locale's grouping.
// Writing is not affected: jsoncpp formats doubles with snprintf and turns a
// decimal comma of the C locale back into a point.

#include <string>

#include <json/json.h>

namespace AL::Detail {

// Parses `text` exactly as jsoncpp's classic reader (Json::Reader, comments
// collected) does in the classic locale, whatever the global locale is:
// comments are allowed, any value may be the root, text after the root value
// is not read. Returns true with the document in `root`, or false with the
// reader's formatted error messages in `errors` (`root` is then unspecified).
// Throws Json::Exception where the reader does (nesting too deep).
bool ParseJson(const std::string& text, Json::Value& root, std::string& errors);

}  // namespace AL::Detail
