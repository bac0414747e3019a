/*
 * Carries the outcome of reading or writing JSON members: at most one failure state with its path,
 * plus a list of warnings that are themselves diagnostics. A reader reports a problem at the
 * innermost member, and each enclosing level adds its own name and merges the result into its own.
 * The path therefore grows from the inside out and is turned round only when the text is made.
 */
#include "plugin/control/JsonDiagnostics.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <utility>

namespace quorvel {

namespace {

// Indexed by rapidjson::Type, so the order must follow that enum, from kNullType = 0 to
// kNumberType = 6.
constexpr const char* kTypeNames[] = {"Null", "False", "True", "Object", "Array", "String", "Number"};

const char* TypeName(const rapidjson::Value& value) { return kTypeNames[value.GetType()]; }

std::string Describe(const rapidjson::Value& value, uint32_t flags) {
    return (flags & kJsonSecretValue) != 0 ? DescribeJsonValueHidden(value) : DescribeJsonValue(value);
}

// The name is borrowed with its length for the search, so it needs no terminating NUL.
rapidjson::Value::ConstMemberIterator FindMember(const rapidjson::Value& parent, std::string_view name) {
    return parent.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
}

// The steps every typed member read shares; `take` takes a value of the
// right type into the target and answers false for any other type.
template <typename Take>
JsonDiagnostics ReadMember(const rapidjson::Value& parent, uint32_t flags, std::string_view name,
                           const char* type_message, Take take) {
    JsonDiagnostics result;
    // A null parent counts as absent: nothing is read, and it fails, without a message, only under
    // kJsonParentRequired.
    if (parent.IsNull()) {
        result.ok = (flags & kJsonParentRequired) == 0;
    } else if (!parent.IsObject()) {
        result =
            JsonDiagnostics::Failure("Invalid JSON syntax: waiting for an object but has " + DescribeJsonValue(parent));
    } else {
        const auto member = FindMember(parent, name);
        // A missing or null member is no error and leaves the target as it was, so callers can
        // preset a default.
        if (member != parent.MemberEnd() && !member->value.IsNull()) {
            JsonDiagnostics own;
            // With the number 5 in "name", a string read reports " JSON is not a String but Number
            // (5) in name".
            if (!take(member->value)) own = JsonDiagnostics::Failure(type_message + Describe(member->value, flags));
            own.AddPath(name);
            result.Merge(own);
        }
    }
    // Done last, so that a bad parent is downgraded as well as a bad member.
    if ((flags & kJsonWarnOnly) != 0) result.DowngradeToWarning();
    return result;
}

}  // namespace

// The source is reset to a plain success, as moved-from strings and vectors have no specified
// content.
JsonDiagnostics::JsonDiagnostics(JsonDiagnostics&& other) noexcept
    : ok(std::exchange(other.ok, true)),
      path(std::move(other.path)),
      message(std::move(other.message)),
      warnings(std::move(other.warnings)) {
    other.path.clear();
    other.message.clear();
    other.warnings.clear();
}

JsonDiagnostics& JsonDiagnostics::operator=(JsonDiagnostics&& other) noexcept {
    // Without this test a self-move would clear the object's own fields.
    if (this != &other) {
        ok = std::exchange(other.ok, true);
        path = std::move(other.path);
        message = std::move(other.message);
        warnings = std::move(other.warnings);
        other.path.clear();
        other.message.clear();
        other.warnings.clear();
    }
    return *this;
}

JsonDiagnostics JsonDiagnostics::Failure(std::string text) {
    JsonDiagnostics result;
    result.ok = false;
    result.message = std::move(text);
    return result;
}

// Must be called from the innermost level outwards. A success without warnings gets no path.
void JsonDiagnostics::AddPath(std::string_view element) {
    if (!ok) path.emplace_back(element);
    for (JsonDiagnostics& warning : warnings) warning.path.emplace_back(element);
}

// A success in `other` never clears an earlier failure. On a second failure the message is
// appended, while the path is replaced.
JsonDiagnostics& JsonDiagnostics::Merge(const JsonDiagnostics& other) {
    if (!other.ok) {
        ok = false;
        path = other.path;
        message += other.message;
    }
    warnings.insert(warnings.end(), other.warnings.begin(), other.warnings.end());
    return *this;
}

void JsonDiagnostics::DowngradeToWarning() {
    if (ok) return;
    // Copied before the fields are cleared, so the warning keeps its message and path.
    JsonDiagnostics failure = *this;
    warnings.push_back(std::move(failure));
    ok = true;
    message.clear();
    path.clear();
}

// The path {"gain", "[2]", "bands"} reads "bands[2].gain": elements run backwards, and an index
// gets no dot before it.
std::string JsonDiagnostics::ErrorText() const {
    std::string text = message;
    if (path.empty()) return text;
    text += " in ";
    for (auto element = path.rbegin(); element != path.rend(); ++element) {
        const bool first = element == path.rbegin();
        if (!first && (element->empty() || element->front() != '[')) text += '.';
        text += *element;
    }
    return text;
}

// Includes the whole value, so secrets must go through DescribeJsonValueHidden.
std::string DescribeJsonValue(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.SetMaxDecimalPlaces(13);
    value.Accept(writer);
    std::string text = TypeName(value);
    text += " (";
    text.append(buffer.GetString(), buffer.GetSize());
    text += ')';
    return text;
}

std::string DescribeJsonValueHidden(const rapidjson::Value& value) {
    return std::string(TypeName(value)) + " (hidden)";
}

JsonDiagnostics ReadStringMember(const rapidjson::Value& parent, uint32_t flags, std::string_view name,
                                 std::string& target) {
    return ReadMember(parent, flags, name, " JSON is not a String but ", [&target](const rapidjson::Value& value) {
        if (!value.IsString()) return false;
        target.assign(value.GetString(), ::strnlen(value.GetString(), value.GetStringLength()));
        return true;
    });
}

JsonDiagnostics ReadBoolMember(const rapidjson::Value& parent, uint32_t flags, std::string_view name, bool& target) {
    return ReadMember(parent, flags, name, " JSON is not a Bool but ", [&target](const rapidjson::Value& value) {
        // Only true and false pass; the number 1 is refused.
        if (!value.IsBool()) return false;
        target = value.GetBool();
        return true;
    });
}

JsonDiagnostics WriteStringMember(rapidjson::Value& target, JsonAllocator& allocator, std::string_view name,
                                  std::string_view text) {
    if (target.IsNull()) target.SetObject();
    if (!target.IsObject()) {
        return JsonDiagnostics::Failure("Invalid JSON syntax: waiting for an object but has " +
                                        DescribeJsonValue(target));
    }
    rapidjson::Value value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    const auto member = target.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
    // AddMember does not look for duplicates, so an existing member has to be replaced here.
    if (member != target.MemberEnd()) {
        member->value = value;
    } else {
        // Name and text are both copied into the allocator, so the caller's views may end after
        // the call.
        target.AddMember(rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator), value,
                         allocator);
    }
    return {};
}

}  // namespace quorvel
