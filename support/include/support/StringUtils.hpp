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

namespace AL {

// Removes the leading / trailing run of blanks (both for Trim).
std::string& TrimLeft(std::string& text);
std::string& TrimRight(std::string& text);
std::string& Trim(std::string& text);
std::string TrimLeftCopy(std::string text);
std::string TrimRightCopy(std::string text);
std::string TrimCopy(std::string text);

std::string& ToLower(std::string& text);
std::string& ToUpper(std::string& text);
std::string ToLowerCopy(std::string text);
std::string ToUpperCopy(std::string text);

// Exact byte comparison, with case. An empty prefix or suffix always matches;
// one longer than the text never does.
bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);

}  // namespace AL
