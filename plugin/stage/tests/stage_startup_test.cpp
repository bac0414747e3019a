// The stage's session over the fake embedder: start-up (statuses, log lines,
// embedder calls), re-application of settings, the status report, closing,
// and the creation of an instance's stages from the host parameters.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StageFixture.hpp"
#include "plugin/stage/EmbedderErrorText.hpp"
#include "plugin/stage/StageBuilds.hpp"
#include "plugin/stage/StageSettings.hpp"

namespace {

using namespace stage_test;
using quorvel::CloudWmStatus;

// Entries are compared whole, arguments included, so "file:SetChannelName:sport" does not match
// "file:SetChannelName:news". Position and number of occurrences play no part; where order
// matters, the tests search or index the list themselves.
bool HasCall(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class StageStartTest : public StageFixture {};

// Each row starts one session and is judged on four things: the status it ends in, the calls that
// must appear in order, the calls that must not appear, and the log lines. Calls and lines a row
// does not name are tolerated, so a new harmless call in the start-up does not break the table.
TEST_F(StageStartTest, StartUpSetsTheStatusLogsAndCallsTheEmbedder) {
    struct Case {
        const char* what;
        StageSetup setup;
        const char* failing;  // operation made to fail with code 33
        // Handed to the fake as the result of creating the embedder. With 0 the creation succeeds;
        // 43, 47 and 11 refuse it, and the status then depends on the code: 43 gives InvalidLogin,
        // 47 and 11 give CreateFail.
        int createResult;
        CloudWmStatus status;
        std::vector<std::string> calls;   // made, in this order among them
        std::vector<std::string> absent;  // not made
        std::vector<std::string> lines;   // logged
        bool cannotStart;
    };
    // Taken from the same function the stage's log lines are checked against, so a changed wording
    // of the error text does not have to be repeated in the rows.
    const std::string text33 = quorvel::EmbedderErrorText(33);
    const std::vector<Case> cases = {
        {"live offline",
         {},
         nullptr,
         0,
         CloudWmStatus::Ready,
         {"live:Create", "live:GetChannelNameIDList", "live:SetBitsPerSample:32", "live:SetChannels:2",
          "live:SetChannelName:news", "live:Initialize"},
         {"live:AddMetadata"},
         {"INFO Using Quorvel offline mode", "VERB2 WM has 2 channels", "VERB2 WM channel 1234:news",
          "VERB Selecting channel news", "VERB5 WM: Quorvel ready to start"},
         false},
        {"file offline with the job texts",
         {.fileMode = true,
          .parameters = {{"QUORVEL_ChannelName", "sport"},
                         {"QUORVEL_FileOffset", "12"},
                         {"QUORVEL_Metadata3", ""},
                         {"QUORVEL_Metadata4", "four"},
                         {"QUORVEL_ReportPath", "/reports"},
                         {"INPUT_FILENAME", "in.wav"}}},
         nullptr,
         0,
         CloudWmStatus::Ready,
         {"file:Create", "file:SetReportPath:/reports", "file:SetChannelName:sport", "file:SetInputFileName:in.wav",
          "file:SetChannelName:sport", "file:SetFileDuration:3600", "file:SetFileOffset:12", "file:Initialize"},
         // An empty third text stops the free texts.
         {"file:AddMetadata:four"},
         {"VERB2 Report path is /reports", "VERB2 Setting FileDuration: 3600"},
         false},
        {"online live: the channel goes as JSON, escaped",
         {.channel = "a\"b\\c", .online = true},
         nullptr,
         0,
         CloudWmStatus::Ready,
         {"live:CreateOnline", "live:AddMetadata:{\"channel_name\": \"a\\\"b\\\\c\"}", "live:Initialize"},
         {"live:SetChannelName:a\"b\\c"},
         {"INFO Using Quorvel online mode, jobservice.quorvel.invalid:443 ()"},
         false},
        {"online file: the job's JSON text",
         {.fileMode = true, .parameters = {{"QUORVEL_UniqueContentId", "C-9"}}, .online = true},
         nullptr,
         0,
         CloudWmStatus::Ready,
         {"file:CreateOnline", "file:AddMetadata:{\"channel_name\": \"news\"}",
          // The pretty text, one record line a line.
          "file:AddMetadata:{", "    \"content_reference\": \"C-9\",", "    \"channel_name\": \"news\",",
          "    \"duration\": \"3600\",", "    \"offset\": \"0\"", "}", "file:Initialize"},
         {},
         {},
         false},
        {"refused log-on", {}, nullptr, 43, CloudWmStatus::InvalidLogin, {}, {"live:Initialize"}, {}, true},
        {"service unreachable",
         {},
         nullptr,
         47,
         CloudWmStatus::CreateFail,
         {},
         {},
         {std::string("ERROR WM QUORVEL: ") + quorvel::EmbedderErrorText(47), "WARN Quorvel Creation failed"},
         true},
        {"off: created, not configured",
         {.on = false},
         nullptr,
         0,
         CloudWmStatus::Off,
         {"live:Create"},
         {"live:SetBitsPerSample:32"},
         {},
         false},
        {"off and refused: no cannot-start line",
         {.on = false},
         nullptr,
         11,
         CloudWmStatus::CreateFail,
         {},
         {},
         {},
         false},
        {"bits refused",
         {},
         "SetBitsPerSample",
         0,
         CloudWmStatus::Configure,
         {},
         {"live:Initialize"},
         {"ERROR WM SetBpS 33: " + text33},
         true},
        {"no channel",
         {.channel = ""},
         nullptr,
         0,
         CloudWmStatus::Configure,
         {},
         {"live:Initialize"},
         {"ERROR WM SetChannelName: channel is empty"},
         true},
        {"channel refused",
         {},
         "SetChannelName",
         0,
         CloudWmStatus::BadChannel,
         {},
         {"live:Initialize"},
         {"ERROR WM SetChannelName 'news' 33: " + text33},
         true},
        {"online channel refused",
         {.online = true},
         "AddMetadata",
         0,
         CloudWmStatus::BadChannel,
         {},
         {},
         {"ERROR WM AddMetadata '{\"channel_name\": \"news\"}' 33: " + text33},
         true},
        {"initialize refused",
         {},
         "Initialize",
         0,
         CloudWmStatus::Initialize,
         {},
         {},
         {"ERROR WM Initialize 33: " + text33},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Has to come before Set and Fail, and has to drop what the previous row set up: "no
        // channel" follows "bits refused", and a SetBitsPerSample still failing would end its
        // start-up before the channel is looked at.
        fake_->Reset();
        fake_->Set(fake_embedder::kCreateResult, c.createResult);
        if (c.failing != nullptr) fake_->Fail(c.failing, 33);
        Start(c.setup);
        const std::vector<std::string> calls = fake_->Calls();
        const std::vector<std::string> lines = log.Take();
        // A refused creation still leaves a session object, which carries the failure as its
        // status; a null pointer would mean no session at all.
        ASSERT_NE(Session(), nullptr);
        EXPECT_EQ(Session()->Status(), c.status);
        // The search moves forward only, and other calls may lie between two matches. It resumes
        // at the match itself, not behind it, so the second "file:SetChannelName:sport" of the
        // file row counts as a second call because SetInputFileName has to be found in between.
        // After a miss the position stays at the end and the rest of the row's entries fail too,
        // so the first message is the one to read.
        auto at = calls.begin();
        for (const std::string& call : c.calls) {
            at = std::find(at, calls.end(), call);
            EXPECT_NE(at, calls.end()) << "missing or out of order: " << call;
        }
        for (const std::string& call : c.absent) EXPECT_FALSE(HasCall(calls, call)) << call;
        // Lines are looked up one by one over the whole capture, so their order is not checked
        // here.
        for (const std::string& line : c.lines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
        }
        // Counted rather than looked up: a failed start must say so exactly once, and a start that
        // succeeds, or a session that is switched off, must not say it. "off and refused" is the
        // row where the creation fails and the count is still 0.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR WM:Quorvel can NOT start"), c.cannotStart ? 1 : 0);
    }
}

// The comparison is exact: another case ("Certif") or a trailing space ("certif ") makes an
// ordinary channel that keeps resynchronising. The session's flag and the log line are checked
// against the same expectation, so neither can change without the other.
TEST_F(StageStartTest, OnlyTheExactCertificationChannelStopsResynchronisation) {
    for (const auto& [channel, stops] : {std::pair{"certif", true}, {"Certif", false}, {"certif ", false}}) {
        SCOPED_TRACE(channel);
        // Made before Start, because the line is logged during start-up.
        LogCapture log;
        Start({.channel = channel});
        EXPECT_EQ(Session()->noResynchronisation.load(), stops);
        EXPECT_EQ(log.Has("WM: certification channel -> timecode resync disabled"), stops);
    }
}

// Follows one file-mode stage through a series of notifications: no change, two channel changes,
// off and on again. Each step builds on the settings left by the one before, so the steps cannot
// be reordered freely.
TEST_F(StageStartTest, UnchangedSettingsLeaveTheSessionAndAChangeRestartsIt) {
    Start({.fileMode = true, .configurable = true});
    EmbedderSession* first = Session();
    ASSERT_EQ(first->Status(), CloudWmStatus::Ready);
    // Drops the start-up's calls, so that the list below holds just what the notifications cause.
    fake_->Reset();
    {
        LogCapture log;
        NotifySettings();
        EXPECT_TRUE(log.Take().empty());
    }
    EXPECT_TRUE(fake_->Calls().empty());
    // The same object is still in place. The pointer alone would not prove it, as a new session
    // could get the old address; the empty call list above rules that out.
    EXPECT_EQ(Session(), first);

    // The restart form of the close, then a new session; also for a job
    // that no audio reached.
    Settings().channelname = "sport";
    NotifySettings();
    // Read without WaitForSessionWork: this replacement stays offline, so closing the old session
    // and starting the new one are done when the notification returns.
    std::vector<std::string> calls = fake_->Calls();
    // Guards the indexing below; a shorter list ends the test here instead of reading past its
    // end.
    ASSERT_GE(calls.size(), 4u);
    // The report status of a restart is "01", where CloseSession gives "11" for the same kind of
    // job. The three calls of the close come first in the list, which shows that the old embedder
    // is destroyed before anything is called on the next one.
    EXPECT_EQ(calls[0], "file:SetReportStatus:01");
    EXPECT_EQ(calls[1], "file:Finalize");
    EXPECT_EQ(calls[2], "file:Destroy");
    EXPECT_TRUE(HasCall(calls, "file:SetChannelName:sport"));
    EXPECT_EQ(Session()->Status(), CloudWmStatus::Ready);
    EXPECT_TRUE(Stage().PendingFlag());
    fake_->Reset();
    Feed(1);
    Settings().channelname = "news";
    NotifySettings();
    calls = fake_->Calls();
    // Three entries are enough here, since the close alone is looked at.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "file:SetReportStatus:01");
    EXPECT_EQ(calls[1], "file:Finalize");
    EXPECT_EQ(calls[2], "file:Destroy");

    // Off closes the session and leaves a new one unconfigured.
    Settings().on = false;
    NotifySettings();
    EXPECT_EQ(Session()->Status(), CloudWmStatus::Off);
    Settings().on = true;
    // Switching on again counts as a change of settings and replaces the unconfigured session, so
    // no other setting has to be touched to get back to Ready.
    NotifySettings();
    EXPECT_EQ(Session()->Status(), CloudWmStatus::Ready);
}

// Runs on the fake clock, in nanoseconds. The first rebuild happens at 10 s; at 14.999999999 s the
// error stays latched; at exactly 15 s the next rebuild is made, so the limit itself already
// allows it. The refused attempt does not start the five seconds again, or the last notification
// would come too early.
TEST_F(StageStartTest, ALatchedErrorRebuildsAtMostOnceInFiveSeconds) {
    Start({.configurable = true});
    LogCapture log;
    g_monotonic = 10'000'000'000;
    // Sets the status by hand in place of a real failure. Session() is asked again after every
    // rebuild, because a pointer kept from before would belong to the replaced session.
    Session()->SetStatus(CloudWmStatus::WMError);
    NotifySettings();  // the first latched error always rebuilds
    EXPECT_EQ(Session()->Status(), CloudWmStatus::Ready);
    Session()->SetStatus(CloudWmStatus::WMError);
    g_monotonic += 4'999'999'999;
    NotifySettings();
    EXPECT_EQ(Session()->Status(), CloudWmStatus::WMError);
    g_monotonic += 1;
    NotifySettings();
    EXPECT_EQ(Session()->Status(), CloudWmStatus::Ready);
    // Two rebuilds, two warnings: the notification that came one nanosecond too early does not log
    // this line.
    EXPECT_EQ(log.CountOf("WARN WM: watermarking error latched, rebuilding Quorvel"), 2);
}

// The values come from three places: the instance's own settings, the metadata file, and the host
// parameters, the later ones winning. For the third row the file says "filechannel" and 99, the
// host says "hostchannel" and 5, so the host's two values are used, while the log-on name, which
// the host leaves out, stays "filelogin".
TEST_F(StageStartTest, HostParametersTakePrecedenceAndAreWrittenBack) {
    // The file must exist before Start, which reads it in file mode. Metadata2 supplies the
    // channel, Metadata10 the duration.
    const std::string metadata = Path("job.xml");
    WriteFile(metadata,
              "<JobMetadata><Metadata2>filechannel</Metadata2><Metadata10>99</Metadata10><Login>filelogin</Login>"
              "</JobMetadata>");
    struct Case {
        const char* what;
        StageSetup setup;
        std::string channel, login, duration;
        bool online;
    };
    // The log-on key matters by its presence too: in file mode an empty QUORVEL_Login switches to
    // online but does not erase "filelogin". In the last row nothing comes from the file, so the
    // channel and the duration stay at "news" and 3600.
    for (const Case& c : std::vector<Case>{
             {"file mode: the file over the tree",
              {.fileMode = true, .parameters = {{"QUORVEL_MetadataFilePath", metadata}}},
              "filechannel",
              "filelogin",
              "99",
              false},
             {"file mode: an empty log-on key goes online, keeps the file's name",
              {.fileMode = true, .parameters = {{"QUORVEL_MetadataFilePath", metadata}, {"QUORVEL_Login", ""}}},
              "filechannel",
              "filelogin",
              "99",
              true},
             {"file mode: the host over the file",
              {.fileMode = true,
              .parameters = {{"QUORVEL_MetadataFilePath", metadata},
                             {"QUORVEL_ChannelName", "hostchannel"},
                             {"QUORVEL_FileDuration", "5"}}},
              "hostchannel",
              "filelogin",
              "5",
              false},
             {"live mode reads no file",
              {.parameters = {{"QUORVEL_MetadataFilePath", metadata}, {"QUORVEL_Login", "hostlogin"}}},
              "news",
              "hostlogin",
              "3600",
              false},
         }) {
        SCOPED_TRACE(c.what);
        Start(c.setup);
        // Read from the instance's settings, not from the session, so this checks that the merged
        // values were written back to where the host and the controls see them.
        EXPECT_EQ(Settings().channelname, c.channel);
        EXPECT_EQ(Settings().online_login, c.login);
        EXPECT_EQ(Settings().online_mode, c.online);
        // The duration is no plug-in setting; it is kept in the controller's job metadata.
        EXPECT_EQ(Stage().Controller().JobMetadata().duration, c.duration);
    }
}

// Goes through the factory instead of Start, so that the length has to come from FILE_MODE itself.
// The metadata file offers 99, the host's length is 600, and 600 must win both in the job metadata
// and in the call to the embedder.
TEST_F(StageStartTest, TheFileModeLengthGivesTheDurationOnTheFirstStage) {
    const std::string metadata = Path("job.json");
    WriteFile(metadata, R"({"duration": "99"})");
    quorvel::Parameters parameters;
    parameters.Set("FILE_MODE", "600");
    parameters.Set("QUORVEL_MetadataFilePath", metadata);
    instance_ = std::make_unique<StageInstance>(true, parameters);
    instance_->State().settings.channelname = "news";
    // The factory returns a pointer to a base type, hence the cast; the instance's stage member
    // takes ownership of the result. The factory has also registered the stage as the instance's
    // engine, which the next check relies on.
    instance_->stage.reset(static_cast<StageCore*>(quorvel::stage_baseline::CreateProcessor(*instance_, 256)));
    EXPECT_EQ(instance_->Engine(), instance_->stage.get());
    EXPECT_EQ(Stage().Controller().FileLength(), 600);
    // The session is made at this point, not by the factory, so the channel has to be set before
    // it.
    Stage().OnStateLoaded();
    EXPECT_EQ(Stage().Controller().JobMetadata().duration, "600");
    EXPECT_TRUE(HasCall(fake_->Calls(), "file:SetFileDuration:600"));
}

// Bad values fall back instead of failing. A length that is zero, negative or no number becomes
// -1. A port of 0, 70000 or "http" becomes 443 with a log line, while an empty port means "not
// given" and becomes 443 silently.
TEST_F(StageStartTest, CreateProcessorTakesTheServiceAndLengthFromTheHost) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> parameters;
        int port;
        std::string host;
        int length;
        bool badPort;
    };
    for (const Case& c : std::vector<Case>{
             {{}, 443, "jobservice.quorvel.invalid", -1, false},
             {{{"QUORVEL_SERVER", "jobs.example"}, {"QUORVEL_SERVER_PORT", "8443"}, {"FILE_MODE", "3600"}},
              8443,
              "jobs.example",
              3600,
              false},
             {{{"QUORVEL_SERVER_PORT", ""}, {"FILE_MODE", "0"}}, 443, "jobservice.quorvel.invalid", -1, false},
             {{{"QUORVEL_SERVER_PORT", "0"}, {"FILE_MODE", "-5"}}, 443, "jobservice.quorvel.invalid", -1, true},
             {{{"QUORVEL_SERVER_PORT", "70000"}, {"FILE_MODE", "ten"}}, 443, "jobservice.quorvel.invalid", -1, true},
             {{{"QUORVEL_SERVER_PORT", "http"}}, 443, "jobservice.quorvel.invalid", -1, true},
         }) {
        LogCapture log;
        quorvel::Parameters parameters;
        for (const auto& [key, value] : c.parameters) parameters.Set(key, value);
        // A new instance for each row, as the service and the length are taken from the parameters
        // when its stage is created. The assignment destroys the previous row's instance together
        // with its stage.
        instance_ = std::make_unique<StageInstance>(true, parameters);
        instance_->stage.reset(static_cast<StageCore*>(quorvel::stage_baseline::CreateProcessor(*instance_, 64)));
        EXPECT_EQ(instance_->FramesPerChunk(), 64u);
        EXPECT_EQ(Stage().Controller().OnlinePort(), c.port);
        EXPECT_EQ(Stage().Controller().OnlineHost(), c.host);
        EXPECT_EQ(Stage().Controller().FileLength(), c.length);
        EXPECT_EQ(log.Has("QUORVEL_SERVER_PORT: bad port number "), c.badPort);
        // No session before the state is loaded.
        EXPECT_EQ(Session(), nullptr);
    }
    // The stage of CreateStages keeps the default service.
    instance_ = std::make_unique<StageInstance>(true, quorvel::Parameters{});
    // Unlike CreateProcessor, this factory has a session in place when it returns, with no call to
    // OnStateLoaded.
    instance_->stage.reset(static_cast<StageCore*>(quorvel::stage_baseline::CreateStages(*instance_, 64)));
    EXPECT_EQ(Stage().Controller().OnlineHost(), quorvel::kDefaultOnlineHost);
    EXPECT_NE(Session(), nullptr);
}

// Text such as "ten" is turned into -1, but a number too large for an int is not: 99999999999 is
// beyond the 32-bit range and the exception passes through the factory to the caller. The instance
// must then have no engine registered, or it would point to a stage that was not finished.
TEST_F(StageStartTest, AFileModeLengthOutOfRangeLeavesTheCreation) {
    quorvel::Parameters parameters;
    parameters.Set("FILE_MODE", "99999999999");
    instance_ = std::make_unique<StageInstance>(true, parameters);
    EXPECT_THROW(quorvel::stage_baseline::CreateProcessor(*instance_, 64), std::out_of_range);
    EXPECT_EQ(instance_->Engine(), nullptr);
}

// Among these values "no" and "0" alone read as false. Whatever else is present counts as true,
// even "off" and the empty text, so a switch cannot be turned off by emptying it.
TEST_F(StageStartTest, SwitchesReadAsHostBooleans) {
    struct Case {
        const char* value;  // null: absent
        bool silent;
    };
    for (const Case& c : {Case{"", true}, Case{"off", true}, Case{"yes", true}, Case{"2", true}, Case{"no", false},
                          Case{"0", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "absent");
        StageSetup setup;
        // For the null row no parameter is set at all. Setting an empty one instead would test the
        // opposite case, as empty reads as true. Both switches get the same value, so one
        // expectation serves for the two.
        if (c.value != nullptr) setup.parameters = {{"QUORVEL_SilentOnError", c.value}, {"QUORVEL_ProAudio", c.value}};
        Start(setup);
        EXPECT_EQ(Stage().PendingConfiguration().silentOnError, c.silent);
        EXPECT_EQ(Stage().PendingConfiguration().proAudio, c.silent);
    }
}

// The factories share one signature, so the loop runs over their addresses. 100 frames is not a
// supported size, and both must throw the same text; a different exception type would escape the
// handler and fail the test as well.
TEST_F(StageStartTest, AnUnsupportedChunkSizeIsRefusedByBothFactories) {
    instance_ = std::make_unique<StageInstance>(false, quorvel::Parameters{});
    for (auto* make : {&quorvel::stage_baseline::CreateProcessor, &quorvel::stage_baseline::CreateStages}) {
        try {
            make(*instance_, 100);
            FAIL() << "accepted 100 frames";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CreateStages with unsupported IO Frame Count");
        }
    }
    // Neither refusal may leave an engine registered.
    EXPECT_EQ(instance_->Engine(), nullptr);
}

// Walks one session through its reports: ready, events of the embedder, running, underrun, forced
// states, closed. Report() is called again after each change before the fields are read, and each
// section starts from the state the previous one left.
TEST_F(StageStartTest, TheReportFollowsTheSession) {
    LogCapture log;
    Start({});
    const quorvel::CCloudView* v = &Report();
    EXPECT_EQ(v->status, CloudWmStatus::Ready);
    EXPECT_TRUE(v->error);  // "Starting" is not running yet
    EXPECT_EQ(v->cur_channel, "news");
    EXPECT_EQ(v->cur_id, 7);  // the identifier the fake announced
    EXPECT_EQ(v->channels_name, (std::vector<std::string>{"news", "sport"}));
    EXPECT_TRUE(v->showstatus);

    // Identifiers the embedder announces; one out of range changes nothing.
    for (const auto& [message, id] : {std::pair{"Start watermarking using ID 123456", 123456LL},
                                      {"Start watermarking using ID 99999999999999999999", 123456LL},
                                      {"Start watermarking using ID -5", -5LL},
                                      {"start watermarking using ID 8", -5LL}}) {
        // The event is handed straight to the session's handler. The number must follow the exact
        // text, capital S included: the twenty-digit one does not fit 64 bits and leaves 123456 in
        // place, -5 is accepted, and the lower-case message leaves -5.
        const QuorvelMedia::EmbedderEvent event{QuorvelMedia::EMBEDDER_EVENT_INFORMATION,
                                                QuorvelMedia::AUDIOSDK_NO_ERROR, message};
        Session()->OnEvent(&event);
        EXPECT_EQ(Report().cur_id, id) << message;
    }
    // An event type without a name, with error 5 and no text. The handler must cope with the null
    // message and writes "(null)" and the code in brackets.
    const QuorvelMedia::EmbedderEvent odd{static_cast<QuorvelMedia::EmbedderEventType>(7),
                                          static_cast<QuorvelMedia::AUDIOSDK_Error>(5), nullptr};
    // Empties the capture, so that the exact comparison below sees the line of this event and
    // nothing from the start-up.
    log.Take();
    Session()->OnEvent(&odd);
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"VERB WM QUORVEL_LUMO: (null)(5)"}));

    // Running, then an underrun: shown for 3 s from the report that saw it.
    Session()->SetStatus(CloudWmStatus::Running);
    v = &Report();
    EXPECT_EQ(v->status, CloudWmStatus::Running);
    EXPECT_FALSE(v->error);
    EXPECT_FALSE(v->showstatus);
    // The underrun is known to the report by a raised total, not by a status: the session itself
    // stays Running, which is why the report can return to Running by itself.
    Session()->underrunTotal.fetch_add(1);
    // Set before the report, which takes the clock's value as the start of the display. Seen at 50
    // s, the underrun is still shown at 52.999999999 s and is gone at exactly 53 s.
    g_monotonic = 50'000'000'000;
    EXPECT_EQ(Report().status, CloudWmStatus::Underrun);
    g_monotonic += 2'999'999'999;
    v = &Report();
    EXPECT_EQ(v->status, CloudWmStatus::Underrun);
    EXPECT_TRUE(v->error);
    EXPECT_TRUE(v->display_error);
    g_monotonic += 1;
    v = &Report();
    EXPECT_EQ(v->status, CloudWmStatus::Running);
    EXPECT_FALSE(v->error);

    // Forced states keep the channel shown.
    Stage().ForceState(2);
    v = &Report();
    EXPECT_EQ(v->status, CloudWmStatus::NotUsed);
    EXPECT_FALSE(v->error);
    EXPECT_EQ(v->cur_channel, "news");
    Stage().ForceState(1);
    EXPECT_EQ(Report().status, CloudWmStatus::Off);
    // Zero ends the forcing, so the reports below follow the session again.
    Stage().ForceState(0);

    // Closed while on: no session is a failed creation.
    EXPECT_EQ(Stage().CloseSession(), 0);
    v = &Report();
    EXPECT_EQ(v->status, CloudWmStatus::CreateFail);
    EXPECT_TRUE(v->display_error);
    // With the session gone the channel is cleared, in contrast to the forced states above.
    EXPECT_EQ(v->cur_channel, "");
}

// error and display_error are separate: the first follows the status, the second also needs the
// stage to be switched on. The embedder was created although the stage is off, but it was not
// configured, so there is no identifier and cur_id stays 0.
TEST_F(StageStartTest, AnErrorOfASessionThatIsOffIsNotDisplayed) {
    Start({.on = false});
    Session()->SetStatus(CloudWmStatus::Configure);
    const quorvel::CCloudView& v = Report();
    EXPECT_TRUE(v.error);
    EXPECT_FALSE(v.display_error);
    EXPECT_EQ(v.cur_id, 0);
    EXPECT_TRUE(Stage().HasEmbedder());
}

// The lists of calls and lines are compared in full, so an extra call fails a row. Offline, a
// failed Finalize makes the close return -1. Online, a failed FinalizeReport is followed by
// SendReport, and the close returns -1 only if that fails too; when FinalizeReport succeeds,
// SendReport is not called. A session that was never initialised is destroyed without a report
// status or a finalisation.
TEST_F(StageStartTest, ClosingFinishesTheJobAsTheFormAndSessionSay) {
    struct Case {
        const char* what;
        StageSetup setup;
        int finalizeResult;
        const char* sendFails;  // SendReport answers 33
        int result;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
        // The default lets most rows leave the field out; the last two set it to false.
        bool audio = true;  // a chunk reached the session before the close
    };
    const std::string text33 = quorvel::EmbedderErrorText(33);
    const std::vector<Case> cases = {
        {"file offline",
         {.fileMode = true},
         0,
         nullptr,
         0,
         {"file:SetReportStatus:11", "file:Finalize", "file:Destroy"},
         {}},
        {"live offline", {}, 0, nullptr, 0, {"live:Finalize", "live:Destroy"}, {}},
        {"offline, finalisation fails",
         {.fileMode = true},
         33,
         nullptr,
         -1,
         {"file:SetReportStatus:11", "file:Finalize", "file:Destroy"},
         {"ERROR WM Finalize 33: " + text33}},
        {"online, finalisation fails, the report goes on",
         {.fileMode = true, .online = true},
         33,
         nullptr,
         0,
         {"file:SetReportStatus:11", "file:FinalizeReport",
          "file:SendReport:{\"id\":42,\"report\":{\"status\":"
          "\"completed\"}}",
          "file:Destroy"},
         {}},
        {"online, the report fails too",
         {.fileMode = true, .online = true},
         33,
         "SendReport",
         -1,
         {"file:SetReportStatus:11", "file:FinalizeReport",
          "file:SendReport:{\"id\":42,\"report\":{\"status\":\"completed\"}}", "file:Destroy"},
         // The report the service missed stays in the log.
         {"ERROR WM SendReport 33: " + text33,
          "ERROR WM job report not delivered: {\"id\":42,\"report\":{\"status\":\"completed\"}}"}},
        {"never initialised: only destroyed", {.fileMode = true, .channel = ""}, 0, nullptr, 0, {"file:Destroy"}, {}},
        // A job that no audio reached is told how it ended all the same.
        {"file offline, no audio",
         {.fileMode = true},
         0,
         nullptr,
         0,
         {"file:SetReportStatus:11", "file:Finalize", "file:Destroy"},
         {},
         false},
        {"online, no audio",
         {.fileMode = true, .online = true},
         0,
         nullptr,
         0,
         {"file:SetReportStatus:11", "file:FinalizeReport", "file:Destroy"},
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the failures of the row before, so that they cannot disturb this row's start-up.
        fake_->Reset();
        Start(c.setup);
        if (c.audio) Feed(1);
        // Must be read before the next Reset, which sets the fake's count back to zero. With one
        // embedder alive the count is 1 here, 0 after the Reset and -1 once the close has
        // destroyed it, hence the negated value in the last check.
        const int alive = fake_->Get(fake_embedder::kAlive);
        fake_->Reset();
        fake_->Set(fake_embedder::kFinalizeResult, c.finalizeResult);
        if (c.sendFails != nullptr) fake_->Fail(c.sendFails, 33);
        // Begins after Start, so the exact comparison of lines covers the close alone.
        LogCapture log;
        EXPECT_EQ(Stage().CloseSession(), c.result);
        EXPECT_EQ(fake_->Calls(), c.calls);
        std::vector<std::string> lines = log.Take();
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(Session(), nullptr);
        EXPECT_EQ(fake_->Get(fake_embedder::kAlive), -alive);
    }
    // A second close has nothing to do.
    LogCapture log;
    EXPECT_EQ(Stage().CloseSession(), 0);
    EXPECT_TRUE(log.Take().empty());
}

// Numerator and denominator are checked one by one, so the fraction has to come in lowest terms:
// 6/80 would fail where 3/40 is expected. The value depends on the mode as well as on the chunk
// size: 256 frames give 26/375 live but 4/75 in file mode, and there 8 frames give the same 4/75.
TEST_F(StageStartTest, TheEstimatedDelayIsAnnouncedOnlyWhileReadyOrRunning) {
    struct Case {
        bool fileMode;
        int frames;
        int32_t numerator, denominator;
    };
    for (const Case& c :
         {Case{false, 240, 3, 40}, Case{false, 8, 77, 1200}, Case{false, 256, 26, 375}, Case{false, 128, 1, 15},
          Case{true, 256, 4, 75}, Case{true, 8, 4, 75}, Case{true, 24, 27, 500}, Case{true, 240, 3, 50}}) {
        SCOPED_TRACE(testing::Message() << (c.fileMode ? "file " : "live ") << c.frames);
        Start({.fileMode = c.fileMode, .frames = c.frames});
        const quorvel::DelayFraction delay = Stage().GetEstimatedDelay();
        EXPECT_EQ(delay.numerator, c.numerator);
        EXPECT_EQ(delay.denominator, c.denominator);
        // A session that is neither ready nor running passes audio through undelayed, so the
        // announced delay drops to zero as soon as the status changes.
        Session()->SetStatus(CloudWmStatus::Configure);
        EXPECT_EQ(Stage().GetEstimatedDelay().numerator, 0);
        Session()->SetStatus(CloudWmStatus::Running);
        // No notification follows: the switch is read at the moment of the query and hides the
        // delay even though the session is Running. The denominator is then 1, so the fraction
        // stays valid for a caller that divides.
        Settings().on = false;
        EXPECT_EQ(Stage().GetEstimatedDelay().numerator, 0);
        EXPECT_EQ(Stage().GetEstimatedDelay().denominator, 1);
    }
}

}  // namespace
