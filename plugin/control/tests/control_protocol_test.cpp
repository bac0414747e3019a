/*
 * Sends request texts to an instance through a Client and compares the answers with exact texts,
 * so member order and spacing count as much as the values. The tests cover reading with get,
 * writing with set and reporting differences with change. Clients of one instance share its state,
 * while each has a context with its own copy of that state. A change answer is the difference from
 * that copy, so earlier calls of the same client decide what it holds. Log lines are captured at a
 * chosen level and counted afterwards.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "ControlTestSupport.hpp"
#include "plugin/control/ControlProtocol.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "plugin/control/VariablesDescription.hpp"

namespace {

using namespace quorvel;
using control_test::CaptureLog;
using control_test::Client;
using control_test::LogLines;
using control_test::TestInstance;

// The settings of a fresh instance as get writes them. A setting that is added or moved has to be
// mirrored here, because the answers are compared as text. The empty password shows as empty; a
// placeholder takes its place once a password is set.
const std::string kSettingsWm =
    R"({"on":false,"channelname":"","online_mode":false,"online_login":"","online_passwd":""})";
const std::string kVu =
    R"({"settings":{"wm":{"online_possible":false,"status":"Off","error":false,"display_error":false,"cur_id":0,)"
    R"("cur_channel":"","channels_name":[],"showstatus":false,)"
    R"("show":{"online_select":true,"login":true,"password":true,"channelname":true,"online_mode":true}}}})";
const std::string kStatus = R"({"version":"1.2.0"})";
// The answer to a filter of null: settings, then vu, then status. A filter that names members is
// answered in the order of the request instead, as the case asking for status before settings
// shows.
const std::string kTree = R"({"settings":{"wm":)" + kSettingsWm + R"(},"vu":)" + kVu + R"(,"status":)" + kStatus + "}";
const std::string kBadJson = kBadJsonAnswer;
const std::string kInfo =
    R"({"product":"PRAXON Quorvel.RQ","version":"1.2.0","title":"Quorvel.RQ","use_presets":false,"use_undoredo":false})";

class ControlProtocolTest : public ::testing::Test {
protected:
    // Members are built before the constructor body runs, so capturing starts after instance_
    // exists and what its construction logs is not part of the record.
    ControlProtocolTest() { CaptureLog(DEBUG); }
    TestInstance instance_{false, Parameters{}};
};

TEST_F(ControlProtocolTest, RequestsAndTheirAnswers) {
    // Two depths on either side of the nesting limit: 200 levels must come back unchanged, 100,000
    // must be refused like any other unreadable text.
    const std::string deep = R"({"get":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    const std::string nested = std::string(200, '[') + std::string(200, ']');
    struct Case {
        std::string request;
        std::string answer;
    };
    // Unreadable text and anything but a non-empty object give kBadJson. A leading byte order mark
    // is skipped and text after a NUL is ignored; that NUL is appended as a char because one
    // inside a literal would end the std::string made from it. An unknown name standing alone is
    // refused, as with GET, but after a known command it is echoed with its value, as with "x":1
    // and "b":[2].
    const Case cases[] = {
        {"", kBadJson},
        {"[]", kBadJson},
        {"{}", kBadJson},
        {"3", kBadJson},
        {R"({"get":null}{"get":null})", kBadJson},
        {R"({"get":null,})", kBadJson},
        {R"({"get":NaN})", kBadJson},
        {deep, kBadJson},
        {R"({"get":null})", R"({"get":)" + kTree + "}"},
        {"\xEF\xBB\xBF"
         R"({"get":null})",
         R"({"get":)" + kTree + "}"},
        {std::string(R"({"get":null})") + '\0' + "trailing", R"({"get":)" + kTree + "}"},
        {R"( {"get":null,"x":1} )", R"({"get":)" + kTree + R"(,"x":1})"},
        {R"({"get":{"vu":null}})", R"({"get":{"vu":)" + kVu + "}}"},
        {R"({"get":{"settings":{"wm":{"on":null}}}})", R"({"get":{"settings":{"wm":{"on":false}}}})"},
        {R"({"get":{"x":)" + nested + "}}", R"({"get":{"x":)" + nested + "}}"},
        {R"({"get":{"status":null,"settings":null}})",
         R"({"get":{"status":)" + kStatus + R"(,"settings":{"wm":)" + kSettingsWm + "}}}"},
        {R"({"get":"abc"})",
         R"j({"ERROR":{"command":"get","message":"Invalid JSON syntax: waiting for an object but has String (\"abc\")"}})j"},
        {R"({"get":{"settings":{"wm":3.5}}})",
         R"({"ERROR":{"command":"get","message":"Invalid JSON syntax: waiting for an object but has Number (3.5) in settings.wm"}})"},
        {R"({"GET":null})", R"({"ERROR":{"command":"GET","message":"unknown command"}})"},
        {R"({"a\"b\n\u0001":null})", R"({"ERROR":{"command":"a\"b\n\u0001","message":"unknown command"}})"},
        {R"({"_image":123})", R"({"_image":""})"},
        {R"({"_ico":{"a":1},"b":[2]})", R"({"_ico":"","b":[2]})"},
        {R"({"_info":[1,2]})", R"({"_info":)" + kInfo + "}"},
        {R"({"_vars_xml":null})", R"({"_vars_xml":)" + QuoteJsonString(GetVarsXMLText()) + "}"},
        {R"({"set":null})", R"({"OK":{"command":"set"}})"},
        {R"({"set":{}})", R"({"OK":{"command":"set"}})"},
    };
    for (const Case& c : cases) {
        // A new client for each row keeps the contexts apart, but the instance is shared. Rows
        // must therefore leave the state at its defaults, which holds for set with null or {}.
        Client client(instance_);
        // The label is cut to 80 characters because the deep request is over 200,000 long.
        EXPECT_EQ(client.Ask(c.request), c.answer) << c.request.substr(0, 80);
    }
}

TEST_F(ControlProtocolTest, RefusedRequestsAreLoggedWithoutAPassword) {
    CaptureLog(VERB3);
    Client client(instance_);
    // The text breaks off after the password, so parsing fails while the password is already in
    // it. At 51 bytes it must be logged as "(51 bytes" and not by its content.
    const std::string secret = R"({"set":{"settings":{"wm":{"online_passwd":"hunter2")";
    EXPECT_EQ(client.Ask(secret), kBadJson);
    EXPECT_EQ(client.Ask("{"), kBadJson);
    EXPECT_EQ(client.Ask("[1]"), kBadJson);
    EXPECT_EQ(client.Ask(std::string_view()), kBadJson);
    for (const lumo::host::LogLine& line : lumo::host::LogRecorder::Instance().Lines()) {
        EXPECT_EQ(line.text.find("hunter2"), std::string::npos) << line.text;
    }
    // Four refused requests, four warnings. The next two lines tie one warning to "{" and one to
    // "[1]", which parses but is no object.
    EXPECT_EQ(LogLines(WARN, " ProcessJson parse error: ").size(), 4u);
    EXPECT_EQ(LogLines(WARN, " ProcessJson parse error: Missing a name for object member.").size(), 1u);
    EXPECT_EQ(LogLines(WARN, " ProcessJson parse error: not a non-empty JSON object").size(), 1u);
    EXPECT_EQ(LogLines(VERB3, "  message was: (" + std::to_string(secret.size()) + " bytes").size(), 1u);
    // A count of one also shows that the request with the password was not logged as text, since
    // that one starts with a brace too. The null string_view is written as "(null)".
    EXPECT_EQ(LogLines(VERB3, "  message was: {").size(), 1u);
    EXPECT_EQ(LogLines(VERB3, "  message was: [1]").size(), 1u);
    EXPECT_EQ(LogLines(VERB3, "  message was: (null)").size(), 1u);

    // Below VERB3 the request is not logged at all.
    CaptureLog(INFO);
    client.Ask("{");
    // The calls above left four VERB3 lines, so this holds only because CaptureLog starts again
    // from an empty record.
    EXPECT_TRUE(LogLines(VERB3).empty());
}

// A set that fails at any point must leave the settings as they were, including members read
// before the bad one.
TEST_F(ControlProtocolTest, SetAppliesAllOrNothing) {
    struct Case {
        const char* request;
        const char* answer;
        bool channel_set;  // whether the channel is "new" afterwards
    };
    const Case cases[] = {
        {R"({"set":{"settings":{"wm":{"on":true,"channelname":5}}}})",
         R"({"ERROR":{"command":"set","message":" JSON is not a String but Number (5) in settings.wm.channelname"}})",
         false},
        {R"({"set":{"settings":{"wm":{"on":true,"channelname":"new","online_mode":true,"online_login":"u","online_passwd":7}}}})",
         R"({"ERROR":{"command":"set","message":" JSON is not a String but Number (7) in settings.wm.online_passwd"}})",
         false},
        {R"({"set":{"settings":{"wm":{"on":true,"channelname":"new"}},"vu":{}}})",
         R"({"ERROR":{"command":"set","message":""}})", false},
        {R"({"set":{"status":null,"settings":{"wm":{"channelname":"new"}}}})",
         R"({"ERROR":{"command":"set","message":""}})", false},
        {R"({"set":5})", R"j({"ERROR":{"command":"set","message":" JSON is not an object but Number (5)"}})j", false},
        {R"({"set":{"settings":[]}})",
         R"({"ERROR":{"command":"set","message":" JSON is not an object but Array ([]) in settings"}})", false},
        {R"({"set":{"settings":{"wm":"s"}}})",
         R"j({"ERROR":{"command":"set","message":" JSON is not an object but String (\"s\") in settings.wm"}})j",
         false},
        {R"({"set":{"settings":{"wm":{"on":null,"channelname":null}}}})", R"({"OK":{"command":"set"}})", false},
        {R"({"set":{"settings":{"wm":{"channelname":"new\u0000cut","x":1},"y":2},"z":3}})",
         R"({"OK":{"command":"set"}})", true},
    };
    for (const Case& c : cases) {
        TestInstance instance(false, Parameters{});
        {
            // Values unlike the defaults, so an undo that reset the settings instead of restoring
            // them would be noticed.
            CCloudSettings& settings = instance.State().settings;
            settings.channelname = "old";
            settings.online_login = "login";
            settings.online_passwd = "pass";
        }
        Client client(instance);
        EXPECT_EQ(client.Ask(c.request), c.answer) << c.request;
        // Index 2 is the first letter after the brace and the quote: 'O' in {"OK" and 'E' in
        // {"ERROR". The client must be marked as changed for an accepted set and not for a refused
        // one, even if the accepted set altered nothing.
        EXPECT_EQ(client.changed, c.answer[2] == 'O') << c.request;
        // The stage is told after every request that was read.
        EXPECT_EQ(instance.engine.settings_changed, 1) << c.request;
        const CCloudSettings& settings = instance.State().settings;
        EXPECT_FALSE(settings.on) << c.request;
        EXPECT_FALSE(settings.online_mode) << c.request;
        EXPECT_EQ(settings.channelname, c.channel_set ? "new" : "old") << c.request;
        EXPECT_EQ(settings.online_login, "login") << c.request;
        EXPECT_EQ(settings.online_passwd, "pass") << c.request;
    }
    // Seven of the nine rows fail, and each logs the undo once, even {"set":5}, where there was
    // nothing to take back.
    EXPECT_EQ(LogLines(VERB5, "SetJSON setting back already made changes because error").size(), 7u);
}

TEST_F(ControlProtocolTest, ChangesReachEveryClientButTheOneThatMadeThem) {
    Client a(instance_);
    Client b(instance_);
    // A new client's first change answers the whole tree.
    EXPECT_EQ(a.Ask(R"({"change":null})"), R"({"change":)" + kTree + "}");
    EXPECT_EQ(b.Ask(R"({"change":null})"), R"({"change":)" + kTree + "}");
    // The first answer brought the copy of a up to date, so with no change in between there is
    // nothing to report.
    EXPECT_EQ(a.Ask(R"({"change":null})"), R"({"change":null})");

    // The set also updates the copy of a, so its next change leaves these two settings out, while
    // b still has to be told about them.
    EXPECT_EQ(a.Ask(R"({"set":{"settings":{"wm":{"on":true,"online_passwd":"pw"}}}})"), R"({"OK":{"command":"set"}})");
    EXPECT_TRUE(a.changed);
    {
        // The test writes the state directly here, beside the clients, so it takes the mutex that
        // guards it.
        std::lock_guard<std::mutex> lock(instance_.ControlMutex());
        instance_.State().vu.cur_channel = "Radio";
    }
    EXPECT_EQ(a.Ask(R"({"change":null})"), R"({"change":{"vu":{"settings":{"wm":{"cur_channel":"Radio"}}}}})");
    // b gets its own pending difference: the settings made by a plus the new channel. The password
    // is reported as changed, but its text is replaced.
    EXPECT_EQ(b.Ask(R"({"change":null})"),
              R"({"change":{"settings":{"wm":{"on":true,"online_passwd":"④password hidden④"}},)"
              R"("vu":{"settings":{"wm":{"cur_channel":"Radio"}}}}})");
    EXPECT_EQ(b.Ask(R"({"change":null})"), R"({"change":null})");

    // A failing change still ends the resend-all.
    Client c(instance_);
    EXPECT_EQ(
        c.Ask(R"({"change":7})"),
        R"j({"ERROR":{"command":"change","message":"Invalid JSON syntax: waiting for an object but has Number (7)"}})j");
    EXPECT_FALSE(c.context.resend_all);
    EXPECT_EQ(LogLines(ERROR, "DiffToJSON:Invalid JSON syntax").size(), 1u);
}

// A new client's first change is filtered to vu here. It ends the resend-all for the whole
// context, yet settings and status have not been sent, so the second change must still deliver
// them.
TEST_F(ControlProtocolTest, ResendAllWithAFilterCatchesUpTheFilteredBranchOnly) {
    {
        std::lock_guard<std::mutex> lock(instance_.ControlMutex());
        instance_.State().vu.channels_name = {"a"};
        instance_.State().settings.channelname = "a";
    }
    Client client(instance_);
    const std::string vu =
        R"({"settings":{"wm":{"online_possible":false,"status":"Off","error":false,"display_error":false,"cur_id":0,)"
        R"("cur_channel":"","channels_name":["a"],"showstatus":false,)"
        R"("show":{"online_select":true,"login":true,"password":true,"channelname":true,"online_mode":true}}}})";
    EXPECT_EQ(client.Ask(R"({"change":{"vu":null}})"), R"({"change":{"vu":)" + vu + "}}");
    // The members outside the filter kept their marked values.
    EXPECT_EQ(client.Ask(R"({"change":null})"),
              R"({"change":{"settings":{"wm":{"on":false,"channelname":"a","online_mode":false,"online_login":"",)"
              R"("online_passwd":""}},"status":)" +
                  kStatus + "}}");
    EXPECT_EQ(client.Ask(R"({"change":null})"), R"({"change":null})");
}

// The clock is passed as a plain function pointer, which cannot carry state, so the time is a
// global. It counts nanoseconds: 10'000'000 is one step of 10 ms.
std::atomic<int64_t> g_now{1'000'000'000};
int64_t Now() { return g_now.load(); }

TEST_F(ControlProtocolTest, ReadsRefreshTheStatusOncePerSixteenMilliseconds) {
    instance_.SetMonotonicClock(&Now);
    // The view pointer lets the engine of the test write into the state the clients read; cur_id
    // then shows how many refreshes have taken place.
    instance_.engine.view = &instance_.State().vu;
    Client a(instance_);
    Client b(instance_);
    const std::string id_filter = R"({"vu":{"settings":{"wm":{"cur_id":null}}}})";
    // The read at 0 ms refreshes and gives id 1. At 10 ms the read of b falls within 16 ms of that
    // refresh, although another client caused it, and sees 1 again. At 20 ms the interval is over,
    // so the status is refreshed and the id is 2.
    EXPECT_EQ(a.Ask(R"({"get":)" + id_filter + "}"), R"({"get":{"vu":{"settings":{"wm":{"cur_id":1}}}}})");
    g_now += 10'000'000;
    EXPECT_EQ(b.Ask(R"({"change":)" + id_filter + "}"), R"({"change":{"vu":{"settings":{"wm":{"cur_id":1}}}}})");
    g_now += 10'000'000;
    EXPECT_EQ(b.Ask(R"({"change":)" + id_filter + "}"), R"({"change":{"vu":{"settings":{"wm":{"cur_id":2}}}}})");
    EXPECT_EQ(instance_.engine.status_refreshes, 2);
}

// A panel that sends back what get gave it must not lose the password.
TEST_F(ControlProtocolTest, SettingBackTheTreeKeepsThePassword) {
    auto provider = std::make_shared<CPreset_Provider_Memory>();
    instance_.StateStore().SetProvider(provider);
    // With this pointer the engine can keep what it was last told in last_settings, which is
    // compared with the state below.
    instance_.engine.settings = &instance_.State().settings;
    Client client(instance_);
    ASSERT_EQ(client.Ask(R"({"set":{"settings":{"wm":{"on":true,"channelname":"ch","online_mode":true,)"
                         R"("online_login":"me","online_passwd":"s3cret"}}}})"),
              R"({"OK":{"command":"set"}})");
    ASSERT_TRUE(instance_.SaveState());
    auto read_file = [&] {
        std::unique_ptr<std::istream> in = provider->OpenRead(kDefaultStateFileName, std::ios::in);
        return std::string(std::istreambuf_iterator<char>(*in), {});
    };
    const std::string file = read_file();
    // The stored file holds the real password; the placeholder belongs to the answers. Without
    // this check the comparison of the two files below could pass on a file that had lost the
    // password.
    ASSERT_NE(file.find("s3cret"), std::string::npos);

    rapidjson::Document got;
    // Parse copies the strings into the document, so the temporary answer may go away after this
    // statement.
    got.Parse(client.Ask(R"({"get":{"settings":null}})").c_str());
    ASSERT_TRUE(got.IsObject());
    EXPECT_STREQ(got["get"]["settings"]["wm"]["online_passwd"].GetString(), kPasswordPlaceholder);
    Client other(instance_);
    // Both clients use up their first, full answer here. Without that, the later expectation of
    // null would fail whether or not the password was kept.
    other.Ask(R"({"change":null})");
    client.Ask(R"({"change":null})");
    const std::string set_back = std::string(R"({"set":{"settings":{"wm":{"on":true,"channelname":"ch",)") +
                                 R"("online_mode":true,"online_login":"me","online_passwd":")" + kPasswordPlaceholder +
                                 R"("}}}})";
    // The placeholder in a set means that the password stays as it is, so the request is accepted
    // and must not store the placeholder text.
    EXPECT_EQ(client.Ask(set_back), R"({"OK":{"command":"set"}})");

    // The password is held in three places: the state, the copy of this client and the settings
    // last given to the engine. A placeholder left in one of them would surface later as a false
    // change or a wrong login.
    EXPECT_EQ(instance_.State().settings.online_passwd, "s3cret");
    EXPECT_EQ(client.context.copy.settings.online_passwd, "s3cret");
    EXPECT_EQ(instance_.engine.last_settings.online_passwd, "s3cret");
    EXPECT_TRUE(instance_.engine.last_settings == instance_.State().settings);
    EXPECT_TRUE(instance_.SaveState());
    EXPECT_EQ(read_file(), file);
    // Nothing changed, so nothing is reported to anyone.
    EXPECT_EQ(client.Ask(R"({"change":null})"), R"({"change":null})");
    EXPECT_EQ(other.Ask(R"({"change":null})"), R"({"change":null})");

    // A password that is the placeholder text itself (as a file written
    // before the mend may hold) is given back as such when a set is undone.
    {
        std::lock_guard<std::mutex> lock(instance_.ControlMutex());
        instance_.State().settings.online_passwd = kPasswordPlaceholder;
    }
    // The password becomes "new" before vu makes the set fail. An undo that applied the
    // placeholder rule to the old value would read it as "keep what is there" and leave "new" in
    // place.
    EXPECT_EQ(client.Ask(R"({"set":{"settings":{"wm":{"online_passwd":"new"}},"vu":1}})"),
              R"({"ERROR":{"command":"set","message":""}})");
    EXPECT_EQ(instance_.State().settings.online_passwd, kPasswordPlaceholder);
}

TEST_F(ControlProtocolTest, QuoteJsonString) {
    EXPECT_EQ(QuoteJsonString(""), R"("")");
    EXPECT_EQ(QuoteJsonString(std::string("a\"\\/\b\f\n\r\t\x01\x1f\x7f\xE2\x91\xA3", 15)),
              "\"a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001F\x7f\xE2\x91\xA3\"");
    // The explicit length brings the NUL into the string; quoting stops there, so "here" is
    // dropped.
    EXPECT_EQ(QuoteJsonString(std::string("cut\0here", 8)), R"("cut")");
}

}  // namespace
