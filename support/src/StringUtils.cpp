#include "support/StringUtils.hpp"

#include <cctype>

namespace AL {

namespace {

// The <cctype> functions take an int that must be EOF or an unsigned char
// value; a negative char is undefined behaviour. The C library classifies a
// byte the same way whether it is given as signed or unsigned, so going
// through unsigned char keeps the classification and avoids the undefined
// case.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

char LowerByte(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

char UpperByte(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

std::string& TrimLeft(std::string& text) {
    std::string::size_type first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    text.erase(0, first);
    return text;
}

std::string& TrimRight(std::string& text) {
    std::string::size_type end = text.size();
    while (end > 0 && IsBlank(text[end - 1])) --end;
    text.erase(end);
    return text;
}

std::string& Trim(std::string& text) { return TrimRight(TrimLeft(text)); }

std::string TrimLeftCopy(std::string text) {
    TrimLeft(text);
    return text;
}

std::string TrimRightCopy(std::string text) {
    TrimRight(text);
    return text;
}

std::string TrimCopy(std::string text) {
    Trim(text);
    return text;
}

std::string& ToLower(std::string& text) {
    for (char& c : text) c = LowerByte(c);
    return text;
}

std::string& ToUpper(std::string& text) {
    for (char& c : text) c = UpperByte(c);
    return text;
}

std::string ToLowerCopy(std::string text) {
    ToLower(text);
    return text;
}

std::string ToUpperCopy(std::string text) {
    ToUpper(text);
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace AL
