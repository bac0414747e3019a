// Any bytes as one control request of a client, then a "change" and a "get"
// of the same client. Beyond the sanitizers it checks what a control client
// and the host rely on: every answer is one JSON object, a "change" right
// after a "change" reports nothing, the settings that "get" shows set back
// unchanged, and neither an answer nor a log line shows the password.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "../../tests/IdleInstance.hpp"
#include "plugin/control/CloudProcessing.hpp"
#include "plugin/host/JsonParse.hpp"
#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"

namespace {

using namespace quorvel;

constexpr char kPasswordMark[] = "pw-\x01mark\x02-pw";

// Off while the input itself holds the mark: it may echo it back.
bool g_check_log = true;

void CheckLogLine(int, const char* text) {
    if (g_check_log && std::strstr(text, kPasswordMark) != nullptr) std::abort();
}

using FuzzInstance = control_test::IdleInstance;

// One JSON object with at least one member; the password only when allowed.
rapidjson::Document CheckAnswer(const std::string& answer, bool may_show_mark) {
    rapidjson::Document document;
    if (ParseJsonBounded(document, answer).IsError()) std::abort();
    if (!document.IsObject() || document.MemberCount() == 0) std::abort();
    if (!may_show_mark && answer.find(kPasswordMark) != std::string::npos) std::abort();
    return document;
}

std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        InstallHostLogCallback(&CheckLogLine);
        SetLogLevel(DEBUG);
        return true;
    }();
    (void)ready;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool has_mark = input.find(kPasswordMark) != std::string_view::npos;
    g_check_log = !has_mark;

    FuzzInstance instance;
    {
        std::lock_guard<std::mutex> lock(instance.ControlMutex());
        CCloudState& live = instance.State();
        live.settings.online_passwd = kPasswordMark;
        live.settings.channelname = "b";
        live.vu.channels_name = {"a", "b"};
        live.vu.status = static_cast<CloudWmStatus>(18);
    }
    CCloudState copy;
    bool resend_all = (size % 2) == 0;  // either kind of first change
    bool changed = false;
    CheckAnswer(instance.ProcessJson(input, copy, resend_all, changed), has_mark);

    // A change, and a change right after it that finds nothing new.
    CheckAnswer(instance.ProcessJson(R"({"change":null})", copy, resend_all, changed), false);
    if (instance.ProcessJson(R"({"change":null})", copy, resend_all, changed) != R"({"change":null})") std::abort();

    // What get shows of the settings, set back, changes nothing.
    const rapidjson::Document got =
        CheckAnswer(instance.ProcessJson(R"({"get":null})", copy, resend_all, changed), false);
    if (!got.HasMember("get") || !got["get"].IsObject() || !got["get"].HasMember("settings")) std::abort();
    CCloudSettings before;
    {
        std::lock_guard<std::mutex> lock(instance.ControlMutex());
        before = instance.State().settings;
    }
    const std::string set_back = R"({"set":{"settings":)" + Compact(got["get"]["settings"]) + "}}";
    if (instance.ProcessJson(set_back, copy, resend_all, changed) != R"({"OK":{"command":"set"}})") std::abort();
    {
        std::lock_guard<std::mutex> lock(instance.ControlMutex());
        if (!(instance.State().settings == before)) std::abort();
    }
    if (instance.ProcessJson(R"({"change":null})", copy, resend_all, changed) != R"({"change":null})") std::abort();
    return 0;
}
