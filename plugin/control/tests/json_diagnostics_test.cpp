/*
 * Checks the result type that JSON reading and writing report with, and the helpers that produce
 * it. A failure carries a message and a path that callers extend from the inside outwards while
 * they return; warnings are results of their own, kept inside a success or a failure. The tests
 * build such results by hand, combine them, and then read and write members to see which results
 * come out and what happens to the target.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "plugin/control/JsonDiagnostics.hpp"

namespace {

using namespace quorvel;

rapidjson::Document Parse(const char* text) {
    rapidjson::Document document;
    document.Parse(text);
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// Builds a failure the way nested readers would: the first element is the innermost, and each
// AddPath puts one more level around it.
JsonDiagnostics FailureAt(const char* message, std::vector<const char*> inner_first) {
    JsonDiagnostics result = JsonDiagnostics::Failure(message);
    for (const char* element : inner_first) result.AddPath(element);
    return result;
}

TEST(JsonDiagnosticsTest, ErrorTextWritesThePathOutermostFirst) {
    struct Case {
        std::vector<const char*> inner_first;
        const char* text;
    };
    // A dot goes before each element but the outermost, except for one that starts with a bracket.
    // So "name", "[2]", "list" is turned round into list, [2] without a dot, and .name.
    const Case cases[] = {
        {{}, "x"},
        {{"name", "wm", "settings"}, "x in settings.wm.name"},
        {{"name", "[2]", "list"}, "x in list[2].name"},
        {{"[0]", "list"}, "x in list[0]"},
        {{"", "a"}, "x in a."},  // an empty element always gets its dot
        {{"b", ""}, "x in .b"},
    };
    for (const Case& c : cases) EXPECT_EQ(FailureAt("x", c.inner_first).ErrorText(), c.text);

    const JsonDiagnostics fresh;
    EXPECT_TRUE(fresh.ok);
    EXPECT_EQ(fresh.ErrorText(), "");
    JsonDiagnostics success;
    success.AddPath("ignored");  // a success gathers no path
    EXPECT_TRUE(success.path.empty());
}

TEST(JsonDiagnosticsTest, MergeDowngradeAndMove) {
    // Two failures: the second path, both messages in order.
    JsonDiagnostics first = FailureAt("one", {"a"});
    // Merging joins the messages without a separator and takes the path of the second failure, so
    // the "a" of the first is gone from the text.
    first.Merge(FailureAt("two", {"b", "c"}));
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.ErrorText(), "onetwo in c.b");

    // A success with two warnings into a success: still a success, two warnings.
    JsonDiagnostics warned;
    warned.warnings = {FailureAt("w1", {}), FailureAt("w2", {})};
    JsonDiagnostics target;
    target.Merge(warned);
    EXPECT_TRUE(target.ok);
    // The later lines index into warnings, so a wrong size has to end the test here.
    ASSERT_EQ(target.warnings.size(), 2u);
    EXPECT_EQ(target.warnings[1].message, "w2");

    // Downgrading a success changes nothing; a failure becomes one more warning.
    target.DowngradeToWarning();
    EXPECT_EQ(target.warnings.size(), 2u);
    JsonDiagnostics failed = FailureAt(" bad", {"on"});
    // The whole failure, message and path, moves into a new warning, and the value itself becomes
    // a success that callers can go on with.
    failed.DowngradeToWarning();
    EXPECT_TRUE(failed.ok);
    EXPECT_TRUE(failed.message.empty());
    EXPECT_TRUE(failed.path.empty());
    ASSERT_EQ(failed.warnings.size(), 1u);
    EXPECT_EQ(failed.warnings[0].ErrorText(), " bad in on");
    // Later path elements reach the warning, not the value.
    failed.AddPath("wm");
    EXPECT_TRUE(failed.path.empty());
    EXPECT_EQ(failed.warnings[0].ErrorText(), " bad in wm.on");

    // A copy is deep; a move leaves a success behind.
    JsonDiagnostics copy = failed;
    // Writes through the copy and then looks at the original, which would change too if the two
    // shared their warnings.
    copy.warnings[0].message = "changed";
    EXPECT_EQ(failed.warnings[0].message, " bad");
    JsonDiagnostics source = FailureAt("gone", {"p"});
    source.warnings.push_back(FailureAt("w", {}));
    const JsonDiagnostics moved = std::move(source);
    EXPECT_EQ(moved.ErrorText(), "gone in p");
    EXPECT_TRUE(source.ok);  // NOLINT(bugprone-use-after-move): the state after a move is specified
    EXPECT_TRUE(source.message.empty() && source.path.empty() && source.warnings.empty());
}

TEST(JsonDiagnosticsTest, DescribeJsonValue) {
    struct Case {
        const char* json;
        const char* description;
    };
    // The description names the type and repeats the value as compact JSON, so quotes and line
    // breaks inside a string come out escaped.
    const Case cases[] = {
        {"0.5", "Number (0.5)"},
        {"12", "Number (12)"},
        {"null", "Null (null)"},
        {"true", "True (true)"},
        {"false", "False (false)"},
        {"\"a\\\"b\\n\"", "String (\"a\\\"b\\n\")"},
        {"[1,{\"k\":[]}]", "Array ([1,{\"k\":[]}])"},
        {"{\"a\":1}", "Object ({\"a\":1})"},
        {"0.1234567890123456", "Number (0.1234567890123)"},  // at most 13 decimal places
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeJsonValue(Parse(c.json)), c.description) << c.json;
    // The type is still named, which is enough for an error message, while the value is withheld.
    EXPECT_EQ(DescribeJsonValueHidden(Parse("\"secret\"")), "String (hidden)");
}

// Typed reads: one table over the parent, the flags and the member.
TEST(JsonDiagnosticsTest, TypedMemberReads) {
    struct Case {
        const char* parent;
        uint32_t flags;
        const char* member;
        bool ok;
        const char* error;  // ErrorText of the result
        const char* value;  // the target afterwards (it starts as "old")
        size_t warnings;
    };
    // A missing member, a null member and a null parent all leave the target alone and count as
    // success; kJsonParentRequired turns the null parent into a failure without a message. A wrong
    // type fails with the member's name as path, or becomes one warning with kJsonWarnOnly, and in
    // neither case touches the target. The flag bits of the last row make no difference to the
    // result.
    const Case cases[] = {
        {"null", 0, "s", true, "", "old", 0},
        {"null", kJsonParentRequired, "s", false, "", "old", 0},
        {"[]", 0, "s", false, "Invalid JSON syntax: waiting for an object but has Array ([])", "old", 0},
        {"{}", 0, "s", true, "", "old", 0},
        {"{\"s\":null}", 0, "s", true, "", "old", 0},
        {"{\"s\":\"new\"}", 0, "s", true, "", "new", 0},
        {"{\"s\":\"one\",\"s\":\"two\"}", 0, "s", true, "", "one", 0},  // the first of the name counts
        {"{\"S\":\"new\"}", 0, "s", true, "", "old", 0},                // names are case-sensitive
        {"{\"s\":\"ab\\u0000cd\"}", 0, "s", true, "", "ab", 0},         // cut at the first NUL
        {"{\"s\":12}", 0, "s", false, " JSON is not a String but Number (12) in s", "old", 0},
        {"{\"s\":12}", kJsonWarnOnly, "s", true, "", "old", 1},
        {"{\"s\":12}", kJsonSecretValue, "s", false, " JSON is not a String but Number (hidden) in s", "old", 0},
        {"{\"s\":12}", 0x2000 | 0x1, "s", false, " JSON is not a String but Number (12) in s", "old", 0},
    };
    for (const Case& c : cases) {
        const rapidjson::Document parent = Parse(c.parent);
        std::string target = "old";
        const JsonDiagnostics result = ReadStringMember(parent, c.flags, c.member, target);
        EXPECT_EQ(result.ok, c.ok) << c.parent;
        EXPECT_EQ(result.ErrorText(), c.error) << c.parent;
        EXPECT_EQ(target, c.value) << c.parent;
        EXPECT_EQ(result.warnings.size(), c.warnings) << c.parent;
    }

    const rapidjson::Document parent = Parse("{\"b\":true,\"n\":\"yes\"}");
    bool flag = false;
    EXPECT_TRUE(ReadBoolMember(parent, 0, "b", flag).ok);
    EXPECT_TRUE(flag);
    // With kJsonWarnOnly the result is a success, so a caller learns of the wrong type from the
    // warnings alone.
    const JsonDiagnostics wrong = ReadBoolMember(parent, kJsonWarnOnly, "n", flag);
    EXPECT_TRUE(wrong.ok);
    ASSERT_EQ(wrong.warnings.size(), 1u);
    EXPECT_EQ(wrong.warnings[0].ErrorText(), " JSON is not a Bool but String (\"yes\") in n");
}

TEST(JsonDiagnosticsTest, WriteStringMember) {
    rapidjson::Document document;  // null
    // The document is null at first and must become an object by this write. The explicit length
    // of 3 takes the NUL along, unlike reading, which cuts at it.
    ASSERT_TRUE(WriteStringMember(document, document.GetAllocator(), "a", std::string_view("x\0y", 3)).ok);
    ASSERT_TRUE(document.IsObject());
    ASSERT_EQ(document.MemberCount(), 1u);
    EXPECT_EQ(std::string(document["a"].GetString(), document["a"].GetStringLength()), std::string("x\0y", 3));

    EXPECT_TRUE(WriteStringMember(document, document.GetAllocator(), "b", "2").ok);
    // Replacing keeps the member in its place: "a" still comes before "b" and is not there twice.
    EXPECT_TRUE(WriteStringMember(document, document.GetAllocator(), "a", "replaced").ok);
    EXPECT_EQ(DescribeJsonValue(document), "Object ({\"a\":\"replaced\",\"b\":\"2\"})");

    // A value that is neither null nor an object is refused and keeps its content, so a wrong
    // parent is not overwritten.
    rapidjson::Value number(5);
    const JsonDiagnostics refused = WriteStringMember(number, document.GetAllocator(), "a", "x");
    EXPECT_EQ(refused.ErrorText(), "Invalid JSON syntax: waiting for an object but has Number (5)");
    EXPECT_EQ(number.GetInt(), 5);
}

}  // namespace
