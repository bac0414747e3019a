// What the stage reads and writes as text: its host parameter readings, the
// job metadata files (XML and JSON) and the job's JSON text, the per-count
// delays and the reduced delay fraction, and the log limiter.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StageTestSupport.hpp"
#include "plugin/stage/JobMetadata.hpp"
#include "plugin/stage/LogLimiter.hpp"
#include "plugin/stage/StageConstants.hpp"
#include "plugin/stage/StageSettings.hpp"

namespace {

using namespace quorvel;
using stage_test::LogCapture;

// The text is read with C's base prefixes: "0x3" is hexadecimal, "010" is octal and so 8, and "6"
// is decimal. Leading blanks are skipped and reading ends at the first character that is no digit,
// so " 6abc" gives 6.
TEST(StageSettingsTest, AffinityTextsReadAsCNumbers) {
    struct Case {
        const char* text;
        std::optional<uint64_t> mask;
    };
    // "-1" wraps to a mask with all 64 bits set. The last text is 2^64, one more than uint64_t
    // holds, and gives no mask rather than a clamped one. "0" is a real mask of zero, which
    // differs from the nullopt of a text without digits.
    for (const Case& c : {Case{"0x3", 3}, Case{"0X3", 3}, Case{"010", 8}, Case{"6", 6}, Case{" 6abc", 6},
                          Case{"-1", ~uint64_t{0}}, Case{"0", 0}, Case{"cpu1", std::nullopt}, Case{"", std::nullopt},
                          Case{"0x10000000000000000", std::nullopt}}) {
        EXPECT_EQ(ParseAffinityText(c.text), c.mask) << c.text;
    }
}

// Stricter than the affinity reading: the whole text must be the number, so a leading blank, a
// sign or a trailing letter gives no port instead of being skipped.
TEST(StageSettingsTest, PortsAreWholeNumbersFrom1To65535) {
    for (const auto& [text, port] : std::vector<std::pair<const char*, std::optional<int>>>{{"8443", 8443},
                                                                                            {"1", 1},
                                                                                            {"65535", 65535},
                                                                                            {"0", {}},
                                                                                            {"70000", {}},
                                                                                            {"http", {}},
                                                                                            {"443x", {}},
                                                                                            {"-443", {}},
                                                                                            {" 443", {}}}) {
        EXPECT_EQ(ParsePortText(text), port) << text;
    }
}

// The rows fit these rules: the reserve is 512 rounded up to a multiple of fc, plus one more fc;
// the live delay is that reserve plus 2560; the announced live delay is the live delay rounded up
// to a multiple of fc. For fc 12 this gives 516 + 12 = 528, then 3088, then 3096.
TEST(StageConstantsTest, DelaysFollowTheChunkSize) {
    struct Case {
        int fc, reserve, liveDelay, announcedLive, announcedFile;
    };
    // The announced file values fit 2560 rounded up to a multiple of twice fc, which is more than
    // one fc alone would need: fc 24 gives 54 * 48 = 2592, not 107 * 24 = 2568, and fc 240 gives 6
    // * 480 = 2880.
    for (const Case& c :
         {Case{8, 520, 3080, 3080, 2560}, Case{12, 528, 3088, 3096, 2568}, Case{16, 528, 3088, 3088, 2560},
          Case{24, 552, 3112, 3120, 2592}, Case{32, 544, 3104, 3104, 2560}, Case{48, 576, 3136, 3168, 2592},
          Case{64, 576, 3136, 3136, 2560}, Case{128, 640, 3200, 3200, 2560}, Case{240, 960, 3520, 3600, 2880},
          Case{256, 768, 3328, 3328, 2560}}) {
        SCOPED_TRACE(c.fc);
        EXPECT_EQ(RefillReserve(c.fc), c.reserve);
        EXPECT_EQ(LiveStartDelay(c.fc), c.liveDelay);
        EXPECT_EQ(AnnouncedDelay(c.fc, false), c.announcedLive);
        EXPECT_EQ(AnnouncedDelay(c.fc, true), c.announcedFile);
        EXPECT_EQ(AnnouncedDelay(c.fc, true) % c.fc, 0);
    }
}

// Both parts are divided by their greatest common divisor, so 3080/48000 shrinks by 40 to 77/1200.
// The sign ends up on the numerator whichever part carried it. A zero numerator and a zero
// denominator both give 0/1, so the result can be divided by its denominator.
TEST(StageConstantsTest, FractionsAreReduced) {
    struct Case {
        int32_t n, d, rn, rd;
    };
    for (const Case& c :
         {Case{3600, 48000, 3, 40}, Case{2560, 48000, 4, 75}, Case{3080, 48000, 77, 1200}, Case{5, 1, 5, 1},
          Case{0, 48000, 0, 1}, Case{7, 0, 0, 1}, Case{-6, 4, -3, 2}, Case{6, -4, -3, 2}, Case{17, 17, 1, 1}}) {
        const DelayFraction f = ReduceFraction(c.n, c.d);
        EXPECT_EQ(f.numerator, c.rn) << c.n << "/" << c.d;
        EXPECT_EQ(f.denominator, c.rd) << c.n << "/" << c.d;
    }
}

// The window starts at the first line passed, here at 100, and not at time zero. It ends only once
// more than the window has gone by: 100 + window is still held back, 101 + window opens a new one.
TEST(LogLimiterTest, PassesTheLimitPerWindowAndCountsTheRest) {
    LogLimiter limiter;
    const int64_t window = kFiveSecondWindow;
    EXPECT_TRUE(limiter.Pass(100, window, 3));
    EXPECT_TRUE(limiter.Pass(101, window, 3));
    EXPECT_TRUE(limiter.Pass(102, window, 3));
    EXPECT_FALSE(limiter.Pass(103, window, 3));
    EXPECT_FALSE(limiter.Pass(100 + window, window, 3));  // not more than the window yet
    EXPECT_EQ(limiter.suppressed, 2);
    EXPECT_TRUE(limiter.Pass(101 + window, window, 3));
    // The line that opens a new window counts towards that window's limit, so the count restarts
    // at 1, not 0.
    EXPECT_EQ(limiter.lines, 1);
}

// A record with every field set, to see what a reader changes.
JobMetadataRecord Filled() {
    // The values differ from what Reset gives (duration "60" against "3600"), so a reader that
    // resets the record shows up as a mismatch. Offset and password keep their defaults.
    JobMetadataRecord r;
    r.content_reference = "c0";
    r.channel_name = "ch0";
    r.metadata_3 = "m3";
    r.duration = "60";
    r.login = "l0";
    return r;
}

// An element that is present but has no direct text empties its field, while an absent element
// leaves the field alone. A text that fails to parse changes nothing, even when complete elements
// come before the error.
TEST(JobMetadataTest, XmlFilesAreReadAsTheirFirstTextRuns) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        JobMetadataRecord expected;
        std::string line;  // logged at ERROR
    };
    // Starts each expectation from Filled, so a case lists just the fields the reader should
    // change and the comparison also covers the ones it must leave.
    const auto with = [](auto change) {
        JobMetadataRecord r = Filled();
        change(r);
        return r;
    };
    const std::vector<Case> cases = {
        {"every element",
         "<?xml version=\"1.0\"?><!DOCTYPE x><JobMetadata a=\"1\"><Metadata1>C</Metadata1><Metadata2>N</Metadata2>"
         "<Metadata9>1.5</Metadata9><Metadata10>99</Metadata10><Login>L</Login><Password>P</Password></JobMetadata>",
         true, with([](JobMetadataRecord& r) {
             r.content_reference = "C";
             r.channel_name = "N";
             r.offset = "1.5";
             r.duration = "99";
             r.login = "L";
             r.password = "P";
         }),
         ""},
        {"white space kept around text", "<JobMetadata><Metadata1>\n  abc\n</Metadata1></JobMetadata>", true,
         with([](JobMetadataRecord& r) { r.content_reference = "\n  abc\n"; }), ""},
        {"blanks only", "<JobMetadata><Metadata1>   </Metadata1></JobMetadata>", true,
         with([](JobMetadataRecord& r) { r.content_reference = ""; }), ""},
        {"CDATA does not count", "<JobMetadata><Metadata1><![CDATA[x]]>abc</Metadata1></JobMetadata>", true,
         with([](JobMetadataRecord& r) { r.content_reference = "abc"; }), ""},
        {"text before a comment", "<JobMetadata><Metadata1>ab<!-- c -->cd</Metadata1></JobMetadata>", true,
         with([](JobMetadataRecord& r) { r.content_reference = "ab"; }), ""},
        {"nested text does not count", "<JobMetadata><Metadata1><b>x</b></Metadata1></JobMetadata>", true,
         with([](JobMetadataRecord& r) { r.content_reference = ""; }), ""},
        {"entities untranslated", "<JobMetadata><Metadata3>a&amp;b</Metadata3></JobMetadata>", true,
         with([](JobMetadataRecord& r) { r.metadata_3 = "a&amp;b"; }), ""},
        {"the first of two", "<JobMetadata><Metadata2>one</Metadata2><Metadata2>two</Metadata2></JobMetadata>", true,
         with([](JobMetadataRecord& r) { r.channel_name = "one"; }), ""},
        {"another case reads nothing", "<jobmetadata><Metadata1>x</Metadata1></jobmetadata>", true, Filled(), ""},
        {"byte-order mark skipped", "\xEF\xBB\xBF<JobMetadata><Metadata4>x</Metadata4></JobMetadata>", true,
         with([](JobMetadataRecord& r) { r.metadata_4 = "x"; }), ""},
        {"cut short", "<JobMetadata><Metadata1>x</Metadata1>", false, Filled(),
         "ERROR Parsing XML: unexpected end of data"},
        {"JSON", "{\"channel_name\": \"x\"}", false, Filled(), "ERROR Parsing XML: expected <"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        JobMetadataRecord r = Filled();
        EXPECT_EQ(ReadJobMetadataXml(r, c.text), c.ok);
        EXPECT_EQ(r, c.expected);
        const std::vector<std::string> lines = log.Take();
        // An empty expected line means that nothing may be logged at all, not merely no error.
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

// Unlike the XML reader, this one can fail halfway and keep what it has stored so far. It also
// refuses a byte-order mark, which the XML reader skips.
TEST(JobMetadataTest, JsonFilesAreReadMemberByMember) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        JobMetadataRecord expected;
        std::vector<std::string> lines;
    };
    const auto with = [](auto change) {
        JobMetadataRecord r = Filled();
        change(r);
        return r;
    };
    // A number is an error only in a known member: "other": 5 is passed over, "duration": 3600
    // ends the read. A null member or a null document counts as success and changes nothing.
    const std::vector<Case> cases = {
        {"members",
         R"({"content_reference": "C", "metadata_8": "8", "login": "L", "password": "P", "other": 5})",
         true,
         with([](JobMetadataRecord& r) {
             r.content_reference = "C";
             r.metadata_8 = "8";
             r.login = "L";
             r.password = "P";
         }),
         {}},
        {"a number stops the read",
         R"({"content_reference": "C", "channel_name": "N", "duration": 3600, "offset": "9"})",
         false,
         with([](JobMetadataRecord& r) {
             // Stored before the number was met; the offset "9" is not taken over.
             r.content_reference = "C";
             r.channel_name = "N";
         }),
         {}},
        {"null member leaves the field", R"({"channel_name": null})", true, Filled(), {}},
        {"null document", "null", true, Filled(), {}},
        {"not an object", "[1]", false, Filled(), {"WARN  JSON is not an object but Array ([1])"}},
        {"byte-order mark", "\xEF\xBB\xBF{}", false, Filled(), {}},
        {"not JSON", "{\"a\":", false, Filled(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        JobMetadataRecord r = Filled();
        EXPECT_EQ(ReadJobMetadataJson(r, c.text), c.ok);
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(log.Take(), c.lines);
    }
}

// A leading '{' or '<' settles the reader whatever the online flag says. With another first byte
// the flag sets which reader goes first, and the second runs only when the first fails.
TEST(JobMetadataTest, TheFirstByteChoosesTheReader) {
    struct Case {
        const char* what;
        std::string text;
        bool online;
        std::string channel;
        int xmlErrors;
    };
    // The flag is set against the expected reader in the first two cases, offline for JSON and
    // online for XML, to show that the first byte wins. With a mark before the brace the JSON
    // reader refuses the mark and the XML reader the brace, so the channel stays "ch0".
    for (const Case& c : std::vector<Case>{
             {"brace: JSON only", R"({"channel_name": "j"})", false, "j", 0},
             {"angle: XML only", "<JobMetadata><Metadata2>x</Metadata2></JobMetadata>", true, "x", 0},
             {"blank, offline: XML, then JSON", R"( {"channel_name": "j"})", false, "j", 1},
             {"blank, online: JSON first", R"( {"channel_name": "j"})", true, "j", 0},
             {"JSON with a mark: neither", "\xEF\xBB\xBF{\"channel_name\": \"j\"}", true, "ch0", 1},
             {"empty (an unreadable file): nothing, silently", "", false, "ch0", 0},
         }) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        JobMetadataRecord r = Filled();
        ReadJobMetadataText(r, c.text, c.online);
        EXPECT_EQ(r.channel_name, c.channel);
        // The error count shows whether the XML reader was tried on a JSON text, which the channel
        // name alone cannot tell.
        EXPECT_EQ(log.CountOf("ERROR Parsing XML: "), c.xmlErrors);
    }
}

TEST(JobMetadataTest, TheJobTextHoldsTheNonEmptyFieldsInOrderWithoutTheLogOn) {
    JobMetadataRecord r;
    r.Reset();
    std::string text;
    ASSERT_TRUE(WriteJobMetadataJson(r, text));
    EXPECT_EQ(text, "{\n    \"duration\": \"3600\",\n    \"offset\": \"0\"\n}");

    // Set in another order than they are written: the output order is fixed by the writer. The
    // login and password must not appear in the text, and the quote in the channel name comes out
    // escaped.
    r.metadata_8 = "eight";
    r.channel_name = "a\"b";
    r.login = "secret-login";
    r.password = "secret-password";
    ASSERT_TRUE(WriteJobMetadataJson(r, text));
    EXPECT_EQ(text,
              "{\n    \"channel_name\": \"a\\\"b\",\n    \"duration\": \"3600\",\n    \"offset\": \"0\",\n    "
              "\"metadata_8\": \"eight\"\n}");

    JobMetadataRecord empty;
    // Offset and duration are not empty by default and would be written, so they are cleared to
    // leave the login as the one field set.
    empty.offset.clear();
    empty.duration.clear();
    empty.login = "only";
    ASSERT_TRUE(WriteJobMetadataJson(empty, text));
    // With nothing to write the result is "null" and not "{}"; the JSON reader accepts that text
    // and leaves its record unchanged.
    EXPECT_EQ(text, "null");
}

}  // namespace
