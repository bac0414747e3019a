/*
 * Moves single values between a Serializer and a variable, with one body for both directions:
 * IsWriting decides whether the value goes out or is replaced. Numbers are written by typed calls
 * but read through SerializeAsText, while strings and booleans are read with ReadString. A caller
 * can therefore describe a record once and use that description to save and to load it.
 */
#include "support/Serializer.hpp"

#include <string_view>

namespace AL {

namespace {

// ASCII comparison without regard to case; independent of the locale.
bool EqualsNoCase(const std::string& text, std::string_view word) {
    if (text.size() != word.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the text is folded, so `word` has to be given in lower case.
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

void serialize(Serializer& s, std::string& value) {
    if (s.IsWriting()) {
        s.WriteString(value);
    } else {
        value = s.ReadString();
    }
}

void serialize(Serializer& s, int& value) {
    if (s.IsWriting()) {
        s.WriteInt(value);
    } else {
        s.SerializeAsText(value);
    }
}

void serialize(Serializer& s, long long& value) {
    if (s.IsWriting()) {
        s.WriteInt64(value);
    } else {
        s.SerializeAsText(value);
    }
}

void serialize(Serializer& s, unsigned long long& value) {
    if (s.IsWriting()) {
        // Values above 2^63 - 1 go out as negative numbers: 2^64 - 1 is written as -1.
        s.WriteInt64(static_cast<int64_t>(value));
    } else {
        // Extraction of "-1" into an unsigned type wraps modulo 2^64, which
        // brings back what was written.
        s.SerializeAsText(value);
    }
}

void serialize(Serializer& s, double& value) {
    if (s.IsWriting()) {
        s.WriteDouble(value);
    } else {
        s.SerializeAsText(value);
    }
}

void serialize(Serializer& s, bool& value) {
    if (s.IsWriting()) {
        s.WriteBool(value);
        return;
    }
    const std::string text = s.ReadString();
    for (const char* yes : {"true", "1", "yes"}) {
        if (EqualsNoCase(text, yes)) {
            value = true;
            return;
        }
    }
    for (const char* no : {"false", "0", "no"}) {
        if (EqualsNoCase(text, no)) {
            value = false;
            return;
        }
    }
    // No word matched, and `value` still holds what the caller passed in.
    Exception error;
    error.Throw("Invalid enum value " + text);
}

}  // namespace AL
