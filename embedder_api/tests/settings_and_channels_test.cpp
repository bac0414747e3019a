// The embedder settings file and what the channel layer and the file layer
// do with them: channel selection, a job's identifier and start time code,
// the time-code getters and the path setters.

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "EmbedderTestSupport.hpp"
#include "embedder_api/ModeLayers.hpp"
#include "embedder_api/WatermarkSettings.hpp"
#include "engine/AwmSyncEmbedderHybrid.hpp"
#include "support/Exception.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace QuorvelMedia;
using embedder_test::FakeEngineFactory;
using embedder_test::FakeEngineState;
using embedder_test::RecordingListener;

// Sets LUMO_EMBEDDER_SETTINGS (or clears it) for one scope.
class SettingsVariable {
public:
    // A null value clears the variable, which is how a test asks for the built-in demonstration
    // settings; any other value replaces what was set before.
    explicit SettingsVariable(const char* value) {
        if (value != nullptr) {
            ::setenv(kSettingsVariable, value, 1);
        } else {
            ::unsetenv(kSettingsVariable);
        }
    }
    // The end of the scope clears the variable and does not bring back an earlier value, so of two
    // overlapping scopes the first to end leaves it unset for both.
    ~SettingsVariable() { ::unsetenv(kSettingsVariable); }
};

// An empty name gives the folder itself with a slash at its end, which one case below uses as a
// path that exists but is not a file.
std::string Fixture(const std::string& name) { return std::string(LUMO_SETTINGS_FIXTURES) + "/" + name; }

// A settings text with the required members and one channel; `members` go
// in front of them (a later equal member would be a duplicate).
std::string Settings(const std::string& members, int layer = 10, const std::string& channel = "") {
    // With members "pamType":2 the text starts {"pamType":2, "layerConfiguration":10 and so on;
    // with none, the separating comma is left out so that the text stays valid JSON. The key and
    // the quality are fixed here, so cases that need other values for them write out their whole
    // text.
    return "{" + members + (members.empty() ? "" : ", ") + "\"layerConfiguration\":" + std::to_string(layer) +
           ", \"watermarkKey\":1, \"quality\":7.0, \"channels\":[" +
           (channel.empty() ? R"({"name":"a", "identifier":1, "startTimecode":0})" : channel) + "]}";
}

// The settings texts as LoadEmbedderSettings reads them: from a file that
// LUMO_EMBEDDER_SETTINGS names. Returns the reason ("" when read).
class SettingsFiles : public TempDirTest {
protected:
    // The variable is set only while this call runs and is unset again when it returns. `read` is
    // written only when the settings were accepted, so after a refusal it still holds what the
    // caller had in it.
    std::string Load(const std::string& path, EmbedderSettings* read = nullptr) {
        SettingsVariable variable(path.c_str());
        try {
            const EmbedderSettings settings = LoadEmbedderSettings();
            if (read != nullptr) *read = settings;
            return "";
        } catch (const AL::Exception& e) {
            const std::string prefix = "Unable to read embedder settings " + path + ": ";
            // Searching backwards from position 0 can match only at position 0, so this tests how
            // the message starts. It has to be an EXPECT, because a fatal assertion returns
            // without a value and this method returns a string.
            EXPECT_EQ(e.GetMessage().rfind(prefix, 0), 0u) << e.GetMessage();
            return e.GetMessage().substr(prefix.size());
        }
    }
    // Each call writes over the same settings.json in the test's folder, so a case never sees the
    // text of the one before it.
    std::string LoadText(const std::string& text, EmbedderSettings* read = nullptr) {
        const std::string path = Path("settings.json");
        // The stream is a temporary that closes at the end of this statement, so the whole text is
        // in the file before Load opens it.
        std::ofstream(path, std::ios::trunc) << text;
        return Load(path, read);
    }
};

TEST_F(SettingsFiles, FixtureFilesReadOrAreRefusedWithTheirReason) {
    struct Case {
        const char* file;
        const char* reason;  // "": read
    };
    // Reasons are compared by how they start, so an entry may stop early: "not JSON: " leaves out
    // the detail that follows it. An empty reason means that the file must be accepted.
    const std::vector<Case> cases = {
        {"full.json", ""},
        {"partial.json", ""},
        {"not_json.json", "not JSON: "},
        {"unknown_member.json", "unknown member \"qualty\""},
        {"wrong_kind.json", "\"quality\" must be a number from 5 to 12, not \"7.0\""},
        {"key_fraction.json", "\"watermarkKey\" must be an integer (from 0 to 2147483647), not 12345.5"},
        {"key_out_of_range.json", "\"watermarkKey\" must be from 0 to 2147483647, not 4294967296"},
        {"no_channels_member.json", "missing \"channels\""},
        {"empty_channels.json", "no channel"},
        {"empty_name.json", "channel 1: empty name"},
        {"repeated_name.json", "channel 2: name \"demo\" repeated"},
        {"slash_name.json", "channel 1: name \"../demo\" holds \"/\""},
        {"negative_identifier.json",
         "channel 1: \"identifier\" must be from 0 to 65535 for layerConfiguration 10, not -1"},
        {"negative_start.json",
         "channel 1: \"startTimecode\" must be from 0 to 1048575 for layerConfiguration 10, not -5"},
        {"missing_identifier.json", "channel 1: missing \"identifier\""},
        {"trailing_text.json", "text after the JSON object"},
        {"not_an_object.json", "not a JSON object"},
        {"duplicate_member.json", "member \"quality\" given twice (line 2)"},
        {"comment.json", "comments are not allowed (line 2)"},
        {"no_such_file.json", std::strerror(ENOENT)},
        {"", "not a regular file"},  // the fixture folder itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string reason = Load(Fixture(c.file));
        // Acceptance needs its own exact comparison: every string starts with the empty string, so
        // the check in the other branch would let a refusal pass here.
        if (*c.reason == '\0') {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        }
    }
}

// Every value is checked when the file is read, against the ranges the
// engine takes, and the reason names the member and what it allows.
TEST_F(SettingsFiles, ValuesOutsideTheEnginesRangesAreRefusedWithTheMemberAndTheRange) {
    struct Case {
        std::string text;
        const char* reason;  // "": read
    };
    const std::string ten = " for layerConfiguration 10, not ";
    const std::vector<Case> cases = {
        // Structure.
        {R"({"layerConfiguration":10, "watermarkKey":1, "quality":7, "channels":[{"name":"a", "identifier":1,
            "startTimecode":0, "name":"b"}]})",
         "member \"name\" given twice (line 2)"},
        {Settings(R"("\u0071uality":7)"), "member \"quality\" given twice (line 1)"},
        {Settings(R"("pamType":0 /* preset */)"), "comments are not allowed (line 1)"},
        {Settings(R"("pamType":0, "note":"a // b /* c */")"), "unknown member \"note\""},  // inside a text
        {R"({"watermarkKey":1, "quality":7, "channels":[]})", "missing \"layerConfiguration\""},
        {R"({"layerConfiguration":10, "quality":7, "channels":[]})", "missing \"watermarkKey\""},
        {R"({"layerConfiguration":10, "watermarkKey":1, "channels":[]})", "missing \"quality\""},
        // The layer configuration: an engine exists for 10 and 18; 13 needs
        // an identifier type.
        {Settings("", -5), "\"layerConfiguration\" must be 10 or 18, not -5"},
        {Settings("", 0), "\"layerConfiguration\" must be 10 or 18, not 0"},
        {Settings("", 11), "\"layerConfiguration\" must be 10 or 18, not 11"},
        {Settings("", 13), "\"layerConfiguration\" must be 10 or 18, not 13 (13 needs an identifier type"},
        {Settings("", 18), ""},
        // The engine's own ranges; the layout holds quality from 5 only.
        {Settings(R"("pilotToneStrength":2.0)"), "\"pilotToneStrength\" must be from 0 to 1, not 2"},
        {Settings(R"("pilotToneStrength":-0.1)"), "\"pilotToneStrength\" must be from 0 to 1, not -0.1"},
        {Settings(R"("pilotToneStrength":1)"), ""},
        {Settings(R"("pamType":99)"), "\"pamType\" must be 0, 1 or 2, not 99"},
        {Settings(R"("pamType":2)"), ""},
        {R"({"layerConfiguration":10, "watermarkKey":-7, "quality":7, "channels":[]})",
         "\"watermarkKey\" must be from 0 to 2147483647, not -7"},
        {R"({"layerConfiguration":10, "watermarkKey":1, "quality":13, "channels":[]})",
         "\"quality\" must be from 5 to 12, not 13"},
        {R"({"layerConfiguration":10, "watermarkKey":1, "quality":4.9, "channels":[]})",
         "\"quality\" must be from 5 to 12, not 4.9"},
        // Band edges: -1 or within the layer's band limit, two bins wide.
        {Settings(R"("lowBandEdge":20000, "highBandEdge":100)"),
         "\"lowBandEdge\" must be -1 (the layer's 1969 Hz) or from 0 to 6000 Hz, not 20000"},
        {Settings(R"("highBandEdge":100)"),
         "the band from \"lowBandEdge\" 1969 Hz to \"highBandEdge\" 100 Hz must be at least 93.75 Hz wide"},
        {Settings(R"("lowBandEdge":-2)"), "\"lowBandEdge\" must be -1 (the layer's 1969 Hz) or from 0 to 6000 Hz"},
        {Settings(R"("highBandEdge":6001)"), "\"highBandEdge\" must be -1 (the layer's 5015 Hz) or from 0 to 6000"},
        {Settings(R"("lowBandEdge":0, "highBandEdge":6000)"), ""},
        {Settings(R"("highBandEdge":12000)", 18), ""},
        {Settings(R"("lowBandEdge":3000, "highBandEdge":3094)"), ""},
        {Settings(R"("lowBandEdge":3000, "highBandEdge":3093)"), "the band from \"lowBandEdge\" 3000 Hz"},
        // Identifiers and start time codes: what the layer's payload holds.
        {Settings("", 10, R"({"name":"a", "identifier":65535, "startTimecode":1048575})"), ""},
        {Settings("", 10, R"({"name":"a", "identifier":65536, "startTimecode":0})"),
         "channel 1: \"identifier\" must be from 0 to 65535 for layerConfiguration 10, not 65536"},
        {Settings("", 10, R"({"name":"a", "identifier":1, "startTimecode":1048576})"),
         "channel 1: \"startTimecode\" must be from 0 to 1048575 for layerConfiguration 10, not 1048576"},
        {Settings("", 10, R"({"name":"a", "identifier":1, "startTimecode":9223372036854775807})"),
         "channel 1: \"startTimecode\" must be from 0 to 1048575 for layerConfiguration 10, not 9223372036854775807"},
        {Settings("", 18, R"({"name":"a", "identifier":4294967295, "startTimecode":2097151})"), ""},
        {Settings("", 18, R"({"name":"a", "identifier":4294967296, "startTimecode":0})"),
         "channel 1: \"identifier\" must be from 0 to 4294967295 for layerConfiguration 18, not 4294967296"},
        {Settings("", 18, R"({"name":"a", "identifier":1, "startTimecode":2097152})"),
         "channel 1: \"startTimecode\" must be from 0 to 2097151 for layerConfiguration 18, not 2097152"},
    };
    for (const Case& c : cases) {
        // The trace carries the whole settings text, since the cases have no names by which a
        // failure could be told apart.
        SCOPED_TRACE(c.text);
        const std::string reason = LoadText(c.text);
        // As above, an accepted text is compared exactly, because an empty prefix would match any
        // reason.
        if (*c.reason == '\0') {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        }
    }
}

// One variable takes three results in turn: a full file, a file with only the required members,
// and no file at all. The values in full.json differ from the defaults, so a value left over from
// the first step would show up in the second.
TEST_F(SettingsFiles, ValuesComeFromTheFileAndOmittedMembersTakeTheEnginesDefaults) {
    EmbedderSettings s;
    ASSERT_EQ(Load(Fixture("full.json"), &s), "");
    // These values must stay in step with full.json; the channel test further down relies on the
    // same file for its names and identifiers.
    EXPECT_EQ(s.layer.layerConfiguration, 18);
    EXPECT_EQ(s.layer.watermarkKey, 4242);
    EXPECT_FLOAT_EQ(s.layer.quality, 7.5f);
    EXPECT_EQ(s.layer.pamType, 1);
    EXPECT_FLOAT_EQ(s.layer.pilotToneStrength, 0.25f);
    EXPECT_FALSE(s.layer.phoneSpeechDetection);
    EXPECT_EQ(s.layer.lowBandEdge, 300);
    EXPECT_EQ(s.layer.highBandEdge, 6000);
    EXPECT_TRUE(s.layer.passThrough);
    EXPECT_FALSE(s.demonstration);
    // Fatal, because the lines below index both channels.
    ASSERT_EQ(s.channels.size(), 2u);
    EXPECT_EQ(s.channels[0].GetName(), "news");
    EXPECT_EQ(s.channels[0].GetIdentifier(), 7);
    EXPECT_EQ(s.channels[0].GetStartTimecode(), 77);
    EXPECT_EQ(s.channels[1].GetName(), "sport");

    // Only the required members: the rest as the engine's parameter table
    // gives them.
    ASSERT_EQ(Load(Fixture("partial.json"), &s), "");
    // These are defaults supplied by the reader: pamType goes from 1 back to 0,
    // phoneSpeechDetection from false to true, and both band edges return to -1, which stands for
    // the layer's own edge.
    EXPECT_EQ(s.layer.layerConfiguration, 10);
    EXPECT_EQ(s.layer.watermarkKey, 1);
    EXPECT_FLOAT_EQ(s.layer.quality, 7.0f);
    EXPECT_EQ(s.layer.pamType, 0);
    EXPECT_FLOAT_EQ(s.layer.pilotToneStrength, 0.0f);
    EXPECT_TRUE(s.layer.phoneSpeechDetection);
    EXPECT_EQ(s.layer.lowBandEdge, -1);
    EXPECT_EQ(s.layer.highBandEdge, -1);
    EXPECT_FALSE(s.layer.passThrough);

    // With no settings file named, loading does not fail. It returns a single channel called demo
    // and sets the demonstration flag, which stayed false for full.json.
    SettingsVariable unset(nullptr);
    s = LoadEmbedderSettings();
    EXPECT_TRUE(s.demonstration);
    EXPECT_EQ(s.layer.layerConfiguration, 10);
    EXPECT_EQ(s.layer.watermarkKey, kDemonstrationKey);
    EXPECT_FLOAT_EQ(s.layer.quality, 7.0f);
    ASSERT_EQ(s.channels.size(), 1u);
    EXPECT_EQ(s.channels[0].GetName(), "demo");
    EXPECT_EQ(s.channels[0].GetIdentifier(), 1);
    EXPECT_EQ(s.channels[0].GetStartTimecode(), 0);
}

// Listens to the real engine and keeps only a count of alarms, ignoring payloads, debug texts and
// audio.
class AlarmCounter : public quorvelmedia::AwmSyncEmbedderListener {
public:
    void OnPayload(const PayloadEvent&) override {}
    // Only level 2 adds to the count, so alarms of other levels do not fail the test.
    void OnAlarm(const AlarmEvent& event) override { alarms += event.level == 2 ? 1 : 0; }
    void OnDebug(const char* const&) override {}
    void OnData(const char*, int, const void*) override {}
    // Atomic, so that an alarm raised on an engine thread can be counted while the test's own
    // thread reads the number.
    std::atomic<int> alarms{0};
};

// Settings the reader takes are settings the engine starts with: the edges
// of every range, through the real engine.
TEST_F(SettingsFiles, AcceptedEdgesOfEveryRangeStartTheRealEngine) {
    // The first text takes the upper limits of configuration 10. The second takes the largest key
    // with the lowest quality, identifier and start time code, and the narrowest band in whole
    // hertz from 3000. The third takes configuration 18 with key 0, the highest quality and the
    // largest identifier and start time code.
    const std::vector<std::string> texts = {
        Settings(R"("pilotToneStrength":1.0, "pamType":2, "lowBandEdge":0, "highBandEdge":6000)", 10,
                 R"({"name":"a", "identifier":65535, "startTimecode":1048575})"),
        R"({"layerConfiguration":10, "watermarkKey":2147483647, "quality":5, "lowBandEdge":3000,
            "highBandEdge":3094, "channels":[{"name":"a", "identifier":0, "startTimecode":0}]})",
        R"({"layerConfiguration":18, "watermarkKey":0, "quality":12, "highBandEdge":12000,
            "channels":[{"name":"a", "identifier":4294967295, "startTimecode":2097151}]})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EmbedderSettings s;
        // The text has to pass the reader first; what follows checks that the engine agrees with
        // the reader about the same values.
        ASSERT_EQ(LoadText(text, &s), "");
        std::unique_ptr<quorvelmedia::AwmSyncEmbedder> engine(CreateAwmSyncEmbedder(s.layer.layerConfiguration));
        ASSERT_NE(engine, nullptr);
        AlarmCounter listener;
        ASSERT_EQ(engine->SetListener(&listener), 0);
        ASSERT_EQ(engine->SetAudioParameters(48000, 16, 2), 0);
        quorvelmedia::AwmSyncEmbedder::EmbedderParameters p;
        // The settings are copied over one by one, so a setting that is not listed here keeps the
        // engine's own default in this test.
        p.watermarkKey = s.layer.watermarkKey;
        p.quality = s.layer.quality;
        p.pilotToneStrength = s.layer.pilotToneStrength;
        p.pamType = s.layer.pamType;
        p.lowBandEdge = s.layer.lowBandEdge;
        p.highBandEdge = s.layer.highBandEdge;
        // The content identifier is a 128-bit type in the engine, wide enough for the 4294967295
        // of the third text.
        p.contentId = AL::Type::Int128(s.channels[0].GetIdentifier());
        p.firstTimecode = s.channels[0].GetStartTimecode();
        ASSERT_EQ(engine->SetEmbedderParameters(p), 0);
        // Not fatal, unlike the steps before it, so that Finalize is still called when the start
        // fails.
        EXPECT_EQ(engine->Initialize(), 0);
        EXPECT_EQ(engine->Finalize(), 0);
        // Return codes alone are not enough, since an engine can also report trouble through its
        // listener.
        EXPECT_EQ(listener.alarms, 0);
    }
}

// The file is opened without blocking and must be a regular file; links are
// followed, a descriptor's /proc entry included (how a caller hands settings
// over without writing them to a disk).
TEST_F(SettingsFiles, OnlyRegularFilesAreReadAndTheOpenNeverBlocks) {
    // Nobody ever writes to this pipe, so an ordinary open for reading would wait forever. That
    // Load returns at all is half of what is tested; the other half is the refusal.
    const std::string fifo = Path("fifo.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Load(fifo), "not a regular file");
    // A character device opens without trouble and reads as empty, so it has to be refused by its
    // kind and not by its content.
    EXPECT_EQ(Load("/dev/null"), "not a regular file");

    const std::string text = Settings("");
    // A file that lives only in memory and has no name in any folder; the path under /proc/self/fd
    // is the way to open it by name.
    const int memory = ::memfd_create("settings", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    ASSERT_EQ(::write(memory, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EmbedderSettings s;
    // The write above left this descriptor's position at the end of the text. Opening the /proc
    // entry makes a new open file with its own position, so no seek is needed here.
    EXPECT_EQ(Load("/proc/self/fd/" + std::to_string(memory), &s), "");
    EXPECT_EQ(s.channels.at(0).GetName(), "a");
    // Read again: each open starts at the beginning.
    EXPECT_EQ(Load("/proc/self/fd/" + std::to_string(memory)), "");
    ::close(memory);

    std::ofstream(Path("real.json")) << text;
    // A link to a regular file is accepted and the link to the pipe below is refused, so it is the
    // kind of the target that counts.
    ASSERT_EQ(::symlink(Path("real.json").c_str(), Path("link.json").c_str()), 0);
    EXPECT_EQ(Load(Path("link.json")), "");
    ASSERT_EQ(::symlink(fifo.c_str(), Path("fifo-link.json").c_str()), 0);
    EXPECT_EQ(Load(Path("fifo-link.json")), "not a regular file");
}

// The channel layer with hooks that do nothing, over a fake engine.
class ChannelEmbedder : public CLumoCommonEmbedderImpl {
public:
    // The base reads the settings while it is being constructed, so a test must set or clear
    // LUMO_EMBEDDER_SETTINGS before it creates one of these.
    ChannelEmbedder(IEmbedderListener* listener, std::shared_ptr<FakeEngineState> state)
        : CLumoCommonEmbedderImpl(listener) {
        // Put in place before the constructor ends, so the first Initialize already gets its
        // engine from the fake factory.
        SetEngineFactory(FakeEngineFactory(std::move(state)));
    }
    // Passes straight to the base's selection, so a test may call either one for the same result.
    AUDIOSDK_Error SetChannelName(const char* name) override { return SetChannelNameInternal(name); }
    AUDIOSDK_Error SpecificInitialize() override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error SpecificFinalize(std::string&) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error SpecificControl(unsigned long) override { return AUDIOSDK_NO_ERROR; }
    // Opens the base's stored choice to the tests, which need it to see that a refused name
    // changes nothing.
    const std::string& Selected() const { return selectedChannelName_; }
    const ChannelEntry& Current() const { return currentEntry_; }
};

TEST(ChannelLayer, ChannelsComeFromTheSettingsAndAreSelectedByExactName) {
    SettingsVariable variable(Fixture("full.json").c_str());
    RecordingListener listener;
    auto state = std::make_shared<FakeEngineState>();
    ChannelEmbedder e(&listener, state);

    char** names = nullptr;
    long long* ids = nullptr;
    unsigned long count = 0;
    // Names and identifiers come back as parallel arrays in the order of the settings file: news
    // with 7 first, then sport.
    EXPECT_EQ(e.GetChannelNameIDList(names, ids, count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(names[1], "sport");
    EXPECT_EQ(ids[0], 7);

    struct Case {
        const char* name;
        int result;
    };
    // The order matters. "sport" is accepted before "nope" is refused, so finding "sport" selected
    // afterwards proves that a refusal keeps the earlier choice. "NEWS" fails although "news"
    // exists, because case counts.
    for (const Case& c : {Case{"NEWS", 80}, Case{"", 80}, Case{"sport", 0}, Case{"nope", 80}}) {
        EXPECT_EQ(e.SetChannelNameInternal(c.name), c.result) << c.name;
    }
    // A null pointer has its own code, 2, apart from the 80 for an empty or unknown name.
    EXPECT_EQ(e.SetChannelNameInternal(nullptr), 2);
    EXPECT_EQ(e.Selected(), "sport");
    EXPECT_TRUE(listener.HasMessage(0, 0, "Using channel name: sport"));
    EXPECT_TRUE(listener.HasMessage(2, 80, "Unable to set Channel Name: empty channel name"));
    EXPECT_TRUE(listener.HasMessageStartingWith(2, "Unable to set Channel Name: channel name 'NEWS' not found"));

    long long identifier = 0;
    long long start = 0;
    // The channel is named in the call and does not have to be the selected one: "sport" was
    // chosen above, yet "news" supplies the identifier and the start and becomes the current
    // entry.
    EXPECT_EQ(e.UseFirstLumoIdAndTimecodeForChannel("news", 879, identifier, start), 0);
    EXPECT_EQ(identifier, 7);
    EXPECT_EQ(start, 77);
    EXPECT_EQ(e.Current().GetName(), "news");
    // Start time codes do not move from one job to the next.
    EXPECT_EQ(e.UseFirstLumoIdAndTimecodeForChannel("news", 879, identifier, start), 0);
    EXPECT_EQ(start, 77);
    // An unknown name gives the same 80 here as it does when a channel is selected.
    EXPECT_EQ(e.UseFirstLumoIdAndTimecodeForChannel("weather", 879, identifier, start), 80);
    EXPECT_EQ(e.GetLumoIDFromChannelName("sport", identifier), 0);
    EXPECT_EQ(identifier, 8);
}

TEST(ChannelLayer, TimeCodeGettersNeedAnEngine) {
    SettingsVariable variable(nullptr);
    RecordingListener listener;
    auto state = std::make_shared<FakeEngineState>();
    ChannelEmbedder e(&listener, state);
    // The starting values differ from the ones the getters write on failure, so the checks below
    // show that each getter really resets its result to -1, false or -1.0.
    long long timecode = 5;
    bool looped = true;
    double seconds = 5.0;
    EXPECT_EQ(e.GetLumoTimecode(timecode), 21);
    EXPECT_EQ(timecode, -1);
    EXPECT_EQ(e.GetLumoTimecodeLoop(looped), 21);
    EXPECT_FALSE(looped);
    EXPECT_EQ(e.GetLumoTimestampFromTimecode(0, seconds), 21);
    EXPECT_EQ(seconds, -1.0);

    // Without a settings file the demonstration values apply, and the start
    // of every job says so.
    ASSERT_EQ(e.Initialize(), 0);
    EXPECT_TRUE(listener.HasMessage(0, 0, kDemonstrationNotice));
    // The test shares this state with the engine made by Initialize, so values set now are what
    // the getters return next.
    state->lastTimestamp = 1234;
    state->wrapped = true;
    EXPECT_EQ(e.GetLumoTimecode(timecode), 0);
    EXPECT_EQ(timecode, 1234);
    EXPECT_EQ(e.GetLumoTimecodeLoop(looped), 0);
    EXPECT_TRUE(looped);
    EXPECT_EQ(e.GetLumoTimestampFromTimecode(0, seconds), 0);
    // The fake turns time code n into (n + 1) * 8.192 seconds, so time code 0 gives 8.192.
    EXPECT_DOUBLE_EQ(seconds, 8.192);
    EXPECT_EQ(e.Finalize(), 0);
}

TEST(ChannelLayer, AnUnusableSettingsFileFailsTheConstruction) {
    SettingsVariable variable(Fixture("slash_name.json").c_str());
    RecordingListener listener;
    // The exception leaves the constructor, so no half-built embedder remains for a caller to use
    // with missing channels.
    EXPECT_THROW(ChannelEmbedder(&listener, std::make_shared<FakeEngineState>()), AL::Exception);
}

// The two overrides do nothing and the constructors are inherited, so the behaviour under test is
// that of the base's path setters.
class FileLayer : public CFileCommonEmbedderImpl {
public:
    using CFileCommonEmbedderImpl::CFileCommonEmbedderImpl;
    AUDIOSDK_Error AddMetadata(const char*) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error SetReportStatus(bool, bool) override { return AUDIOSDK_NO_ERROR; }
};

TEST(FileLayerTest, PathSettersCheckTheirTextAndTheState) {
    RecordingListener listener;
    // The layer receives the address of this pointer and not an engine, so assigning the pointer
    // later is enough to change what the layer sees.
    quorvelmedia::AwmSyncEmbedder* engine = nullptr;
    FileLayer file(&listener, &engine);
    struct Case {
        const char* text;
        int report;
        int input;
    };
    // Null gives 2 and the byte 0xff, which is not valid UTF-8, gives 31 in both setters. An empty
    // text is accepted as a report path but gives 3 as an input name. The usable path comes last,
    // so both values are /tmp/x in the checks that follow.
    for (const Case& c : {Case{nullptr, 2, 2}, Case{"\xff", 31, 31}, Case{"", 0, 3}, Case{"/tmp/x", 0, 0}}) {
        EXPECT_EQ(file.SetReportPath(c.text), c.report);
        EXPECT_EQ(file.SetInputFileName(c.text), c.input);
    }
    EXPECT_EQ(file.GetReportPath(), "/tmp/x");
    EXPECT_TRUE(listener.HasMessage(2, 3, "An empty parameter has been provided"));
    // With an engine, both are refused and the values stay.
    embedder_test::FakeEngine running(std::make_shared<FakeEngineState>());
    // From here the layer finds an engine, and both setters answer 23 even for texts they would
    // otherwise accept.
    engine = &running;
    EXPECT_EQ(file.SetReportPath("/elsewhere"), 23);
    EXPECT_EQ(file.SetInputFileName("other.wav"), 23);
    EXPECT_EQ(file.GetReportPath(), "/tmp/x");
    EXPECT_EQ(file.GetInputFileName(), "/tmp/x");
}

TEST(LiveLayer, ResynchronisationNeedsAnEngineAndTranslatesItsCode) {
    RecordingListener listener;
    quorvelmedia::AwmSyncEmbedder* engine = nullptr;
    CLiveCommonEmbedderImpl live(&listener, &engine);
    // With no engine behind the pointer the call is refused with 21, the same code the time-code
    // getters give.
    EXPECT_EQ(live.ResynchronizeTimecode(), 21);
    auto state = std::make_shared<FakeEngineState>();
    embedder_test::FakeEngine running(state);
    engine = &running;
    EXPECT_EQ(live.ResynchronizeTimecode(), 0);
    EXPECT_TRUE(listener.HasMessage(0, 0, "Resynchronizing timecode"));
    // The fake now returns -72 from this operation, and the layer must hand back its own code, 81,
    // instead of the engine's number.
    state->failures["ResynchronizeTimecode"] = static_cast<quorvelmedia::AwmSyncEmbedderError>(-72);
    EXPECT_EQ(live.ResynchronizeTimecode(), 81);
}

TEST(Paths, ExecutableDirectoryIsTheTestProgramsFolder) {
    char self[4096] = {};
    // readlink adds no terminating zero. The array starts out zeroed and one byte is held back, so
    // the path always ends properly.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::string expected = self;
    // Erases what follows the last slash but keeps the slash: /a/b/test becomes /a/b/, the form
    // that GetExecutableDirectory must return.
    expected.erase(expected.find_last_of('/') + 1);
    EXPECT_EQ(GetExecutableDirectory(), expected);
}

TEST(ChannelEntryTest, SetTimecodeRefusesGoingBackOnlyWhenChecked) {
    ChannelEntry entry("a", 1, 100, 0);
    EXPECT_EQ(entry.GetKind(), 60);
    // 99 lies before the stored start of 100, so the checked call is refused and the entry keeps
    // 100. The same value without the check is stored.
    EXPECT_EQ(entry.SetTimecode(99, true), -67);
    EXPECT_EQ(entry.GetStartTimecode(), 100);
    EXPECT_EQ(entry.SetTimecode(99, false), 0);
    EXPECT_EQ(entry.GetStartTimecode(), 99);
}

}  // namespace
