/*
 * Turns the cloud state into JSON, either in full or limited to what differs from a copy the
 * caller keeps. The value passed in is request and result at once: with kFilterByRequest, just the
 * members it names are filled, and a null asks for everything below it. WriteTree and WriteView
 * describe the tree once, and a pass object decides what happens at each leaf. FullPass writes
 * live values, while DiffPass also brings the copy up to date. Errors collect their path on the
 * way up. No lock is taken here, so the caller must keep the live state stable during a call.
 */
#include "plugin/control/StateWriters.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace quorvel {

namespace {

using rapidjson::Value;

// What a node does with its working object once its members are written:
// the full writer keeps every node it was asked for, the difference writer
// only nodes that hold something.
enum class NodeEnd { Full, Diff };

JsonDiagnostics ObjectExpected(const Value& value) {
    return JsonDiagnostics::Failure("Invalid JSON syntax: waiting for an object but has " + DescribeJsonValue(value));
}

// The tree's member names are literals, so the document may refer to them.
Value NameRef(std::string_view name) {
    // No bytes are copied, so the name has to outlive the document. That also binds the names
    // passed to the exported functions below.
    return Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size())));
}

// Gives parent.MemberEnd() when the name is missing. The iterator is good until members are added
// to or removed from this parent.
Value::MemberIterator Find(Value& parent, std::string_view name) { return parent.FindMember(NameRef(name)); }

// A null parent becomes an empty object, and nothing below it is filtered
// any more; any other non-object fails.
bool ParentReady(Value& parent, uint32_t& options, JsonDiagnostics& result) {
    if (parent.IsNull()) {
        parent.SetObject();
        // options is the caller's own by-value parameter, so lifting the filter reaches that call
        // and what lies below it, but not its siblings.
        options &= ~kFilterByRequest;
        return true;
    }
    if (parent.IsObject()) return true;
    result = ObjectExpected(parent);
    return false;
}

// Replaces the member's value in its place, or appends the member.
void Store(Value& parent, Value::MemberIterator member, std::string_view name, Value& value, JsonAllocator& allocator) {
    // The iterator must come from this parent, with no member added or removed since, because
    // AddMember may move the member array.
    if (member == parent.MemberEnd()) {
        parent.AddMember(NameRef(name), value, allocator);
    } else {
        member->value = value;  // moves
    }
}

// Runs the steps in order up to the first failure.
template <class... Steps>
JsonDiagnostics InOrder(Steps&&... steps) {
    // The fold over && stops at the first step whose result is not ok, and later steps are not
    // run. The result returned is that of the last step run. Steps are passed as lambdas because
    // plain calls would all be evaluated before InOrder starts.
    JsonDiagnostics result;
    (void)(((result = steps()), result.ok) && ...);
    return result;
}

// The object node procedure. The working object starts as a copy of what the
// request put there, so that a failure leaves the parent as it was.
template <class Members>
JsonDiagnostics WriteNode(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name, NodeEnd end,
                          Members&& members) {
    JsonDiagnostics result;
    if (!ParentReady(parent, options, result)) return result;
    // Stays valid until the end, because the members are written to the separate node and parent
    // is not touched in between.
    const Value::MemberIterator member = Find(parent, name);
    Value node;
    bool filtered_by_value = false;
    // With the filter on, a missing member was not asked for and is skipped without an error. For
    // {"settings":{"wm":{"on":null}}} the copied objects keep the filter on and just "on" is
    // filled. For {"settings":null} node stays null and the whole branch is written.
    if ((options & kFilterByRequest) != 0) {
        if (member == parent.MemberEnd()) return result;
        if (!member->value.IsNull()) {
            node.CopyFrom(member->value, allocator);
            filtered_by_value = true;
        }
    }
    // Reached without a filter or with a null in the request. Whatever the parent held under this
    // name is then rebuilt from scratch.
    if (node.IsNull()) {
        node.SetObject();
        options &= ~kFilterByRequest;
    } else if (!node.IsObject()) {
        // The request holds something like {"settings":5}, which has no members to fill. The
        // parent keeps its value.
        result = ObjectExpected(node);
        result.AddPath(name);
        return result;
    }
    result = members(node, options);
    if (!result.ok) {
        // Each level adds its own name while the failure travels outwards, so the innermost name
        // is added first.
        result.AddPath(name);
        return result;
    }
    const bool empty = node.MemberCount() == 0;
    // The full writer drops a node only when the request gave an object and it ended up empty. For
    // {"settings":{"wm":{}}}, "wm" goes first, "settings" is then empty and goes too. Members with
    // names the tree does not know are left in the node, so they keep it from being empty.
    if (end == NodeEnd::Diff ? empty : (filtered_by_value && empty)) {
        if (member != parent.MemberEnd()) parent.RemoveMember(member);
    } else {
        Store(parent, member, name, node, allocator);
    }
    return result;
}

// The full writer's leaf: the live value, over whatever the request held.
template <class Make>
JsonDiagnostics FullLeaf(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name, Make make) {
    // Any type is accepted for the request's value, since it is overwritten and not read. make
    // runs after the filter check, so no value is built for a leaf that is not wanted.
    JsonDiagnostics result;
    if (!ParentReady(parent, options, result)) return result;
    const Value::MemberIterator member = Find(parent, name);
    if ((options & kFilterByRequest) != 0 && member == parent.MemberEnd()) return result;
    Value value = make();
    Store(parent, member, name, value, allocator);
    return result;
}

// The difference writer's rule on one member found (or none): a difference
// writes the live value; otherwise the request's value stays unless it is
// null or an empty object, which go.
template <class Take, class Make>
void DiffMember(Value& parent, Value::MemberIterator member, std::string_view name, JsonAllocator& allocator, Take take,
                Make make) {
    // take both compares and updates the copy, so it must run exactly once per leaf. With live 8
    // and copy 7, 8 is written and the copy becomes 8.
    if (take()) {
        Value value = make();
        Store(parent, member, name, value, allocator);
        return;
    }
    if (member == parent.MemberEnd()) return;
    const Value& given = member->value;
    // With live and copy both 7, a request of {"cur_id":null} loses the member, while {"cur_id":5}
    // keeps its 5. RemoveMember may reorder the remaining members.
    if (given.IsNull() || (given.IsObject() && given.MemberCount() == 0)) parent.RemoveMember(member);
}

template <class Take, class Make>
JsonDiagnostics DiffLeaf(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name, Take take,
                         Make make) {
    JsonDiagnostics result;
    if (!ParentReady(parent, options, result)) return result;
    const Value::MemberIterator member = Find(parent, name);
    // Returning before DiffMember leaves the copy alone. A difference the request did not ask for
    // therefore stays pending and shows up in a later call that does ask.
    if ((options & kFilterByRequest) != 0 && member == parent.MemberEnd()) return result;
    DiffMember(parent, member, name, allocator, take, make);
    return result;
}

// True, after updating the copy, when the two differ. Texts compare by
// length and bytes, lists by size and element.
template <class Copy, class Live>
bool TakeIfDiffers(Copy& copy, const Live& live) {
    if (copy == live) return false;
    copy = live;
    return true;
}

// JSON forms of the field types.
Value TextForm(const std::string& text, JsonAllocator& allocator) {
    // Copies the text into the document, so the output does not depend on the live string
    // afterwards. The explicit length keeps a NUL inside the text.
    return Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Refers to the text without copying it, so CloudWmStatusText has to return storage that outlives
// the document.
Value StatusForm(CloudWmStatus status) { return Value(rapidjson::StringRef(CloudWmStatusText(status))); }

// The real password does not enter the output. A set password appears as the placeholder and an
// unset one as an empty text, which lets a reader tell the two apart.
Value PasswordForm(const std::string& password) {
    return Value(rapidjson::StringRef(password.empty() ? "" : kPasswordPlaceholder));
}

Value ListForm(const std::vector<std::string>& list, JsonAllocator& allocator) {
    Value array(rapidjson::kArrayType);
    // Reserving the final size up front spares PushBack from growing the array, which would leave
    // the old blocks behind in a pool allocator.
    array.Reserve(static_cast<rapidjson::SizeType>(list.size()), allocator);
    for (const std::string& text : list) array.PushBack(TextForm(text, allocator), allocator);
    return array;
}

JsonDiagnostics StatusToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                             CloudWmStatus status) {
    return FullLeaf(parent, options, allocator, name, [status] { return StatusForm(status); });
}

JsonDiagnostics StatusDiffToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                                 CloudWmStatus live, CloudWmStatus& copy) {
    return DiffLeaf(
        parent, options, allocator, name, [&] { return TakeIfDiffers(copy, live); },
        [live] { return StatusForm(live); });
}

JsonDiagnostics PasswordToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                               const std::string& password) {
    return FullLeaf(parent, options, allocator, name, [&password] { return PasswordForm(password); });
}

JsonDiagnostics PasswordDiffToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                                   const std::string& live, std::string& copy) {
    // The comparison uses the real passwords, so going from one password to another writes the
    // placeholder again although the JSON text looks the same.
    return DiffLeaf(
        parent, options, allocator, name, [&] { return TakeIfDiffers(copy, live); },
        [&live] { return PasswordForm(live); });
}

// The two writers walk the one tree below; a pass says what a leaf is and
// how a node ends. `Record` is the part of the tree the pass starts from.
#define QUORVEL_FIELD(path) \
    [](auto& record) -> auto& { return record.path; }

// Leaf policy of the full writer: get picks a field out of live and the matching writer stores it.
// It holds references only, so the allocator and the record must outlive the pass.
template <class Record>
struct FullPass {
    static constexpr NodeEnd kEnd = NodeEnd::Full;
    JsonAllocator& allocator;
    const Record& live;

    template <class Get>
    JsonDiagnostics Bool(Value& parent, uint32_t options, std::string_view name, Get get) {
        return BoolToJSON(parent, options, allocator, name, get(live));
    }
    template <class Get>
    JsonDiagnostics Int64(Value& parent, uint32_t options, std::string_view name, Get get) {
        return Int64ToJSON(parent, options, allocator, name, get(live));
    }
    template <class Get>
    JsonDiagnostics Text(Value& parent, uint32_t options, std::string_view name, Get get) {
        return StringToJSON(parent, options, allocator, name, get(live));
    }
    template <class Get>
    JsonDiagnostics TextList(Value& parent, uint32_t options, std::string_view name, Get get) {
        return StringVectorToJSON(parent, options, allocator, name, get(live));
    }
    template <class Get>
    JsonDiagnostics Password(Value& parent, uint32_t options, std::string_view name, Get get) {
        return PasswordToJSON(parent, options, allocator, name, get(live));
    }
    template <class Get>
    JsonDiagnostics Status(Value& parent, uint32_t options, std::string_view name, Get get) {
        return StatusToJSON(parent, options, allocator, name, get(live));
    }
    // Opens the "vu" branch by starting a new pass over live.vu, so the view is written the same
    // way as when it is requested on its own. A member of a class template is compiled only when
    // used, so a pass over CCloudView, which WriteView never asks for View, needs no field vu.
    JsonDiagnostics View(Value& parent, uint32_t options, std::string_view name) {
        return VuToJSON(parent, options, allocator, name, live.vu);
    }
};

// Leaf policy of the difference writer. The same accessor is applied to live and to copy: its
// auto& yields a const reference for the first and a writable one for the second, so the two
// fields cannot get out of step.
template <class Record>
struct DiffPass {
    static constexpr NodeEnd kEnd = NodeEnd::Diff;
    JsonAllocator& allocator;
    const Record& live;
    Record& copy;

    template <class Get>
    JsonDiagnostics Bool(Value& parent, uint32_t options, std::string_view name, Get get) {
        // The type of the copy's field picks the overload: a bool goes through the plain
        // comparison and a SharedFlag through Get and Set.
        return BoolDiffToJSON(parent, options, allocator, name, get(live), get(copy));
    }
    template <class Get>
    JsonDiagnostics Int64(Value& parent, uint32_t options, std::string_view name, Get get) {
        return Int64DiffToJSON(parent, options, allocator, name, get(live), get(copy));
    }
    template <class Get>
    JsonDiagnostics Text(Value& parent, uint32_t options, std::string_view name, Get get) {
        return StringDiffToJSON(parent, options, allocator, name, get(live), get(copy));
    }
    template <class Get>
    JsonDiagnostics TextList(Value& parent, uint32_t options, std::string_view name, Get get) {
        return StringVectorDiffToJSON(parent, options, allocator, name, get(live), get(copy));
    }
    template <class Get>
    JsonDiagnostics Password(Value& parent, uint32_t options, std::string_view name, Get get) {
        return PasswordDiffToJSON(parent, options, allocator, name, get(live), get(copy));
    }
    template <class Get>
    JsonDiagnostics Status(Value& parent, uint32_t options, std::string_view name, Get get) {
        return StatusDiffToJSON(parent, options, allocator, name, get(live), get(copy));
    }
    JsonDiagnostics View(Value& parent, uint32_t options, std::string_view name) {
        // Starts a new pass with both views, so the copy's vu is updated in place.
        return VuDiffToJSON(parent, options, allocator, name, live.vu, copy.vu);
    }
};

// vu.settings.wm, over a CCloudView.
template <class Pass>
JsonDiagnostics WriteView(Value& parent, uint32_t options, std::string_view name, Pass& pass) {
    // The JSON nesting comes from the WriteNode calls and the fields from the accessors, and the
    // two need not match: "error" sits under vu.settings.wm but is a direct field of the view.
    JsonAllocator& a = pass.allocator;
    constexpr NodeEnd end = Pass::kEnd;
    // Every level gets its own options as o, which hides the outer one. Use the innermost o for
    // what is written inside, since a null in the request lifts the filter from that level down.
    return WriteNode(parent, options, a, name, end, [&](Value& vu, uint32_t o) {
        return WriteNode(vu, o, a, "settings", end, [&](Value& settings, uint32_t o) {
            return WriteNode(settings, o, a, "wm", end, [&](Value& wm, uint32_t o) {
                // In a newly built node the members appear in this order. Adding a field takes one
                // line here and serves both writers.
                return InOrder(
                    [&] { return pass.Bool(wm, o, "online_possible", QUORVEL_FIELD(online_possible)); },
                    [&] { return pass.Status(wm, o, "status", QUORVEL_FIELD(status)); },
                    [&] { return pass.Bool(wm, o, "error", QUORVEL_FIELD(error)); },
                    [&] { return pass.Bool(wm, o, "display_error", QUORVEL_FIELD(display_error)); },
                    [&] { return pass.Int64(wm, o, "cur_id", QUORVEL_FIELD(cur_id)); },
                    [&] { return pass.Text(wm, o, "cur_channel", QUORVEL_FIELD(cur_channel)); },
                    [&] { return pass.TextList(wm, o, "channels_name", QUORVEL_FIELD(channels_name)); },
                    [&] { return pass.Bool(wm, o, "showstatus", QUORVEL_FIELD(showstatus)); },
                    [&] {
                        // "show" is a JSON object of its own, yet the record is still the whole
                        // view, hence the accessors starting with show.
                        return WriteNode(wm, o, a, "show", end, [&](Value& show, uint32_t o) {
                            return InOrder(
                                [&] { return pass.Bool(show, o, "online_select", QUORVEL_FIELD(show.online_select)); },
                                [&] { return pass.Bool(show, o, "login", QUORVEL_FIELD(show.login)); },
                                [&] { return pass.Bool(show, o, "password", QUORVEL_FIELD(show.password)); },
                                [&] { return pass.Bool(show, o, "channelname", QUORVEL_FIELD(show.channelname)); },
                                [&] { return pass.Bool(show, o, "online_mode", QUORVEL_FIELD(show.online_mode)); });
                        });
                    });
            });
        });
    });
}

// The whole tree, over a CCloudState: settings, vu, status.
template <class Pass>
JsonDiagnostics WriteTree(Value& output, uint32_t options, Pass& pass) {
    JsonDiagnostics result;
    // Must happen before the three branches. If the first branch turned a null output into an
    // object, it would lift the filter just for itself, and "vu" and "status" would then count as
    // not asked for.
    if (!ParentReady(output, options, result)) return result;
    JsonAllocator& a = pass.allocator;
    constexpr NodeEnd end = Pass::kEnd;
    result = InOrder(
        [&] {
            return WriteNode(output, options, a, "settings", end, [&](Value& settings, uint32_t o) {
                return WriteNode(settings, o, a, "wm", end, [&](Value& wm, uint32_t o) {
                    return InOrder(
                        [&] { return pass.Bool(wm, o, "on", QUORVEL_FIELD(settings.on)); },
                        [&] { return pass.Text(wm, o, "channelname", QUORVEL_FIELD(settings.channelname)); },
                        [&] { return pass.Bool(wm, o, "online_mode", QUORVEL_FIELD(settings.online_mode)); },
                        [&] { return pass.Text(wm, o, "online_login", QUORVEL_FIELD(settings.online_login)); },
                        [&] { return pass.Password(wm, o, "online_passwd", QUORVEL_FIELD(settings.online_passwd)); });
                });
            });
        },
        [&] { return pass.View(output, options, "vu"); },
        [&] {
            return WriteNode(output, options, a, "status", end, [&](Value& status, uint32_t o) {
                return pass.Text(status, o, "version", QUORVEL_FIELD(status.version));
            });
        });
    // Null tells the caller that there is nothing to report, such as a difference run without
    // changes. A null passed back in as the next request asks for the whole tree, since it lifts
    // the filter.
    if (result.ok && output.MemberCount() == 0) output.SetNull();
    return result;
}

#undef QUORVEL_FIELD

}  // namespace

// Looks for the list's plain name first and, failing that, for the first member of the form
// "name[index". Gives MemberEnd when neither exists. index_text points into the member's name, so
// it must be used before that member is changed or moved.
IndexedMember FindMemberOrIndexed(Value& parent, std::string_view list_name) {
    IndexedMember found;
    found.member = parent.MemberEnd();
    const Value::MemberIterator exact = Find(parent, list_name);
    if (exact != parent.MemberEnd()) {
        found.member = exact;
        return found;
    }
    for (Value::MemberIterator member = parent.MemberBegin(); member != parent.MemberEnd(); ++member) {
        const std::string_view name(member->name.GetString(), member->name.GetStringLength());
        // For the list "channels_name" the name "channels_name[2]" passes: it is longer than 13
        // characters and has '[' at position 13. The size test comes first so that the position
        // exists.
        if (name.size() <= list_name.size() || !name.starts_with(list_name) || name[list_name.size()] != '[') {
            continue;
        }
        // RapidJSON ends every string with a NUL, which stops strtoll at the
        // latest. The whole signed 64-bit range is an index; past it the
        // number is out of range rather than clamped.
        const char* digits = member->name.GetString() + list_name.size() + 1;
        char* after = nullptr;
        // strtoll sets errno on a range error but does not clear it on success, so an older ERANGE
        // would be mistaken for its own.
        errno = 0;
        const long long index = std::strtoll(digits, &after, 10);
        // No number follows the bracket, as in "channels_name[x]", so the search goes on with the
        // next member.
        if (after == digits) continue;
        const bool out_of_range = errno == ERANGE;
        std::string_view text(digits, static_cast<std::size_t>(after - digits));
        // strtoll skips leading white space, so it is removed from the text as well. min keeps the
        // count within the text if find_first_not_of finds nothing and gives npos.
        text.remove_prefix(std::min(text.find_first_not_of(" \t\n\v\f\r"), text.size()));
        found.member = member;
        found.index = index;
        found.out_of_range = out_of_range;
        found.index_text = text;
        return found;
    }
    return found;
}

// The result is one character longer than live and so can never equal it. The next difference run
// that covers this field will write it.
void MakeDifferentString(std::string& copy, const std::string& live) { copy = live + "!"; }

// output carries the request in and the result out. With kFilterByRequest unset or a null output
// the whole tree is written.
JsonDiagnostics StateToJSON(Value& output, const CCloudState& live, uint32_t options, JsonAllocator& allocator) {
    FullPass<CCloudState> pass{allocator, live};
    return WriteTree(output, options, pass);
}

// Writes the view below parent under the given name. It serves both direct callers and the "vu"
// branch of the whole tree.
JsonDiagnostics VuToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                         const CCloudView& view) {
    FullPass<CCloudView> pass{allocator, view};
    return WriteView(parent, options, name, pass);
}

JsonDiagnostics BoolToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                           bool field) {
    return FullLeaf(parent, options, allocator, name, [field] { return Value(field); });
}

JsonDiagnostics Int64ToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                            int64_t field) {
    return FullLeaf(parent, options, allocator, name, [field] { return Value(field); });
}

JsonDiagnostics StringToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                             const std::string& field) {
    // Capturing by reference is fine because FullLeaf runs the lambda before it returns.
    return FullLeaf(parent, options, allocator, name, [&] { return TextForm(field, allocator); });
}

// Works like FullLeaf but also accepts one indexed element. For a list of three,
// "channels_name[1]" receives the second text, while "channels_name[3]" fails with "JSON bad index
// 3 in a vector of size 3".
JsonDiagnostics StringVectorToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                                   const std::vector<std::string>& field) {
    JsonDiagnostics result;
    if (!ParentReady(parent, options, result)) return result;
    const IndexedMember found = FindMemberOrIndexed(parent, name);
    if (found.member == parent.MemberEnd()) {
        // Without a filter a missing list is no reason to stop: it is appended further down.
        if ((options & kFilterByRequest) != 0) return result;
    } else if (found.out_of_range || found.index >= 0) {
        // The cast to unsigned comes after the test for a negative index. An index outside 64 bits
        // skips the comparison, because its number is not meaningful.
        if (!found.out_of_range && static_cast<uint64_t>(found.index) < field.size()) {
            found.member->value = TextForm(field[static_cast<std::size_t>(found.index)], allocator);
            return result;
        }
        // For an index past 64 bits the text from the request is quoted, as the parsed number
        // would just show the limit.
        const std::string index = found.out_of_range ? std::string(found.index_text) : std::to_string(found.index);
        result = JsonDiagnostics::Failure("JSON bad index " + index + " in a vector of size " +
                                          std::to_string(field.size()));
        result.AddPath(name);
        return result;
    }
    // Reached for the plain name, a missing member or a negative index. With a negative index the
    // whole list is stored under the name the request used.
    Value array = ListForm(field, allocator);
    Store(parent, found.member, name, array, allocator);
    return result;
}

// Writes what changed since copy was last brought up to date and updates copy as it goes. Calling
// it again with the same copy and an unchanged live state finds no difference in the fields
// already written.
JsonDiagnostics StateDiffToJSON(Value& output, const CCloudState& live, CCloudState& copy, uint32_t options,
                                JsonAllocator& allocator) {
    DiffPass<CCloudState> pass{allocator, live, copy};
    return WriteTree(output, options, pass);
}

// The view's counterpart of StateDiffToJSON. live.vu and copy.vu arrive here when the whole tree
// is written.
JsonDiagnostics VuDiffToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                             const CCloudView& live, CCloudView& copy) {
    DiffPass<CCloudView> pass{allocator, live, copy};
    return WriteView(parent, options, name, pass);
}

JsonDiagnostics BoolDiffToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                               bool live, bool& copy) {
    return DiffLeaf(
        parent, options, allocator, name, [&] { return TakeIfDiffers(copy, live); }, [live] { return Value(live); });
}

JsonDiagnostics BoolDiffToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                               bool live, SharedFlag& copy) {
    return DiffLeaf(
        parent, options, allocator, name,
        [&] {
            // Goes through Get and Set instead of TakeIfDiffers, which needs a direct comparison
            // and assignment between the two types.
            if (copy.Get() == live) return false;
            copy.Set(live);
            return true;
        },
        [live] { return Value(live); });
}

JsonDiagnostics Int64DiffToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                                int64_t live, int64_t& copy) {
    return DiffLeaf(
        parent, options, allocator, name, [&] { return TakeIfDiffers(copy, live); }, [live] { return Value(live); });
}

JsonDiagnostics StringDiffToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                                 const std::string& live, std::string& copy) {
    return DiffLeaf(
        parent, options, allocator, name, [&] { return TakeIfDiffers(copy, live); },
        [&] { return TextForm(live, allocator); });
}

// Compares the list as a whole and writes all of it even if a single element differs. It calls
// DiffMember itself because DiffLeaf would look for the plain name alone.
JsonDiagnostics StringVectorDiffToJSON(Value& parent, uint32_t options, JsonAllocator& allocator, std::string_view name,
                                       const std::vector<std::string>& live, std::vector<std::string>& copy) {
    JsonDiagnostics result;
    if (!ParentReady(parent, options, result)) return result;
    const IndexedMember found = FindMemberOrIndexed(parent, name);
    if (found.member == parent.MemberEnd() && (options & kFilterByRequest) != 0) return result;
    // The copy is tracked per list and not per element, so an indexed request is refused before
    // the copy is touched. An index of -1 stands for a plain name or no member at all.
    if (found.out_of_range || found.index != -1) {
        return JsonDiagnostics::Failure("Indexing is not possible for checking changes");
    }
    DiffMember(
        parent, found.member, name, allocator, [&] { return TakeIfDiffers(copy, live); },
        [&] { return ListForm(live, allocator); });
    return result;
}

}  // namespace quorvel
