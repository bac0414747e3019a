// The embedder settings file and what the channel layer and the file layer
// do with them: channel selection, a job's identifier and start time code,
// the time-code getters and the path setters.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "EmbedderTestSupport.hpp"
#include "embedder_api/ModeLayers.hpp"
#include "embedder_api/WatermarkSettings.hpp"
#include "support/Exception.hpp"

namespace {

using namespace QuorvelMedia;
using embedder_test::FakeEngineFactory;
using embedder_test::FakeEngineState;
using embedder_test::RecordingListener;

// Sets LUMO_EMBEDDER_SETTINGS (or clears it) for one scope.
class SettingsVariable {
public:
    explicit SettingsVariable(const char* value) {
        if (value != nullptr) {
            ::setenv(kSettingsVariable, value, 1);
        } else {
            ::unsetenv(kSettingsVariable);
        }
    }
    ~SettingsVariable() { ::unsetenv(kSettingsVariable); }
};

std::string Fixture(const std::string& name) { return std::string(LUMO_SETTINGS_FIXTURES) + "/" + name; }

TEST(EmbedderSettings, FixtureFilesReadOrAreRefusedWithTheirReason) {
    struct Case {
        const char* file;
        const char* reason;  // nullptr: read
    };
    const std::vector<Case> cases = {
        {"full.json", nullptr},
        {"partial.json", nullptr},
        {"not_json.json", "not JSON: "},
        {"unknown_member.json", "unknown member \"qualty\""},
        {"wrong_kind.json", "\"quality\" must be a number"},
        {"key_fraction.json", "\"watermarkKey\" must be an integer"},
        {"key_out_of_range.json", "\"watermarkKey\" is out of range"},
        {"no_channels_member.json", "no channel"},
        {"empty_channels.json", "no channel"},
        {"empty_name.json", "channel 1: empty name"},
        {"repeated_name.json", "channel 2: name \"demo\" repeated"},
        {"slash_name.json", "channel 1: name \"../demo\" holds \"/\""},
        {"negative_identifier.json", "channel 1: \"identifier\" is out of range"},
        {"negative_start.json", "channel 1: \"startTimecode\" is out of range"},
        {"missing_identifier.json", "channel 1: missing \"identifier\""},
        {"trailing_text.json", "text after the JSON object"},
        {"not_an_object.json", "not a JSON object"},
        {"no_such_file.json", std::strerror(ENOENT)},
        {"", std::strerror(EISDIR)},  // the fixture folder itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Fixture(c.file);
        SettingsVariable variable(path.c_str());
        try {
            const EmbedderSettings settings = LoadEmbedderSettings();
            EXPECT_EQ(c.reason, nullptr);
            EXPECT_FALSE(settings.demonstration);
        } catch (const AL::Exception& e) {
            ASSERT_NE(c.reason, nullptr) << e.GetMessage();
            const std::string prefix = "Unable to read embedder settings " + path + ": ";
            EXPECT_EQ(e.GetMessage().rfind(prefix, 0), 0u) << e.GetMessage();
            EXPECT_NE(e.GetMessage().find(c.reason, prefix.size()), std::string::npos) << e.GetMessage();
        }
    }
}

TEST(EmbedderSettings, ValuesComeFromTheFileAndAbsentFieldsStayUnset) {
    {
        SettingsVariable variable(Fixture("full.json").c_str());
        const EmbedderSettings s = LoadEmbedderSettings();
        EXPECT_EQ(s.layer.layerConfiguration, 18);
        EXPECT_EQ(s.layer.watermarkKey, 4242);
        EXPECT_FLOAT_EQ(s.layer.quality, 7.5f);
        EXPECT_EQ(s.layer.pamType, 1);
        EXPECT_FLOAT_EQ(s.layer.pilotToneStrength, 0.25f);
        EXPECT_FALSE(s.layer.phoneSpeechDetection);
        EXPECT_EQ(s.layer.lowBandEdge, 300);
        EXPECT_EQ(s.layer.highBandEdge, 6000);
        EXPECT_TRUE(s.layer.passThrough);
        ASSERT_EQ(s.channels.size(), 2u);
        EXPECT_EQ(s.channels[0].GetName(), "news");
        EXPECT_EQ(s.channels[0].GetIdentifier(), 7);
        EXPECT_EQ(s.channels[0].GetStartTimecode(), 77);
        EXPECT_EQ(s.channels[1].GetName(), "sport");
    }
    {
        // A layer field the file leaves out keeps the record's initial value,
        // never a demonstration value.
        SettingsVariable variable(Fixture("partial.json").c_str());
        const EmbedderSettings s = LoadEmbedderSettings();
        EXPECT_EQ(s.layer.layerConfiguration, 13);
        EXPECT_EQ(s.layer.watermarkKey, -1);
        EXPECT_FLOAT_EQ(s.layer.quality, -1.0f);
        EXPECT_FLOAT_EQ(s.layer.pilotToneStrength, -1.0f);
        EXPECT_EQ(s.layer.pamType, -1);
    }
    {
        SettingsVariable variable(nullptr);
        const EmbedderSettings s = LoadEmbedderSettings();
        EXPECT_TRUE(s.demonstration);
        EXPECT_EQ(s.layer.layerConfiguration, 10);
        EXPECT_EQ(s.layer.watermarkKey, kDemonstrationKey);
        EXPECT_FLOAT_EQ(s.layer.quality, 7.0f);
        ASSERT_EQ(s.channels.size(), 1u);
        EXPECT_EQ(s.channels[0].GetName(), "demo");
        EXPECT_EQ(s.channels[0].GetIdentifier(), 1);
        EXPECT_EQ(s.channels[0].GetStartTimecode(), 0);
    }
}

// The channel layer with hooks that do nothing, over a fake engine.
class ChannelEmbedder : public CLumoCommonEmbedderImpl {
public:
    ChannelEmbedder(IEmbedderListener* listener, std::shared_ptr<FakeEngineState> state)
        : CLumoCommonEmbedderImpl(listener) {
        SetEngineFactory(FakeEngineFactory(std::move(state)));
    }
    AUDIOSDK_Error SetChannelName(const char* name) override { return SetChannelNameInternal(name); }
    AUDIOSDK_Error SpecificInitialize() override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error SpecificFinalize(std::string&) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error SpecificControl(unsigned long) override { return AUDIOSDK_NO_ERROR; }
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
    EXPECT_EQ(e.GetChannelNameIDList(names, ids, count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(names[1], "sport");
    EXPECT_EQ(ids[0], 7);

    struct Case {
        const char* name;
        int result;
    };
    for (const Case& c : {Case{"NEWS", 80}, Case{"", 80}, Case{"sport", 0}, Case{"nope", 80}}) {
        EXPECT_EQ(e.SetChannelNameInternal(c.name), c.result) << c.name;
    }
    EXPECT_EQ(e.SetChannelNameInternal(nullptr), 2);
    EXPECT_EQ(e.Selected(), "sport");
    EXPECT_TRUE(listener.HasMessage(0, 0, "Using channel name: sport"));
    EXPECT_TRUE(listener.HasMessage(2, 80, "Unable to set Channel Name: empty channel name"));
    EXPECT_TRUE(listener.HasMessageStartingWith(2, "Unable to set Channel Name: channel name 'NEWS' not found"));

    long long identifier = 0;
    long long start = 0;
    EXPECT_EQ(e.UseFirstLumoIdAndTimecodeForChannel("news", 879, identifier, start), 0);
    EXPECT_EQ(identifier, 7);
    EXPECT_EQ(start, 77);
    EXPECT_EQ(e.Current().GetName(), "news");
    // Start time codes do not move from one job to the next.
    EXPECT_EQ(e.UseFirstLumoIdAndTimecodeForChannel("news", 879, identifier, start), 0);
    EXPECT_EQ(start, 77);
    EXPECT_EQ(e.UseFirstLumoIdAndTimecodeForChannel("weather", 879, identifier, start), 80);
    EXPECT_EQ(e.GetLumoIDFromChannelName("sport", identifier), 0);
    EXPECT_EQ(identifier, 8);
}

TEST(ChannelLayer, TimeCodeGettersNeedAnEngine) {
    SettingsVariable variable(nullptr);
    RecordingListener listener;
    auto state = std::make_shared<FakeEngineState>();
    ChannelEmbedder e(&listener, state);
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
    state->lastTimestamp = 1234;
    state->wrapped = true;
    EXPECT_EQ(e.GetLumoTimecode(timecode), 0);
    EXPECT_EQ(timecode, 1234);
    EXPECT_EQ(e.GetLumoTimecodeLoop(looped), 0);
    EXPECT_TRUE(looped);
    EXPECT_EQ(e.GetLumoTimestampFromTimecode(0, seconds), 0);
    EXPECT_DOUBLE_EQ(seconds, 8.192);
    EXPECT_EQ(e.Finalize(), 0);
}

TEST(ChannelLayer, AnUnusableSettingsFileFailsTheConstruction) {
    SettingsVariable variable(Fixture("slash_name.json").c_str());
    RecordingListener listener;
    EXPECT_THROW(ChannelEmbedder(&listener, std::make_shared<FakeEngineState>()), AL::Exception);
}

class FileLayer : public CFileCommonEmbedderImpl {
public:
    using CFileCommonEmbedderImpl::CFileCommonEmbedderImpl;
    AUDIOSDK_Error AddMetadata(const char*) override { return AUDIOSDK_NO_ERROR; }
    AUDIOSDK_Error SetReportStatus(bool, bool) override { return AUDIOSDK_NO_ERROR; }
};

TEST(FileLayerTest, PathSettersCheckTheirTextAndTheState) {
    RecordingListener listener;
    quorvelmedia::AwmSyncEmbedder* engine = nullptr;
    FileLayer file(&listener, &engine);
    struct Case {
        const char* text;
        int report;
        int input;
    };
    for (const Case& c : {Case{nullptr, 2, 2}, Case{"\xff", 31, 31}, Case{"", 0, 3}, Case{"/tmp/x", 0, 0}}) {
        EXPECT_EQ(file.SetReportPath(c.text), c.report);
        EXPECT_EQ(file.SetInputFileName(c.text), c.input);
    }
    EXPECT_EQ(file.GetReportPath(), "/tmp/x");
    EXPECT_TRUE(listener.HasMessage(2, 3, "An empty parameter has been provided"));
    // With an engine, both are refused and the values stay.
    embedder_test::FakeEngine running(std::make_shared<FakeEngineState>());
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
    EXPECT_EQ(live.ResynchronizeTimecode(), 21);
    auto state = std::make_shared<FakeEngineState>();
    embedder_test::FakeEngine running(state);
    engine = &running;
    EXPECT_EQ(live.ResynchronizeTimecode(), 0);
    EXPECT_TRUE(listener.HasMessage(0, 0, "Resynchronizing timecode"));
    state->failures["ResynchronizeTimecode"] = static_cast<quorvelmedia::AwmSyncEmbedderError>(-72);
    EXPECT_EQ(live.ResynchronizeTimecode(), 81);
}

TEST(Paths, ExecutableDirectoryIsTheTestProgramsFolder) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::string expected = self;
    expected.erase(expected.find_last_of('/') + 1);
    EXPECT_EQ(GetExecutableDirectory(), expected);
}

TEST(ChannelEntryTest, SetTimecodeRefusesGoingBackOnlyWhenChecked) {
    ChannelEntry entry("a", 1, 100, 0);
    EXPECT_EQ(entry.GetKind(), 60);
    EXPECT_EQ(entry.SetTimecode(99, true), -67);
    EXPECT_EQ(entry.GetStartTimecode(), 100);
    EXPECT_EQ(entry.SetTimecode(99, false), 0);
    EXPECT_EQ(entry.GetStartTimecode(), 99);
}

}  // namespace
