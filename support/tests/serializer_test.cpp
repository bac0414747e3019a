/*
 * Checks AL::JsonSerializer against exact texts, values and exceptions. A record has one serialize
 * method for both directions: a fresh serializer writes, and FromString or FromFile switches it to
 * reading. A BeginMember that returns true must be matched by EndMember, because the pair moves
 * the current position into the member and back out. Write runs a record through a serializer of
 * its own, while tests of errors and of leftover state drive one directly.
 */
#include "support/Serializer.hpp"
#include "support/JsonSerializer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <string>

#include "JsonTestRecords.hpp"

namespace {

using json_test::One;
using json_test::Read;

// Defaults that are neither empty nor zero show up in the text of an untouched record, and show
// whether reading left a member alone.
struct Inner {
    std::string label = "in";
    int count = 3;

    void serialize(AL::Serializer& s) {
        if (s.BeginMember("label")) {
            AL::serialize(s, label);
            s.EndMember();
        }
        if (s.BeginMember("count")) {
            AL::serialize(s, count);
            s.EndMember();
        }
    }
    bool operator==(const Inner&) const = default;
};

// A record with every member type that the serializer converts.
struct Record {
    std::string name;
    int small = 0;
    long long big = 0;
    unsigned long long unsignedBig = 0;
    double ratio = 0.0;
    bool flag = false;
    std::list<std::string> tags;
    std::map<std::string, std::string> attributes;
    Inner inner;

    void serialize(AL::Serializer& s) {
        if (s.BeginMember("name")) {
            AL::serialize(s, name);
            s.EndMember();
        }
        if (s.BeginMember("small")) {
            AL::serialize(s, small);
            s.EndMember();
        }
        if (s.BeginMember("big")) {
            AL::serialize(s, big);
            s.EndMember();
        }
        if (s.BeginMember("unsignedBig")) {
            AL::serialize(s, unsignedBig);
            s.EndMember();
        }
        if (s.BeginMember("ratio")) {
            AL::serialize(s, ratio);
            s.EndMember();
        }
        if (s.BeginMember("flag")) {
            AL::serialize(s, flag);
            s.EndMember();
        }
        if (s.BeginMember("tags")) {
            AL::serialize<std::string>(s, tags);
            s.EndMember();
        }
        if (s.BeginMember("attributes")) {
            AL::serialize<std::string, std::string>(s, attributes);
            s.EndMember();
        }
        if (s.BeginMember("inner")) {
            // Called while the position is inside "inner", so the names it begins nest there and
            // not in the outer record.
            inner.serialize(s);
            s.EndMember();
        }
    }
    bool operator==(const Record&) const = default;
};

// Values at the edges of their types, so that a conversion through a narrower or differently
// signed type breaks the round trip.
Record FullRecord() {
    Record r;
    r.name = "caf\xc3\xa9 \"q\"";
    // Written as a difference because 2147483648 does not fit in an int, so negating that literal
    // would work in a wider type.
    r.small = -2147483647 - 1;
    r.big = INT64_MIN;
    r.unsignedBig = UINT64_MAX;
    r.ratio = 0.1;
    r.flag = true;
    // Out of alphabetical order and with an empty string: a list must keep both, unlike the map
    // below, which is sorted by key.
    r.tags = {"b", "a", ""};
    r.attributes = {{"z", "26"}, {"a", "1"}};
    r.inner = {"x", 9};
    return r;
}

// The record comes by non-const reference because the same serialize method also has to be able to
// fill it.
template <class T>
std::string Write(T& record, int precision = 15) {
    AL::JsonSerializer s;
    s.SetPrecision(precision);
    record.serialize(s);
    return s.ToString();
}

// Returns the message of an AL::Exception, or a marker text if the action ends normally.
// Exceptions of other types pass through and fail the calling test, so a matching message also
// proves the type.
std::string AlMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const AL::Exception& e) {
        return e.GetMessage();
    }
    return "<no AL::Exception>";
}

class JsonSerializerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/serializer_test_XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array,
        // and dir can be set only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

// Binary mode and stream buffer iterators keep line ends and blanks as they are. A file that
// cannot be opened gives an empty string.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(JsonSerializer, RoundTripOfEveryMemberType) {
    Record written = FullRecord();
    const std::string text = Write(written);
    // Members sorted by name, compact, non-ASCII escaped, the unsigned maximum
    // stored as the 64-bit integer with the same bits.
    EXPECT_EQ(text,
              "{\"attributes\":{\"a\":\"1\",\"z\":\"26\"},\"big\":-9223372036854775808,"
              "\"flag\":true,\"inner\":{\"count\":9,\"label\":\"x\"},"
              "\"name\":\"caf\\u00e9 \\\"q\\\"\",\"ratio\":0.1,\"small\":-2147483648,"
              "\"tags\":[\"b\",\"a\",\"\"],\"unsignedBig\":-1}");
    const Record read = Read<Record>(text);
    EXPECT_EQ(read, written);

    // The styled form carries the same document.
    AL::JsonSerializer styled;
    written.serialize(styled);
    const std::string pretty = styled.ToStyledString();
    // Pins the layout: three spaces of indent, blanks around the colon, and a short array kept on
    // one line.
    EXPECT_NE(pretty.find("\n   \"big\" : -9223372036854775808,\n"), std::string::npos) << pretty;
    EXPECT_NE(pretty.find("\"tags\" : [ \"b\", \"a\", \"\" ]"), std::string::npos) << pretty;
    EXPECT_NE(pretty.back(), '\n');
    EXPECT_EQ(Read<Record>(pretty), written);
}

TEST(JsonSerializer, DocumentShapeOnWriting) {
    struct Empty {
        void serialize(AL::Serializer&) {}
    } empty;
    // No member was begun, so the root was never turned into an object and is written as null, not
    // as {}.
    EXPECT_EQ(Write(empty), "null");

    // Begins b before a, so the sorted text cannot come from the order of the calls.
    struct BThenA {
        int b = 2, a = 1;
        void serialize(AL::Serializer& s) {
            if (s.BeginMember("b")) {
                AL::serialize(s, b);
                s.EndMember();
            }
            if (s.BeginMember("a")) {
                AL::serialize(s, a);
                s.EndMember();
            }
        }
    } ba;
    EXPECT_EQ(Write(ba), "{\"a\":1,\"b\":2}");

    // Containers without entries differ: the map is written as null, the list as []. Reading
    // accepts null for both and adds nothing.
    Record r;
    EXPECT_EQ(Write(r),
              "{\"attributes\":null,\"big\":0,\"flag\":false,\"inner\":{\"count\":3,\"label\":\"in\"},"
              "\"name\":\"\",\"ratio\":0.0,\"small\":0,\"tags\":[],\"unsignedBig\":0}");
}

TEST(JsonSerializer, DoubleText) {
    struct Case {
        double value;
        int precision;
        const char* text;
    };
    // The precision counts digits after the decimal point: 3.14159 at 3 becomes 3.142, and 1e-20
    // at 15 rounds to 0.0. Trailing zeros go, except one that keeps the text recognizable as a
    // double, as in 2.0. JSON has no infinity, so a number far beyond the range of double stands
    // in for it, and NaN becomes null.
    const Case cases[] = {
        {0.1, 15, "0.1"},
        {2.0, 15, "2.0"},
        {1e-20, 15, "0.0"},
        {-1.5, 15, "-1.5"},
        {3.14159, 3, "3.142"},
        {std::nan(""), 15, "null"},
        {std::numeric_limits<double>::infinity(), 15, "1e+9999"},
        {-std::numeric_limits<double>::infinity(), 15, "-1e+9999"},
    };
    for (const Case& c : cases) {
        One<double> one{c.value};
        EXPECT_EQ(Write(one, c.precision), std::string("{\"v\":") + c.text + "}") << c.value;
    }

    // A double reads back exactly through its 17-digit text form.
    AL::JsonSerializer s;
    s.FromString("{\"v\":0.1}");
    ASSERT_TRUE(s.BeginMember("v"));
    EXPECT_EQ(s.ReadString(), "0.10000000000000001");
    s.EndMember();
    EXPECT_EQ(Read<One<double>>("{\"v\":0.1}").v, 0.1);
    EXPECT_EQ(Read<One<double>>("{\"v\":\"2.5e3\"}").v, 2500.0);
}

TEST(JsonSerializer, ReadingNumbersFromTheirText) {
    // Conversion takes the leading digits and stops at the first character that does not belong to
    // an integer: "12ab" gives 12, and 7.9 gives 7 without rounding.
    EXPECT_EQ(Read<One<int>>("{\"v\":\"12ab\"}").v, 12);
    EXPECT_EQ(Read<One<int>>("{\"v\":7.9}").v, 7);
    EXPECT_EQ(Read<One<long long>>("{\"v\":-9223372036854775808}").v, INT64_MIN);
    // The counterpart of writing: the unsigned maximum is stored as -1, so reading -1 must restore
    // all 64 bits.
    EXPECT_EQ(Read<One<unsigned long long>>("{\"v\":-1}").v, UINT64_MAX);
}

TEST(JsonSerializer, ReadingBadNumbersThrowsAndKeepsTheValue) {
    // Two texts without digits, two JSON values that are not numbers, and 99999999999, which is
    // well-formed but above the int maximum of 2147483647.
    for (const char* text :
         {"{\"v\":\"abc\"}", "{\"v\":\"\"}", "{\"v\":null}", "{\"v\":true}", "{\"v\":99999999999}"}) {
        SCOPED_TRACE(text);
        AL::JsonSerializer s;
        s.FromString(text);
        // 42 occurs in none of the texts, so finding it afterwards proves that the failed
        // conversion stored nothing.
        One<int> one{42};
        EXPECT_EQ(AlMessage([&] { one.serialize(s); }), "Wrong format");
        EXPECT_EQ(one.v, 42);
    }
    AL::JsonSerializer s;
    // Well-formed, but beyond the largest double of about 1.8e308; overflow is reported like bad
    // syntax instead of yielding infinity.
    s.FromString("{\"v\":\"1e999\"}");
    One<double> d{1.0};
    EXPECT_EQ(AlMessage([&] { d.serialize(s); }), "Wrong format");
}

TEST(JsonSerializer, ReadingBooleans) {
    struct Case {
        const char* json;
        bool want;
    };
    const Case good[] = {
        {"true", true},    {"false", false},     {"1", true},        {"0", false},
        {"\"Yes\"", true}, {"\"YES\"", true},    {"\"tRuE\"", true}, {"\"1\"", true},
        {"\"No\"", false}, {"\"FALSE\"", false}, {"\"0\"", false},
    };
    for (const Case& c : good) {
        // The record starts with the opposite value, so a read that leaves the member untouched
        // fails the check.
        EXPECT_EQ(Read<One<bool>>(std::string("{\"v\":") + c.json + "}", One<bool>{!c.want}).v, c.want) << c.json;
    }
    // Letter case is ignored, but the whole word must match: a longer word, a leading blank, a
    // single letter and the number 2 are all refused.
    for (const char* bad : {"\"y\"", "\"yess\"", "\"\"", "null", "2", "\" true\""}) {
        AL::JsonSerializer s;
        s.FromString(std::string("{\"v\":") + bad + "}");
        One<bool> one;
        // Fetches the text that the error message must quote. EndMember then returns to the root,
        // without which serialize could not find "v" again.
        ASSERT_TRUE(s.BeginMember("v"));
        const std::string text = s.ReadString();
        s.EndMember();
        EXPECT_EQ(AlMessage([&] { one.serialize(s); }), "Invalid enum value " + text) << bad;
    }
}

TEST(JsonSerializer, AbsentMembersKeepTheirValues) {
    Record start = FullRecord();
    EXPECT_EQ(Read<Record>("", start), start);  // empty text: nothing to read
    EXPECT_EQ(Read<Record>("{}", start), start);
    EXPECT_EQ(Read<Record>("null", start), start);
    EXPECT_EQ(Read<Record>("/* none */ {\"other\":1}", start), start);

    // A nested record is merged member by member: label changes to "y" while inner.count keeps its
    // 9.
    Record partial = Read<Record>("{\"small\":5,\"inner\":{\"label\":\"y\"}}", start);
    Record expected = start;
    expected.small = 5;
    expected.inner.label = "y";
    EXPECT_EQ(partial, expected);
}

TEST(JsonSerializer, ContainersWhenReading) {
    Record start;
    start.tags = {"old"};
    start.attributes = {{"keep", "k"}, {"a", "old"}};
    // Reading adds to what is there. The list keeps "old" and gains four elements; the map keeps
    // "keep", overwrites "a" and gains two keys. A null inside a container becomes an empty string
    // instead of being skipped.
    const Record r =
        Read<Record>("{\"tags\":[\"x\",7,true,null],\"attributes\":{\"z\":\"last\",\"a\":1.5,\"n\":null}}", start);
    EXPECT_EQ(r.tags, (std::list<std::string>{"old", "x", "7", "true", ""}));
    EXPECT_EQ(r.attributes,
              (std::map<std::string, std::string>{{"a", "1.5"}, {"keep", "k"}, {"n", ""}, {"z", "last"}}));

    // Reading null for either container adds nothing.
    const Record nulls = Read<Record>("{\"tags\":null,\"attributes\":null}", start);
    EXPECT_EQ(nulls.tags, start.tags);
    EXPECT_EQ(nulls.attributes, start.attributes);

    // Map members are visited in name order, whatever their order in the text.
    AL::JsonSerializer s;
    s.FromString("{\"z\":1,\"a\":2}");
    AL::Serializer::Iterator it;
    s.BeginContainer(it);
    std::string order;
    // NextItem steps into the item it finds, so EndMember has to step out again before the next
    // call.
    while (s.NextItem(it)) {
        order += it.key;
        s.EndMember();
    }
    EXPECT_EQ(order, "az");
    // The walk is over: asking again neither crashes nor restarts.
    EXPECT_FALSE(s.NextItem(it));
}

TEST(JsonSerializer, ContainerWalkAbandonedEarlyReleasesItsCursor) {
    AL::JsonSerializer s;
    s.FromString("[1,2,3]");
    {
        AL::Serializer::Iterator it;
        s.BeginContainer(it);
        ASSERT_TRUE(s.NextItem(it));
        // Array elements have no name, so the key stays empty.
        EXPECT_EQ(it.key, "");
        EXPECT_EQ(s.ReadString(), "1");
        s.EndMember();
    }  // LeakSanitizer reports the cursor if the iterator does not free it
    AL::Serializer::Iterator unused;
    EXPECT_FALSE(s.NextItem(unused));  // no BeginContainer: nothing to walk
}

TEST(JsonSerializer, DocumentsOfAnotherShapeRaiseStandardExceptions) {
    // Record members of an array, text of an object, list of an object's members.
    EXPECT_THROW(Read<Record>("[1,2]"), std::exception);
    EXPECT_THROW(Read<Record>("\"text\""), std::exception);
    EXPECT_THROW(Read<Record>("{\"name\":{\"a\":1}}"), std::exception);
    EXPECT_THROW(Read<Record>("{\"tags\":[[1]]}"), std::exception);
    EXPECT_THROW(Read<Record>("{\"attributes\":{\"a\":[]}}"), std::exception);
    // The AL::Exception handler stands first, so that the general one below cannot catch the case
    // that must fail.
    try {
        Read<Record>("{\"name\":[]}");
        ADD_FAILURE() << "no exception";
    } catch (const AL::Exception&) {
        ADD_FAILURE() << "shape errors are the JSON library's own";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Type is not convertible to string");
    }

    // A list element that cannot be read does not stay half-read in the list.
    Record start;
    start.tags = {"keep"};
    AL::JsonSerializer s;
    // The first element is readable and the second is not: "ok" stays in the list, and nothing is
    // left behind for {}.
    s.FromString("{\"tags\":[\"ok\",{}]}");
    EXPECT_THROW(start.serialize(s), std::exception);
    EXPECT_EQ(start.tags, (std::list<std::string>{"keep", "ok"}));
}

TEST(JsonSerializer, MalformedTextThrowsParserMessages) {
    const std::string keep = "{\"small\":8}";
    // Covers input that ends too early, a missing value, a cut keyword and a missing colon. The
    // 200000 open brackets must end in a reported error and not exhaust the stack through
    // recursion.
    for (const std::string& text :
         {std::string("{"), std::string("{\"a\":}"), std::string("[1,2"), std::string("nul"), std::string("{\"a\" 1}"),
          std::string("\"unterminated"), std::string(200000, '[')}) {
        SCOPED_TRACE(text.substr(0, 20));
        AL::JsonSerializer s;
        // A good document is loaded first, so the checks below can tell whether the failed parse
        // replaced it or changed the mode.
        s.FromString(keep);
        const std::string message = AlMessage([&] { s.FromString(text); });
        EXPECT_NE(message, "<no AL::Exception>");
        EXPECT_FALSE(message.empty());
        EXPECT_TRUE(s.IsReading());
        EXPECT_EQ(s.ToString(), keep);  // the earlier document survives
    }
    AL::JsonSerializer s;
    // Columns count from 1: in {"a":} the closing brace, found where a value should be, is the
    // sixth character.
    EXPECT_NE(AlMessage([&] { s.FromString("{\"a\":}"); }).find("Line 1, Column 6"), std::string::npos);
}

TEST(JsonSerializer, ModesAndMisuse) {
    AL::JsonSerializer s;
    EXPECT_TRUE(s.IsWriting());
    // Empty text still switches to reading, so BeginMember finds nothing. Clear then has to undo
    // both the document and the mode.
    s.FromString("");
    EXPECT_TRUE(s.IsReading());
    EXPECT_FALSE(s.BeginMember("anything"));
    s.Clear();
    EXPECT_TRUE(s.IsWriting());
    EXPECT_EQ(s.ToString(), "null");

    // More EndMember calls than members, and a container of unknown kind.
    EXPECT_THROW(s.EndMember(), AL::Exception);
    ASSERT_TRUE(s.BeginMember("c"));
    AL::Serializer::Iterator it;
    // BeginContainer accepts the unknown kind and NextItem rejects it. The position stays inside
    // "c" after the throw, so EndMember is still due.
    it.kind = "set";
    s.BeginContainer(it);
    EXPECT_THROW(s.NextItem(it), AL::Exception);
    s.EndMember();
    EXPECT_EQ(s.ToString(), "{\"c\":null}");

    // Reading after the document was replaced mid-record starts from the root.
    AL::JsonSerializer r;
    r.FromString("{\"a\":{\"b\":1}}");
    ASSERT_TRUE(r.BeginMember("a"));
    // The position is inside "a" when the document changes; finding "x" shows that it was moved
    // back to the root.
    r.FromString("{\"x\":2}");
    ASSERT_TRUE(r.BeginMember("x"));
    EXPECT_EQ(r.ReadString(), "2");
    r.EndMember();
    // This extra EndMember is still accepted and the next one throws, whereas the cleared
    // serializer above throws at its first.
    r.EndMember();
    EXPECT_THROW(r.EndMember(), AL::Exception);
}

TEST_F(JsonSerializerFiles, FilesHoldExactlyTheText) {
    Record written = FullRecord();
    AL::JsonSerializer s;
    written.serialize(s);
    const std::string compact = dir + "/compact.json";
    const std::string styled = dir + "/styled.json";
    s.ToFile(compact);
    s.ToStyledFile(styled);
    EXPECT_EQ(FileBytes(compact), s.ToString());
    EXPECT_EQ(FileBytes(styled), s.ToStyledString());

    // Truncation on rewrite.
    AL::JsonSerializer small;
    // "null" is shorter than the text already in the file, so any bytes left from before would
    // show up in the comparison.
    small.ToFile(compact);
    EXPECT_EQ(FileBytes(compact), "null");

    AL::JsonSerializer reader;
    reader.FromFile(styled, true);
    Record read;
    read.serialize(reader);
    EXPECT_EQ(read, written);
}

TEST_F(JsonSerializerFiles, FileErrors) {
    const std::string missing = dir + "/missing.json";
    AL::JsonSerializer s;
    EXPECT_EQ(AlMessage([&] { s.FromFile(missing, true); }), "can't open file " + missing);

    AL::JsonSerializer lenient;
    // With false a missing file counts as an empty document: the serializer is in reading mode and
    // finds no members.
    lenient.FromFile(missing, false);
    EXPECT_TRUE(lenient.IsReading());
    EXPECT_FALSE(lenient.BeginMember("a"));

    // The parent directories do not exist, and writing is expected to fail rather than create
    // them.
    const std::string nowhere = dir + "/no/such/dir/out.json";
    EXPECT_EQ(AlMessage([&] { s.ToFile(nowhere); }), "can't open file " + nowhere);
    EXPECT_EQ(AlMessage([&] { s.ToStyledFile(nowhere); }), "can't open file " + nowhere);

    const std::string broken = dir + "/broken.json";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // FromFile opens it.
    std::ofstream(broken) << "{\"a\":";
    EXPECT_NE(AlMessage([&] { s.FromFile(broken, true); }), "<no AL::Exception>");
}
