#pragma once

// The writers of the instance state tree into JSON.
//
// The full writer answers "get": the whole tree, or only what the request
// names. The difference writer answers "change": only the members whose live
// value differs from what one client was last sent, bringing that client's
// copy up to date as it goes, so that each change reaches each client once.
//
// Both work in place on the caller's value: before the call it is null or,
// when filtering, a copy of the request's argument; afterwards it holds the
// answer (null when nothing is left). Members the writers do not know stay
// as the request gave them. A password is never written in clear.
//
// Callers hold the control mutex of the instance for the whole call.

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/control/CloudState.hpp"
#include "plugin/control/JsonDiagnostics.hpp"

namespace quorvel {

// Writer options. Only the filter changes what the writers do; the resend-all
// bit marks the full answer of a resend-all change and is otherwise ignored.
inline constexpr uint32_t kFilterByRequest = 0x1;
inline constexpr uint32_t kResendAll = 0x20;

// The full writer: the tree into `output`.
JsonDiagnostics StateToJSON(rapidjson::Value& output, const CCloudState& live, uint32_t options,
                            JsonAllocator& allocator);
// The "vu" node and everything below it.
JsonDiagnostics VuToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                         const CCloudView& view);

// One leaf each. Member names must outlive the document (the tree's fixed
// names are string literals).
JsonDiagnostics BoolToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                           bool field);
JsonDiagnostics Int64ToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                            int64_t field);
JsonDiagnostics StringToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator,
                             std::string_view name, const std::string& field);
// A request member named like "channels_name[2]" asks for one element.
JsonDiagnostics StringVectorToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator,
                                   std::string_view name, const std::vector<std::string>& field);

// The difference writer: the members of `live` that differ from `copy` into
// `output`, and `copy` updated member by member (updates made before a
// failure stay).
JsonDiagnostics StateDiffToJSON(rapidjson::Value& output, const CCloudState& live, CCloudState& copy, uint32_t options,
                                JsonAllocator& allocator);
JsonDiagnostics VuDiffToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator,
                             std::string_view name, const CCloudView& live, CCloudView& copy);
JsonDiagnostics BoolDiffToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator,
                               std::string_view name, bool live, bool& copy);
JsonDiagnostics BoolDiffToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator,
                               std::string_view name, bool live, SharedFlag& copy);
JsonDiagnostics Int64DiffToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator,
                                std::string_view name, int64_t live, int64_t& copy);
JsonDiagnostics StringDiffToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator,
                                 std::string_view name, const std::string& live, std::string& copy);
// Refuses an element request: a change is reported for the whole list.
JsonDiagnostics StringVectorDiffToJSON(rapidjson::Value& parent, uint32_t options, JsonAllocator& allocator,
                                       std::string_view name, const std::vector<std::string>& live,
                                       std::vector<std::string>& copy);

// The member of exactly `list_name` (index -1), else the first member named
// `list_name` + "[" + a decimal integer (blanks before it allowed, anything
// after it ignored), with that integer; else no member and -1. A number
// beyond 64 bits is found but out of range.
struct IndexedMember {
    rapidjson::Value::MemberIterator member;  // the parent's MemberEnd() when none
    int64_t index = -1;
    bool out_of_range = false;
    std::string_view index_text;  // the digits as the request gave them
};
IndexedMember FindMemberOrIndexed(rapidjson::Value& parent, std::string_view list_name);

// The live text followed by "!": a client copy's text that differs for sure.
void MakeDifferentString(std::string& copy, const std::string& live);

}  // namespace quorvel
