/*
 * Checks the text and CSV line formats and the file sinks that write them. Records with fixed
 * time, thread and source line go through the format functions and are compared with literal text;
 * the sink tests then reuse those functions to compute the expected file contents and sizes. The
 * sink fixture builds on the format fixture, because lines in files depend on the same UTC
 * setting. Between them the sink tests cover the header, appending, rotation by size and a failed
 * open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/host/LogOutputs.hpp"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

// A record with every field fixed: 2026-12-16 23:48:36.123456 UTC.
class FixedRecord : public LogRecord {
public:
    // The 321 is the source line that CSV shows after the "@". The default function is a full
    // signature, of which the CSV line keeps "quorvel::Stage::Start", without return type and
    // parameters.
    FixedRecord(int32_t level, std::string message, uint64_t this_value = 0,
                const char* function = "bool quorvel::Stage::Start(int)")
        : LogRecord(level, 321, function, "", this_value), message_(std::move(message)) {}
    LogTime GetTime() const override { return {1797464916, 123456}; }
    int32_t GetThreadId() const override { return 4242; }
    // The view points into this record, so the record must outlive its use. A temporary passed to
    // a format function lives until the end of the full expression, which is enough.
    std::string_view MessageView() const override { return message_; }

private:
    std::string message_;
};

class LogFormatTest : public ::testing::Test {
protected:
    // The expected times are written in UTC, so the zone of the machine must not matter. tzset()
    // makes the C library take up the new TZ, which localtime_r need not do by itself.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(LogFormatTest, TextLine) {
    EXPECT_EQ(FormatTextLogLine(FixedRecord(INFO, "hello")), "2026-12-16 23:48:36.123 INFO  hello\n");
    EXPECT_EQ(FormatTextLogLine(FixedRecord(VERB5, "")), "2026-12-16 23:48:36.123 VERB5 \n");
    // A level without a name prints as NONE, and quotes in a text line are left as they are.
    EXPECT_EQ(FormatTextLogLine(FixedRecord(77, "x\"y")), "2026-12-16 23:48:36.123 NONE  x\"y\n");
    const std::string long_message(40000, 'a');  // the text line is never cut
    // The 31 are date 10, space 1, time with milliseconds 12, space 1, level padded to 5, space 1
    // and the newline 1.
    EXPECT_EQ(FormatTextLogLine(FixedRecord(INFO, long_message)).size(), 31 + 40000u);
}

TEST_F(LogFormatTest, CsvLine) {
    EXPECT_EQ(FormatCsvLogLine(FixedRecord(WARN, "hello")),
              "2026/12/16;23:48:36.123;WARN;4242;0;quorvel::Stage::Start@321;\"hello\"\n");
    // A zero this value prints as plain 0, any other as lowercase hex with 0x. An empty function
    // leaves nothing before the "@".
    EXPECT_EQ(FormatCsvLogLine(FixedRecord(DEBUG, "m", 0xABCDEF, "")),
              "2026/12/16;23:48:36.123;DEBUG;4242;0xabcdef;@321;\"m\"\n");
}

TEST_F(LogFormatTest, CsvQuotingAndCut) {
    struct Case {
        std::string message;
        std::string field;
    };
    // The field always has outer quotes, and each quote inside is doubled. A message of one quote
    // therefore becomes four: two outer and two for itself. Semicolons need no escape within
    // quotes.
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\" now", "\"say \"\"hi\"\" now\""},
        {"ends\"", "\"ends\"\"\""},
        {"\"", "\"\"\"\""},
        {"a;b", "\"a;b\""},
    };
    for (const Case& c : cases) {
        const std::string line = FormatCsvLogLine(FixedRecord(INFO, c.message));
        // Skips the five characters of "@321;", after which the message field begins.
        const std::size_t start = line.find("@321;") + 5;
        EXPECT_EQ(line.substr(start), c.field + "\n") << c.message;
    }

    // The limit is inclusive: a message of exactly this length stays whole. One character more is
    // cut back to the limit and "..." is added, so the field ends up three longer than the limit.
    const std::string exact(kCsvMessageLimit, 'm');
    std::string line = FormatCsvLogLine(FixedRecord(INFO, exact));
    EXPECT_EQ(line.substr(line.find("@321;") + 5), "\"" + exact + "\"\n");

    line = FormatCsvLogLine(FixedRecord(INFO, exact + "z"));
    EXPECT_EQ(line.substr(line.find("@321;") + 5), "\"" + exact + "...\"\n");
}

// ---------------------------------------------------------------------------

std::string ReadFile(const fs::path& path) {
    // Binary, so that the byte order mark and line ends are compared as written. A file that
    // cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class LogFileSinkTest : public LogFormatTest {
protected:
    void SetUp() override {
        // The override replaces the base version, so the time zone has to be set by an explicit
        // call.
        LogFormatTest::SetUp();
        dir_ = fs::temp_directory_path() / ("lumo_log_files_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The path without number or extension; the sink's FileName() adds both.
    std::string Base() const { return (dir_ / "plugin").string(); }
    fs::path dir_;
};

const std::string kBom = "\xEF\xBB\xBF";
// The mark is joined at run time and not in one literal: after \xBF the "D" and "a" of "Date"
// would be read as further hex digits.
const std::string kCsvHeader = kBom + "Date;Time;Severity;TID;This;Function;Message\n";

TEST_F(LogFileSinkTest, HeaderOnceAndAppendOnReopen) {
    // Three bytes of mark, 44 of column names and a newline.
    ASSERT_EQ(kCsvHeader.size(), 48u);
    {
        CsvLogFileSink sink(Base(), "csv", 1 << 20, 3);
        EXPECT_EQ(sink.FileName(0), Base() + ".csv");
        EXPECT_EQ(sink.FileName(2), Base() + ".2.csv");
        sink.Write(FixedRecord(INFO, "one"));
        // The file already has content, so reopening must append without a second header.
        sink.Reopen();
        sink.Write(FixedRecord(INFO, "two"));
        // The sink is still open here, so its count must match what has already reached the file.
        EXPECT_EQ(sink.Size(), static_cast<int64_t>(fs::file_size(Base() + ".csv")));
    }
    {
        CsvLogFileSink sink(Base(), "csv", 1 << 20, 3);  // a later run appends
        sink.Write(FixedRecord(INFO, "three"));
    }
    const std::string line = FormatCsvLogLine(FixedRecord(INFO, "one"));
    const std::string text = ReadFile(Base() + ".csv");
    EXPECT_EQ(text.find(kCsvHeader), 0u);
    EXPECT_EQ(text.find(kBom, 1), std::string::npos);
    EXPECT_EQ(text.size(), kCsvHeader.size() + 3 * line.size() + 2);  // "two"/"three" vs "one"

    // Without an extension, file 0 is the base path itself and numbered files get just ".1" and so
    // on.
    TextLogFileSink text_sink(Base(), "", 1 << 20, 0);
    EXPECT_EQ(text_sink.FileName(1), Base() + ".1");
    text_sink.Write(FixedRecord(INFO, "x"));
    EXPECT_EQ(ReadFile(Base()), kBom + FormatTextLogLine(FixedRecord(INFO, "x")));
}

TEST_F(LogFileSinkTest, RotationKeepsTheConfiguredNumberOfFiles) {
    const std::string line = FormatTextLogLine(FixedRecord(INFO, "0123456789"));
    struct Case {
        int32_t count;
        std::vector<std::string> files;  // expected after the rotation
    };
    const Case cases[] = {
        {3, {"plugin.1.log", "plugin.2.log", "plugin.log"}},
        {1, {"plugin.1.log", "plugin.2.log", "plugin.log"}},  // numbered files left alone
        {0, {"plugin.1.log", "plugin.2.log", "plugin.log"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Files 1 and 2 of an earlier rotation, and a current file.
        std::ofstream(dir_ / "plugin.1.log") << "old1";
        std::ofstream(dir_ / "plugin.2.log") << "old2";
        // A line is 31 + 10 = 41 bytes, so the limit is 3 + 82 = 85.
        TextLogFileSink sink(Base(), "log", 3 + 2 * static_cast<int64_t>(line.size()), c.count);
        // Limit: the mark and two lines. The size test comes before the write, so a file
        // stays one line over its limit until the next write rotates it.
        for (int i = 0; i < 3; ++i) sink.Write(FixedRecord(INFO, "0123456789"));
        // The size goes 3, 44, 85, 126. The third write still fits the rule because 85 is not over
        // 85; the fourth finds 126 and rotates.
        EXPECT_EQ(fs::file_size(dir_ / "plugin.log"), 3 + 3 * line.size()) << c.count;
        sink.Write(FixedRecord(INFO, "0123456789"));

        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(dir_)) files.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files) << c.count;
        // The count includes the current file: plugin.log becomes 1, the old 1 becomes 2, and the
        // old 2 has no place left.
        if (c.count == 3) {
            EXPECT_EQ(ReadFile(dir_ / "plugin.log"), kBom + line);
            EXPECT_EQ(ReadFile(dir_ / "plugin.1.log").size(), 3 + 3 * line.size());  // was the current file
            EXPECT_EQ(ReadFile(dir_ / "plugin.2.log"), "old1");                      // old2 removed
        } else if (c.count == 1) {
            EXPECT_EQ(ReadFile(dir_ / "plugin.log"), kBom + line);  // removed and started again
            EXPECT_EQ(ReadFile(dir_ / "plugin.1.log"), "old1");
        } else {
            // A count of 0 turns rotation off: 3 + 4 * 41 = 167 bytes, well over the limit of 85.
            EXPECT_EQ(fs::file_size(dir_ / "plugin.log"), 3 + 4 * line.size());  // grows without limit
        }
    }
}

TEST_F(LogFileSinkTest, FailedOpenDropsLinesUntilReopened) {
    // The parent directory does not exist and the sink does not create it, so opening fails. The
    // size of -1 stands for no open file.
    TextLogFileSink sink((dir_ / "missing" / "plugin").string(), "log", 1000, 3);
    sink.Write(FixedRecord(INFO, "dropped"));
    EXPECT_EQ(sink.Size(), -1);
    fs::create_directories(dir_ / "missing");
    sink.Write(FixedRecord(INFO, "still dropped"));  // no retry without a reopen
    EXPECT_FALSE(fs::exists(dir_ / "missing" / "plugin.log"));
    sink.Reopen();
    sink.Write(FixedRecord(INFO, "kept"));
    // Just the mark and the last line: the dropped lines were not kept for later.
    EXPECT_EQ(ReadFile(dir_ / "missing" / "plugin.log"), kBom + FormatTextLogLine(FixedRecord(INFO, "kept")));
}

}  // namespace
