/*
 * Tests the writers that turn the live state into JSON, one in full and one only for differences,
 * along with the lookup of indexed member names. One document serves as both request and output:
 * its members select what to write, and the writer replaces them in place. The difference writer
 * also brings a second state up to date, so its results depend on the calls made before. Outputs
 * are compared as compact text, which makes member order part of every check.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "plugin/control/StateWriters.hpp"

namespace {

using namespace quorvel;

// The whole tree of a fresh state, as the compact writer prints it.
const std::string kSettingsWm =
    R"({"on":false,"channelname":"","online_mode":false,"online_login":"","online_passwd":""})";
const std::string kVuWm =
    R"({"online_possible":false,"status":"Off","error":false,"display_error":false,"cur_id":0,)"
    R"("cur_channel":"","channels_name":[],"showstatus":false,)"
    R"("show":{"online_select":true,"login":true,"password":true,"channelname":true,"online_mode":true}})";
// Joined from the two strings above during static initialization, which runs in order of
// definition within a file, so this one has to stay below them.
const std::string kDefaultTree = R"({"settings":{"wm":)" + kSettingsWm + R"(},"vu":{"settings":{"wm":)" + kVuWm +
                                 R"(}},"status":{"version":"1.2.0"}})";

std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// A writer's outcome: the error text when it failed, then the output.
struct Outcome {
    bool ok;
    std::string error;
    std::string output;
};

// Runs a writer over the request (JSON text, "null" for none) as output.
template <class Writer>
Outcome Run(const char* request, Writer writer) {
    // A request of null parses to a null value, which asks for the whole tree.
    rapidjson::Document document;
    document.Parse(request);
    EXPECT_FALSE(document.HasParseError()) << request;
    const JsonDiagnostics result = writer(document, document.GetAllocator());
    // The output is captured on failure too, so a test can see what a failed writer left behind.
    // It is copied to text here because the document and its allocator end with this function.
    return {result.ok, result.ErrorText(), Compact(document)};
}

Outcome Full(const char* request, const CCloudState& live, uint32_t options = kFilterByRequest) {
    return Run(request, [&](rapidjson::Value& out, JsonAllocator& a) { return StateToJSON(out, live, options, a); });
}

// The copy is not const: the writer stores in it what it reports, so a second call with the same
// live state finds nothing new.
Outcome Diff(const char* request, const CCloudState& live, CCloudState& copy, uint32_t options = kFilterByRequest) {
    return Run(request,
               [&](rapidjson::Value& out, JsonAllocator& a) { return StateDiffToJSON(out, live, copy, options, a); });
}

CCloudState WithChannels(std::vector<std::string> channels) {
    CCloudState state;
    state.vu.channels_name = std::move(channels);
    return state;
}

TEST(StateWritersTest, FullWriterFiltersByTheRequest) {
    const CCloudState fresh;
    const CCloudState two = WithChannels({"first", "second"});
    const CCloudState one = WithChannels({"only"});
    // Status 18 has no text and the password is not empty, so this state shows how both are
    // printed: as an empty string and as the placeholder.
    CCloudState odd;
    odd.vu.status = static_cast<CloudWmStatus>(18);
    odd.settings.online_passwd = "secret";
    struct Case {
        const char* request;
        // A reference, so the states used in the table must outlive it.
        const CCloudState& live;
        bool ok;
        std::string expected;  // the output, or the error text
    };
    // Null on a node writes all of it, and an object narrows the output to its members; a node
    // left with nothing disappears, down to a bare null at the top. On a leaf any value will do,
    // and unknown members stay as they were. An index selects one entry, with spaces before it and
    // text after the bracket tolerated. With two channels, 1 gives "second" and -1 the whole list,
    // while 1 on a list of one fails, as do numbers beyond the signed 64-bit range.
    const Case cases[] = {
        {"null", fresh, true, kDefaultTree},
        {R"({"settings":null})", fresh, true, R"({"settings":{"wm":)" + kSettingsWm + "}}"},
        {R"({"settings":{"wm":{"on":null}}})", fresh, true, R"({"settings":{"wm":{"on":false}}})"},
        {R"({"settings":{}})", fresh, true, "null"},
        {"{}", fresh, true, "null"},
        {R"({"settings":5})", fresh, false,
         "Invalid JSON syntax: waiting for an object but has Number (5) in settings"},
        {R"("abc")", fresh, false, R"(Invalid JSON syntax: waiting for an object but has String ("abc"))"},
        {R"({"vu":{"settings":{"wm":{"channels_name[1]":null}}}})", two, true,
         R"({"vu":{"settings":{"wm":{"channels_name[1]":"second"}}}})"},
        {R"({"vu":{"settings":{"wm":{"channels_name[ 1]tail":0,"channels_name[0]":0}}}})", two, true,
         R"({"vu":{"settings":{"wm":{"channels_name[ 1]tail":"second","channels_name[0]":0}}}})"},
        {R"({"vu":{"settings":{"wm":{"channels_name[1]":null}}}})", one, false,
         "JSON bad index 1 in a vector of size 1 in vu.settings.wm.channels_name"},
        {R"({"vu":{"settings":{"wm":{"channels_name[-1]":null}}}})", two, true,
         R"({"vu":{"settings":{"wm":{"channels_name[-1]":["first","second"]}}}})"},
        {R"({"vu":{"settings":{"wm":{"channels_name[99999999999999999999]":null}}}})", two, false,
         "JSON bad index 99999999999999999999 in a vector of size 2 in vu.settings.wm.channels_name"},
        {R"({"vu":{"settings":{"wm":{"channels_name[-9223372036854775809]":null}}}})", two, false,
         "JSON bad index -9223372036854775809 in a vector of size 2 in vu.settings.wm.channels_name"},
        {R"({"vu":{"settings":{"wm":{"channels_name[x]":1,"channels_name":null}}}})", two, true,
         R"({"vu":{"settings":{"wm":{"channels_name[x]":1,"channels_name":["first","second"]}}}})"},
        {R"({"settings":{"wm":{"x":[1],"on":"text"}}})", fresh, true, R"({"settings":{"wm":{"x":[1],"on":false}}})"},
        {R"({"vu":{"settings":{"wm":{"status":null}}},"settings":{"wm":{"online_passwd":1}}})", odd, true,
         R"({"vu":{"settings":{"wm":{"status":""}}},"settings":{"wm":{"online_passwd":"④password hidden④"}}})"},
        // Removing a member moves the last one into its place.
        {R"({"settings":{},"vu":{"x":1},"status":null})", fresh, true,
         R"({"status":{"version":"1.2.0"},"vu":{"x":1}})"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Full(c.request, c.live);
        EXPECT_EQ(outcome.ok, c.ok) << c.request;
        // A failing row compares only the error text; its output is left to the next test.
        EXPECT_EQ(c.ok ? outcome.output : outcome.error, c.expected) << c.request;
    }
}

TEST(StateWritersTest, FailureKeepsWhatEnclosingNodesWroteAndNoMore) {
    const CCloudState one = WithChannels({"only"});
    // The settings are expanded first, then index 3 fails on a list of one. The document ends up
    // part output and part request, so a caller must check the result before using it.
    const Outcome outcome = Full(R"({"settings":null,"vu":{"settings":{"wm":{"on":1,"channels_name[3]":null}}}})", one);
    EXPECT_FALSE(outcome.ok);
    // settings was written; the failing vu node was left as the request had it.
    EXPECT_EQ(outcome.output, R"({"settings":{"wm":)" + kSettingsWm +
                                  R"(},"vu":{"settings":{"wm":{"on":1,"channels_name[3]":null}}}})");
}

TEST(StateWritersTest, FindMemberOrIndexed) {
    rapidjson::Document document;
    document.Parse(R"({"list[ +7]x":1,"list":2,"list[3]":3,"lis[1]":4,"list[":5})");
    IndexedMember found = FindMemberOrIndexed(document, "list");
    ASSERT_NE(found.member, document.MemberEnd());
    EXPECT_EQ(found.member->value.GetInt(), 2);  // the exact name wins
    // Here -1 means that the member was found by its exact name, without an index.
    EXPECT_EQ(found.index, -1);
    // Removal invalidates the earlier result, so the lookup is repeated. RapidJSON moves the last
    // member into the gap; "list[ +7]x" remains first and gives 7 rather than the 3 further on.
    document.RemoveMember("list");
    found = FindMemberOrIndexed(document, "list");
    ASSERT_NE(found.member, document.MemberEnd());
    EXPECT_EQ(found.index, 7);  // the first that yields a number
    EXPECT_FALSE(found.out_of_range);
    // The text keeps the sign but neither the space before it nor the tail after the bracket.
    EXPECT_EQ(found.index_text, "+7");
    EXPECT_EQ(FindMemberOrIndexed(document, "other").member, document.MemberEnd());
}

TEST(StateWritersTest, DifferenceWriterReportsEachChangeOnce) {
    CCloudState live = WithChannels({"a", "b"});
    // Starts from the defaults, so the channel list is the only difference at first.
    CCloudState copy;
    // The first pass takes the channel list; then nothing is left.
    EXPECT_EQ(Diff("null", live, copy).output, R"({"vu":{"settings":{"wm":{"channels_name":["a","b"]}}}})");
    EXPECT_EQ(Diff("null", live, copy).output, "null");

    struct Step {
        void (*change)(CCloudState&);
        const char* expected;
    };
    // The steps build on each other, since neither state is reset. Changes are found on the real
    // values, not on the printed ones: the password going from "one" to "two" prints the same
    // placeholder, and status 18 to 19 the same empty text, yet both are reported. One changed
    // channel sends the whole list. The last step sets cur_id first, but settings still comes
    // first in the output.
    const Step steps[] = {
        {[](CCloudState& s) { s.vu.cur_channel = "Radio"; }, R"({"vu":{"settings":{"wm":{"cur_channel":"Radio"}}}})"},
        {[](CCloudState& s) { s.vu.channels_name[1] = "c"; },
         R"({"vu":{"settings":{"wm":{"channels_name":["a","c"]}}}})"},
        {[](CCloudState& s) { s.settings.online_passwd = "one"; },
         R"({"settings":{"wm":{"online_passwd":"④password hidden④"}}})"},
        {[](CCloudState& s) { s.settings.online_passwd = "two"; },
         R"({"settings":{"wm":{"online_passwd":"④password hidden④"}}})"},
        {[](CCloudState& s) { s.settings.online_passwd.clear(); }, R"({"settings":{"wm":{"online_passwd":""}}})"},
        {[](CCloudState& s) { s.vu.status = static_cast<CloudWmStatus>(18); },
         R"({"vu":{"settings":{"wm":{"status":""}}}})"},
        {[](CCloudState& s) { s.vu.status = static_cast<CloudWmStatus>(19); },
         R"({"vu":{"settings":{"wm":{"status":""}}}})"},
        {[](CCloudState& s) {
             s.vu.cur_id = -5;
             s.vu.show.login = false;
             s.settings.on = true;
         },
         R"({"settings":{"wm":{"on":true}},"vu":{"settings":{"wm":{"cur_id":-5,"show":{"login":false}}}}})"},
    };
    for (const Step& step : steps) {
        step.change(live);
        EXPECT_EQ(Diff("null", live, copy).output, step.expected);
        // An empty second pass proves that the reported change was taken into the copy.
        EXPECT_EQ(Diff("null", live, copy).output, "null") << step.expected;
    }
}

TEST(StateWritersTest, FilteredDifferences) {
    CCloudState live;
    CCloudState copy;
    // Two members differ from the copy, but the first request names only one of them.
    live.settings.on = true;
    live.settings.channelname = "c";
    // Only the named member is compared and taken into the copy.
    EXPECT_EQ(Diff(R"({"settings":{"wm":{"on":null}}})", live, copy).output, R"({"settings":{"wm":{"on":true}}})");
    EXPECT_TRUE(copy.settings.on);
    EXPECT_EQ(copy.settings.channelname, "");
    // The previous pass already took this flag into the copy, so asking again with null finds no
    // difference.
    EXPECT_EQ(Diff(R"({"settings":{"wm":{"on":null}}})", live, copy).output, "null");
    // A member given a value comes back even when it did not change.
    EXPECT_EQ(Diff(R"({"settings":{"wm":{"on":true,"online_mode":{}}}})", live, copy).output,
              R"({"settings":{"wm":{"on":true}}})");
    // The filtered passes did not lose the channel name: it still differs from the copy, and the
    // first unfiltered pass reports it.
    EXPECT_EQ(Diff("null", live, copy).output, R"({"settings":{"wm":{"channelname":"c"}}})");

    // The full writer accepts an index, but the difference writer refuses it. Its error path ends
    // at the enclosing wm node and does not name the list.
    const Outcome indexed = Diff(R"({"vu":{"settings":{"wm":{"channels_name[0]":null}}}})", live, copy);
    EXPECT_FALSE(indexed.ok);
    EXPECT_EQ(indexed.error, "Indexing is not possible for checking changes in vu.settings.wm");
    const Outcome wrong = Diff(R"({"vu":[]})", live, copy);
    EXPECT_EQ(wrong.error, "Invalid JSON syntax: waiting for an object but has Array ([]) in vu");
}

}  // namespace
