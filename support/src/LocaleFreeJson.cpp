#include "support/LocaleFreeJson.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>
#include <vector>

namespace AL::Detail {

namespace {

// A number token that the reader would read as a double, and its value read
// in the classic locale.
struct DoubleToken {
    size_t start = 0;
    size_t length = 0;
    double value = 0.0;
    bool readable = false;  // false: the classic locale refuses it too
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// End of the number token whose first character (a '-' or a digit) is at
// `begin`: digits, then a '.' and digits, then 'e' or 'E', a sign and digits,
// each part optional, as the reader cuts it.
size_t NumberEnd(const std::string& text, size_t begin) {
    const size_t n = text.size();
    size_t i = begin + 1;
    auto skipDigits = [&] {
        while (i < n && IsDigit(text[i])) ++i;
    };
    skipDigits();
    if (i < n && text[i] == '.') {
        ++i;
        skipDigits();
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        skipDigits();
    }
    return i;
}

// The reader's choice between its integer and its double path: anything but
// digits after an optional leading '-', or a value beyond the 64-bit range
// (above 2^64 - 1, or below -2^63), goes the double path.
bool ReadAsDouble(std::string_view token) {
    const bool negative = !token.empty() && token[0] == '-';
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : UINT64_MAX;
    const uint64_t threshold = limit / 10;
    uint64_t value = 0;
    for (size_t i = negative ? 1 : 0; i < token.size(); ++i) {
        const char c = token[i];
        if (!IsDigit(c)) return true;
        const auto digit = uint64_t(c - '0');
        if (value >= threshold && (value > threshold || i + 1 != token.size() || digit > limit % 10)) return true;
        value = value * 10 + digit;
    }
    return false;
}

// What the reader's string stream gives for the token in the classic locale.
bool ReadClassic(std::string_view token, double& value) {
    std::istringstream in{std::string(token)};
    in.imbue(std::locale::classic());
    value = 0.0;
    return static_cast<bool>(in >> value);
}

// The number tokens of the text that the reader would read as doubles, in
// text order. The scan cuts tokens as the reader does: strings (with their
// escapes) and comments are passed over, every other character that cannot
// start a number is a token of its own. Where the text stops being JSON the
// reader stops too, before any token found beyond that point matters.
std::vector<DoubleToken> FindDoubleTokens(const std::string& text) {
    std::vector<DoubleToken> found;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            ++i;
            while (i < n) {
                const char d = text[i++];
                if (d == '\\') {
                    if (i < n) ++i;
                } else if (d == '"') {
                    break;
                }
            }
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            i += 2;
            while (i + 1 < n && !(text[i] == '*' && text[i + 1] == '/')) ++i;
            i += 2;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
        } else if (c == '-' || IsDigit(c)) {
            const size_t end = NumberEnd(text, i);
            const std::string_view token(text.data() + i, end - i);
            if (ReadAsDouble(token)) {
                DoubleToken entry;
                entry.start = i;
                entry.length = token.size();
                entry.readable = ReadClassic(token, entry.value);
                found.push_back(entry);
            }
            i = end;
        } else {
            ++i;
        }
    }
    return found;
}

// The reader's message for a number it cannot read, with its way of counting
// lines (a CR, an LF or a CR LF ends a line) and columns (from 1).
std::string NotANumber(const std::string& text, const DoubleToken& token) {
    int line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < token.start; ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++line;
            lineStart = i + 1;
        } else if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    char location[64];
    std::snprintf(location, sizeof location, "Line %d, Column %d", line, int(token.start - lineStart) + 1);
    return std::string("* ") + location + "\n  '" + text.substr(token.start, token.length) + "' is not a number.\n";
}

// Puts the classic values back in place of the stand-ins: every integer
// node whose extent is that of a double token.
void RestoreDoubles(Json::Value& node, const std::vector<DoubleToken>& tokens) {
    if (node.isArray() || node.isObject()) {
        for (Json::Value& child : node) RestoreDoubles(child, tokens);
        return;
    }
    if (node.type() != Json::intValue) return;
    const auto start = size_t(node.getOffsetStart());
    const auto match = std::lower_bound(tokens.begin(), tokens.end(), start,
                                        [](const DoubleToken& t, size_t s) { return t.start < s; });
    if (match != tokens.end() && match->start == start && start + match->length == size_t(node.getOffsetLimit())) {
        Json::Value value(match->value);
        node.swapPayload(value);  // keeps the node's comments and extent
    }
}

}  // namespace

bool ParseJson(const std::string& text, Json::Value& root, std::string& errors) {
    Json::Reader reader;
    const std::vector<DoubleToken> tokens = FindDoubleTokens(text);
    if (tokens.empty()) {
        if (reader.parse(text, root, true)) return true;
        errors = reader.getFormattedErrorMessages();
        return false;
    }

    // Each double token becomes an integer token of the same length ("000",
    // "-00"), so the reader never reads a double itself and every offset,
    // line and column stays where it was.
    std::string masked = text;
    for (const DoubleToken& t : tokens) {
        const size_t digitsFrom = t.start + (masked[t.start] == '-' ? 1 : 0);
        std::fill(masked.begin() + std::ptrdiff_t(digitsFrom), masked.begin() + std::ptrdiff_t(t.start + t.length),
                  '0');
    }
    const auto unreadable =
        std::find_if(tokens.begin(), tokens.end(), [](const DoubleToken& t) { return !t.readable; });

    if (!reader.parse(masked, root, true)) {
        // The reader stops at its first error. An unreadable number before it
        // is where the reader would have stopped on the original text.
        const std::vector<Json::Reader::StructuredError> structured = reader.getStructuredErrors();
        if (unreadable != tokens.end() &&
            (structured.empty() || std::ptrdiff_t(unreadable->start) < structured.front().offset_start)) {
            errors = NotANumber(text, *unreadable);
        } else {
            errors = reader.getFormattedErrorMessages();
        }
        return false;
    }
    // Inside the root value every number was read; text after it never is.
    if (unreadable != tokens.end() && std::ptrdiff_t(unreadable->start) < root.getOffsetLimit()) {
        errors = NotANumber(text, *unreadable);
        return false;
    }
    RestoreDoubles(root, tokens);
    return true;
}

}  // namespace AL::Detail
