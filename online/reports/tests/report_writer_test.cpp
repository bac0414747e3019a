// The per-job XML report: the whole document against reference files, the
// report's file name, exclusive creation and the writer's error ids.

#include "online/OutputLogsManager.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace QuorvelMedia;

// Takes calendar values as people write them and shifts them to what std::tm holds: years since
// 1900 and months from 0, so 2026 and 12 become 126 and 11. The remaining fields stay zero.
std::tm Utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// The values a file job gives its report.
LumoEmbLogs JobLogs() {
    // These values pass the checks of an offline writer, so a test can change one field and put a
    // different result down to that field alone.
    LumoEmbLogs logs;
    logs.stream = "/media/in/news.final.wav";
    logs.channelName = "demo";
    logs.identifier = 42;
    logs.firstTimecode = 7;
    logs.firstTimestamp = 65.536;
    logs.startTime = Utc(2026, 12, 17, 10, 20, 30);
    logs.jobId = 0;
    logs.productName = "Ridud Arud Edurizuv IRU - LUMO";
    logs.productVersion = "9.0.0.45695058";
    logs.overmarking = 1;
    logs.firstTrackOnly = 0;
    logs.status = 0;
    logs.stopStatus = 0;
    logs.lastTimecode = 20;
    logs.lastTimestamp = 172.032;
    logs.fileOffset = 12.5;
    logs.metadata = {"C", "demo", "[NotPresent]", "m4", "", "", "", "", "12.5", "60"};
    logs.endTime = Utc(2026, 12, 17, 10, 25, 0);
    return logs;
}

// Binary mode keeps line ends as they are, so comparisons are byte for byte. A file that cannot be
// opened gives an empty text.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ReportWriterTest : public TempDirTest {
protected:
    // Runs one whole report and returns the file's name.
    std::string Write(LumoEmbOutputLogsManager& writer, const LumoEmbLogs& logs, const std::string& folder) {
        std::string name;
        // The writer needs this order: start values, open, end values, write. The same logs serve
        // both data calls, as each checks its own share of the fields.
        EXPECT_EQ(writer.SetInitLogData(logs), 0);
        EXPECT_EQ(writer.OpenLogFile(folder, name), 0);
        EXPECT_EQ(writer.SetTerminateLogData(logs), 0);
        EXPECT_EQ(writer.WriteLogFile(), 0);
        // Asked for after the write, because the final name carries a counter when the plain one
        // was taken.
        return writer.WrittenFileName();
    }
};

TEST_F(ReportWriterTest, DocumentsMatchTheReferenceFiles) {
    {
        LumoEmbOutputLogsManager writer(false);
        const std::string name = Write(writer, JobLogs(), dir_);
        // The identifier is padded to five digits and the first time code to seven; then come the
        // start date and time, and the stream's file name without its folder and last extension.
        EXPECT_EQ(name, dir_ + "/EBR_LUMO_demo_00042_0000007_20261217_102030_news.final.xml");
        EXPECT_EQ(ReadText(name), ReadText(std::string(LUMO_REPORT_FIXTURES) + "/offline.xml"));
    }
    {
        // Online: the job's id; a whole offset; texts past the tenth are not
        // written; a first text "[NotPresent]" is written as it is; the command
        // line and the names are escaped.
        LumoEmbLogs logs = JobLogs();
        logs.jobId = 4711;
        logs.channelName = "<A&B>";
        logs.fileOffset = 12.0;
        // Status and stop status change together: a manual stop (1) with status 0 would be refused
        // with -9.
        logs.status = 1;
        logs.stopStatus = 1;
        logs.commandLine = "embed \"x\" 'y' <z>";
        logs.metadata = {"[NotPresent]", "<A&B>", "m3", "m4", "m5", "m6", "m7", "m8", "12", "60", "eleven", "twelve"};
        LumoEmbOutputLogsManager writer(true);
        const std::string name = Write(writer, logs, dir_);
        EXPECT_EQ(ReadText(name), ReadText(std::string(LUMO_REPORT_FIXTURES) + "/online.xml"));
    }
}

TEST_F(ReportWriterTest, OneMetadataTextWritesNoMetadataElement) {
    LumoEmbLogs logs = JobLogs();
    // A single text is below the two required ones, so the whole element is left out instead of
    // being written in part.
    logs.metadata = {"only"};
    LumoEmbOutputLogsManager writer(false);
    const std::string text = ReadText(Write(writer, logs, dir_));
    EXPECT_EQ(text.find("JobMetadata"), std::string::npos);
    EXPECT_EQ(text.find("only"), std::string::npos);
}

TEST_F(ReportWriterTest, FileNamesFollowTheStartValues) {
    struct Case {
        const char* stream;
        int64_t identifier;
        int64_t timecode;
        const char* name;
    };
    // The digit counts are minimum widths: 123456 and 12345678 appear uncut. A stream that ends in
    // a slash has no file name, so nothing stands between the last underscore and ".xml".
    const std::vector<Case> cases = {
        {"/media/in/news.final.wav", 42, 7, "EBR_LUMO_demo_00042_0000007_20261217_102030_news.final.xml"},
        {"/media/in/", 123456, 12345678, "EBR_LUMO_demo_123456_12345678_20261217_102030_.xml"},
        {"plain", 0, 0, "EBR_LUMO_demo_00000_0000000_20261217_102030_plain.xml"},
    };
    for (const Case& c : cases) {
        LumoEmbLogs logs = JobLogs();
        logs.stream = c.stream;
        logs.identifier = c.identifier;
        logs.firstTimecode = c.timecode;
        LumoEmbOutputLogsManager writer(false);
        ASSERT_EQ(writer.SetInitLogData(logs), 0);
        // The name is already known after the start values; no folder has been given and no file
        // opened.
        EXPECT_EQ(writer.BaseFileName(), c.name);
    }
}

TEST_F(ReportWriterTest, ReportsAreCreatedExclusivelyWithACounterWhenTheNameIsTaken) {
    const std::string base = dir_ + "/EBR_LUMO_demo_00042_0000007_20261217_102030_news.final";
    // A link planted at the report's name is neither followed nor replaced.
    const std::string target = Path("target.txt");
    WriteRaw(target, {'k', 'e', 'e', 'p'});
    // The link occupies the first name the writer would choose, which forces it on to a counter.
    ASSERT_EQ(::symlink(target.c_str(), (base + ".xml").c_str()), 0);

    std::vector<std::string> names;
    // Three writers with equal values want the same name. The link holds the plain one, so they
    // end at _1, _2 and _3 in turn.
    for (int i = 0; i < 3; ++i) {
        LumoEmbOutputLogsManager writer(false);
        names.push_back(Write(writer, JobLogs(), dir_));
    }
    EXPECT_EQ(names, (std::vector<std::string>{base + "_1.xml", base + "_2.xml", base + "_3.xml"}));
    // The old content shows that no report was written through the link.
    EXPECT_EQ(ReadAll(target), (Bytes{'k', 'e', 'e', 'p'}));
    // The counter is part of the file name and does not show up in the document.
    for (const std::string& name : names) EXPECT_EQ(ReadText(name), ReadText(names[0]));
}

TEST_F(ReportWriterTest, LongNamesAreCutInTheFileNameOnlyAndDeepFoldersWork) {
    // A folder path of about 300 characters.
    std::string folder = dir_;
    while (folder.size() < 300) folder += "/" + std::string(40, 'f');
    std::filesystem::create_directories(folder);
    LumoEmbLogs logs = JobLogs();
    // Longer by itself than the 255 bytes that common file systems allow for one name, so the
    // writer has to shorten the name to create the file at all.
    logs.channelName = std::string(300, 'c');
    std::vector<std::string> names;
    // The second round meets the name of the first, so its counter must fit within the limit as
    // well.
    for (int i = 0; i < 2; ++i) {
        LumoEmbOutputLogsManager writer(false);
        names.push_back(Write(writer, logs, folder));
    }
    for (const std::string& name : names) {
        // rfind with position 0 tests for a prefix: it gives 0 just when the name starts with the
        // folder. The check also protects the substr call that follows.
        ASSERT_EQ(name.rfind(folder + "/", 0), 0u) << name;
        const std::string file = name.substr(folder.size() + 1);
        // The limit covers the complete name, with ".xml" and, in the second file, "_1" included.
        // Cutting must therefore happen before these endings are added, or they would be lost.
        EXPECT_EQ(file.size(), 255u);
        EXPECT_EQ(file.substr(file.size() - 4), ".xml");
        EXPECT_TRUE(std::filesystem::is_regular_file(name));
    }
    EXPECT_EQ(names[1].substr(names[1].size() - 6), "_1.xml");

    // A relative folder is made absolute against the current directory.
    const std::string cwd = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it is put back right after the open
    // and before the result is checked. The name must already be absolute by then.
    std::filesystem::current_path(dir_);
    LumoEmbOutputLogsManager writer(false);
    std::string name;
    ASSERT_EQ(writer.SetInitLogData(JobLogs()), 0);
    EXPECT_EQ(writer.OpenLogFile(".", name), 0);
    std::filesystem::current_path(cwd);
    // The "." of the given folder remains in the path: the current directory is put in front and
    // nothing is simplified.
    EXPECT_EQ(name.rfind(dir_ + "/./EBR_LUMO_demo", 0), 0u) << name;
}

TEST_F(ReportWriterTest, EveryCheckHasItsErrorId) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*change)(LumoEmbLogs&);
        int init;
        int terminate;
    };
    // Each case spoils one field and names the call that must notice it. The start values are
    // refused by the first call with -20 to -24, the end values by the second with -40 to -48 or
    // -9. The last case leaves status at 0 and sets a manual stop, a pair that is wrong although
    // each value is valid alone.
    const std::vector<Case> cases = {
        {"stream", [](LumoEmbLogs& l) { l.stream.clear(); }, -20, 0},
        {"channel", [](LumoEmbLogs& l) { l.channelName.clear(); }, -21, 0},
        {"identifier", [](LumoEmbLogs& l) { l.identifier = -1; }, -22, 0},
        {"first time code", [](LumoEmbLogs& l) { l.firstTimecode = -1; }, -23, 0},
        {"start time", [](LumoEmbLogs& l) { l.startTime = std::tm{}; }, -24, 0},
        {"version", [](LumoEmbLogs& l) { l.productVersion.clear(); }, 0, -40},
        {"product", [](LumoEmbLogs& l) { l.productName.clear(); }, 0, -41},
        {"status", [](LumoEmbLogs& l) { l.status = -1; }, 0, -42},
        {"stop status", [](LumoEmbLogs& l) { l.stopStatus = -1; }, 0, -43},
        {"overmarking", [](LumoEmbLogs& l) { l.overmarking = -1; }, 0, -44},
        {"last time code", [](LumoEmbLogs& l) { l.lastTimecode = -1; }, 0, -45},
        {"end time", [](LumoEmbLogs& l) { l.endTime = std::tm{}; }, 0, -46},
        {"first time stamp", [](LumoEmbLogs& l) { l.firstTimestamp = -1.0; }, 0, -47},
        {"last time stamp", [](LumoEmbLogs& l) { l.lastTimestamp = -1.0; }, 0, -48},
        {"OK with manual stop", [](LumoEmbLogs& l) { l.stopStatus = 1; }, 0, -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LumoEmbLogs logs = JobLogs();
        c.change(logs);
        LumoEmbOutputLogsManager writer(false);
        EXPECT_EQ(writer.SetInitLogData(logs), c.init);
        // Called even when the start values were refused, and it still gives 0 there: the end
        // values are checked independently of the first call's outcome.
        EXPECT_EQ(writer.SetTerminateLogData(logs), c.terminate);
    }
    // An online writer needs the job's id.
    LumoEmbLogs logs = JobLogs();
    logs.jobId = -1;
    EXPECT_EQ(LumoEmbOutputLogsManager(true).SetInitLogData(logs), -25);

    // The calling order.
    LumoEmbOutputLogsManager writer(false);
    // One writer goes through all its states here, so the order of these lines matters. A refused
    // call must leave it usable: after -4 and -3 the open still succeeds, and after the early
    // write (-8) the log stays open until the end values arrive. A successful write closes it, so
    // a second one gives -5.
    std::string name;
    EXPECT_EQ(writer.OpenLogFile(dir_, name), -8);
    EXPECT_EQ(writer.WriteLogFile(), -5);
    ASSERT_EQ(writer.SetInitLogData(JobLogs()), 0);
    EXPECT_EQ(writer.OpenLogFile("", name), -4);
    EXPECT_EQ(writer.OpenLogFile(dir_ + "/missing", name), -3);
    ASSERT_EQ(writer.OpenLogFile(dir_, name), 0);
    EXPECT_EQ(writer.OpenLogFile(dir_, name), -2);
    EXPECT_EQ(writer.WriteLogFile(), -8);
    ASSERT_EQ(writer.SetTerminateLogData(JobLogs()), 0);
    EXPECT_EQ(writer.WriteLogFile(), 0);
    EXPECT_EQ(writer.WriteLogFile(), -5);

    // Values that must be known codes: nothing is written.
    struct Code {
        const char* name;
        void (*change)(LumoEmbLogs&);
        int layer;
        int result;
    };
    // These values get past SetTerminateLogData and are refused only when the document is written.
    // Status 3, for instance, is not negative, so it counts as set, but it has no known meaning
    // and gives -61.
    const std::vector<Code> codes = {
        {"overmarking", [](LumoEmbLogs& l) { l.overmarking = 2; }, 10, -60},
        {"status", [](LumoEmbLogs& l) { l.status = 3; }, 10, -61},
        {"first track", [](LumoEmbLogs& l) { l.firstTrackOnly = -1; }, 10, -64},
        {"stop status", [](LumoEmbLogs& l) { l.stopStatus = 4; }, 10, -62},
        {"layer configuration", [](LumoEmbLogs&) {}, 11, -63},
    };
    for (const Code& c : codes) {
        SCOPED_TRACE(c.name);
        LumoEmbLogs bad = JobLogs();
        c.change(bad);
        LumoEmbOutputLogsManager w(false);
        w.SetLayerConfiguration(c.layer);
        std::string file;
        // A folder for each case, so that the emptiness check at the end sees the traces of this
        // writer alone.
        const std::string folder = Path(c.name);
        std::filesystem::create_directory(folder);
        // The start call gets good values and the end call the bad ones, so the error can come
        // only from what the end call stored.
        ASSERT_EQ(w.SetInitLogData(JobLogs()), 0);
        ASSERT_EQ(w.OpenLogFile(folder + "/", file), 0);
        ASSERT_EQ(w.SetTerminateLogData(bad), 0);
        EXPECT_EQ(w.WriteLogFile(), c.result);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
}

// Helpers for the report's way onto the disk.
std::size_t FilesIn(const std::string& folder) {
    // Counts entries of every kind directly in the folder, hidden ones and subfolders included, so
    // a leftover temporary file would show up.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// A report appears only whole, under its name, once written: a writer that
// never writes, a failed write and a killed process leave nothing.
TEST_F(ReportWriterTest, AReportAppearsOnlyWholeAndAFailedOneLeavesNothing) {
    {
        LumoEmbOutputLogsManager writer(false);
        std::string name;
        ASSERT_EQ(writer.SetInitLogData(JobLogs()), 0);
        ASSERT_EQ(writer.OpenLogFile(dir_, name), 0);
        EXPECT_EQ(FilesIn(dir_), 0u);  // prepared, not named
        ASSERT_EQ(writer.SetTerminateLogData(JobLogs()), 0);
        ASSERT_EQ(writer.WriteLogFile(), 0);
        EXPECT_EQ(writer.WrittenFileName(), name);
        EXPECT_EQ(FilesIn(dir_), 1u);
        // The closing tag and its line end are 15 characters, so the last match must begin 15
        // before the end: nothing may follow it, and a cut document would fail.
        EXPECT_EQ(ReadText(name).rfind("</EmbedderLog>\n"), ReadText(name).size() - 15);
        // Removed so that the later counts in this test can expect an empty folder.
        std::filesystem::remove(name);
    }
    {
        // Opened, then dropped (a job that ends without a report).
        LumoEmbOutputLogsManager writer(false);
        std::string name;
        ASSERT_EQ(writer.SetInitLogData(JobLogs()), 0);
        ASSERT_EQ(writer.OpenLogFile(dir_, name), 0);
        // Two ways to give up a prepared report: this writer is reset, the next is simply
        // destroyed at the end of the block. The count therefore stands after the block.
        writer.Reset();
        LumoEmbOutputLogsManager dropped(false);
        ASSERT_EQ(dropped.SetInitLogData(JobLogs()), 0);
        ASSERT_EQ(dropped.OpenLogFile(dir_, name), 0);
    }
    EXPECT_EQ(FilesIn(dir_), 0u);

    // The disk takes no more (a file-size limit fails the write as a full
    // disk does): -65, the system's reason, and no file.
    {
        LumoEmbOutputLogsManager writer(false);
        std::string name;
        ASSERT_EQ(writer.SetInitLogData(JobLogs()), 0);
        ASSERT_EQ(writer.OpenLogFile(dir_, name), 0);
        ASSERT_EQ(writer.SetTerminateLogData(JobLogs()), 0);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // By default SIGXFSZ ends the process. When it is ignored, the write beyond the limit
        // fails with EFBIG instead, which the writer can report.
        const sighandler_t previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Lowers only the soft limit to 100 bytes, less than a report needs. The hard limit stays,
        // so the old value can be restored without special rights.
        small.rlim_cur = 100;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The result is kept and checked later: limit and signal handling must be back to normal
        // first, as they apply to the whole process, including whatever the test framework writes
        // to a file.
        const OutputLogError written = writer.WriteLogFile();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(written, OUTPUT_LOG_UNREACHABLE);
        // The calls that restore the limit and the signal lie between, so the reason must come
        // from the writer's own record and not from the current errno.
        EXPECT_EQ(writer.LastSystemError(), std::strerror(EFBIG));
        // A failed write closes the log too; there is no second attempt with the same writer.
        EXPECT_EQ(writer.WriteLogFile(), OUTPUT_LOG_NOT_OPEN);
    }
    EXPECT_EQ(FilesIn(dir_), 0u);

    // The folder went away before the end.
    {
        const std::string folder = Path("gone");
        std::filesystem::create_directory(folder);
        LumoEmbOutputLogsManager writer(false);
        std::string name;
        ASSERT_EQ(writer.SetInitLogData(JobLogs()), 0);
        ASSERT_EQ(writer.OpenLogFile(folder, name), 0);
        // This remove takes a directory only when it is empty, so the step also relies on the
        // opened report having no name in it yet.
        std::filesystem::remove(folder);
        ASSERT_EQ(writer.SetTerminateLogData(JobLogs()), 0);
        EXPECT_EQ(writer.WriteLogFile(), OUTPUT_LOG_UNREACHABLE);
        EXPECT_EQ(writer.LastSystemError(), std::strerror(ENOENT));
    }

    // A process killed between the start and the end of its job.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not use the test macros, as a failed one would return into the test run and
    // continue it a second time. It reports a failed start by _exit(1), which skips exit handlers
    // and buffered output inherited from the parent.
    if (child == 0) {
        LumoEmbOutputLogsManager writer(false);
        std::string name;
        if (writer.SetInitLogData(JobLogs()) != 0 || writer.OpenLogFile(dir_, name) != 0) ::_exit(1);
        ::raise(SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // True only if a signal ended the child. Had its setup failed, it would have exited normally
    // and the empty folder would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(FilesIn(dir_), 0u);
}

// Where a file system has no unnamed files, the report goes to a hidden
// temporary name and moves to its own without replacing anything.
TEST_F(ReportWriterTest, WithoutUnnamedFilesTheReportMovesInFromATemporaryName) {
    // Derives from the writer to reach its unnamedFiles_ switch. It is turned off in the
    // constructor, so it already holds when the log is opened.
    class NamedTemporaryWriter : public LumoEmbOutputLogsManager {
    public:
        NamedTemporaryWriter() : LumoEmbOutputLogsManager(false) { unnamedFiles_ = false; }
    };
    const std::string base = dir_ + "/EBR_LUMO_demo_00042_0000007_20261217_102030_news.final";
    // Takes the plain name, so the two rounds must move on to _1 and _2.
    WriteRaw(base + ".xml", {'k'});
    for (const char* expected : {"_1.xml", "_2.xml"}) {
        NamedTemporaryWriter writer;
        std::string name;
        ASSERT_EQ(writer.SetInitLogData(JobLogs()), 0);
        ASSERT_EQ(writer.OpenLogFile(dir_, name), 0);
        // Opening adds no entry: the first round sees just the existing file, the second also the
        // report of the first.
        EXPECT_EQ(FilesIn(dir_), std::string(expected) == "_1.xml" ? 1u : 2u);
        ASSERT_EQ(writer.SetTerminateLogData(JobLogs()), 0);
        ASSERT_EQ(writer.WriteLogFile(), 0);
        EXPECT_EQ(writer.WrittenFileName(), base + expected);
    }
    // The single byte is still there, so moving the report into place did not replace the existing
    // file.
    EXPECT_EQ(ReadAll(base + ".xml"), Bytes{'k'});
    EXPECT_EQ(ReadText(base + "_1.xml"), ReadText(base + "_2.xml"));
    EXPECT_EQ(FilesIn(dir_), 3u);  // no temporary file left
}

TEST(ReportTexts, ConversionsAndMessages) {
    // 90061.5 seconds are 86400 + 3600 + 60 + 1.5: one day, one hour, one minute and 1.5 seconds.
    // The days stand before the first dot and the fraction has three digits.
    EXPECT_EQ(AudioOutputLogsManager::DurationToText(90061.5), "1.01:01:01.500");
    EXPECT_EQ(AudioOutputLogsManager::DurationToText(8.192), "0.00:00:08.192");
    std::string text = "kept";
    // A value other than the known ones gives false and leaves the caller's text alone, hence the
    // preset "kept".
    EXPECT_FALSE(AudioOutputLogsManager::BoolToText(2, text));
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(AudioOutputLogsManager::StatusToText(1, text));
    EXPECT_EQ(text, "NOK");
    EXPECT_TRUE(AudioOutputLogsManager::StopStatusToText(1, text));
    EXPECT_EQ(text, "Manual stop");
    EXPECT_EQ(AudioOutputLogsManager::ErrorIdToMessage(OUTPUT_LOG_STATUS_NOT_SET), "Status not set.");
    EXPECT_EQ(AudioOutputLogsManager::ErrorIdToMessage(static_cast<OutputLogError>(-99)),
              "Logs Manager: Unknown error.");
    // The "&" of an inserted entity must not be escaped again: "<" becomes "&lt;", not "&amp;lt;".
    EXPECT_EQ(LumoEmbOutputLogsManager::Escape("a&b\"c'd<e>"), "a&amp;b&quot;c&apos;d&lt;e&gt;");
}

}  // namespace
