// The read and write side of the control protocol: get, change (with the
// client copies) and set (with undo), and the settings reader behind set.

#include <rapidjson/document.h>

#include <cstring>

#include "plugin/control/CloudProcessing.hpp"
#include "plugin/control/ControlProtocol.hpp"
#include "plugin/control/StateWriters.hpp"
#include "plugin/host/Logging.hpp"

namespace quorvel {

namespace {

using rapidjson::Value;

JsonDiagnostics NotAnObject(const Value& value) {
    return JsonDiagnostics::Failure(" JSON is not an object but " + DescribeJsonValue(value));
}

// A member given as null counts as not given, matching the typed readers, which leave the target
// alone on null. The value must already be an object, which ReadSettingsJSON checks before it
// calls ReadWm.
bool Given(const Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && !member->value.IsNull();
}

// The undo record's settings.wm, made on first use.
Value& UndoMembers(rapidjson::Document& undo) {
    JsonAllocator& allocator = undo.GetAllocator();
    if (!undo.IsObject()) {
        // AddMember moves its value and leaves the source null, so the tree is built from the
        // inside out: "wm" goes into "settings" before "settings" goes into the document.
        Value wm(rapidjson::kObjectType);
        Value settings(rapidjson::kObjectType);
        settings.AddMember("wm", wm, allocator);
        undo.SetObject().AddMember("settings", settings, allocator);
    }
    // Looked up again because the local values were emptied by the moves; the reference has to
    // point into the document itself.
    return undo["settings"]["wm"];
}

// Every client's copy must differ from the live tree in every member, so
// that the difference pass of a resend-all takes each member it passes.
void MarkDifferent(CCloudState& copy, const CCloudState& live) {
    copy.settings.on = !live.settings.on;
    MakeDifferentString(copy.settings.channelname, live.settings.channelname);
    copy.settings.online_mode = !live.settings.online_mode;
    MakeDifferentString(copy.settings.online_login, live.settings.online_login);
    MakeDifferentString(copy.settings.online_passwd, live.settings.online_passwd);

    const CCloudView& view = live.vu;
    CCloudView& marked = copy.vu;
    marked.online_possible = !view.online_possible;
    // Any value other than the live one will do: Off serves for every live status except Off
    // itself, which gets InvalidOutput.
    marked.status = view.status == CloudWmStatus::Off ? CloudWmStatus::InvalidOutput : CloudWmStatus::Off;
    marked.error = !view.error;
    marked.display_error = !view.display_error;
    // Wraps instead of overflowing at the largest identifier.
    marked.cur_id = static_cast<int64_t>(static_cast<uint64_t>(view.cur_id) + 1);
    MakeDifferentString(marked.cur_channel, view.cur_channel);
    // A different length is enough to make the lists unequal: an empty live list is matched with
    // one empty name, a list of three names with an empty list.
    if (view.channels_name.empty()) {
        marked.channels_name.resize(1);
    } else {
        marked.channels_name.clear();
    }
    marked.showstatus = !view.showstatus;
    marked.show.online_select = !view.show.online_select;
    marked.show.login = !view.show.login;
    marked.show.password = !view.show.password;
    marked.show.channelname = !view.show.channelname;
    marked.show.online_mode = !view.show.online_mode;

    MakeDifferentString(copy.status.version, live.status.version);
}

// settings.wm of a set request, member by member in the order of the tree.
JsonDiagnostics ReadWm(const Value& wm, CCloudSettings& target, rapidjson::Document* undo, PlaceholderRule rule) {
    // Records a field's previous value before a member given for it is read.
    auto remember = [&](const char* name, auto previous) {
        // Without an undo record, or for a member the request leaves out, nothing is recorded, so
        // a later revert touches only fields the request named.
        if (undo == nullptr || !Given(wm, name)) return;
        // The name is referenced, not copied, which holds because the callers pass string
        // literals. The previous value is produced only here, after the check above, so an
        // unrecorded field costs no copy.
        UndoMembers(*undo).AddMember(rapidjson::StringRef(name), previous(undo->GetAllocator()), undo->GetAllocator());
    };
    auto text = [](const std::string& field) {
        return [&field](JsonAllocator& allocator) {
            // Copies the text into the undo document's allocator, since the read that follows may
            // overwrite the field.
            return Value(field.data(), static_cast<rapidjson::SizeType>(field.size()), allocator);
        };
    };
    auto flag = [](bool field) {
        return [field](JsonAllocator&) {
            return Value(field);
        };
    };

    JsonDiagnostics result;
    bool on = target.on;
    remember("on", flag(on));
    if (!result.Merge(ReadBoolMember(wm, 0, "on", on)).ok) return result;
    target.on = on;
    remember("channelname", text(target.channelname));
    if (!result.Merge(ReadStringMember(wm, 0, "channelname", target.channelname)).ok) return result;
    remember("online_mode", flag(target.online_mode));
    if (!result.Merge(ReadBoolMember(wm, 0, "online_mode", target.online_mode)).ok) return result;
    remember("online_login", text(target.online_login));
    if (!result.Merge(ReadStringMember(wm, 0, "online_login", target.online_login)).ok) return result;

    if (rule == PlaceholderRule::KeepsPassword) {
        const auto password = wm.FindMember("online_passwd");
        // The comparison stops at the first NUL, as the string reader does. The return comes
        // before the password is remembered, so the undo record has no entry for a password that
        // was not touched.
        if (password != wm.MemberEnd() && password->value.IsString() &&
            std::strcmp(password->value.GetString(), kPasswordPlaceholder) == 0) {
            return result;
        }
    }
    remember("online_passwd", text(target.online_passwd));
    result.Merge(ReadStringMember(wm, 0, "online_passwd", target.online_passwd));
    return result;
}

}  // namespace

// Fields are written as they are read, so a failure can leave earlier ones changed; undoing that
// is the caller's job. For "vu" and "status" mere presence counts, even with a null value, and the
// check comes last, when the settings have already been written.
JsonDiagnostics ReadSettingsJSON(const Value& argument, CCloudState& target, rapidjson::Document* undo,
                                 PlaceholderRule rule) {
    if (argument.IsNull()) return {};
    if (!argument.IsObject()) return NotAnObject(argument);

    const auto settings = argument.FindMember("settings");
    if (settings != argument.MemberEnd() && !settings->value.IsNull()) {
        if (!settings->value.IsObject()) {
            JsonDiagnostics failure = NotAnObject(settings->value);
            failure.AddPath("settings");
            return failure;
        }
        const auto wm = settings->value.FindMember("wm");
        if (wm != settings->value.MemberEnd() && !wm->value.IsNull()) {
            JsonDiagnostics result =
                wm->value.IsObject() ? ReadWm(wm->value, target.settings, undo, rule) : NotAnObject(wm->value);
            if (!result.ok) {
                // Path elements are added innermost first: a failure at "on" gets "wm" and then
                // "settings", and is printed as "settings.wm.on".
                result.AddPath("wm");
                result.AddPath("settings");
                return result;
            }
        }
    }
    // The view and the plug-in's own facts are not the client's to set.
    if (argument.HasMember("vu") || argument.HasMember("status")) return JsonDiagnostics::Failure("");
    return {};
}

// The value is both the filter and the answer, as the full writer works in place. The mutex is
// held only while the tree is written; the refresh runs before it is taken and the log line after
// it is released.
JsonDiagnostics CCloudProcessing::GetJSON(Value& value, JsonAllocator& allocator, uint32_t options) {
    RefreshEngineStatus(false);
    JsonDiagnostics result;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        result = StateToJSON(value, state_, options, allocator);
    }
    if (!result.ok) QUORVEL_LOG(ERROR, "GetJSON:" << result.ErrorText());
    return result;
}

// One lock spans the comparison, the update of the client's copy and, for a resend-all, the full
// answer, so all of them see the same live tree.
JsonDiagnostics CCloudProcessing::DiffToJSON(CCloudState& copy, Value& value, uint32_t options,
                                             JsonAllocator& allocator, bool resend_all) {
    RefreshEngineStatus(false);
    JsonDiagnostics result;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        if (!resend_all) {
            result = StateDiffToJSON(value, state_, copy, options, allocator);
        } else {
            // The difference pass brings the filtered members of the copy up
            // to date; the answer is the full tree, filtered the same way.
            Value scratch(value, allocator);
            // With a filter, members the request did not name stay marked as different, so a later
            // "change" still reports them to this client.
            MarkDifferent(copy, state_);
            // Runs on the scratch value because the writer replaces the filter with its answer,
            // and the full writer below still needs the request's filter intact.
            result = StateDiffToJSON(scratch, state_, copy, options, allocator);
            if (result.ok) result = StateToJSON(value, state_, options, allocator);
        }
    }
    if (!result.ok) QUORVEL_LOG(ERROR, "DiffToJSON:" << result.ErrorText());
    return result;
}

// Applies the request to the live tree first and then to the requesting client's copy. If client A
// sets "on" to true, both hold true and A's next "change" omits it, while client B's copy still
// holds false and B is told.
JsonDiagnostics CCloudProcessing::SetJSON(const Value& argument, CCloudState& copy) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    rapidjson::Document undo;
    JsonDiagnostics result = ReadSettingsJSON(argument, state_, &undo, PlaceholderRule::KeepsPassword);
    if (result.ok) {
        // The copy is touched only once the live tree has accepted the whole argument, so a
        // rejected request leaves it as it was.
        const JsonDiagnostics reference = ReadSettingsJSON(argument, copy, nullptr, PlaceholderRule::KeepsPassword);
        if (!reference.ok) {
            QUORVEL_LOG(ERROR, "CCloudProcessing::SetJSON for reference unexpected error:" << reference.ErrorText());
            return reference;
        }
        result.Merge(reference);
    } else {
        QUORVEL_LOG(VERB5, "SetJSON setting back already made changes because error");
        // Take "on" false and a request with "on": true and "channelname": 5. "on" is written,
        // "channelname" fails, and the undo record puts "on" back to false. If no field was
        // recorded the document is still null, which the reader accepts as nothing to do. IsText
        // matters when the previous password happens to equal the placeholder: it is then restored
        // like any other text.
        const JsonDiagnostics revert = ReadSettingsJSON(undo, state_, nullptr, PlaceholderRule::IsText);
        if (!revert.ok) {
            QUORVEL_LOG(ERROR, "CCloudProcessing::SetJSON failed in cancel while reverting started changes:"
                                   << revert.ErrorText());
        }
    }
    // Told after every request, changed or not; the lock is already held.
    if (ProcessingEngine* engine = Engine()) engine->OnSettingsChanged();
    return result;
}

}  // namespace quorvel
