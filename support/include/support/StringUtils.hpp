#pragma once

// Text helpers over std::string, byte by byte with the C library's isspace,
// tolower and toupper in the process's current locale. In the default locale
// only the ASCII letters change case and the blanks are space, tab, line
// feed, vertical tab, form feed and carriage return; bytes of 128 and above
// are neither blanks nor letters there.
//
// The in-place forms change their argument and return it; the Copy forms
// take a copy, change it and return it.

#include <string>

#include "support/Export.hpp"

namespace AL {

// Removes the leading / trailing run of blanks (both for Trim).
LUMO_EXPORT std::string& TrimLeft(std::string& text);
LUMO_EXPORT std::string& TrimRight(std::string& text);
LUMO_EXPORT std::string& Trim(std::string& text);
LUMO_EXPORT std::string TrimLeftCopy(std::string text);
LUMO_EXPORT std::string TrimRightCopy(std::string text);
LUMO_EXPORT std::string TrimCopy(std::string text);

LUMO_EXPORT std::string& ToLower(std::string& text);
LUMO_EXPORT std::string& ToUpper(std::string& text);
LUMO_EXPORT std::string ToLowerCopy(std::string text);
LUMO_EXPORT std::string ToUpperCopy(std::string text);

// Exact byte comparison, with case. An empty prefix or suffix always matches;
// one longer than the text never does.
LUMO_EXPORT bool StartsWith(const std::string& text, const std::string& prefix);
LUMO_EXPORT bool EndsWith(const std::string& text, const std::string& suffix);

}  // namespace AL
