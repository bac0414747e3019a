#pragma once

// The outcome of every typed JSON read or write of the plug-in: success, or a
// failure with its message and the member path it passed through, plus the
// failures that were downgraded to warnings. Readers nest: each level adds
// its member name to the failure of the level below (innermost first) and
// merges it into its own, so ErrorText names the failing member by its whole
// path. None of these operations throws or logs; the caller decides.

#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The allocator of the plug-in's JSON documents.
using JsonAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;

// Flags of the typed member reads; other bits are ignored.
inline constexpr uint32_t kJsonParentRequired = 0x8;  // a null parent is a failure
inline constexpr uint32_t kJsonWarnOnly = 0x100;      // a failure becomes a warning and the read succeeds
// The member holds a secret (a password): a failure names the type of the
// value it found, never the value.
inline constexpr uint32_t kJsonSecretValue = 0x1000;

struct JsonDiagnostics {
    bool ok = true;
    std::vector<std::string> path;  // member names of the failure, innermost first
    std::string message;
    std::vector<JsonDiagnostics> warnings;

    JsonDiagnostics() = default;
    JsonDiagnostics(const JsonDiagnostics&) = default;
    JsonDiagnostics& operator=(const JsonDiagnostics&) = default;
    // Leaves the source a success with everything empty.
    JsonDiagnostics(JsonDiagnostics&& other) noexcept;
    JsonDiagnostics& operator=(JsonDiagnostics&& other) noexcept;

    // A failure with the message.
    static JsonDiagnostics Failure(std::string message);

    // Appends the element to the failure's path (when failed) and to the path
    // of every warning.
    void AddPath(std::string_view element);
    // Takes over the other's failure (its path replaces this one, its message
    // is appended) and appends copies of its warnings.
    JsonDiagnostics& Merge(const JsonDiagnostics& other);
    // A failure becomes this value's last warning; the value itself becomes a
    // success with an empty message and path.
    void DowngradeToWarning();
    // The message, then " in " and the path outermost first ("settings.wm.on",
    // "list[2].name") when there is one. Warnings are not part of it.
    std::string ErrorText() const;
};

// The type name of a JSON value ("Null", "False", "True", "Object", "Array",
// "String", "Number"), then the value as compact JSON in parentheses.
std::string DescribeJsonValue(const rapidjson::Value& value);
// The type name alone, then " (hidden)": for values that must not be shown.
std::string DescribeJsonValueHidden(const rapidjson::Value& value);

// Typed member reads: a null parent is a success unless kJsonParentRequired;
// a parent that is not an object fails; a missing or null member leaves the
// target as it is; a member of another type fails with the member's name as
// the innermost path element. A string is taken up to its first NUL.
JsonDiagnostics ReadStringMember(const rapidjson::Value& parent, uint32_t flags, std::string_view name,
                                 std::string& target);
JsonDiagnostics ReadBoolMember(const rapidjson::Value& parent, uint32_t flags, std::string_view name, bool& target);

// Sets a string member of an object (a null target becomes an empty object
// first): replaces the first member of that name or appends one. The text is
// copied whole, NULs included; so is the name.
JsonDiagnostics WriteStringMember(rapidjson::Value& target, JsonAllocator& allocator, std::string_view name,
                                  std::string_view text);

}  // namespace quorvel
