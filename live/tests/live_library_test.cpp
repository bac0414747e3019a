// liblumoliveaudioembedder through dlopen and dlsym only, over the real
// engine: its exports, the factories and the operations' refusals, online
// streams at a local double of the job service (the marked output carries the
// job's identifier, read back with the test-side twin decoder), and two
// streams at once.

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <json/json.h>

#include "CoreConfigs.hpp"
#include "JobServiceDouble.hpp"
#include "LibraryTestSupport.hpp"
#include "PlainHttpSupport.hpp"
#include "TwinDecoder.hpp"
#include "embedder_api/WatermarkSettings.hpp"
#include "live/LumoLiveAudioEmbedder.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace QuorvelMedia;
using embedder_test::LoadedLibrary;
using embedder_test::ParseJson;
using embedder_test::ReadText;
using embedder_test::RecordingListener;
using test_double::JobServiceDouble;

// Another implementation of the interface, which the library must not free.
class Foreign : public ILumoLiveAudioEmbedder {
public:
    // Every method reports success and does nothing, and out parameters keep whatever the caller
    // had in them. The class implements the full interface but is not the library's own, so the
    // dynamic_cast in DestroyEmbedder yields null for it.
    AUDIOSDK_Error Initialize() override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error Finalize() override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error Finalize(const char**) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error AddAudioBuffer(const char*, unsigned long, const void*) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error EnableRecord(const char*) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error GetEmbedderParameters(IEmbedderParameters*&) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error AddMetadata(const char*) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error GetChannelNameList(char**&, unsigned long&) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error GetChannelNameIDList(char**&, long long*&, unsigned long&) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error SetChannelName(const char*) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error ResynchronizeTimecode() override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error SetThreadCPUAffinity(unsigned long) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error SetThreadPriority(eSchedulerPolicy, int) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error SendReport(const char*) override { return AUDIOSDK_NO_ERROR; }
};

// Googletest builds a new fixture object for each test, so every test opens the library through
// its own handle, before SetUp runs, and gets its own settings file.
class LiveLibraryTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        settings_ = Path("settings.json");
        embedder_test::UseSettings(settings_, R"([{"name":"live", "identifier":321, "startTimecode":0}])");
        // The double is reached at an http address, and an http connection is refused with 42
        // unless the configuration record allows it. This has to come before an online embedder is
        // created.
        embedder_test::AllowPlainHttp(LUMO_LIVE_LIBRARY_PATH, true);  // the service double's
    }
    void TearDown() override {
        ::unsetenv(kSettingsVariable);
        // The environment belongs to the whole process, so the variable is removed first; a later
        // test would otherwise still see it set after this test's directory has been torn down.
        TempDirTest::TearDown();
    }

    // Googletest's ASSERT macros need a function returning void, so a failed creation is only
    // recorded here and the null pointer is handed on. Callers check it with ASSERT_NE before they
    // use it. The listener must outlive the embedder.
    ILumoLiveAudioEmbedder* Offline(RecordingListener& listener) {
        ILumoLiveAudioEmbedder* e = nullptr;
        EXPECT_EQ(create_(nullptr, nullptr, &listener, &e, nullptr), 0);
        return e;
    }
    ILumoLiveAudioEmbedder* Online(RecordingListener& listener, int port) {
        ILumoLiveAudioEmbedder* e = nullptr;
        // The port is the one the double reports for itself, and the address carries no port, so
        // the two are passed separately. As in Offline, a failure returns null.
        EXPECT_EQ(createOnline_(&listener, &e, test_double::kLogin, test_double::kPassword, port, "http://127.0.0.1"),
                  0);
        return e;
    }
    // The format matches what Feed delivers: 32-bit samples, interleaved in two channels. It must
    // be set before Initialize, which otherwise returns 24. A failed ASSERT leaves only this
    // function, not the test that called it.
    static void Format(ILumoLiveAudioEmbedder* e) {
        ILumoLiveAudioEmbedder::IEmbedderParameters* p = nullptr;
        ASSERT_EQ(e->GetEmbedderParameters(p), 0);
        ASSERT_EQ(p->SetBitsPerSample(32), 0);
        ASSERT_EQ(p->SetChannels(2), 0);
    }
    static void Feed(ILumoLiveAudioEmbedder* e, const std::vector<int32_t>& audio, std::size_t bufferFrames) {
        // Positions count single samples, two to a frame, while the library is given bytes, four
        // to a sample. With 4800 frames the step is 9600 samples, or 38400 bytes. The last buffer
        // is cut to what is left, so any length can be fed.
        for (std::size_t at = 0; at < audio.size(); at += bufferFrames * 2) {
            const std::size_t n = std::min(bufferFrames * 2, audio.size() - at);
            ASSERT_EQ(e->AddAudioBuffer(reinterpret_cast<const char*>(audio.data() + at), n * 4, nullptr), 0);
        }
    }

    // Members are initialised in the order they are declared, so the library has to stay above the
    // three function pointers, whose initialisers look their symbols up in it.
    LoadedLibrary library_{LUMO_LIVE_LIBRARY_PATH};
    QuorvelMedia_CreateLumoLiveAudioEmbedder_t create_ =
        library_.Bind<QuorvelMedia_CreateLumoLiveAudioEmbedder_t>("QuorvelMedia_CreateLumoLiveAudioEmbedder");
    QuorvelMedia_CreateOnlineLumoLiveAudioEmbedder_t createOnline_ =
        library_.Bind<QuorvelMedia_CreateOnlineLumoLiveAudioEmbedder_t>(
            "QuorvelMedia_CreateOnlineLumoLiveAudioEmbedder");
    QuorvelMedia_DestroyLumoLiveAudioEmbedder_t destroy_ =
        library_.Bind<QuorvelMedia_DestroyLumoLiveAudioEmbedder_t>("QuorvelMedia_DestroyLumoLiveAudioEmbedder");
    std::string settings_;
};

TEST(LiveLibraryExports, ExactlyThePlainFunctionsTheRecordAndTheTypesAreVisible) {
    // The last entry is the mangled name of QuorvelMedia::g_config, the one data object in the
    // list. The others are exported under unmangled names, which is what lets a caller find them
    // with dlsym.
    std::set<std::string> expected = {
        "QuorvelMedia_CreateLumoLiveAudioEmbedder",
        "QuorvelMedia_CreateOnlineLumoLiveAudioEmbedder",
        "QuorvelMedia_DestroyLumoLiveAudioEmbedder",
        "QuorvelMedia_GetVersion",
        "QuorvelMedia_SetAbandonFlag",
        "_ZN12QuorvelMedia8g_configE",
    };
    for (const char* type :
         {"N12QuorvelMedia13ILiveEmbedderE", "N12QuorvelMedia13ILumoEmbedderE",
          "N12QuorvelMedia14IAudioEmbedder24IAudioEmbedderParametersE", "N12QuorvelMedia14IAudioEmbedderE",
          "N12QuorvelMedia14IThreadManagerE", "N12QuorvelMedia15IOnlineEmbedderE",
          "N12QuorvelMedia17IEmbedderListenerE", "N12QuorvelMedia22ILumoLiveAudioEmbedder19IEmbedderParametersE",
          "N12QuorvelMedia22ILumoLiveAudioEmbedderE"}) {
        // Under the Itanium C++ ABI a class has a typeinfo object (_ZTI) and a typeinfo name
        // (_ZTS). The nine interface types therefore add 18 symbols to the six above, 24 in all.
        expected.insert(std::string("_ZTI") + type);
        expected.insert(std::string("_ZTS") + type);
    }
    // The sets are compared for equality, so an additional export fails the test just as a missing
    // one does. A new public function or interface type has to be added to the list above.
    EXPECT_EQ(embedder_test::DefinedDynamicSymbols(LUMO_LIVE_LIBRARY_PATH), expected);
    LoadedLibrary library(LUMO_LIVE_LIBRARY_PATH);
    for (const std::string& name : expected) EXPECT_NE(library.Find(name.c_str()), nullptr) << name;

    // The soname carries the version; the plain name is what loaders open.
    FILE* pipe = ::popen(("readelf -d '" + std::string(LUMO_LIVE_LIBRARY_PATH) + "'").c_str(), "r");
    // popen succeeds as soon as the shell starts, even if readelf cannot be run. In that case the
    // text stays empty and the soname check below fails.
    ASSERT_NE(pipe, nullptr);
    std::string dynamic;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) dynamic += line;
    ::pclose(pipe);
    // The closing bracket is part of the searched text, so a longer version suffix does not match.
    // A version change has to be made here as well.
    EXPECT_NE(dynamic.find("Library soname: [liblumoliveaudioembedder.so.9.0.0]"), std::string::npos) << dynamic;

    // The live library writes no report: neither report product name is in it.
    std::ifstream in(LUMO_LIVE_LIBRARY_PATH, std::ios::binary);
    // The library is read whole and in binary mode. A std::string keeps zero bytes, so the
    // searches run through the entire image and do not stop at the first terminator.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("Ridud Arud Edurizuv IRU"), std::string::npos);
    EXPECT_EQ(bytes.find("Zedida Vevav Arer Ozezoriv EDU"), std::string::npos);
}

// libcurl is opened at run time, at the first request to a service.
TEST(LiveLibraryExports, TheTransportLibraryIsNotLinked) {
    // The search is for a part of the name, so a libcurl dependency is caught whatever version
    // suffix it carries.
    for (const std::string& needed : embedder_test::NeededLibraries(LUMO_LIVE_LIBRARY_PATH)) {
        EXPECT_EQ(needed.find("libcurl"), std::string::npos) << needed;
    }
}

TEST_F(LiveLibraryTest, FactoriesAndDestroy) {
    RecordingListener listener;
    ILumoLiveAudioEmbedder* e = nullptr;
    // With everything null the answer is 20, not 2: the listener is checked before the out
    // pointer. The next line supplies a listener and so reaches the second check.
    EXPECT_EQ(create_(nullptr, nullptr, nullptr, nullptr, nullptr), 20);
    EXPECT_EQ(create_(nullptr, nullptr, &listener, nullptr, nullptr), 2);
    EXPECT_EQ(createOnline_(&listener, &e, "u", nullptr, 80, "a"), 2);
    // An empty password is not a null one: it passes the pointer check that returned 2 above and
    // is refused later with 42. The out pointer is null after either failure.
    EXPECT_EQ(createOnline_(&listener, &e, "u", "", 80, "a"), 42);
    EXPECT_EQ(e, nullptr);
    // Earlier events are dropped so that the message looked for below can only come from the
    // attempt on the closed port.
    listener.Clear();
    const int closed = test_double::RawResponder::ClosedPort();
    EXPECT_EQ(createOnline_(&listener, &e, "u", "p", closed, "http://127.0.0.1"), 47);
    EXPECT_EQ(e, nullptr);
    // The connection message is delivered as an ordinary event with code 0 even though the attempt
    // itself ends in 47.
    EXPECT_TRUE(listener.HasMessage(0, 0, "Connection to http://127.0.0.1:" + std::to_string(closed)));

    e = Offline(listener);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(destroy_(&e), 0);
    EXPECT_EQ(e, nullptr);
    // The first call set the caller's pointer to null, so a repeated destroy finds nothing to
    // delete and returns 4 instead of freeing the object twice.
    EXPECT_EQ(destroy_(&e), 4);
    Foreign foreign;
    // The object lives on the stack, so deleting it would be undefined behaviour. The library has
    // to return 4 and leave the caller's pointer as it is.
    ILumoLiveAudioEmbedder* other = &foreign;
    EXPECT_EQ(destroy_(&other), 4);
    EXPECT_EQ(other, &foreign);

    // An unusable settings file fails the creation with its reason.
    std::ofstream(settings_) << "{";
    listener.Clear();
    // The file was valid when SetUp ran and has been overwritten since the library was loaded, so
    // code 11 shows that the settings are read when an embedder is created.
    EXPECT_EQ(create_(nullptr, nullptr, &listener, &e, nullptr), 11);
    EXPECT_EQ(e, nullptr);
}

TEST_F(LiveLibraryTest, OperationsRefuseWhatTheModeOrTheStateDoesNotAllow) {
    JobServiceDouble service;
    struct Case {
        const char* name;
        bool online;
        bool parameters;
        const char* channel;   // SetChannelName before Initialize, or nullptr
        const char* metadata;  // AddMetadata before Initialize, or nullptr
        // The code Initialize must return. The setup calls before it are not where these cases are
        // refused.
        int initialize;
    };
    const std::vector<Case> cases = {
        {"no parameters", false, false, "live", nullptr, 24},
        {"offline without channel", false, true, nullptr, nullptr, 80},
        {"offline unknown channel", false, true, "nope", nullptr, 80},
        {"online without metadata", true, true, nullptr, nullptr, 116},
        {"online metadata not JSON", true, true, nullptr, "{channel", 117},
        {"online metadata with a list", true, true, nullptr, R"({"channel_name":["live"]})", 117},
        // Without a channel name the empty name is refused by the channel
        // selection (80).
        {"online empty object", true, true, nullptr, "{}", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingListener listener;
        ILumoLiveAudioEmbedder* e = c.online ? Online(listener, service.Port()) : Offline(listener);
        // The fatal check ends the whole test, not just this case, because the calls below would
        // go through a null pointer.
        ASSERT_NE(e, nullptr);
        if (c.parameters) Format(e);
        if (c.channel != nullptr) e->SetChannelName(c.channel);
        if (c.metadata != nullptr) {
            // Even the text that is not JSON is accepted here with 0. Its content is judged only
            // by Initialize, which then returns 117.
            EXPECT_EQ(e->AddMetadata(c.metadata), 0);
        }
        EXPECT_EQ(e->Initialize(), c.initialize);
        EXPECT_EQ(destroy_(&e), 0);
    }
    // None of those created a job at the service.
    for (const auto& r : service.Requests()) EXPECT_EQ(r.path.find("/jobs"), std::string::npos);

    RecordingListener listener;
    ILumoLiveAudioEmbedder* offline = Offline(listener);
    const char* report = "untouched";
    // Finalize before Initialize returns 10 and does not write to the caller's report pointer, so
    // a caller must not rely on it being set after this error.
    EXPECT_EQ(offline->Finalize(&report), 10);
    EXPECT_STREQ(report, "untouched");
    EXPECT_EQ(offline->AddMetadata(nullptr), 2);
    EXPECT_EQ(offline->AddMetadata(""), 3);
    // The byte 0xff cannot occur in UTF-8, so this text is refused at once with 31, unlike
    // malformed JSON, which is accepted until Initialize.
    EXPECT_EQ(offline->AddMetadata("\xff"), 31);
    EXPECT_EQ(offline->ResynchronizeTimecode(), 21);
    Format(offline);
    ASSERT_EQ(offline->SetChannelName("live"), 0);
    ASSERT_EQ(offline->Initialize(), 0);
    // The identifier 321 is the one SetUp wrote into the settings for the channel "live"; offline,
    // the channel name selects it.
    EXPECT_TRUE(listener.HasMessage(0, 0, "Start watermarking using ID 321 (LUMO)"));
    // Once the stream runs, the channel is fixed and a change returns 23, even to the same name.
    // Resynchronising is the reverse case: 21 before Initialize and 0 after it.
    EXPECT_EQ(offline->SetChannelName("live"), 23);
    EXPECT_EQ(offline->ResynchronizeTimecode(), 0);
    EXPECT_EQ(offline->Finalize(), 0);
    EXPECT_EQ(destroy_(&offline), 0);

    ILumoLiveAudioEmbedder* online = Online(listener, service.Port());
    EXPECT_EQ(online->Finalize(), 10);
    EXPECT_EQ(destroy_(&online), 0);
}

TEST_F(LiveLibraryTest, AnOnlineStreamCarriesTheJobsIdentifierAndEndsCompleted) {
    JobServiceDouble service;
    RecordingListener listener;
    ILumoLiveAudioEmbedder* e = Online(listener, service.Port());
    ASSERT_NE(e, nullptr);
    Format(e);
    ASSERT_EQ(e->AddMetadata(R"({"channel_name":"nope"})"), 0);
    // Were the first metadata still in force, its unknown channel would be used, so the successful
    // Initialize below depends on the replacement. The "programme" value is looked for later in
    // the job request.
    ASSERT_EQ(e->AddMetadata(R"({"channel_name":"live","programme":"news"})"), 0);  // replaces the first
    ASSERT_EQ(e->Initialize(), 0);
    // The settings give "live" the identifier 321, so seeing 4660 here proves that an online
    // stream takes its identifier from the service's job.
    EXPECT_TRUE(listener.HasMessage(0, 0, "Start watermarking using ID 4660 (LUMO)"));
    const std::vector<int32_t> input = embedder_test::MusicLike(48000 * 24, 5);
    Feed(e, input, 4800);
    const char* report = "untouched";
    ASSERT_EQ(e->Finalize(&report), 0);
    // After a report the service accepted, the pointer is set to an empty string, not left alone
    // and not null. Text comes back only when the report could not be delivered.
    EXPECT_STREQ(report, "");
    EXPECT_EQ(destroy_(&e), 0);

    // The marked stream carries the service's identifier.
    const std::vector<int32_t> output = listener.Output();
    // Finalize must have delivered everything still held back, so that output and input have equal
    // length. The check is fatal because the decoder below is given one frame count for both
    // arrays.
    ASSERT_EQ(output.size(), input.size());
    lumo_test::TwinDecoder decoder(lumo_test::MakeCoreConfig(10, 6, embedder_test::kTestQuality),
                                   embedder_test::kTestKey);
    const std::vector<float> marked = embedder_test::ToFloat(output);
    const std::vector<float> unmarked = embedder_test::ToFloat(input);
    // The count is in frames, half the number of samples: 24 s at 48000 Hz make 1,152,000 frames
    // of two channels.
    decoder.Analyse(marked.data(), unmarked.data(), static_cast<std::int64_t>(input.size() / 2), 2);
    // After its first block the engine aligns its time code with the wall
    // clock; at the next period boundary (8.192 s at most) a new packet
    // starts and the one it cuts short is no packet to read. The packets
    // after that carry the identifier.
    int identifiers = 0;
    for (const auto& packet : decoder.Packets()) {
        // Packet positions count steps of 512 frames. The 9 s limit is 432,000 frames, so packet
        // position 843 (431,616) is skipped and 844 (432,128) is the first one read. The limit
        // lies above the 8.192 s given above and leaves about 15 s of audio to find an identifier
        // in.
        if (!packet.first || !packet.bits || packet.frame * 512 < 9 * 48000) continue;
        EXPECT_EQ(*packet.bits, lumo_test::ValueBits(4660, 16)) << "at frame " << packet.frame * 512;
        ++identifiers;
    }
    // The loop may skip every packet and then compares nothing, so at least one identifier has to
    // be counted. On failure the text lists the events of non-zero type and each packet's
    // position, with "?" for packets without bits.
    EXPECT_GE(identifiers, 1) << [&decoder, &listener] {
        std::string read;
        for (const auto& event : listener.Events()) {
            if (event.type != 0) read += " [" + std::to_string(event.code) + " " + event.message + "]";
        }
        for (const auto& packet : decoder.Packets()) {
            read += (packet.first ? " ID@" : " TC@") + std::to_string(packet.frame * 512) + (packet.bits ? "" : "?");
        }
        return "packets read:" + read;
    }();

    std::vector<std::string> paths;
    // The common base path is cut off, which leaves just the step and, for the last two, the job's
    // number 42.
    for (const auto& r : service.Requests()) paths.push_back(r.path.substr(std::string(test_double::kBase).size()));
    EXPECT_EQ(paths, (std::vector<std::string>{"logon", "jobs", "job-started/42", "job-finished/42"}));
    const auto requests = service.Requests();
    // The indexes follow the order checked above: 0 is the log-on, 1 the job's creation, 2 its
    // start and 3 its end. An additional request in between would shift them.
    const Json::Value created = ParseJson(requests[1].body);
    EXPECT_EQ(created["info"]["host"]["product_name"].asString(), "LumoLiveAudioEmbedderSDK");
    EXPECT_EQ(created["info"]["watermarking"]["id_size"].asInt(), 16);
    EXPECT_EQ(created["info"]["watermarking"]["timecode_size"].asInt(), 20);
    EXPECT_EQ(created["info"]["metadata"]["programme"].asString(), "news");
    EXPECT_EQ(ParseJson(requests[2].body)["report"]["status"].asString(), "processing");
    const Json::Value end = ParseJson(requests[3].body);
    EXPECT_EQ(end["report"]["status"].asString(), "completed");
    // The duration follows from the audio fed, 1,152,000 frames at 48000 Hz, and not from the time
    // the test took, since the buffers are fed without pauses.
    EXPECT_NEAR(end["report"]["duration"].asDouble(), 24.0, 0.1);
    EXPECT_FALSE(end["report"].isMember("first_timecode"));
}

TEST_F(LiveLibraryTest, OnlineFailuresAtTheService) {
    JobServiceDouble service;
    // Makes requests whose path contains the step fail with status 500. For other paths the hook
    // returns false and leaves the response untouched, so earlier steps of the same job still
    // succeed. The step is kept as a pointer, so it must outlive the hook; string literals do.
    const auto refuse = [&service](const char* step) {
        service.SetHook([step](const httplib::Request& request, httplib::Response& response) {
            if (request.path.find(step) == std::string::npos) return false;
            response.status = 500;
            response.set_content(R"({"message":""})", "application/json");
            return true;
        });
    };
    const std::string finished = std::string(test_double::kBase) + "job-finished/";

    // The success report is refused: the job comes back as text, with the
    // code of the HTTP error.
    {
        RecordingListener listener;
        ILumoLiveAudioEmbedder* e = Online(listener, service.Port());
        Format(e);
        e->AddMetadata(R"({"channel_name":"live"})");
        ASSERT_EQ(e->Initialize(), 0);
        Feed(e, embedder_test::MusicLike(48000 * 2), 48000);
        // Set only now, after Initialize and the audio, so that the job exists and ran normally
        // and its final report is the one thing refused.
        refuse("job-finished");
        const char* report = nullptr;
        EXPECT_EQ(e->Finalize(&report), 48);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(ParseJson(report)["id"].asInt64(), 42);
        // The returned text describes how the job itself went, so it says "completed" although
        // Finalize returned 48.
        EXPECT_EQ(ParseJson(report)["report"]["status"].asString(), "completed");
        // With the refusal removed, the same text can be delivered by SendReport, and the job's
        // number in it leads to the same path. The report is used before the embedder is
        // destroyed, and the test does not free it.
        service.SetHook(nullptr);
        EXPECT_EQ(e->SendReport(report), 0);
        EXPECT_EQ(service.Requests().back().path, finished + "42");
        EXPECT_EQ(destroy_(&e), 0);
    }
    // A start that fails after the job was created, by a refused start or an
    // identifier that is not a number, ends the job failed.
    struct Case {
        const char* name;
        // Run at the start of the case, not when the table is built; otherwise both disturbances
        // would be in place for the first case.
        std::function<void()> arrange;
        int initialize;
    };
    const std::vector<Case> cases = {
        {"start refused", [&] { refuse("job-started"); }, 48},
        {"identifier not a number", [&] { service.SetWmkId("WMK-7"); }, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        RecordingListener listener;
        ILumoLiveAudioEmbedder* e = Online(listener, service.Port());
        Format(e);
        e->AddMetadata(R"({"channel_name":"live"})");
        EXPECT_EQ(e->Initialize(), c.initialize);
        // Taken before destroy_, so the closing request must have been sent by the failing
        // Initialize itself and not by the destructor.
        const auto last = service.Requests().back();
        // Calling rfind with position 0 tests only the start of the string: it gives 0 for a match
        // and npos otherwise.
        EXPECT_EQ(last.path.rfind(finished, 0), 0u) << last.path;
        EXPECT_EQ(ParseJson(last.body)["report"]["status"].asString(), "failed");
        EXPECT_EQ(ParseJson(last.body)["report"]["error"].asString().rfind("Application has not confirmed", 0), 0u);
        // Both changes are undone whichever one the case made. Without this the second case would
        // meet the refused start of the first and return 48 instead of 6.
        service.SetHook(nullptr);
        service.SetWmkId(test_double::kWmkId);
        EXPECT_EQ(destroy_(&e), 0);
    }
}

TEST_F(LiveLibraryTest, TwoOnlineStreamsAtOnce) {
    JobServiceDouble service;
    // Both threads count into this variable, so it has to be atomic. The workers count failures
    // and go on where they can.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // The loop variable is captured by value because it changes while the threads run. The
        // rest is captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            // Each stream has its own listener, declared inside the thread, so the two outputs
            // cannot mix. It outlives the embedder, which is destroyed at the end of the same
            // function.
            RecordingListener listener;
            ILumoLiveAudioEmbedder* e = nullptr;
            if (createOnline_(&listener, &e, test_double::kLogin, test_double::kPassword, service.Port(),
                              "http://127.0.0.1") != 0) {
                ++failures;
                return;
            }
            ILumoLiveAudioEmbedder::IEmbedderParameters* p = nullptr;
            e->GetEmbedderParameters(p);
            p->SetBitsPerSample(32);
            p->SetChannels(2);
            e->AddMetadata(R"({"channel_name":"live"})");
            if (e->Initialize() != 0) ++failures;
            const std::vector<int32_t> audio = embedder_test::MusicLike(48000 * 3, 20 + t);
            for (std::size_t at = 0; at < audio.size(); at += 512) {
                // The step of 512 counts samples, so a buffer holds 256 frames or 2048 bytes. The
                // 288,000 samples take 563 calls, the last with the remaining 256 samples. The
                // explicit template argument is needed because 512 is an int and the difference a
                // std::size_t.
                const std::size_t n = std::min<std::size_t>(512, audio.size() - at);
                if (e->AddAudioBuffer(reinterpret_cast<const char*>(audio.data() + at), n * 4, nullptr) != 0) {
                    ++failures;
                }
            }
            if (e->ResynchronizeTimecode() != 0) ++failures;
            if (e->Finalize(nullptr) != 0) ++failures;
            // Compared only after Finalize, when no audio is outstanding. The number of samples
            // must match exactly, despite the resynchronisation just before.
            if (listener.Output().size() != audio.size()) {
                ADD_FAILURE() << listener.Output().size() << " of " << audio.size();
            }
            if (destroy_(&e) != 0) ++failures;
        });
    }
    // Both threads must have ended before the failures and the service's requests are read; only
    // then has each stream sent its closing report.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    int completed = 0;
    for (const auto& r : service.Requests()) {
        if (r.path.find("job-finished") != std::string::npos) {
            // The comparison binds more tightly than the addition, so each closing report adds 1
            // if its status is "completed" and 0 otherwise.
            completed += ParseJson(r.body)["report"]["status"].asString() == "completed";
        }
    }
    // One completed report for each stream: a job that ended failed, or never reported its end,
    // leaves the count below two.
    EXPECT_EQ(completed, 2);
}

}  // namespace
