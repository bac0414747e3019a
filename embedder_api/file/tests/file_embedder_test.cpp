// The file-mode embedder over a fake engine: its parameters, the job's
// metadata (setters, job-metadata file, online text), the engine settings a
// job makes, the report, the online job steps at a local double of the job
// service, and what a job leaves behind for the next one.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include <json/json.h>

#include "EmbedderTestSupport.hpp"
#include "JobServiceDouble.hpp"
#include "LibraryTestSupport.hpp"
#include "embedder_api/LumoFileAudioEmbedderImpl.hpp"
#include "embedder_api/MessageTexts.hpp"
#include "embedder_api/WatermarkSettings.hpp"
#include "online/Config.hpp"
#include "support/Date.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace QuorvelMedia;
using embedder_test::FakeEngineFactory;
using embedder_test::FakeEngineState;
using embedder_test::ParseJson;
using embedder_test::ReadText;
using embedder_test::RecordingListener;
using test_double::JobServiceDouble;
using Impl = CLumoFileAudioEmbedderImpl;

// Files in a folder whose names start with a prefix.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // With a start position of 0, rfind can match only at the first character, which makes
        // this a test for the prefix without a search through the whole name.
        if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path());
    }
    // A directory iterator gives its entries in no fixed order. Sorting makes reports[0] and
    // reports[1] stable for the tests that tell two jobs apart.
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test a folder of its own, a listener that records events and a state object shared
// with the fake engine. The usual path is Make, Prepare, the job's own settings, Initialize, Feed,
// SetReportStatus and Finalize, after which the test reads state_, listener_ and Reports().
class FileEmbedderTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ::unsetenv(kSettingsVariable);  // the demonstration settings: channel "demo", identifier 1
    }

    std::unique_ptr<Impl> Make(bool online = false, int port = 0) {
        auto e = std::make_unique<Impl>(&listener_, test_double::kLogin, test_double::kPassword, port,
                                        "http://127.0.0.1", online);
        // The factory must be in place before Initialize, the step that brings the engine into
        // being. It gets a share of state_, through which the test sees what the engine was told.
        e->SetEngineFactory(FakeEngineFactory(state_));
        return e;
    }

    // Parameters handed out, 16-bit stereo, an input name, reports here.
    ILumoFileAudioEmbedder::IEmbedderParameters* Prepare(Impl& e) {
        // The checks in this helper are EXPECT and not ASSERT, because a failing ASSERT returns
        // without a value and so compiles only in a void function.
        ILumoFileAudioEmbedder::IEmbedderParameters* p = nullptr;
        EXPECT_EQ(e.GetEmbedderParameters(p), 0);
        EXPECT_EQ(p->SetBitsPerSample(16), 0);
        EXPECT_EQ(p->SetChannels(2), 0);
        EXPECT_EQ(e.SetInputFileName("/media/in/news.wav"), 0);
        EXPECT_EQ(e.SetReportPath(dir_.c_str()), 0);
        return p;
    }

    // Seconds of silence, 16-bit stereo.
    void Feed(Impl& e, double seconds) {
        // One frame is 2 channels of 2 bytes, so 4 bytes, at 48000 frames a second: 5.0 seconds
        // make 240000 frames and 960000 bytes. The vector fills itself with zeros, which is the
        // silence.
        std::vector<char> audio(static_cast<std::size_t>(seconds * 48000) * 4);
        EXPECT_EQ(e.AddAudioBuffer(audio.data(), audio.size(), nullptr), 0);
    }

    // Turns the texts into numbered elements, so {"C", "demo"} becomes Metadata1 with C and
    // Metadata2 with demo. A shorter list leaves out the later elements. Texts go in unescaped and
    // must hold no XML markup, and each call overwrites the same job.xml.
    std::string WriteMetadataFile(const std::vector<std::string>& texts) {
        std::string xml = "<JobMetadata>";
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string tag = "Metadata" + std::to_string(i + 1);
            xml += "<" + tag + ">" + texts[i] + "</" + tag + ">";
        }
        xml += "</JobMetadata>";
        const std::string path = Path("job.xml");
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete on disk before its path is returned.
        std::ofstream(path) << xml;
        return path;
    }

    std::vector<std::string> Reports() { return FilesStartingWith(dir_, "EBR_LUMO_"); }

    // Shared ownership lets a test read the state after its embedder and the engine are gone.
    std::shared_ptr<FakeEngineState> state_ = std::make_shared<FakeEngineState>();
    // Embedders keep a pointer to this listener. They are locals of the test bodies, so they end
    // before the fixture and its listener do.
    RecordingListener listener_;
};

// Runs one table of setter calls against an offline and an online embedder, which shows which
// setters the online lock closes and which check comes first when several would refuse.
TEST_F(FileEmbedderTest, ParameterSettersAndTheOnlineLock) {
    auto offline = Make();
    ILumoFileAudioEmbedder::IEmbedderParameters* p = nullptr;
    ASSERT_EQ(offline->GetEmbedderParameters(p), 0);
    ILumoFileAudioEmbedder::IEmbedderParameters* again = nullptr;
    // A second request must give the same object, or settings made through the first pointer would
    // be lost to the job.
    ASSERT_EQ(offline->GetEmbedderParameters(again), 0);
    EXPECT_EQ(p, again);
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        int (*call)(ILumoFileAudioEmbedder::IEmbedderParameters*);
        int offline;
        int online;
    };
    using P = ILumoFileAudioEmbedder::IEmbedderParameters*;
    // The two numbers are the offline and the online code. A locked setter gives 10 online even
    // for a bad value, as the lock is checked before the value: duration 0 is 30 offline but 10
    // online. A null id is 2 in both, as null is checked before the lock.
    const std::vector<Case> cases = {
        {"offset -0.5", [](P q) { return int(q->SetFileOffset(-0.5)); }, 112, 10},
        {"offset 0", [](P q) { return int(q->SetFileOffset(0.0)); }, 0, 10},
        {"duration 0", [](P q) { return int(q->SetFileDuration(0)); }, 30, 10},
        {"duration 60", [](P q) { return int(q->SetFileDuration(60)); }, 0, 10},
        {"metadata path empty", [](P q) { return int(q->SetMetadataFilePath("")); }, 3, 10},
        {"metadata path not UTF-8", [](P q) { return int(q->SetMetadataFilePath("\xff")); }, 31, 10},
        {"content id x", [](P q) { return int(q->SetUniqueContentId("x")); }, 0, 10},
        {"content id empty", [](P q) { return int(q->SetUniqueContentId("")); }, 3, 10},
        {"content id null", [](P q) { return int(q->SetUniqueContentId(nullptr)); }, 2, 2},
        {"bits 24", [](P q) { return int(q->SetBitsPerSample(24)); }, 0, 0},
        {"bits 20", [](P q) { return int(q->SetBitsPerSample(20)); }, 25, 25},
        {"channels 0", [](P q) { return int(q->SetChannels(0)); }, 26, 26},
    };
    // No connection is opened for this embedder; the lock depends only on the mode given to the
    // constructor.
    auto online = Make(true);
    ILumoFileAudioEmbedder::IEmbedderParameters* q = nullptr;
    ASSERT_EQ(online->GetEmbedderParameters(q), 0);
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(p), c.offline) << c.name;
        EXPECT_EQ(c.call(q), c.online) << c.name;
    }
    EXPECT_TRUE(listener_.Events().empty());  // the parameter object sends nothing

    // Each mode refuses the other mode's Finalize and the online channel.
    const char* report = "untouched";
    // The marker text shows that a refused Finalize does not write to the caller's pointer.
    EXPECT_EQ(offline->Finalize(&report), 10);
    EXPECT_STREQ(report, "untouched");
    EXPECT_EQ(online->Finalize(), 10);
    EXPECT_EQ(online->SetChannelName("demo"), 10);
}

// Each row makes one faulty set of settings on an otherwise ready embedder and expects Initialize
// to refuse it and leave the embedder uninitialized.
TEST_F(FileEmbedderTest, InitializeChecksTheJobsSettings) {
    struct Case {
        const char* name;
        void (*setup)(Impl&, ILumoFileAudioEmbedder::IEmbedderParameters*, const std::string& metadataFile);
        int expected;
    };
    using P = ILumoFileAudioEmbedder::IEmbedderParameters*;
    // Code 110 stands for settings that don't fit together: a content id and a channel are needed
    // as a pair, and a metadata file can't be joined with an offset, a duration or a text set by
    // hand.
    const std::vector<Case> cases = {
        {"content id without channel", [](Impl&, P p, const std::string&) { p->SetUniqueContentId("C"); }, 110},
        {"channel without content id", [](Impl& e, P, const std::string&) { e.SetChannelName("demo"); }, 110},
        {"metadata file and offset",
         [](Impl&, P p, const std::string& f) {
             p->SetMetadataFilePath(f.c_str());
             // An offset of 0.0 equals the value of a job without one, yet it must clash with the
             // file. This row would fail if the code compared the number and not the flag.
             p->SetFileOffset(0.0);
         },
         110},
        {"metadata file and duration",
         [](Impl&, P p, const std::string& f) {
             p->SetMetadataFilePath(f.c_str());
             p->SetFileDuration(60);
         },
         110},
        {"metadata file and a text",
         [](Impl& e, P p, const std::string& f) {
             p->SetMetadataFilePath(f.c_str());
             e.AddMetadata("m");
         },
         110},
        {"unreadable metadata file", [](Impl&, P p, const std::string&) { p->SetMetadataFilePath("/no/such.xml"); },
         114},
        {"report folder missing",
         [](Impl& e, P p, const std::string&) {
             // The id and channel are valid here, so that the missing folder is the only thing
             // left to refuse.
             p->SetUniqueContentId("C");
             e.SetChannelName("demo");
             e.SetReportPath("/no/such/folder");
         },
         120},
    };
    const std::string metadataFile = WriteMetadataFile({"C", "demo"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = Make();
        P p = Prepare(*e);
        // The row's setup runs after Prepare, so its SetReportPath replaces the good folder that
        // Prepare has set.
        c.setup(*e, p, metadataFile);
        EXPECT_EQ(e->Initialize(), c.expected);
        EXPECT_FALSE(e->IsInitialized());
    }
    // The listener is not cleared between rows, so the alarm of the last one can be checked after
    // the loop.
    EXPECT_TRUE(
        listener_.HasMessage(2, 120, "Unable to create report log: Cannot write files in folder /no/such/folder"));
    EXPECT_TRUE(Reports().empty());

    auto e = Make();
    // A bare embedder shows the order of the checks: 24 until the parameters have been asked for,
    // then 28 because no input name is set.
    EXPECT_EQ(e->Initialize(), 24);
    ILumoFileAudioEmbedder::IEmbedderParameters* p = nullptr;
    e->GetEmbedderParameters(p);
    EXPECT_EQ(e->Initialize(), 28);
    EXPECT_TRUE(listener_.HasMessage(2, 24, "Embedder parameters have not been initialized"));
    EXPECT_TRUE(listener_.HasMessage(2, 28, "The input filename must be set before embedder initialization"));
}

// Follows one offline job from setters to report, and compares the same values at three places:
// the metadata list, the settings the engine got and the XML file.
TEST_F(FileEmbedderTest, SetterJobConfiguresTheEngineAndWritesItsReport) {
    auto e = Make();
    auto* p = Prepare(*e);
    ASSERT_EQ(p->SetUniqueContentId("C"), 0);
    ASSERT_EQ(e->SetChannelName("demo"), 0);
    ASSERT_EQ(e->Initialize(), 0);
    // The list has ten positions: content id, channel, six free texts, offset and duration. Unused
    // texts are empty, and offset and duration read "0" and "7200" when the caller set neither.
    EXPECT_EQ(e->GetMetadataList(), (std::vector<std::string>{"C", "demo", "", "", "", "", "", "", "0", "7200"}));
    const auto& engine = state_->parameters;
    EXPECT_EQ(engine.watermarkKey, kDemonstrationKey);
    EXPECT_FLOAT_EQ(engine.quality, 7.0f);
    // The identifier comes from the channel "demo" in the demonstration settings, not from the
    // content id "C".
    EXPECT_EQ(engine.contentId, AL::Type::Int128(1));
    EXPECT_EQ(engine.firstTimecode, 0);
    // The last time code follows from the 7200 seconds, which ConvertSecondsToLumoTimecode turns
    // into 879.
    EXPECT_EQ(engine.lastTimecode, 879);
    EXPECT_EQ(engine.markingStart, 0.0);
    EXPECT_EQ(engine.mode, 1);
    EXPECT_EQ(state_->bitsPerSample, 16);
    EXPECT_EQ(state_->channels, 2);
    EXPECT_TRUE(listener_.HasMessage(0, 0, "Start watermarking using ID 1 (LUMO)"));
    // The same call succeeded before Initialize; once the job runs, the channel can't be changed.
    EXPECT_EQ(e->SetChannelName("demo"), 23);

    Feed(*e, 5.0);
    // Must be set before Finalize, since the closing message and the report's LastTimecode take
    // their value from the engine.
    state_->lastTimestamp = 3;
    // The refused pair leaves the status unset, so the next call can still mark the job as good.
    EXPECT_EQ(e->SetReportStatus(true, false), 120);
    EXPECT_EQ(e->SetReportStatus(true, true), 0);
    EXPECT_EQ(e->Finalize(), 0);
    EXPECT_TRUE(listener_.HasMessage(0, 0, "Audio embedder terminating. Start LUMO timecode:0 Last LUMO timecode:3"));
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadText(reports[0]);
    EXPECT_NE(report.find("<Status>OK</Status>"), std::string::npos);
    EXPECT_NE(report.find("<ProcessEnd>Automatic stop</ProcessEnd>"), std::string::npos);
    EXPECT_NE(report.find("<LastTimecode>3</LastTimecode>"), std::string::npos);
    EXPECT_NE(report.find("<ProductName>Ridud Arud Edurizuv IRU - "), std::string::npos);
    EXPECT_NE(report.find("<Metadata10>7200</Metadata10>"), std::string::npos);
    // An offline job has no identifier from the service, so its report has no JobId element; the
    // online test expects one.
    EXPECT_EQ(report.find("<JobId>"), std::string::npos);
}

TEST_F(FileEmbedderTest, ShortJobsAndUnconfirmedJobsEndAsFailed) {
    auto e = Make();
    auto* p = Prepare(*e);
    p->SetUniqueContentId("C");
    e->SetChannelName("demo");
    // There is no engine before Initialize, so the status is refused with 21 and nothing is kept
    // for the job that follows.
    EXPECT_EQ(e->SetReportStatus(true, true), 21);
    ASSERT_EQ(e->Initialize(), 0);
    // 4 seconds lie below the minimum and 5 seconds reach it, which is why the tests for good jobs
    // feed 5.0.
    Feed(*e, 4.0);
    // The call itself succeeds although it marks the job as failed; the alarm is how the caller
    // learns of it.
    EXPECT_EQ(e->SetReportStatus(true, true), 0);
    EXPECT_TRUE(
        listener_.HasMessage(2, 63, "Watermark actual duration is 0 seconds, set job as failed. Check file length."));
    EXPECT_EQ(e->Finalize(), 0);

    // The status ended with that job: a second job nobody confirms cannot
    // write an "OK" it never had, and writes no report at all.
    listener_.Clear();
    // The second job starts without new setters, so the id, channel, input name and folder must
    // have outlived the first one.
    ASSERT_EQ(e->Initialize(), 0);
    Feed(*e, 5.0);
    EXPECT_EQ(e->Finalize(), 120);
    EXPECT_TRUE(listener_.HasMessage(2, 120, "Set terminate log failed: Status not set."));
    EXPECT_TRUE(listener_.HasMessage(2, 120, "Unable to write report log: Log data not initialized."));
    const auto reports = Reports();
    // Still one file: it is the NOK report of the first job, and the second has added none.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(ReadText(reports[0]).find("<Status>NOK</Status>"), std::string::npos);
}

// A job closed before any audio reached it (a session ended or replaced
// before its audio began) is a job that failed: told how it ended, either
// way, it fails on too little audio (alarm 63) and writes its NOK report.
// Never told, it ends with the two report alarms and leaves no file, not
// even an empty one.
TEST_F(FileEmbedderTest, AJobClosedBeforeAnyAudioFails) {
    auto e = Make();
    auto* p = Prepare(*e);
    p->SetUniqueContentId("C");
    e->SetChannelName("demo");
    const std::string kTooShort = "Watermark actual duration is 0 seconds, set job as failed. Check file length.";
    // Both values must lead to the same report: with no audio, the duration check makes a failure
    // even of a job reported as good.
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "ended" : "replaced");
        // Clearing the events makes sure that the alarm found below belongs to this round.
        listener_.Clear();
        ASSERT_EQ(e->Initialize(), 0);
        EXPECT_EQ(e->SetReportStatus(ok, true), 0);
        EXPECT_TRUE(listener_.HasMessage(2, 63, kTooShort));
        EXPECT_EQ(e->Finalize(), 0);
        const auto reports = Reports();
        ASSERT_EQ(reports.size(), 1u);
        const std::string report = ReadText(reports[0]);
        EXPECT_NE(report.find("<Status>NOK</Status>"), std::string::npos) << report;
        EXPECT_NE(report.find("<ProcessEnd>Automatic stop</ProcessEnd>"), std::string::npos) << report;
        // The file is removed so that the next round again finds exactly one report, and the last
        // part finds none.
        std::filesystem::remove(reports[0]);
    }

    listener_.Clear();
    // The embedder has already run two jobs with a status. The 120 from Finalize shows that none
    // of it is carried over.
    ASSERT_EQ(e->Initialize(), 0);
    EXPECT_EQ(e->Finalize(), 120);
    EXPECT_TRUE(listener_.HasMessage(2, 120, "Set terminate log failed: Status not set."));
    EXPECT_TRUE(listener_.HasMessage(2, 120, "Unable to write report log: Log data not initialized."));
    EXPECT_TRUE(Reports().empty());
}

// The caller tells the library that the job failed (its output could not be
// stored) with SetReportStatus(false, ...); that failure stands whatever the
// caller's threads say afterwards.
TEST_F(FileEmbedderTest, AFailureTheCallerReportsStandsInTheReport) {
    auto e = Make();
    auto* p = Prepare(*e);
    p->SetUniqueContentId("C");
    e->SetChannelName("demo");
    ASSERT_EQ(e->Initialize(), 0);
    Feed(*e, 5.0);
    // The failure is stored as 1. The later call with true finds no unset status to replace, so
    // the report stays NOK.
    EXPECT_EQ(e->SetReportStatus(false, true), 0);
    EXPECT_EQ(e->SetReportStatus(true, true), 0);
    // Finalize returns 0 for a failed job too: the code says whether the job was closed and its
    // report written, not how the job went.
    EXPECT_EQ(e->Finalize(), 0);
    ASSERT_EQ(Reports().size(), 1u);
    const std::string report = ReadText(Reports()[0]);
    EXPECT_NE(report.find("<Status>NOK</Status>"), std::string::npos);
    EXPECT_NE(report.find("<ProcessEnd>Automatic stop</ProcessEnd>"), std::string::npos);
}

// A report that cannot be written leaves no file and says why.
TEST_F(FileEmbedderTest, AReportThatCannotBeWrittenLeavesNoFile) {
    // A folder of its own can be taken away during the job without touching the fixture's folder.
    const std::string folder = Path("reports");
    std::filesystem::create_directory(folder);
    auto e = Make();
    auto* p = Prepare(*e);
    ASSERT_EQ(e->SetReportPath(folder.c_str()), 0);
    p->SetUniqueContentId("C");
    e->SetChannelName("demo");
    ASSERT_EQ(e->Initialize(), 0);
    Feed(*e, 5.0);
    EXPECT_EQ(e->SetReportStatus(true, true), 0);
    // This has to wait until after Initialize, which refuses a missing folder. The removal works
    // only on an empty folder, so it also shows that the running job has left nothing in it.
    std::filesystem::remove(folder);
    EXPECT_EQ(e->Finalize(), 120);
    // The text joins the log library's message and the system's reason, here that the path does
    // not exist.
    EXPECT_TRUE(listener_.HasMessage(2, 120,
                                     std::string("Unable to write report log: ") +
                                         AudioOutputLogsManager::ErrorIdToMessage(OUTPUT_LOG_UNREACHABLE) + " (" +
                                         std::strerror(ENOENT) + ")"));
    // Finalize must not create the missing folder again to get its report written.
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(Reports().empty());
}

// Runs two jobs on one embedder, then one metadata file twice on another, to show what ends with a
// job and what stays for the next.
TEST_F(FileEmbedderTest, EachJobStartsFromTheCallersSettings) {
    auto e = Make();
    auto* p = Prepare(*e);
    p->SetUniqueContentId("C");
    e->SetChannelName("demo");
    // This text must appear in the first report only; the later checks look for it by name.
    ASSERT_EQ(e->AddMetadata("first job"), 0);
    ASSERT_EQ(e->Initialize(), 0);
    Feed(*e, 5.0);
    e->SetReportStatus(true, true);
    ASSERT_EQ(e->Finalize(), 0);

    // Six texts fit the list; the seventh is refused.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(e->AddMetadata(("second " + std::to_string(i)).c_str()), 0);
    // That six texts fitted shows that the first job's text had been cleared. The list is full
    // now, so the next one gets 115.
    EXPECT_EQ(e->AddMetadata("seventh"), 115);
    // The empty and null checks come before the limit, so they keep their own codes even with a
    // full list.
    EXPECT_EQ(e->AddMetadata(""), 3);
    EXPECT_EQ(e->AddMetadata(nullptr), 2);
    ASSERT_EQ(e->Initialize(), 0);
    // The six texts fill positions 3 to 8 in the order they were added, between the channel and
    // the offset.
    EXPECT_EQ(e->GetMetadataList(), (std::vector<std::string>{"C", "demo", "second 0", "second 1", "second 2",
                                                              "second 3", "second 4", "second 5", "0", "7200"}));
    Feed(*e, 5.0);
    e->SetReportStatus(true, true);
    ASSERT_EQ(e->Finalize(), 0);
    // Two jobs in the same second: two reports.
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    // The reports are sorted by name, and this check relies on the first job's name coming first.
    EXPECT_NE(ReadText(reports[0]).find("first job"), std::string::npos);
    EXPECT_EQ(ReadText(reports[1]).find("first job"), std::string::npos);

    // A job-metadata file's values end with its job: the same file runs again.
    auto f = Make();
    auto* q = Prepare(*f);
    // The path is a temporary string that lives to the end of this statement; that is enough, as
    // the setter copies it.
    q->SetMetadataFilePath(WriteMetadataFile({"FILE-C", "demo", "m3", "[NotPresent]"}).c_str());
    // The second round would be refused with 110 if the content id, offset or duration read from
    // the file stayed behind as if the caller had set them.
    for (int job = 0; job < 2; ++job) {
        SCOPED_TRACE(job);
        ASSERT_EQ(f->Initialize(), 0);
        // The file gives four texts. Positions 5 to 8 are filled with "[NotPresent]", where a job
        // made by setters has empty texts, and the absent offset and duration become "0" and
        // "7200".
        EXPECT_EQ(f->GetMetadataList(),
                  (std::vector<std::string>{"FILE-C", "demo", "m3", "[NotPresent]", "[NotPresent]", "[NotPresent]",
                                            "[NotPresent]", "[NotPresent]", "0", "7200"}));
        Feed(*f, 5.0);
        f->SetReportStatus(true, true);
        ASSERT_EQ(f->Finalize(), 0);
    }
}

// Each row is written to a metadata file and run through Initialize; rows that succeed also
// compare the time-code range and marking start that reached the engine.
TEST_F(FileEmbedderTest, MetadataFileValuesAndBroadcastDates) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        int expected;
        int64_t firstTimecode;
        int64_t lastTimecode;
        double markingStart;
    };
    // 2021-03-14T08:05:00Z
    const long long start = Impl::GetTimecodeFromTimestamp(1615709100);
    // 60 seconds give time code 7, so the range is 0 to 7 without a date and start to start + 7
    // with one. An offset moves the marking start and not the time codes. A duration of 0.5 gets
    // the same code as text that is no number.
    const std::vector<Case> cases = {
        {"offset and duration", {"C", "demo", "m3", "", "", "", "", "", "2.5", "60"}, 0, 0, 7, 2.5},
        {"broadcast date with duration",
         {"C", "demo", "_BBis_2021-3-14T8:5:0Z_BBis_", "[NotPresent]", "", "", "", "", "[NotPresent]", "60"},
         0,
         start,
         start + 7,
         0.0},
        // Without a duration the job's time-code span bounds the range.
        {"broadcast date without duration",
         {"C", "demo", "_BBis_2021-03-14T08:05:00Z_BBis_", "", "", "", "", "", "[NotPresent]", "[NotPresent]"},
         0,
         start,
         start + 879,
         0.0},
        {"date before 2006", {"C", "demo", "_BBis_2005-12-31T23:59:59Z_BBis_"}, 111, 0, 0, 0},
        {"bad offset", {"C", "demo", "", "", "", "", "", "", "-1", "60"}, 112, 0, 0, 0},
        {"bad duration", {"C", "demo", "", "", "", "", "", "", "0", "abc"}, 30, 0, 0, 0},
        {"zero duration", {"C", "demo", "", "", "", "", "", "", "0", "0.5"}, 30, 0, 0, 0},
        {"unknown channel", {"C", "nope"}, 80, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = Make();
        auto* p = Prepare(*e);
        p->SetMetadataFilePath(WriteMetadataFile(c.texts).c_str());
        EXPECT_EQ(e->Initialize(), c.expected);
        // A refused job has given the engine no settings of its own; state_ could still hold those
        // of an earlier row, so nothing more is compared.
        if (c.expected != 0) continue;
        EXPECT_EQ(state_->parameters.firstTimecode, c.firstTimecode);
        EXPECT_EQ(state_->parameters.lastTimecode, c.lastTimecode);
        EXPECT_EQ(state_->parameters.markingStart, c.markingStart);
        // No audio is fed here. Without this call the status would be unset and Finalize would
        // return 120.
        e->SetReportStatus(false, true);
        EXPECT_EQ(e->Finalize(), 0);
    }
    EXPECT_TRUE(listener_.HasMessage(
        2, 111,
        "Error with Metadata 3 Broadcast Bis not recognized as well formed date or anterior to 2006-01-01 00:00:00"));
}

// Checks the static helpers without an embedder, so it uses a plain TEST and no folder or
// listener.
TEST(FileJobHelpers, BroadcastDatesNumbersAndTimeCodes) {
    struct Date {
        std::string text;
        long long expected;
    };
    // The two negative results differ. -2 means that the text is not framed by the marker at both
    // ends and is ordinary metadata; -1 means that it is framed but holds no valid date from 2006
    // on, such as 30 February.
    const std::vector<Date> dates = {
        {"_BBis_2021-03-14T08:05:00Z_BBis_", 1615709100},
        {"_BBis_2021-3-14T8:5:0Z_BBis_", 1615709100},
        {"_BBis_2006-01-01T00:00:00Z_BBis_", 1136073600},
        {"_BBis_2005-12-31T23:59:59Z_BBis_", -1},
        {"_BBis_2021-02-30T00:00:00Z_BBis_", -1},
        {"_BBis_21-03-14T08:05:00Z_BBis_", -1},
        {"_BBis_2021-03-14T08:05:000Z_BBis_", -1},
        {"_BBis_2021-03-14 08:05:00Z_BBis_", -1},
        {"_BBis__BBis_", -1},
        {"_BBis_", -2},
        {"2021-03-14T08:05:00Z", -2},
        {"x_BBis_2021-03-14T08:05:00Z_BBis_", -2},
        {"_BBis_2021-03-14\nT08:05:00Z_BBis_", -2},  // a line break: no time stamp, not a bad one
        {"_BBis_\r_BBis_", -2},
        {"_BBis_\t_BBis_", -1},
        // A long text is no danger.
        {"_BBis_" + std::string(1 << 20, '7') + "_BBis_", -1},
    };
    for (const Date& d : dates) {
        // Only the first 40 characters go into a failure message, because one row is more than a
        // million characters long.
        EXPECT_EQ(Impl::GetBroadcastBisTimestampFromMetadata(d.text), d.expected) << d.text.substr(0, 40);
    }
    // 1136073600 is the first second of 2006 in UTC, the moment where the time codes begin at 0.
    EXPECT_EQ(Impl::GetTimecodeFromTimestamp(1136073600), 0);
    // The extra 8553600 seconds are 99 days and have no effect on the result, so the codes start
    // again after that span; the 82 seconds left give 10.
    EXPECT_EQ(Impl::GetTimecodeFromTimestamp(1136073600 + 8553600 + 82), 10);

    struct Number {
        const char* text;
        bool ok;
        double value;
    };
    // Digits with at most one point are accepted, and the point may stand first or last. Signs,
    // exponents, spaces and a lone point are refused, and value is then set to -1.
    const std::vector<Number> numbers = {
        {"12.5", true, 12.5}, {"1.", true, 1.0},    {".5", true, 0.5},    {"007", true, 7.0},
        {"-1", false, -1.0},  {"1e3", false, -1.0}, {"1.2.3", false, -1}, {"", false, -1},
        {" 1", false, -1},    {"+1", false, -1},    {".", false, -1},     {"1.x", false, -1},
    };
    // The check is a lambda so that the same table can run again under another locale.
    const auto check = [&numbers] {
        for (const Number& n : numbers) {
            // 99.0 is none of the expected results, so a value left unwritten would be noticed.
            double value = 99.0;
            EXPECT_EQ(Impl::IsNumber(n.text, value), n.ok) << n.text;
            EXPECT_EQ(value, n.value) << n.text;
        }
    };
    check();
    // A host may set a locale with a decimal comma; numbers read the same.
#ifdef LUMO_TEST_LOCPATH
    ::setenv("LOCPATH", LUMO_TEST_LOCPATH, 1);
#endif
    // setlocale returns null when the system lacks this locale; the second run is then left out
    // and the test still passes.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
        check();
        // The locale belongs to the whole process, so it is put back for the tests that run after
        // this one.
        std::setlocale(LC_ALL, "C");
    }

    // The results agree with seconds / 8.192 rounded half up: 7200 gives 878.9 and so 879, 4.096
    // gives exactly 0.5 and goes up to 1, and 4.0 gives 0.488 and stays 0.
    EXPECT_EQ(Impl::ConvertSecondsToLumoTimecode(7200), 879);
    EXPECT_EQ(Impl::ConvertSecondsToLumoTimecode(4.096), 1);
    EXPECT_EQ(Impl::ConvertSecondsToLumoTimecode(4.0), 0);
    EXPECT_EQ(Impl::ConvertSecondsToLumoTimecode(0.0), 0);
}

// floor(value x 10^digits + 0.5) / 10^digits: halves go up, also below zero,
// and the binary value decides (1.005 is a little below).
TEST(FileJobHelpers, RoundHalfUp) {
    struct Case {
        double value;
        int digits;
        double rounded;
    };
    // For 1234.5 with -2 digits the scale is 0.01: 12.345 + 0.5 is 12.845, the floor is 12, and 12
    // / 0.01 is 1200. For -0.0001 with 2 digits, -0.01 + 0.5 is 0.49, whose floor is 0.
    for (const Case& c : {Case{2.5, 0, 3.0}, Case{-2.5, 0, -2.0}, Case{0.125, 2, 0.13}, Case{12.3456, 3, 12.346},
                          Case{1.005, 2, 1.0}, Case{1234.5, -2, 1200.0}, Case{-0.0001, 2, 0.0}}) {
        // EXPECT_DOUBLE_EQ allows for a few units in the last place, since dividing by a scale
        // such as 0.01 need not be exact.
        EXPECT_DOUBLE_EQ(QuorvelMedia::round(c.value, c.digits), c.rounded) << c.value << " " << c.digits;
    }
}

// Puts entries named "dummy" in the way of the probe, once as a link and once as a file, and
// checks that it neither overwrites nor removes them.
TEST_F(FileEmbedderTest, TheWritableProbeLeavesTheFolderAsItWas) {
    const std::string target = Path("target");
    WriteRaw(target, {'t'});
    // Writing through this link would change target, so the link shows whether the probe follows a
    // name that is already there.
    ASSERT_EQ(::symlink(target.c_str(), Path("dummy").c_str()), 0);
    const std::string other = Path("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    WriteRaw(other + "/dummy", {'d'});
    EXPECT_EQ(Impl::CheckPathIsWritable(dir_), 0);
    EXPECT_EQ(Impl::CheckPathIsWritable(other), 0);
    EXPECT_EQ(ReadAll(target), Bytes{'t'});
    EXPECT_EQ(ReadAll(other + "/dummy"), Bytes{'d'});
    EXPECT_TRUE(std::filesystem::is_symlink(Path("dummy")));
    // The three entries are target, dummy and other. A fourth would be a file left behind by the
    // probe.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 3);
    EXPECT_EQ(Impl::CheckPathIsWritable(dir_ + "/missing"), 9);
}

TEST_F(FileEmbedderTest, DestroyingARunningEmbedderEndsItsJob) {
    auto e = Make();
    auto* p = Prepare(*e);
    p->SetUniqueContentId("C");
    e->SetChannelName("demo");
    ASSERT_EQ(e->Initialize(), 0);
    Feed(*e, 5.0);
    // The status has to be set before the embedder goes, or the job would end without a report.
    e->SetReportStatus(true, true);
    // Runs the destructor while the job is open; closing the job is then left to
    // FinalizeBeforeDestruction.
    e.reset();
    // Exactly one call shows that the engine was closed, and not closed twice, on the way through
    // the destructor. state_ can still be read because the fixture holds a share of it.
    EXPECT_EQ(state_->Calls("Finalize"), 1);
    EXPECT_EQ(state_->destroyed, 1);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_NE(ReadText(Reports()[0]).find("<Status>OK</Status>"), std::string::npos);
}

// ---------------------------------------------------------------- online

class OnlineFileEmbedderTest : public FileEmbedderTest {
protected:
    // The service double speaks plain HTTP.
    void SetUp() override {
        // The base goes first, so the folder and the environment are ready before the online
        // setting is changed.
        FileEmbedderTest::SetUp();
        std::lock_guard<std::mutex> lock(ConfigMutex());
        g_config.online.allow_plain_http = true;
    }
    void TearDown() override {
        {
            // The inner block releases the mutex before the base class cleans up, so the lock is
            // held only for this one write.
            std::lock_guard<std::mutex> lock(ConfigMutex());
            // g_config outlives the test, so the setting must go back or later tests would run
            // with plain HTTP allowed.
            g_config.online.allow_plain_http = false;
        }
        FileEmbedderTest::TearDown();
    }
    std::unique_ptr<Impl> MakeOnline() {
        auto e = Make(true, service_.Port());
        // The connection is set up before the parameters and paths; the caller then adds the
        // metadata text and calls Initialize.
        EXPECT_EQ(e->OnlineInit(), 0);
        Prepare(*e);
        return e;
    }
    std::vector<test_double::Recorded> Requests(const std::string& resource) {
        std::vector<test_double::Recorded> out;
        for (const auto& r : service_.Requests()) {
            // Matches any part of the path, so "job-finished" finds all job ends and
            // "job-finished/42" only those of job 42. "/jobs" matches neither the start nor the
            // end of a job.
            if (r.path.find(resource) != std::string::npos) out.push_back(r);
        }
        return out;
    }

    // GoogleTest builds a new fixture for each test, so the list of recorded requests begins empty
    // each time.
    JobServiceDouble service_;
};

// Each row must be refused by Initialize before a job exists at the service, since a job made
// there would then have to be ended as failed.
TEST_F(OnlineFileEmbedderTest, MetadataTextIsCheckedBeforeTheJobIsCreated) {
    struct Case {
        const char* name;
        const char* metadata;
        int expected;
    };
    // Duration and offset arrive as JSON strings and are checked strictly: "060" and "+60" are
    // refused with 30, as is "0". The bad date has month 13.
    const std::vector<Case> cases = {
        {"no text", nullptr, 116},
        {"not JSON", "{content_reference", 117},
        {"empty object", "{}", 3},
        {"unknown channel", R"({"content_reference":"C","channel_name":"nope"})", 80},
        {"duration with leading zero", R"({"content_reference":"C","channel_name":"demo","duration":"060"})", 30},
        {"duration with sign", R"({"content_reference":"C","channel_name":"demo","duration":"+60"})", 30},
        {"duration zero", R"({"content_reference":"C","channel_name":"demo","duration":"0"})", 30},
        {"offset negative", R"({"content_reference":"C","channel_name":"demo","offset":"-1"})", 112},
        {"bad date", R"({"content_reference":"C","channel_name":"demo","metadata_3":"_BBis_2021-13-01T0:0:0Z_BBis_"})",
         111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = MakeOnline();
        if (c.metadata != nullptr) {
            // Even the text that is not JSON is accepted at this point; AddMetadata looks only for
            // null, empty text and bad encoding.
            ASSERT_EQ(e->AddMetadata(c.metadata), 0);
        }
        EXPECT_EQ(e->Initialize(), c.expected);
    }
    // The list covers all rows of the loop, so not one of them has created or ended a job.
    EXPECT_TRUE(Requests("/jobs").empty());
    EXPECT_TRUE(Requests("job-finished").empty());
    EXPECT_TRUE(listener_.HasMessage(2, 3, "Missing unique content id reference parameter"));
    auto e = MakeOnline();
    // The encoding is the one fault of the content that is found at once and not in Initialize.
    EXPECT_EQ(e->AddMetadata("\xff"), 31);
}

// Follows a good online job through creation, start and end, and compares what the engine, the
// service and the XML report were each told.
TEST_F(OnlineFileEmbedderTest, AWholeJobAtTheService) {
    auto e = MakeOnline();
    // "metadata_4" must reach the report as Metadata4, and "extra", a key the report has no place
    // for, must still reach the service.
    ASSERT_EQ(e->AddMetadata(R"({"content_reference":"C","channel_name":"demo","metadata_4":"four","extra":"x"})"), 0);
    ASSERT_EQ(e->Initialize(), 0);
    // The service's identifier and time codes go to the engine.
    EXPECT_EQ(state_->parameters.contentId, AL::Type::Int128(4660));
    EXPECT_EQ(state_->parameters.firstTimecode, test_double::kFirstTimecode);
    // The last time code given to the engine is one above the highest one named by the service.
    EXPECT_EQ(state_->parameters.lastTimecode, test_double::kMaxTimecode + 1);
    EXPECT_TRUE(listener_.HasMessage(0, 0, "Start watermarking using ID 4660 (LUMO)"));
    Feed(*e, 5.0);
    // Gives the end report a last time code just above the first one, 100, so that the two can't
    // be mixed up.
    state_->lastTimestamp = 101;
    ASSERT_EQ(e->SetReportStatus(true, true), 0);
    const char* report = "untouched";
    EXPECT_EQ(e->Finalize(&report), 0);
    // The marker text is replaced by an empty one, so a caller can tell that there is nothing to
    // send later from the text alone.
    EXPECT_STREQ(report, "");  // nothing to deliver later

    const auto created = Requests("/jobs");
    ASSERT_EQ(created.size(), 1u);
    const Json::Value job = ParseJson(created[0].body);
    // The text names no duration or offset, so the defaults are filled in before the job is sent,
    // as strings in the metadata and as a number for the file.
    EXPECT_EQ(job["info"]["metadata"]["duration"].asString(), "7200");
    EXPECT_EQ(job["info"]["metadata"]["offset"].asString(), "0");
    EXPECT_EQ(job["info"]["metadata"]["extra"].asString(), "x");
    EXPECT_EQ(job["info"]["file"]["duration"].asInt64(), 7200);
    EXPECT_EQ(job["info"]["watermarking"]["id_size"].asInt(), 16);
    EXPECT_EQ(job["info"]["watermarking"]["timecode_size"].asInt(), 20);
    EXPECT_EQ(job["info"]["host"]["product_name"].asString(), "LumoFileAudioEmbedderSDK");
    ASSERT_EQ(Requests("job-started/42").size(), 1u);
    const auto finished = Requests("job-finished/42");
    ASSERT_EQ(finished.size(), 1u);
    const Json::Value end = ParseJson(finished[0].body);
    EXPECT_EQ(end["report"]["status"].asString(), "completed");
    EXPECT_EQ(end["report"]["first_timecode"].asInt64(), 100);
    EXPECT_EQ(end["report"]["last_timecode"].asInt64(), 101);
    // The duration is a floating-point number, so a millisecond of difference is allowed.
    EXPECT_NEAR(end["report"]["duration"].asDouble(), 5.0, 1e-3);
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(ReadText(reports[0]).find("<JobId>42</JobId>"), std::string::npos);
    EXPECT_NE(ReadText(reports[0]).find("<Metadata4>four</Metadata4>"), std::string::npos);
}

// Without a status no XML report can be written, but the service must still hear of the end, or
// the job would stay open there.
TEST_F(OnlineFileEmbedderTest, AJobNobodyConfirmsFailsAtTheService) {
    auto e = MakeOnline();
    ASSERT_EQ(e->AddMetadata(R"({"content_reference":"C","channel_name":"demo"})"), 0);
    ASSERT_EQ(e->Initialize(), 0);
    Feed(*e, 5.0);
    EXPECT_EQ(e->Finalize(nullptr), 120);
    EXPECT_TRUE(listener_.HasMessage(2, 120, "Set terminate log failed: Status not set."));
    const auto finished = Requests("job-finished/42");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(ParseJson(finished[0].body)["report"]["status"].asString(), "failed");
    EXPECT_EQ(ParseJson(finished[0].body)["report"]["error"].asString(), "Error Writing XML report");
}

// Online, a job closed before any audio ends failed at the service: told how
// it ended, as too short (alarm 63, its NOK report beside it); never told,
// as a job whose report could not be written. A failure the caller reports
// after audio ends the job failed there too.
TEST_F(OnlineFileEmbedderTest, AJobClosedBeforeAnyAudioFailsAtTheService) {
    auto e = MakeOnline();
    ASSERT_EQ(e->AddMetadata(R"({"content_reference":"C","channel_name":"demo"})"), 0);
    ASSERT_EQ(e->Initialize(), 0);
    // The caller reports a good end, but with no audio the duration check turns it into a failure.
    EXPECT_EQ(e->SetReportStatus(true, true), 0);
    EXPECT_TRUE(
        listener_.HasMessage(2, 63, "Watermark actual duration is 0 seconds, set job as failed. Check file length."));
    // 0 although the job failed: its NOK report was written and the service took the end.
    EXPECT_EQ(e->Finalize(nullptr), 0);
    auto finished = Requests("job-finished/");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(ParseJson(finished[0].body)["report"]["status"].asString(), "failed");
    EXPECT_EQ(ParseJson(finished[0].body)["report"]["error"].asString(), Texts::kUnconfirmedJobText);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_NE(ReadText(Reports()[0]).find("<Status>NOK</Status>"), std::string::npos);
    // Removed so that the second job can be shown to leave no file and the third to leave exactly
    // one.
    std::filesystem::remove(Reports()[0]);

    // Each online job gets its metadata text anew before Initialize.
    ASSERT_EQ(e->AddMetadata(R"({"content_reference":"C","channel_name":"demo"})"), 0);
    ASSERT_EQ(e->Initialize(), 0);
    EXPECT_EQ(e->Finalize(nullptr), 120);
    EXPECT_TRUE(listener_.HasMessage(2, 120, "Set terminate log failed: Status not set."));
    finished = Requests("job-finished/");
    // Requests pile up over the whole test, so the second job's end is at index 1 and the third's
    // at index 2.
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(ParseJson(finished[1].body)["report"]["status"].asString(), "failed");
    EXPECT_EQ(ParseJson(finished[1].body)["report"]["error"].asString(), "Error Writing XML report");
    EXPECT_TRUE(Reports().empty());

    ASSERT_EQ(e->AddMetadata(R"({"content_reference":"C","channel_name":"demo"})"), 0);
    ASSERT_EQ(e->Initialize(), 0);
    Feed(*e, 5.0);
    // There is enough audio this time, so the failure comes from the caller alone.
    ASSERT_EQ(e->SetReportStatus(false, true), 0);
    EXPECT_EQ(e->Finalize(nullptr), 0);
    finished = Requests("job-finished/");
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_EQ(ParseJson(finished[2].body)["report"]["status"].asString(), "failed");
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_NE(ReadText(Reports()[0]).find("<Status>NOK</Status>"), std::string::npos);
}

// Once the service has created a job, a failing Initialize must end it there as failed. The last
// part shows the other side: a failure before creation sends nothing about a job.
TEST_F(OnlineFileEmbedderTest, AJobWhoseStartFailsAfterCreationEndsFailed) {
    struct Case {
        const char* name;
        // std::function is needed here and not a function pointer, because the lambdas capture the
        // fixture.
        std::function<void()> arrange;
        int expected;
    };
    const std::vector<Case> cases = {
        {"identifier not a number", [this] { service_.SetWmkId("WMK-42"); }, 6},
        {"start refused",
         [this] {
             service_.SetHook([](const httplib::Request& request, httplib::Response& response) {
                 // Only the start request gets the 500. Returning false leaves the others, such as
                 // the creation and the end of the job, to the double's normal answers.
                 if (request.path.find("job-started") == std::string::npos) return false;
                 response.status = 500;
                 response.set_content(R"({"message":""})", "application/json");
                 return true;
             });
         },
         48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault is arranged before the embedder connects and is taken back at the end of the
        // round, so that the next row meets a service with only its own fault.
        c.arrange();
        auto e = MakeOnline();
        ASSERT_EQ(e->AddMetadata(R"({"content_reference":"C","channel_name":"demo"})"), 0);
        EXPECT_EQ(e->Initialize(), c.expected);
        const auto finished = Requests("job-finished");
        ASSERT_FALSE(finished.empty());
        // The last entry is taken because the list still holds the job end of the earlier row.
        const Json::Value end = ParseJson(finished.back().body);
        EXPECT_EQ(end["report"]["status"].asString(), "failed");
        // rfind from position 0 checks that the error begins with this sentence and lets any text
        // follow it.
        EXPECT_EQ(end["report"]["error"].asString().rfind("Application has not confirmed good completion", 0), 0u);
        service_.SetHook(nullptr);
        service_.SetWmkId(test_double::kWmkId);
    }
    // A failure before the job exists reports nothing to the service.
    state_->failures["SetEmbedderParameters"] = quorvelmedia::AWM_ERROR_INVALID_QUALITY;
    // Remembers how many requests there were, so that the loop below looks only at those of this
    // last embedder.
    const std::size_t before = service_.Requests().size();
    auto e = MakeOnline();
    ASSERT_EQ(e->AddMetadata(R"({"content_reference":"C","channel_name":"demo"})"), 0);
    EXPECT_EQ(e->Initialize(), 28);
    const auto after = service_.Requests();
    // Any path with "job" in it would be a creation, a start or an end; requests made for the
    // connection are allowed.
    for (std::size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].path.find("job"), std::string::npos);
}

// Shows the way back from a lost job end: Finalize hands the report to the caller, who keeps it
// and gives it to SendReport once the service answers again.
TEST_F(OnlineFileEmbedderTest, AJobEndTheServiceMissesComesBackAsAReport) {
    auto e = MakeOnline();
    ASSERT_EQ(e->AddMetadata(R"({"content_reference":"C","channel_name":"demo"})"), 0);
    ASSERT_EQ(e->Initialize(), 0);
    Feed(*e, 5.0);
    ASSERT_EQ(e->SetReportStatus(true, true), 0);
    // The server stops only after the job was created and started, so the end is the one message
    // that gets lost.
    service_.StopServer();
    const char* report = nullptr;
    EXPECT_EQ(e->Finalize(&report), 47);
    ASSERT_NE(report, nullptr);
    // Copies the text at once, since the pointer leads to memory the test does not own and further
    // calls to the embedder follow.
    const std::string saved = report;
    const Json::Value job = ParseJson(saved);
    // The saved text carries the job's identifier, so that SendReport can address the right job
    // without other knowledge.
    EXPECT_EQ(job["id"].asInt64(), 42);
    // The job itself went well; the 47 from Finalize concerns the delivery only, so the saved
    // status is still "completed".
    EXPECT_EQ(job["report"]["status"].asString(), "completed");

    service_.RestartServer();
    EXPECT_EQ(e->SendReport(saved.c_str()), 0);
    const auto finished = Requests("job-finished/42");
    // Exactly one end is recorded, the one sent again; the attempt made while the server was down
    // never arrived.
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(ParseJson(finished[0].body)["report"]["status"].asString(), "completed");
}

}  // namespace
