// Whole jobs through liblumofileaudioembedder, opened with dlopen and bound
// with dlsym only, over the real engine: the marked output carries the
// channel's identifier and first time code (read back with the test-side twin
// decoder, the input being the output's unmarked twin), reports land where
// they should, and online jobs go through a local double of the job service.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <json/json.h>

#include "CoreConfigs.hpp"
#include "JobServiceDouble.hpp"
#include "LibraryTestSupport.hpp"
#include "PlainHttpSupport.hpp"
#include "TwinDecoder.hpp"
#include "embedder_api/LumoFileAudioEmbedder.hpp"
#include "embedder_api/WatermarkSettings.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace QuorvelMedia;
using embedder_test::LoadedLibrary;
using embedder_test::ParseJson;
using embedder_test::ReadText;
using embedder_test::RecordingListener;
using test_double::JobServiceDouble;

// Runs embedding jobs end to end through the loaded library and checks what comes out: marked
// audio, report files, listener messages and requests to the service. The fixture writes a
// settings file, binds the factories and offers helpers that create, configure and feed an
// embedder. A normal job goes Initialize, Feed, SetReportStatus, Finalize, then destroy; a job
// that skips the status fails with 120. Marked audio comes back through the RecordingListener,
// which must stay alive until the embedder is destroyed, because destruction can still deliver
// audio and messages. The settings are read when an embedder is created, so a test that changes
// them does so before calling a factory.
constexpr std::int32_t kKey = embedder_test::kTestKey;
constexpr float kQuality = embedder_test::kTestQuality;
// The factory is a C++ function, so dlsym finds it only under its mangled name. That name encodes
// the parameter types, so changing the signature changes the symbol, and this string and the
// OnlineFactory alias must then change together: dlsym does not compare types.
constexpr const char* kOnlineFactory =
    "_ZN12QuorvelMedia33CreateOnlineLumoFileAudioEmbedderEPNS_17IEmbedderListenerEPPNS_22ILumoFileAudioEmbedderEPKcS6_"
    "iS6_";

using OnlineFactory = AUDIOSDK_Error (*)(IEmbedderListener*, ILumoFileAudioEmbedder**, const char*, const char*, int,
                                         const char*);

// Lists the reports in a folder. A missing folder makes directory_iterator throw, so the folder
// must exist before the call.
std::vector<std::string> Reports(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // A match at position 0 makes this a prefix test, so other files in the folder, such as
        // the "dummy" one test places there, are not counted.
        if (entry.path().filename().string().rfind("EBR_LUMO_", 0) == 0) out.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes an index into the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// The first identifier and time-code packets of the marked output.
void ExpectPayload(const std::vector<int32_t>& input, const std::vector<int32_t>& output, std::uint64_t identifier,
                   std::int64_t timecode) {
    // The decoder gets one frame count for both buffers, so their lengths must agree before it
    // runs. A fatal assertion here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(output.size(), input.size());
    lumo_test::TwinDecoder decoder(lumo_test::MakeCoreConfig(10, 6, kQuality), kKey);
    const std::vector<float> marked = embedder_test::ToFloat(output);
    const std::vector<float> unmarked = embedder_test::ToFloat(input);
    // The samples are interleaved stereo, so the frame count is half the number of values: 1536000
    // values are 768000 frames.
    decoder.Analyse(marked.data(), unmarked.data(), static_cast<std::int64_t>(input.size() / 2), 2);
    const auto packets = decoder.Packets();
    // Both kinds of packet are needed: the first must be an identifier packet and the one after it
    // a time-code packet, each with bits that could be decoded.
    ASSERT_GE(packets.size(), 2u);
    ASSERT_TRUE(packets[0].first);
    ASSERT_TRUE(packets[0].bits.has_value());
    // Identifiers are compared as 16 bits, so an expected value has to be below 65536; channel
    // "news" gives 1234, or 0x04D2.
    EXPECT_EQ(*packets[0].bits, lumo_test::ValueBits(identifier, 16));
    ASSERT_FALSE(packets[1].first);
    ASSERT_TRUE(packets[1].bits.has_value());
    // Time codes are compared as 20 bits, so the largest value that fits is 1048575.
    EXPECT_EQ(*packets[1].bits, lumo_test::ValueBits(static_cast<std::uint64_t>(timecode), 20));
}

// Gives each test its own settings file and report folder in a temporary directory, with the
// library loaded and its entry points bound before SetUp runs.
class FileLibraryTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        settings_ = Path("settings.json");
        // Two channels with different identifiers and start time codes, so that a payload taken
        // from the wrong channel shows up in the decoded bits.
        embedder_test::UseSettings(settings_, R"([{"name":"news", "identifier":1234, "startTimecode":77},
                                                  {"name":"sport", "identifier":99, "startTimecode":5000}])");
        reports_ = Path("reports");
        std::filesystem::create_directory(reports_);
        embedder_test::AllowPlainHttp(LUMO_FILE_LIBRARY_PATH, true);  // the service double's
    }
    // The environment belongs to the whole process, so the variable is removed here; otherwise it
    // would go on naming this test's settings file after the test has ended.
    void TearDown() override {
        ::unsetenv(kSettingsVariable);
        TempDirTest::TearDown();
    }

    // Goes through the C-named factory. The check is non-fatal because gtest's fatal assertions
    // need a void function; on failure the caller gets null if the factory left the pointer alone,
    // which is why several tests assert on the result.
    ILumoFileAudioEmbedder* CreateOffline(RecordingListener& listener) {
        ILumoFileAudioEmbedder* embedder = nullptr;
        EXPECT_EQ(create_(nullptr, nullptr, &listener, &embedder, nullptr), 0);
        return embedder;
    }
    ILumoFileAudioEmbedder* CreateOnline(RecordingListener& listener, int port) {
        ILumoFileAudioEmbedder* embedder = nullptr;
        EXPECT_EQ(
            createOnline_(&listener, &embedder, test_double::kLogin, test_double::kPassword, port, "http://127.0.0.1"),
            0);
        return embedder;
    }
    // 32-bit stereo, the input's name, reports in the reports folder.
    ILumoFileAudioEmbedder::IEmbedderParameters* Prepare(ILumoFileAudioEmbedder* e) {
        ILumoFileAudioEmbedder::IEmbedderParameters* p = nullptr;
        // The embedder hands out its parameters object by reference. The tests never release it
        // and use it only while the embedder exists.
        EXPECT_EQ(e->GetEmbedderParameters(p), 0);
        EXPECT_EQ(p->SetBitsPerSample(32), 0);
        EXPECT_EQ(p->SetChannels(2), 0);
        EXPECT_EQ(e->SetInputFileName("/media/in/news.wav"), 0);
        // A test may call SetReportPath again before Initialize to send its reports to another
        // folder.
        EXPECT_EQ(e->SetReportPath(reports_.c_str()), 0);
        return p;
    }
    // Feeds the audio in 4800-frame buffers.
    static void Feed(ILumoFileAudioEmbedder* e, const std::vector<int32_t>& audio) {
        // Counts interleaved values, not frames or bytes: 9600 values are 4800 stereo frames, or
        // 38400 bytes.
        constexpr std::size_t kBuffer = 4800 * 2;
        for (std::size_t at = 0; at < audio.size(); at += kBuffer) {
            // The last buffer may be shorter, so the read never passes the end of the vector;
            // empty audio makes no call at all.
            const std::size_t n = std::min(kBuffer, audio.size() - at);
            // The length is passed in bytes, hence four for each 32-bit value. A failure ends Feed
            // but not the test that called it.
            ASSERT_EQ(e->AddAudioBuffer(reinterpret_cast<const char*>(audio.data() + at), n * 4, nullptr), 0);
        }
    }

    // Members are initialized in the order they are declared, so the library has to stand before
    // the function pointers that are looked up in it.
    LoadedLibrary library_{LUMO_FILE_LIBRARY_PATH};
    QuorvelMedia_CreateLumoFileAudioEmbedder_t create_ =
        library_.Bind<QuorvelMedia_CreateLumoFileAudioEmbedder_t>("QuorvelMedia_CreateLumoFileAudioEmbedder");
    // Bound by the mangled C++ name, while the offline factory above uses its C name, so the tests
    // go through both styles of export.
    OnlineFactory createOnline_ = library_.Bind<OnlineFactory>(kOnlineFactory);
    QuorvelMedia_DestroyLumoFileAudioEmbedder_t destroy_ =
        library_.Bind<QuorvelMedia_DestroyLumoFileAudioEmbedder_t>("QuorvelMedia_DestroyLumoFileAudioEmbedder");
    QuorvelMedia_SetAbandonFlag_t setAbandonFlag_ =
        library_.Bind<QuorvelMedia_SetAbandonFlag_t>("QuorvelMedia_SetAbandonFlag");
    std::string settings_;
    std::string reports_;
};

// Compares the library's dynamic symbols with a fixed list, so an accidental export fails just as
// a missing one does. Besides the functions and g_config, the list holds a type information symbol
// (_ZTI) and a type name symbol (_ZTS) for each interface class. Any deliberate change to the
// interface must be made here too.
TEST(FileLibraryExports, ExactlyTheInterfaceIsVisibleAndResolves) {
    const std::set<std::string> expected = {
        "QuorvelMedia_CreateLumoFileAudioEmbedder",
        "QuorvelMedia_CreateOnlineLumoFileAudioEmbedder",
        "QuorvelMedia_DestroyLumoFileAudioEmbedder",
        "QuorvelMedia_GetVersion",
        "QuorvelMedia_SetAbandonFlag",
        "_ZN12QuorvelMedia27CreateLumoFileAudioEmbedderEPKcS1_PNS_17IEmbedderListenerEPPNS_"
        "22ILumoFileAudioEmbedderES1_",
        kOnlineFactory,
        "_ZN12QuorvelMedia28DestroyLumoFileAudioEmbedderERPNS_22ILumoFileAudioEmbedderE",
        "_ZN12QuorvelMedia8g_configE",
        "_ZTIN12QuorvelMedia13IFileEmbedder23IFileEmbedderParametersE",
        "_ZTIN12QuorvelMedia13IFileEmbedderE",
        "_ZTIN12QuorvelMedia13ILumoEmbedderE",
        "_ZTIN12QuorvelMedia14IAudioEmbedder24IAudioEmbedderParametersE",
        "_ZTIN12QuorvelMedia14IAudioEmbedderE",
        "_ZTIN12QuorvelMedia14IThreadManagerE",
        "_ZTIN12QuorvelMedia15IOnlineEmbedderE",
        "_ZTIN12QuorvelMedia17IEmbedderListenerE",
        "_ZTIN12QuorvelMedia22ILumoFileAudioEmbedder19IEmbedderParametersE",
        "_ZTIN12QuorvelMedia22ILumoFileAudioEmbedderE",
        "_ZTSN12QuorvelMedia13IFileEmbedder23IFileEmbedderParametersE",
        "_ZTSN12QuorvelMedia13IFileEmbedderE",
        "_ZTSN12QuorvelMedia13ILumoEmbedderE",
        "_ZTSN12QuorvelMedia14IAudioEmbedder24IAudioEmbedderParametersE",
        "_ZTSN12QuorvelMedia14IAudioEmbedderE",
        "_ZTSN12QuorvelMedia14IThreadManagerE",
        "_ZTSN12QuorvelMedia15IOnlineEmbedderE",
        "_ZTSN12QuorvelMedia17IEmbedderListenerE",
        "_ZTSN12QuorvelMedia22ILumoFileAudioEmbedder19IEmbedderParametersE",
        "_ZTSN12QuorvelMedia22ILumoFileAudioEmbedderE",
    };
    EXPECT_EQ(embedder_test::DefinedDynamicSymbols(LUMO_FILE_LIBRARY_PATH), expected);
    LoadedLibrary library(LUMO_FILE_LIBRARY_PATH);
    // The symbol table is one view and the dynamic linker another: each listed name must also be
    // found by lookup at run time.
    for (const std::string& name : expected) EXPECT_NE(library.Find(name.c_str()), nullptr) << name;
}

// Walks through the ways a creation can fail, with the error code for each, and checks that no
// embedder is handed out. It then covers destruction of nothing and creation without a settings
// file.
TEST_F(FileLibraryTest, FactoriesCheckTheirArguments) {
    RecordingListener listener;
    ILumoFileAudioEmbedder* embedder = nullptr;
    // Listener and result pointer are both null here; the code for the missing result pointer, 2,
    // wins over 20 for the missing listener.
    EXPECT_EQ(create_(nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(create_(nullptr, nullptr, nullptr, &embedder, nullptr), 20);
    EXPECT_EQ(createOnline_(nullptr, &embedder, "u", "p", 80, "a"), 20);
    EXPECT_EQ(createOnline_(&listener, &embedder, "u", nullptr, 80, "a"), 2);
    // An empty password is told apart from a null one: null gives 2 as a bad argument, empty gives
    // 42 as an unusable connection parameter, and the listener is told why.
    EXPECT_EQ(createOnline_(&listener, &embedder, "u", "", 80, "a"), 42);
    EXPECT_EQ(embedder, nullptr);
    EXPECT_TRUE(listener.HasMessage(2, 42, "Invalid parameter for connection to vyr (address, port, login, password)"));
    // Service not there: the log-on fails and nothing is handed out.
    EXPECT_EQ(
        createOnline_(&listener, &embedder, "u", "p", test_double::RawResponder::ClosedPort(), "http://127.0.0.1"), 47);
    EXPECT_EQ(embedder, nullptr);
    ILumoFileAudioEmbedder** noPointer = nullptr;
    // A null address and the address of a null pointer both give 4, so destroying nothing is an
    // error code and not a crash.
    EXPECT_EQ(destroy_(noPointer), 4);
    EXPECT_EQ(destroy_(&embedder), 4);

    // An unusable settings file fails the creation with its reason.
    std::ofstream(settings_) << R"({"layerConfiguration":10, "watermarkKey":1, "quality":7, "channels":[]})";
    // Earlier messages are dropped so that the check below can only be met by this creation.
    listener.Clear();
    EXPECT_EQ(create_(nullptr, nullptr, &listener, &embedder, nullptr), 11);
    EXPECT_EQ(embedder, nullptr);
    EXPECT_TRUE(listener.HasMessage(2, 11, "Unable to read embedder settings " + settings_ + ": no channel"));

    // Without a settings file the demonstration settings apply, and say so.
    ::unsetenv(kSettingsVariable);
    ILumoFileAudioEmbedder* e = CreateOffline(listener);
    ASSERT_NE(e, nullptr);
    char** names = nullptr;
    unsigned long count = 0;
    // The channel list can be read before Initialize; the single entry "demo" shows that the two
    // channels in the fixture's file were not used.
    ASSERT_EQ(e->GetChannelNameList(names, count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], "demo");
    auto* p = Prepare(e);
    p->SetUniqueContentId("C");
    e->SetChannelName("demo");
    ASSERT_EQ(e->Initialize(), 0);
    EXPECT_TRUE(listener.HasMessage(0, 0, kDemonstrationNotice));
    // Confirming the job, even as not successful, is what lets Finalize return 0; no audio has
    // been fed.
    EXPECT_EQ(e->SetReportStatus(false, true), 0);
    EXPECT_EQ(e->Finalize(), 0);
    EXPECT_EQ(destroy_(&e), 0);
    // Destruction also clears the caller's pointer, so a second call sees null and returns 4
    // instead of freeing twice.
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(destroy_(&e), 4);
}

// Runs the same audio through two ways of describing a job: setters for content and channel, or a
// metadata file that supplies both. The decoded payload shows which channel and start time were
// used.
TEST_F(FileLibraryTest, OfflineJobsCarryTheChannelsIdentifierAndFirstTimecode) {
    const std::vector<int32_t> input = embedder_test::MusicLike(48000 * 16);
    // 2026-12-17T00:00:00Z as a time code.
    const std::int64_t dateTimecode =
        static_cast<std::int64_t>(std::llround(static_cast<double>((1797465600LL - 1136073600LL) % 8553600) / 8.192));
    struct Case {
        const char* name;
        bool metadataFile;
        std::uint64_t identifier;
        // The metadata case expects 337500. The two instants lie 661392000 seconds apart, which is
        // 7655 days; the remainder by 8553600 seconds (99 days) is 32 days, or 2764800 seconds,
        // and dividing by 8.192 gives 337500. The remainder keeps the result below 2^20, so it
        // fits the 20 bits that ExpectPayload compares.
        std::int64_t timecode;
    };
    for (const Case& c :
         {Case{"by channel", false, 1234, 77}, Case{"metadata file with a broadcast date", true, 99, dateTimecode}}) {
        SCOPED_TRACE(c.name);
        // A new listener for each case, so that Output holds the audio of one job only.
        RecordingListener listener;
        ILumoFileAudioEmbedder* e = CreateOffline(listener);
        ASSERT_NE(e, nullptr);
        auto* p = Prepare(e);
        if (c.metadataFile) {
            const std::string file = Path("job.xml");
            // The temporary stream closes at the end of the statement, so the file is complete
            // before its path is given to the embedder. The file names "sport", whose identifier
            // 99 is expected, but its broadcast date replaces that channel's start time code of
            // 5000.
            std::ofstream(file) << "<JobMetadata><Metadata1>CONTENT-9</Metadata1><Metadata2>sport</Metadata2>"
                                   "<Metadata3>_BBis_2026-12-17T00:00:00Z_BBis_</Metadata3>"
                                   "<Metadata10>16</Metadata10></JobMetadata>";
            ASSERT_EQ(p->SetMetadataFilePath(file.c_str()), 0);
        } else {
            ASSERT_EQ(p->SetUniqueContentId("CONTENT-1"), 0);
            ASSERT_EQ(e->SetChannelName("news"), 0);
        }
        ASSERT_EQ(e->Initialize(), 0);
        Feed(e, input);
        ASSERT_EQ(e->SetReportStatus(true, true), 0);
        ASSERT_EQ(e->Finalize(), 0);
        ASSERT_EQ(destroy_(&e), 0);
        // Decoded after Finalize and destruction, when no more output can arrive; the listener
        // belongs to the test and still holds the audio.
        ExpectPayload(input, listener.Output(), c.identifier, c.timecode);
    }
    const auto reports = Reports(reports_);
    ASSERT_EQ(reports.size(), 2u);
    // The first entry must be the "news" job, so this check relies on the reports' names sorting
    // in the order the jobs ran.
    EXPECT_NE(ReadText(reports[0]).find("<FirstTimecode>77</FirstTimecode>"), std::string::npos);
}

// libcurl is opened at the first request to a service: the library does not
// link it, and an offline job leaves it unloaded.
TEST_F(FileLibraryTest, OnlyAServiceRequestLoadsTheTransportLibrary) {
    // Covers the libraries recorded as dependencies; the IsMapped checks below cover what is
    // actually loaded while the process runs.
    for (const std::string& needed : embedder_test::NeededLibraries(LUMO_FILE_LIBRARY_PATH)) {
        EXPECT_EQ(needed.find("libcurl"), std::string::npos) << needed;
    }
    // Needed as a starting point: if an earlier request in the same process had left libcurl
    // mapped, the check after the offline job would say nothing about that job.
    ASSERT_FALSE(embedder_test::IsMapped("libcurl"));
    RecordingListener listener;
    ILumoFileAudioEmbedder* e = CreateOffline(listener);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(Prepare(e)->SetUniqueContentId("CONTENT-1"), 0);
    ASSERT_EQ(e->SetChannelName("news"), 0);
    ASSERT_EQ(e->Initialize(), 0);
    Feed(e, embedder_test::MusicLike(48000));
    ASSERT_EQ(e->SetReportStatus(true, true), 0);
    ASSERT_EQ(e->Finalize(), 0);
    ASSERT_EQ(destroy_(&e), 0);
    EXPECT_FALSE(embedder_test::IsMapped("libcurl"));

    JobServiceDouble service;
    e = CreateOnline(listener, service.Port());
    ASSERT_NE(e, nullptr);
    // Creating the online embedder is enough, since the log-on is its first request.
    EXPECT_TRUE(embedder_test::IsMapped("libcurl"));
    EXPECT_EQ(destroy_(&e), 0);
}

// Follows two jobs on one online embedder. The first goes through completely; the second loses the
// service just before its end is reported and is delivered afterwards from the saved text.
TEST_F(FileLibraryTest, OnlineJobsAtTheServiceAndAJobEndTheServiceMissed) {
    JobServiceDouble service;
    RecordingListener listener;
    ILumoFileAudioEmbedder* e = CreateOnline(listener, service.Port());
    ASSERT_NE(e, nullptr);
    Prepare(e);
    const std::vector<int32_t> input = embedder_test::MusicLike(48000 * 16, 11);
    // Content and channel come from this JSON instead of the setters. It is given once, and the
    // second job below starts without repeating it.
    ASSERT_EQ(e->AddMetadata(R"({"content_reference":"C-1","channel_name":"news"})"), 0);
    ASSERT_EQ(e->Initialize(), 0);
    Feed(e, input);
    ASSERT_EQ(e->SetReportStatus(true, true), 0);
    const char* report = "untouched";
    ASSERT_EQ(e->Finalize(&report), 0);
    // The identifier expected is 4660, not the 1234 that the settings file gives "news": in an
    // online job the payload comes from the service.
    ExpectPayload(input, listener.Output(), 4660, test_double::kFirstTimecode);

    std::vector<std::string> paths;
    // Removes the common base by length alone, leaving the short endpoint names.
    for (const auto& r : service.Requests()) paths.push_back(r.path.substr(std::string(test_double::kBase).size()));
    // The exact list also fixes the order and rules out repeats: log-on at creation, the job and
    // its start in Initialize, its end in Finalize.
    EXPECT_EQ(paths, (std::vector<std::string>{"logon", "jobs", "job-started/42", "job-finished/42"}));
    const Json::Value end = ParseJson(service.Requests().back().body);
    EXPECT_EQ(end["report"]["status"].asString(), "completed");
    EXPECT_EQ(end["report"]["first_timecode"].asInt64(), test_double::kFirstTimecode);
    // At 8.192 seconds for each time code, 16 seconds cover nearly two steps, so the last one must
    // be greater than the first.
    EXPECT_GT(end["report"]["last_timecode"].asInt64(), test_double::kFirstTimecode);
    EXPECT_NEAR(end["report"]["duration"].asDouble(), 16.0, 0.1);
    const auto reports = Reports(reports_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(ReadText(reports[0]).find("<JobId>42</JobId>"), std::string::npos);

    // The next job's end does not reach the service: the job comes back as
    // a report text, which a later SendReport delivers.
    listener.Clear();
    ASSERT_EQ(e->Initialize(), 0);
    // Counts values, so 48000 * 2 * 5 takes the first five seconds of both channels.
    Feed(e, std::vector<int32_t>(input.begin(), input.begin() + 48000 * 2 * 5));
    ASSERT_EQ(e->SetReportStatus(true, true), 0);
    // Stopped after Initialize and before Finalize, so that the job's end is the only request that
    // fails.
    service.StopServer();
    report = nullptr;
    EXPECT_EQ(e->Finalize(&report), 47);
    ASSERT_NE(report, nullptr);
    // Copied before any further call on the embedder, so the test does not depend on how long the
    // returned pointer stays valid.
    const std::string saved = report;
    EXPECT_EQ(ParseJson(saved)["id"].asInt64(), 43);
    EXPECT_EQ(ParseJson(saved)["report"]["status"].asString(), "completed");
    service.RestartServer();
    EXPECT_EQ(e->SendReport(saved.c_str()), 0);
    // The job's number travels inside the saved text: SendReport is given nothing else and still
    // reaches the address of job 43.
    EXPECT_EQ(service.Requests().back().path, std::string(test_double::kBase) + "job-finished/43");
    EXPECT_EQ(destroy_(&e), 0);
}

// Three jobs on one embedder, confirmed as good, not confirmed, and confirmed as bad, show that a
// status does not carry over from one job to the next.
TEST_F(FileLibraryTest, JobsOnOneObjectReportTheirOutcomesAndAnUnconfirmedOneLeavesNoReport) {
    RecordingListener listener;
    ILumoFileAudioEmbedder* e = CreateOffline(listener);
    auto* p = Prepare(e);
    p->SetUniqueContentId("C");
    e->SetChannelName("news");
    const std::vector<int32_t> input = embedder_test::MusicLike(48000 * 5);
    ASSERT_EQ(e->Initialize(), 0);
    Feed(e, input);
    ASSERT_EQ(e->SetReportStatus(true, true), 0);
    ASSERT_EQ(e->Finalize(), 0);
    // Nobody confirms this one: it fails and leaves no report.
    ASSERT_EQ(e->Initialize(), 0);
    Feed(e, input);
    // The first job's status no longer counts, so the missing confirmation gives 120, and the
    // number of reports stays at one.
    EXPECT_EQ(e->Finalize(), 120);
    EXPECT_EQ(Reports(reports_).size(), 1u);
    // Its caller could not store this one's output.
    ASSERT_EQ(e->Initialize(), 0);
    Feed(e, input);
    ASSERT_EQ(e->SetReportStatus(false, true), 0);
    // A job confirmed as bad still finalizes with 0; the bad outcome appears only in its report.
    ASSERT_EQ(e->Finalize(), 0);
    EXPECT_EQ(destroy_(&e), 0);
    const auto reports = Reports(reports_);
    ASSERT_EQ(reports.size(), 2u);
    std::vector<std::string> statuses;
    for (const std::string& report : reports) {
        const std::string text = ReadText(report);
        // Twenty characters hold exactly "<Status>NOK</Status>". The OK form is one shorter, so
        // its slice takes in the line break that follows, which is why the expected text ends with
        // one.
        statuses.push_back(text.substr(text.find("<Status>"), 20));
    }
    // Sorted by content, so the check does not depend on which report file comes first; "N" sorts
    // before "O".
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::string>{"<Status>NOK</Status>", "<Status>OK</Status>\n"}));
}

// The report is written once the engine has delivered all its output: a
// caller whose store fails while Finalize flushes the last audio says so from
// its listener, and the report says NOK.
TEST_F(FileLibraryTest, AStoreThatFailsDuringTheLastFlushMakesTheReportNok) {
    // A listener that, once told to fail, answers each delivery by calling back into the embedder
    // that is delivering. SetReportStatus must therefore work from inside OnData while Finalize is
    // running.
    class FailingStore : public RecordingListener {
    public:
        void OnData(const char* data, uint64_t bytes, const void* user) override {
            // Recorded before the failure is signalled, so the output's length can still be
            // checked in full.
            RecordingListener::OnData(data, bytes, user);
            if (failing.load() && embedder != nullptr) {
                ++failedWrites;
                embedder->SetReportStatus(false, true);
            }
        }
        // Atomic, as is the counter, so that they may be used from whichever thread delivers the
        // data.
        std::atomic<bool> failing{false};
        std::atomic<int> failedWrites{0};
        ILumoFileAudioEmbedder* embedder = nullptr;
    };
    FailingStore listener;
    ILumoFileAudioEmbedder* e = CreateOffline(listener);
    // Set before Initialize, so the pointer is in place before the first audio can arrive.
    listener.embedder = e;
    auto* p = Prepare(e);
    p->SetUniqueContentId("C");
    e->SetChannelName("news");
    const std::vector<int32_t> input = embedder_test::MusicLike(48000 * 6);
    ASSERT_EQ(e->Initialize(), 0);
    Feed(e, input);
    // Confirmed as good first; the later call from the listener has to replace this status for the
    // report to say NOK.
    ASSERT_EQ(e->SetReportStatus(true, true), 0);
    listener.failing = true;  // the disk fills up now
    ASSERT_EQ(e->Finalize(), 0);
    // Cleared before destruction, so that a late delivery cannot call into an embedder that is
    // going away.
    listener.embedder = nullptr;
    EXPECT_GT(listener.failedWrites.load(), 0);  // output still came during the flush
    EXPECT_EQ(listener.Output().size(), input.size());
    EXPECT_EQ(destroy_(&e), 0);
    const auto reports = Reports(reports_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(ReadText(reports[0]).find("<Status>NOK</Status>"), std::string::npos);
}

TEST_F(FileLibraryTest, ReportFoldersKeepWhatTheyHoldAndMayBeDeep) {
    // A 300-character folder holding a file named "dummy", and a folder
    // holding a link of that name.
    std::string deep = dir_;
    while (deep.size() < 300) deep += "/" + std::string(50, 'd');
    // Each added part is 51 characters long with its slash, so the path ends between 300 and 350
    // characters while every added name stays short enough for the file system.
    std::filesystem::create_directories(deep);
    WriteRaw(deep + "/dummy", {'f'});
    const std::string linked = Path("linked");
    std::filesystem::create_directory(linked);
    WriteRaw(Path("target"), {'t'});
    ASSERT_EQ(::symlink(Path("target").c_str(), (linked + "/dummy").c_str()), 0);
    const std::vector<int32_t> input = embedder_test::MusicLike(48000 * 5);
    for (const std::string& folder : {deep, linked}) {
        RecordingListener listener;
        ILumoFileAudioEmbedder* e = CreateOffline(listener);
        auto* p = Prepare(e);
        // Replaces the folder that Prepare set.
        ASSERT_EQ(e->SetReportPath(folder.c_str()), 0);
        p->SetUniqueContentId("C");
        e->SetChannelName("news");
        ASSERT_EQ(e->Initialize(), 0);
        Feed(e, input);
        ASSERT_EQ(e->SetReportStatus(true, true), 0);
        ASSERT_EQ(e->Finalize(), 0);
        ASSERT_EQ(destroy_(&e), 0);
        EXPECT_EQ(Reports(folder).size(), 1u) << folder;
    }
    // Had the library written to, emptied or removed an entry called "dummy", directly or through
    // the link, one of these three checks would fail.
    EXPECT_EQ(ReadAll(deep + "/dummy"), Bytes{'f'});
    EXPECT_EQ(ReadAll(Path("target")), Bytes{'t'});
    EXPECT_TRUE(std::filesystem::is_symlink(linked + "/dummy"));
}

// Destroys an embedder that has been fed but neither confirmed nor finalized. Destruction must
// finish the job itself, and the listener is used until it returns.
TEST_F(FileLibraryTest, DestroyingAnEmbedderMidJobEndsTheJob) {
    RecordingListener listener;
    ILumoFileAudioEmbedder* e = CreateOffline(listener);
    auto* p = Prepare(e);
    p->SetUniqueContentId("C");
    e->SetChannelName("news");
    ASSERT_EQ(e->Initialize(), 0);
    const std::vector<int32_t> input = embedder_test::MusicLike(48000 * 3);
    Feed(e, input);
    EXPECT_EQ(destroy_(&e), 0);
    EXPECT_EQ(e, nullptr);
    // The engine flushed everything before it went; nobody confirmed the job,
    // so it failed and wrote no report.
    EXPECT_EQ(listener.Output().size(), input.size());
    // The code is the same 120 that Finalize returns for an unconfirmed job; since destroy itself
    // returned 0, the listener is the only place where this failure appears.
    EXPECT_TRUE(listener.HasMessage(2, 120, "Set terminate log failed: Status not set."));
    EXPECT_TRUE(Reports(reports_).empty());
}

// First a configuration value outside the accepted ones must stop the creation, then a file with
// only the required members must be enough for a complete job.
TEST_F(FileLibraryTest, SettingsTheEngineCannotUseFailTheCreationWithTheirReason) {
    // 13 needs an identifier type, which neither embedder sets.
    std::ofstream(settings_) << R"({"layerConfiguration":13, "watermarkKey":4242, "quality":6.0,
        "channels":[{"name":"news", "identifier":1, "startTimecode":0}]})";
    RecordingListener listener;
    ILumoFileAudioEmbedder* e = nullptr;
    EXPECT_EQ(create_(nullptr, nullptr, &listener, &e, nullptr), 11);
    EXPECT_EQ(e, nullptr);
    // Only the beginning is compared, which leaves the library free to add to the message.
    EXPECT_TRUE(listener.HasMessageStartingWith(
        2, "Unable to read embedder settings " + settings_ + ": \"layerConfiguration\" must be 10 or 18, not 13"));

    // Only the required members: the others take the engine's defaults, and
    // a job marks.
    std::ofstream(settings_) << R"({"layerConfiguration":10, "watermarkKey":4242, "quality":7,
        "channels":[{"name":"news", "identifier":1234, "startTimecode":77}]})";
    e = CreateOffline(listener);
    ASSERT_NE(e, nullptr);
    auto* p = Prepare(e);
    p->SetUniqueContentId("C");
    e->SetChannelName("news");
    ASSERT_EQ(e->Initialize(), 0);
    Feed(e, embedder_test::MusicLike(48000 * 5));
    ASSERT_EQ(e->SetReportStatus(true, true), 0);
    EXPECT_EQ(e->Finalize(), 0);
    EXPECT_EQ(destroy_(&e), 0);
    ASSERT_EQ(Reports(reports_).size(), 1u);
    EXPECT_NE(ReadText(Reports(reports_)[0]).find("<Status>OK</Status>"), std::string::npos);
}

// Creates and runs online embedders in parallel. The first request to a service also loads
// libcurl, so several threads may reach that first load together.
TEST_F(FileLibraryTest, OnlineEmbeddersCreatedOnSeveralThreadsAtOnce) {
    JobServiceDouble service;
    constexpr int kThreads = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            RecordingListener listener;
            ILumoFileAudioEmbedder* e = nullptr;
            // Failures are counted and the thread returns early, since it would have no embedder
            // to go on with.
            if (createOnline_(&listener, &e, test_double::kLogin, test_double::kPassword, service.Port(),
                              "http://127.0.0.1") != 0) {
                ++failures;
                return;
            }
            ILumoFileAudioEmbedder::IEmbedderParameters* p = nullptr;
            e->GetEmbedderParameters(p);
            p->SetBitsPerSample(32);
            p->SetChannels(2);
            e->SetInputFileName("in.wav");
            e->SetReportPath(reports_.c_str());
            e->AddMetadata(R"({"content_reference":"C","channel_name":"news"})");
            if (e->Initialize() != 0) ++failures;
            // Each job ends without audio; a status is still needed for it to count as confirmed.
            e->SetReportStatus(false, true);
            e->Finalize(nullptr);
            if (destroy_(&e) != 0) ++failures;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    int created = 0;
    for (const auto& r : service.Requests()) {
        // Compared as a whole path, so the "job-started" and "job-finished" requests are not
        // counted as created jobs.
        if (r.path == std::string(test_double::kBase) + "jobs") {
            ++created;
            EXPECT_EQ(ParseJson(r.body)["info"]["host"]["product_name"].asString(), "LumoFileAudioEmbedderSDK");
            EXPECT_EQ(ParseJson(r.body)["info"]["host"]["product_version"].asString(), "9.0.0.45695058");
        }
    }
    // One job for each thread: a lost or doubled request changes the count.
    EXPECT_EQ(created, kThreads);
}

// A caller that closes gives up the online request under way through the
// flag it named: a log-on to a service that never answers (HTTPS, as the
// port is not 80) and a job start the service holds both end about a second
// after the flag is set. The job whose start was given up is recorded as
// failed in its report; its end is not sent once given up.
TEST_F(FileLibraryTest, ACallerThatClosesGivesUpTheRequestUnderWay) {
    // The library keeps the address of this flag, so it must stay alive until another address, or
    // null, is registered.
    std::atomic<bool> abandon{false};
    // Sets the flag 300 ms after the call begins, and measures the call.
    const auto timed = [&abandon](const std::function<AUDIOSDK_Error()>& call, AUDIOSDK_Error& result) {
        // Cleared for each measurement, because the previous one leaves it true and the next call
        // would be given up at once.
        abandon = false;
        std::thread closer([&abandon] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            abandon = true;
        });
        const auto begin = std::chrono::steady_clock::now();
        result = call();
        const auto took = std::chrono::steady_clock::now() - begin;
        // Joined only after the time is taken, so that waiting for this thread does not count, and
        // before returning, so that it cannot set the flag during a later step.
        closer.join();
        return took;
    };
    // The setter returns the flag registered before it: null here, and this flag's address when it
    // is withdrawn at the end.
    ASSERT_EQ(setAbandonFlag_(&abandon), nullptr);

    test_double::SilentListener silent;
    RecordingListener listener;
    // Starts as a non-null marker, never dereferenced, so the null check below proves that the
    // factory clears the pointer when it fails.
    ILumoFileAudioEmbedder* e = reinterpret_cast<ILumoFileAudioEmbedder*>(1);
    AUDIOSDK_Error result = AUDIOSDK_NO_ERROR;
    auto took = timed(
        [&] {
            return createOnline_(&listener, &e, test_double::kLogin, test_double::kPassword, silent.Port(),
                                 "127.0.0.1");
        },
        result);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(result, 47);
    EXPECT_EQ(e, nullptr);
    // One connection shows that the call really reached the listener, and that it was not tried
    // again after being given up.
    EXPECT_EQ(silent.Connections(), 1);

    JobServiceDouble service;
    service.SetHook([&service](const httplib::Request& request, httplib::Response&) {
        // Twenty seconds is far beyond the three allowed below, so an Initialize that simply
        // waited for the answer would fail the time check.
        if (request.path.find("job-started") != std::string::npos) service.WaitSlow(std::chrono::seconds(20));
        return false;
    });
    // The previous measurement left the flag set, and the log-on in CreateOnline runs outside
    // timed, so it has to be cleared by hand.
    abandon = false;
    e = CreateOnline(listener, service.Port());
    ASSERT_NE(e, nullptr);
    Prepare(e);
    ASSERT_EQ(e->AddMetadata(R"({"content_reference":"C-1","channel_name":"news"})"), 0);
    took = timed([e] { return e->Initialize(); }, result);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(result, 47);
    // Lets the held request go, so that its handler does not wait out the full twenty seconds.
    service.ReleaseSlow();
    std::vector<std::string> paths;
    for (const auto& r : service.Requests()) paths.push_back(r.path.substr(std::string(test_double::kBase).size()));
    EXPECT_EQ(paths, (std::vector<std::string>{"logon", "jobs", "job-started/42"}));
    const auto reports = Reports(reports_);
    // The report exists although Finalize was never called: the failed Initialize wrote it.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(ReadText(reports[0]).find("<Status>NOK</Status>"), std::string::npos);
    EXPECT_EQ(destroy_(&e), 0);
    // Withdrawn before the flag goes out of scope, so the library is not left with a dangling
    // address.
    EXPECT_EQ(setAbandonFlag_(nullptr), &abandon);
}

}  // namespace
