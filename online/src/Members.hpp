#pragma once

// Member helpers for the records' serialize functions.

#include <optional>

#include "support/Serializer.hpp"

namespace OnlineService::detail {

// A plain member: always written; read when present.
template <class T>
void Member(AL::Serializer& s, const char* name, T& value) {
    if (s.BeginMember(name)) {
        AL::serialize(s, value);
        s.EndMember();
    }
}

// A nested record member.
template <class R>
void Record(AL::Serializer& s, const char* name, R& record) {
    if (s.BeginMember(name)) {
        record.serialize(s);
        s.EndMember();
    }
}

// An optional member: written only when present; reading sets the value and
// marks it present when the member exists.
template <class T>
void Optional(AL::Serializer& s, const char* name, std::optional<T>& value) {
    if (s.IsWriting()) {
        if (value.has_value()) Member(s, name, *value);
        return;
    }
    if (s.BeginMember(name)) {
        T read = value.value_or(T{});
        AL::serialize(s, read);
        value = read;
        s.EndMember();
    }
}

}  // namespace OnlineService::detail
