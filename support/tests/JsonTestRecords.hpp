#pragma once

// Small records and a reader shared by the JSON serializer tests.

#include <string>

#include "support/JsonSerializer.hpp"
#include "support/Serializer.hpp"

namespace json_test {

// One scalar member named "v", for the conversion tables.
template <class T>
struct One {
    T v{};
    void serialize(AL::Serializer& s) {
        if (s.BeginMember("v")) {
            AL::serialize(s, v);
            s.EndMember();
        }
    }
};

// `record` after reading `text` into it.
template <class T>
T Read(const std::string& text, T record = T()) {
    AL::JsonSerializer s;
    s.FromString(text);
    record.serialize(s);
    return record;
}

}  // namespace json_test
