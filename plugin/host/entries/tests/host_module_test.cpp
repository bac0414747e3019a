// The module as our host sees it: opened with its loader, read through its
// descriptor and exports, and driven end to end through the entry table.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestStage.hpp"
#include "Watchdog.hpp"
#include "test_helpers/TempDirTest.hpp"
#include "tools/host/LogRecorder.hpp"
#include "tools/host/PluginModule.hpp"
#include "tools/host/ServiceHost.hpp"

namespace entries_test {
namespace {

using namespace std::chrono_literals;
using lumo::host::PluginModule;

// The dynamic symbols a module file defines, as nm lists them.
std::set<std::string> DefinedExports(const char* file) {
    std::set<std::string> names;
    // The path stands in single quotes so that the shell hands it to nm as one word even when it
    // holds blanks. The posix format puts the symbol's name first on its line, which the cut below
    // relies on.
    FILE* nm = ::popen(("nm -D --defined-only --format=posix '" + std::string(file) + "'").c_str(), "r");
    // A pipe that can't be opened gives the empty set, and so does an nm that prints nothing. Both
    // then fail the comparisons in the test, since neither expected set is empty.
    if (nm == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        const char* blank = std::strchr(line, ' ');
        // A line such as "PRAXON_Plugin_Init T 1a40 2f" gives the name before its first blank. The
        // cast makes both ends of the range const char*, as the string's iterator constructor
        // wants two arguments of one type.
        if (blank != nullptr) names.emplace(static_cast<const char*>(line), blank);
    }
    ::pclose(nm);
    return names;
}

// The sets are compared for equality, so an export that is missing fails the test just as an
// additional one does. A new export of the module has to be entered here.
const std::set<std::string> kExports = {
    "PRAXON_Plugin_Init",
    "PRAXON_Plugin_GetName",
    "PRAXON_Plugin_GetVersion",
    "PRAXON_Plugin_GetFlags",
    "PRAXON_Plugin_GetChannelCount",
    "PRAXON_Plugin_GetAudioInputCount",
    "PRAXON_Plugin_GetAudioOutputCount",
    "PRAXON_Plugin_GetSampleRate",
    "PRAXON_Plugin_GetInsertPosition",
    "plugquorvel_VERSION_IDENTIFIER",
};

TEST(HostModuleTest, TheModulesExportOnlyTheNineFunctionsAndTheDataObject) {
    EXPECT_EQ(DefinedExports(LUMO_PLUGIN_MODULE_PATH), kExports);
    std::set<std::string> test_module = kExports;
    // The test module may differ from the plugin module by this one symbol, through which the end
    // to end test reaches the stages' counters.
    test_module.insert("lumo_test_stage_control");
    EXPECT_EQ(DefinedExports(LUMO_TEST_MODULE_PATH), test_module);
}

TEST(HostModuleTest, TheDescriptorAndTheGettersAgree) {
    PluginModule module(LUMO_TEST_MODULE_PATH);
    const quorvel::PluginDescriptor& d = module.Descriptor();
    // Seen as bytes, the record can be checked at fixed offsets, which a compiler's layout of the
    // struct could otherwise shift unnoticed.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&d);
    EXPECT_EQ(d.size, 432u);
    EXPECT_EQ(bytes[4], 9);
    EXPECT_EQ(bytes[5], 4);
    EXPECT_STREQ(d.name, "PRAXON Quorvel.RQ");
    EXPECT_EQ(d.version, 0x01020000u);
    // The version at offset 16 is little-endian: 0x01020000 lies in memory as 00 00 02 01.
    EXPECT_EQ(std::vector<unsigned char>(bytes + 16, bytes + 20), (std::vector<unsigned char>{0, 0, 2, 1}));
    EXPECT_STREQ(d.version_text, "1.2.0");
    EXPECT_EQ(d.frames_per_chunk, 64u);
    EXPECT_EQ(d.reserved20, 0u);
    EXPECT_EQ(d.reserved52, 0u);

    const void* const* positions = module.Positions();
    for (std::size_t i = 0; i < quorvel::kPluginEntryCount; ++i) EXPECT_NE(positions[i], nullptr) << i;
    // Slot 46 is the last one and takes 8 bytes, so the slots start at 432 - 47 * 8 = 56 and leave
    // no room behind them. An entry inserted or dropped before it breaks this sum.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(positions + 46) + 8, bytes + 432)
        << "ForcePluginState ends the record";
    EXPECT_NE(positions[9], positions[24]) << "two functions, one per maker of the texts";

    // TextExport and NumberExport take the name without the PRAXON_Plugin_ prefix, whereas Symbol
    // below takes the full one.
    EXPECT_EQ(module.TextExport("GetName")(), d.name);
    EXPECT_EQ(module.TextExport("GetVersion")(), d.version_text);
    EXPECT_EQ(module.NumberExport("GetFlags")(), 3u);
    EXPECT_EQ(module.NumberExport("GetInsertPosition")(), 4u);
    EXPECT_EQ(module.NumberExport("GetChannelCount")(), d.channels);
    EXPECT_EQ(module.NumberExport("GetAudioInputCount")(), d.audio_inputs);
    EXPECT_EQ(module.NumberExport("GetAudioOutputCount")(), d.audio_outputs);
    EXPECT_EQ(module.NumberExport("GetSampleRate")(), 48000u);
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.audio_inputs, 1u);
    EXPECT_EQ(d.audio_outputs, 1u);
    // The export is a pointer variable, so the lookup yields the address of that pointer and the
    // text is one dereference further.
    auto* identifier = static_cast<const char* const*>(module.Symbol("plugquorvel_VERSION_IDENTIFIER"));
    ASSERT_NE(identifier, nullptr);
    EXPECT_STREQ(*identifier, "PraxonProc $VER: 1.2.0 (RELEASE) ");
}

TEST(HostModuleTest, TheInstanceFreeEntriesAnswerWithoutAStart) {
    PluginModule module(LUMO_TEST_MODULE_PATH);
    const quorvel::PluginEntryTable& entries = module.Entries();
    std::vector<uint32_t> chunks;
    // The list ends with a 0, which is what stops this loop; the terminator itself is not
    // collected.
    for (const uint32_t* frames = entries.GetSupportedChunkFrames(); *frames != 0; ++frames) chunks.push_back(*frames);
    EXPECT_EQ(chunks, (std::vector<uint32_t>{8, 12, 16, 24, 32, 48, 64, 128, 240, 256}));
    EXPECT_EQ(entries.Entry18(), 3);
    // Asked a second time to show that the answer does not change with the first call.
    EXPECT_EQ(entries.Entry18(), 3);
    EXPECT_EQ(entries.Reserved28(), 0);
    EXPECT_EQ(entries.Reserved45(), 0);
    entries.FreeParameterString(nullptr);
    entries.FreeJsonString(nullptr);
    const char* vars = entries.GetVarsXML();
    ASSERT_NE(vars, nullptr);
    EXPECT_EQ(vars, entries.GetVarsXML()) << "one static text";
    EXPECT_NE(std::strstr(vars, "<process"), nullptr);
}

class HostEndToEndTest : public TempDirTest {};

TEST_F(HostEndToEndTest, OurHostDrivesTheModuleFromStartToExit) {
    plugin_test::Watchdog watchdog("end to end", 60s);
    PluginModule module(LUMO_TEST_MODULE_PATH);
    const quorvel::PluginEntryTable& plugin = module.Entries();
    // The control is fetched from the loaded module itself, so the counters read below are the
    // ones its own stages write.
    auto* control = reinterpret_cast<TestStageControl* (*)()>(module.Symbol("lumo_test_stage_control"))();
    lumo::host::ServiceHost host;
    lumo::host::LogRecorder::Instance().Clear();

    ASSERT_EQ(plugin.StaticInit(), 1);
    unsigned char info[400] = {};
    info[4] = 5;  // revision
    info[5] = 3;  // family
    const int32_t vars_level = 2;
    // The level is copied bytewise because offset 344 of a char buffer is not an int32_t object to
    // assign through.
    std::memcpy(info + 344, &vars_level, sizeof vars_level);
    EXPECT_EQ(plugin.CheckCompatibility(reinterpret_cast<const quorvel::HostInfo*>(info)), 1);
    // The callback is in place before the instance is made, so that the search through the log at
    // the end also covers the creation.
    plugin.SetLoggerCallback(&lumo_host_record_log);
    plugin.SetLogLevel(4);

    quorvel::Parameters* parameters = plugin.NewParameters();
    plugin.SetParameter(parameters, "QUORVEL_Unused", "1");
    EXPECT_EQ(module.GetParameter(parameters, "QUORVEL_Unused"), "1");
    constexpr unsigned kFrames = 256;
    quorvel::PluginInstance* instance =
        plugin.CreateInstance3(host.Table(), nullptr, "E2E", nullptr, nullptr, dir_.c_str(), parameters, kFrames);
    ASSERT_NE(instance, nullptr);
    // The parameters go right after the creation; everything that follows shows that the instance
    // does not need them any more.
    plugin.DeleteParameters(parameters);
    EXPECT_EQ(plugin.GetProcessChunkFrames(instance), static_cast<int>(kFrames));
    plugin.LoadState(instance);
    plugin.StartUpdate(instance, host.Context());
    EXPECT_EQ(plugin.GetVarsXMLInst(instance), plugin.GetVarsXML());

    quorvel::CCloudClient* client = plugin.NewClient(instance);
    std::string answer;
    int changed = -1;
    // A change is reported as 1. It also leaves something to save, which the check of state.json
    // at the end depends on.
    ASSERT_TRUE(module.ProcessJson(client, R"({"set":{"settings":{"wm":{"channelname":"Radio"}}}})", answer, &changed));
    EXPECT_EQ(changed, 1);

    // The first stage takes over at the first update; each stage has a delay
    // line of its own, so the audio starts after that.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (control->calls[kFirstStage][kStateLoaded] == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(control->calls[kFirstStage][kStateLoaded], 1);
    const int delay = plugin.GetEstimatedDelay(instance);
    EXPECT_EQ(delay, kDefaultDelayFrames);
    lumo::host::AudioChunk input(kFrames), output(kFrames);
    std::vector<float> sent, received;
    constexpr int kChunks = 300;
    for (int chunk = 0; chunk < kChunks; ++chunk) {
        // The samples count up from 1 across all chunks, so chunk 1 starts at 513 and no value
        // repeats or equals silence. The last one, 300 * 512 = 153600, is still exact in a float,
        // which allows comparing without a tolerance.
        for (std::size_t i = 0; i < 2 * kFrames; ++i) input.Data()[i] = static_cast<float>(chunk * 2 * kFrames + i + 1);
        plugin.ProcessAudio(instance, input.Data(), output.Data());
        sent.insert(sent.end(), input.Data(), input.Data() + 2 * kFrames);
        received.insert(received.end(), output.Data(), output.Data() + 2 * kFrames);
    }
    // The delay is in frames and a frame has two samples: with a delay of 10 frames, received[20]
    // would have to equal sent[0].
    const std::size_t shift = 2 * static_cast<std::size_t>(delay);
    for (std::size_t i = shift; i < received.size(); ++i) ASSERT_EQ(received[i], sent[i - shift]) << i;
    EXPECT_EQ(control->calls[kFirstStage][kProcess], kChunks);

    // The order matters: the update activity ends first, then the client goes while its instance
    // still exists, then the session is closed and the instance deleted, and the module's exit
    // comes last.
    plugin.StopUpdate(instance);
    plugin.TerminateUpdate(instance);
    plugin.DeleteClient(client);
    EXPECT_EQ(plugin.TerminateInstance(instance), 0);
    plugin.DeleteInstance(instance);
    plugin.StaticExit();

    EXPECT_EQ(control->stages_alive, 0);
    // The sum over both stages is 1, so exactly one session was closed: the deletion must not
    // close again what TerminateInstance has closed.
    EXPECT_EQ(control->calls[kCreatedStage][kCloseSession] + control->calls[kFirstStage][kCloseSession], 1);
    EXPECT_EQ(host.LiveRegistrations(), 0u);
    for (const lumo::host::LogLine& line : lumo::host::LogRecorder::Instance().Lines()) {
        // An exception caught by an entry is logged with "unexpected exception", and a call
        // lacking its object with "without valid ...". Either would show that a step of this run
        // went wrong even though its result looked right.
        EXPECT_EQ(line.text.find("unexpected"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(" without "), std::string::npos) << line.text;
    }
    std::ifstream state(std::filesystem::path(dir_) / "state.json");
    const std::string saved((std::istreambuf_iterator<char>(state)), {});
    EXPECT_NE(saved.find("Radio"), std::string::npos) << "the deletion saved the changed settings";
}

}  // namespace
}  // namespace entries_test
