// The entries that drive a running instance: the wrapper pattern, audio,
// delay, state queries, metadata, auxiliary outputs, control clients and the
// state entries.

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "EntriesTestSupport.hpp"
#include "plugin/control/VariablesDescription.hpp"

namespace entries_test {
namespace {

using namespace quorvel;

// Gives a test its own freshly created instance. Its log header differs from the texts the tests
// expect, so a comparison shows when the header reaches a line it should not.
class ProcessingTest : public EntriesTest {
protected:
    // The base set-up runs first because Create depends on the test environment. A failed
    // assertion here makes GoogleTest skip the test body, so the tests use instance_ without
    // checking it again. Clearing the recorder comes last, so lines written during creation don't
    // count in a test's exact comparisons.
    void SetUp() override {
        EntriesTest::SetUp();
        instance_ = Create({{"LOG_HEADER", "[A] "}});
        ASSERT_NE(instance_, nullptr);
        lumo::host::LogRecorder::Instance().Clear();
    }

    InstanceHandle instance_;
};

// An entry whose stage operation throws: one ERROR line with the entry's
// name, the neutral result, and the caller's log context afterwards.
struct ThrowingCase {
    const char* entry;
    // Must be an operation that the entry really reaches in the stage. TestStage::Enter compares
    // it with the running operation, and a mismatch would let the call succeed without a log line.
    StageOperation operation;
    std::function<int(PluginInstance*)> call;
    // What the entry returns when the stage throws: 0 for four of the cases, but -1 for
    // TerminateInstance.
    int neutral;
};

// Runs five entries against three kinds of exception, fifteen combinations on the same instance,
// so an entry must also leave the instance usable after a throw.
TEST_F(ProcessingTest, AThrowingOperationGivesOneErrorLineAndTheNeutralResult) {
    const ThrowingCase cases[] = {
        {"GetEstimatedDelay", kGetDelay, [](PluginInstance* i) { return plugquorvel_GetEstimatedDelay(i); }, 0},
        {"GetEstimatedDelayAuxiliaryAudioID", kGetDelay,
         [](PluginInstance* i) { return plugquorvel_GetEstimatedDelayAuxiliaryAudioID(i, "aux"); }, 0},
        {"IsOperating", kIsOperating, [](PluginInstance* i) { return plugquorvel_IsOperating(i); }, 0},
        {"ForcePluginState", kForceState, [](PluginInstance* i) { return plugquorvel_ForcePluginState(i, 2); }, 0},
        {"TerminateInstance", kCloseSession, [](PluginInstance* i) { return plugquorvel_TerminateInstance(i); }, -1},
    };
    // The tail follows the entry's name. With the context set below, the first combination must
    // log exactly "caller GetEstimatedDelay: unexpected exception: boom". The null text case
    // matters because building a string from a null what() would be undefined behaviour.
    const std::pair<int, std::string> kinds[] = {
        {kThrowsStandard, ": unexpected exception: boom"},
        {kThrowsNullText, ": unexpected exception: (null)"},
        {kThrowsUnknown, ": unexpected unknown exception"},
    };
    for (const ThrowingCase& c : cases) {
        for (const auto& [kind, tail] : kinds) {
            lumo::host::LogRecorder::Instance().Clear();
            Control().throwing_operation = c.operation;
            Control().throw_kind = kind;
            // A recognisable context shows two things: the entry puts it back after the throw, and
            // the error line carries it instead of the instance's "[A] " header.
            ThreadLogContext::Set("caller ");
            EXPECT_EQ(c.call(instance_.get()), c.neutral) << c.entry;
            EXPECT_STREQ(ThreadLogContext::Get(), "caller ") << c.entry;
            // Emptied again so that the context doesn't leak into lines logged later on this
            // thread.
            ThreadLogContext::Set("");
            // Written once the caller's context was back.
            EXPECT_EQ(LogLines(0), std::vector<std::string>{"caller " + std::string(c.entry) + tail}) << c.entry;
        }
    }
    // Must be -1 and not 0, since 0 is kProcess and would make audio processing throw.
    Control().throwing_operation = -1;
}

// Covers two groups: entries that report a missing handle at once, and entries that tolerate null
// arguments silently. The first list is compared whole, so the order of the calls must match the
// order of the expected lines.
TEST_F(ProcessingTest, EntriesWithoutAHandleLogAndGiveTheirNeutralResult) {
    EXPECT_EQ(plugquorvel_GetEstimatedDelay(nullptr), 0);
    EXPECT_EQ(plugquorvel_GetProcessChunkFrames(nullptr), 0);
    EXPECT_EQ(plugquorvel_NewClient(nullptr), nullptr);
    plugquorvel_DeleteClient(nullptr);
    EXPECT_EQ(plugquorvel_ProcessJson(nullptr, "{}", nullptr), nullptr);
    EXPECT_EQ(plugquorvel_ForcePluginState(nullptr, 1), 0);
    EXPECT_EQ(plugquorvel_ActivateAuxiliaryAudioID(nullptr, "x", 1), -1);
    EXPECT_EQ(plugquorvel_LoadState(nullptr), 0);
    EXPECT_EQ(plugquorvel_GetVarsXMLInst(nullptr), nullptr);
    EXPECT_EQ(LogLines(ERROR), (std::vector<std::string>{
                                   "plugquorvel_GetEstimatedDelay without valid instance",
                                   "plugquorvel_GetProcessChunkFrames without valid instance",
                                   "plugquorvel_NewClient without valid instance",
                                   "plugquorvel_DeleteClient without client",
                                   "plugquorvel_ProcessJson without client",
                                   "plugquorvel_ForcePluginState without valid instance",
                                   "plugquorvel_ActivateAuxiliaryAudioID without valid instance",
                                   "plugquorvel_LoadState without valid instance",
                                   "plugquorvel_GetVarsXMLInst without valid instance",
                               }));
    // The silent ones.
    lumo::host::LogRecorder::Instance().Clear();
    // Unlike the other queries above, asking a missing instance whether it operates is not logged
    // as an error.
    EXPECT_EQ(plugquorvel_IsOperating(nullptr), 0);
    plugquorvel_SetTracingProvider(nullptr, nullptr);
    plugquorvel_SetTracingActivityProcess(instance_.get(), nullptr);
    plugquorvel_SetTracingActivityUpdate(instance_.get(), this);
    plugquorvel_FreeMetadataInfos(nullptr, nullptr);
    plugquorvel_FreeAuxOutputInfos(instance_.get(), nullptr);
    // Belongs to neither group: it does report the missing instance, but through the realtime
    // queue. The recorder is therefore still empty right after the call, and the line appears once
    // DrainRealtimeLog has run.
    plugquorvel_ProcessAudio(nullptr, nullptr, nullptr);
    EXPECT_TRUE(LogLines(0).empty());
    DrainRealtimeLog();
    EXPECT_EQ(LogLines(0), std::vector<std::string>{"plugquorvel_ProcessAudio without valid instance"});
}

// Feeds a rising ramp through six calls and compares the joined output with the joined input,
// shifted. Joining the chunks matters because the 96 frame delay is longer than one 64 frame
// chunk, so the stage has to carry samples from one call to the next.
TEST_F(ProcessingTest, TheOutputIsTheInputDelayedByTheStage) {
    constexpr std::size_t kFrames = 64;
    constexpr std::size_t kChunks = 6;
    std::vector<float> in_all;
    std::vector<float> out_all;
    AlignedSamples input(kFrames), output(kFrames);
    for (std::size_t chunk = 0; chunk < kChunks; ++chunk) {
        // The ramp starts at 1, so no input sample can be mistaken for the zeros that fill the
        // delay line at first. The values are small whole numbers, which a float holds exactly, so
        // the test can compare with plain equality.
        for (std::size_t i = 0; i < input.Size(); ++i) input[i] = static_cast<float>(chunk * input.Size() + i + 1);
        plugquorvel_ProcessAudio(instance_.get(), input.Data(), output.Data());
        const std::vector<float> in = input.Copy(), out = output.Copy();
        in_all.insert(in_all.end(), in.begin(), in.end());
        out_all.insert(out_all.end(), out.begin(), out.end());
    }
    // The samples are interleaved stereo, so 96 frames are 192 samples: outputs 0 to 191 are zero
    // and output 192 is the first input sample, 1.
    const std::size_t delay = 2 * kDefaultDelayFrames;
    for (std::size_t i = 0; i < out_all.size(); ++i) {
        // An ASSERT stops at the first wrong sample; an EXPECT would report hundreds of failures
        // for one shift.
        ASSERT_EQ(out_all[i], i < delay ? 0.0f : in_all[i - delay]) << i;
    }
    // The stage reports 96/48000 of a second, which comes back as 96 frames and agrees with the
    // delay measured above.
    EXPECT_EQ(plugquorvel_GetEstimatedDelay(instance_.get()), kDefaultDelayFrames);
}

TEST_F(ProcessingTest, UnalignedAndNullBuffersAreRefusedAndTheOutputLeftAlone) {
    // The 16 extra frames leave room for the shifted pointers below. The fill value 7 marks the
    // output, so a write by a refused call would show.
    AlignedSamples input(64 + 16, 0.5f), output(64 + 16, 7.0f);
    struct BufferCase {
        const float* in;
        float* out;
        const char* line;
    };
    // A shift of 8 floats is 32 bytes, so alignment to 32 bytes alone is not enough. One
    // misaligned pointer is sufficient for a refusal, whichever of the two it is, and so is one
    // null pointer.
    const BufferCase cases[] = {
        {input.Data() + 8, output.Data(), "plugquorvel_ProcessAudio with unaligned pointers"},
        {input.Data(), output.Data() + 8, "plugquorvel_ProcessAudio with unaligned pointers"},
        {input.Data() + 1, output.Data() + 1, "plugquorvel_ProcessAudio with unaligned pointers"},
        {nullptr, output.Data(), "plugquorvel_ProcessAudio with null pointers"},
        {input.Data(), nullptr, "plugquorvel_ProcessAudio with null pointers"},
    };
    for (const BufferCase& c : cases) {
        lumo::host::LogRecorder::Instance().Clear();
        plugquorvel_ProcessAudio(instance_.get(), c.in, c.out);
        EXPECT_TRUE(LogLines(0).empty()) << "the audio thread only queues";
        DrainRealtimeLog();
        const std::vector<std::string> lines = LogLines(ERROR);
        ASSERT_EQ(lines.size(), 1u);
        // Looks for the text inside the line instead of comparing the whole line, so additions
        // around it don't matter.
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
    for (std::size_t i = 0; i < output.Size(); ++i) ASSERT_EQ(output[i], 7.0f) << i;
    // Has to be checked before the call below, because the stage counts an operation before it
    // throws.
    EXPECT_EQ(Control().Calls(kCreatedStage, kProcess), 0);

    // With aligned buffers the call now reaches the stage, whose exception must not leave the
    // entry. The recorder still holds the line of the last refused case; the "ProcessAudio: "
    // filter keeps it out, as that line has no colon after the name.
    Control().throwing_operation = kProcess;
    plugquorvel_ProcessAudio(instance_.get(), input.Data(), output.Data());
    DrainRealtimeLog();
    EXPECT_EQ(LogLines(ERROR, "ProcessAudio: "), std::vector<std::string>{"ProcessAudio: unexpected exception: boom"});
}

// The expected count is numerator * 48000 / denominator, rounded up: 3/96000 gives 1.5 and so 2
// frames, and 1/96000 gives 0.5 and so 1. A zero or negative denominator gives 0 instead of a
// division. In the last case the exact value is about 48000.26, hence 48001.
TEST(DelayInFramesTest, FractionsOfASecondBecomeFramesRoundedUp) {
    const struct {
        int32_t numerator;
        int32_t denominator;
        int frames;
    } cases[] = {
        {2688, 48000, 2688},
        {1, 3, 16000},
        {1, 96000, 1},
        {3, 96000, 2},
        {0, 1, 0},
        {5, 1, 240000},
        {1, 0, 0},
        {1, -48000, 0},
        {INT32_MAX, 1, INT_MAX},  // clamped, not wrapped
        {INT32_MAX, 7, INT_MAX},
        {INT32_MIN, 1, INT_MIN},
        {INT32_MAX, 2147472000, 48001},  // the sum that wraps in 32 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DelayInFrames({c.numerator, c.denominator}), c.frames) << c.numerator << "/" << c.denominator;
    }
}

// A third of a second is 48000 / 3 = 16000 frames. The auxiliary entry is expected to give the
// same answer even for a null id, and a zero denominator from the stage must end as 0 frames.
TEST_F(ProcessingTest, TheDelayEntriesConvertTheStagesFraction) {
    Control().delay_numerator = 1;
    Control().delay_denominator = 3;
    EXPECT_EQ(plugquorvel_GetEstimatedDelay(instance_.get()), 16000);
    EXPECT_EQ(plugquorvel_GetEstimatedDelayAuxiliaryAudioID(instance_.get(), nullptr), 16000);
    Control().delay_denominator = 0;
    EXPECT_EQ(plugquorvel_GetEstimatedDelay(instance_.get()), 0);
}

TEST_F(ProcessingTest, MetadataIsStoredRemovedAndTakenInArrayOrder) {
    const MetadataStore& store = instance_->processing.Metadata();
    // The part up to the dot is not kept in the key, so "job.title" is found as "title", and the
    // plain "title" below addresses the same item.
    plugquorvel_SetMetadata(instance_.get(), "job.title", "Song");
    ASSERT_TRUE(store.Find("title"));
    EXPECT_EQ(store.Find("title")->value, "Song");
    // Clearing doesn't erase the item: Find still returns it, marked as removed. That is why the
    // next line may dereference the result.
    plugquorvel_SetMetadata(instance_.get(), "title", nullptr);
    EXPECT_TRUE(store.Find("title")->removed) << "a null value clears the key";

    // The item with the null key ends the array, and its value "end" is not stored. The two artist
    // items have the same key, and the first wins within one array, whereas a later separate call
    // does replace a value, as "title" showed above.
    const MetadataItem items[] = {
        {"a.artist", "First"}, {"a.album", "Album"}, {"a.artist", "Third"}, {"a.title", nullptr}, {nullptr, "end"}};
    plugquorvel_SetMetadataMulti(instance_.get(), items);
    EXPECT_EQ(store.Find("artist")->value, "First") << "a repeated key keeps its first value";
    EXPECT_EQ(store.Find("album")->value, "Album");
    EXPECT_TRUE(store.Find("title")->removed);

    // A null key is an error, but a null array is accepted quietly, which is why a single line is
    // expected for both calls.
    plugquorvel_SetMetadata(instance_.get(), nullptr, "v");
    plugquorvel_SetMetadataMulti(instance_.get(), nullptr);
    EXPECT_EQ(LogLines(ERROR), std::vector<std::string>{"SetMetadata: unexpected exception: null key"});
}

TEST_F(ProcessingTest, InfoListsAreNullWhenEmptyAndUnknownOutputsAreReported) {
    EXPECT_EQ(plugquorvel_GetMetadataInfos(instance_.get()), nullptr);
    EXPECT_EQ(plugquorvel_GetAuxOutputInfos(instance_.get()), nullptr);
    EXPECT_TRUE(instance_->aux_outputs.empty()) << "the instance's copy of the list, taken at creation";
    // An unknown id and a null id differ: the unknown one is answered with 1 and no ERROR line,
    // the null one with -1 and a logged exception. For the query both give 0, and only the null id
    // is logged.
    EXPECT_EQ(plugquorvel_ActivateAuxiliaryAudioID(instance_.get(), "aux", 1), 1);
    EXPECT_EQ(plugquorvel_IsActivatedAuxiliaryAudioID(instance_.get(), "aux"), 0);
    EXPECT_EQ(plugquorvel_ActivateAuxiliaryAudioID(instance_.get(), nullptr, 1), -1);
    EXPECT_EQ(plugquorvel_IsActivatedAuxiliaryAudioID(instance_.get(), nullptr), 0);
    EXPECT_EQ(LogLines(ERROR),
              (std::vector<std::string>{"ActivateAuxiliaryAudioID: unexpected exception: null id",
                                        "IsActivatedAuxiliaryAudioID: unexpected exception: null id"}));
}

// Builds the records directly from a list, since the test stage's instance has no auxiliary
// outputs. The list ends with a null pointer, so two outputs need three slots.
TEST(AuxOutputInfosTest, RecordsCopyEachOutputInListOrderAndAreFreedThroughThePlugin) {
    std::vector<AuxOutput> outputs(2);
    outputs[0].name = "aux1";
    outputs[0].label = "Monitor";
    outputs[0].sample_rate = 48000;
    outputs[0].channels = 2;
    outputs[1].name = "aux2";
    AuxOutputInfo** infos = MakeAuxOutputInfos(outputs);
    ASSERT_NE(infos, nullptr);
    // The names shift by one: the record's id comes from the output's name, and the record's name
    // from its label. A missing label becomes an empty text, not null.
    EXPECT_STREQ(infos[0]->id, "aux1");
    EXPECT_STREQ(infos[0]->name, "Monitor");
    // One 64-bit field holds two values: the sample rate in the low 32 bits and the channel count
    // above them, here 2 * 2^32 + 48000 = 8589982592. The uint64_t is needed, as shifting a 32-bit
    // value by 32 is undefined.
    EXPECT_EQ(infos[0]->first, 48000u | uint64_t{2} << 32);
    EXPECT_STREQ(infos[1]->id, "aux2");
    EXPECT_STREQ(infos[1]->name, "");
    EXPECT_EQ(infos[2], nullptr);
    plugquorvel_FreeAuxOutputInfos(nullptr, infos);
    EXPECT_EQ(MakeAuxOutputInfos({}), nullptr);
}

// The number goes through unchanged, negative and extreme values included, and the answer is 1 for
// each. A 0 is left for a missing instance or a throwing stage.
TEST_F(ProcessingTest, ForcedStatesReachTheActiveStageAndAreAlwaysAccepted) {
    for (int state : {0, 1, -7, INT_MAX}) {
        EXPECT_EQ(plugquorvel_ForcePluginState(instance_.get(), state), 1);
        EXPECT_EQ(Control().forced_state, state);
    }
    Control().operating = false;
    EXPECT_EQ(plugquorvel_IsOperating(instance_.get()), 0);
}

class ClientTest : public ProcessingTest {
protected:
    // Copies the answer before giving it back to the plugin, so tests can't leak it or read it
    // after it was freed. A null answer becomes "<null>", which is not valid JSON and so can't be
    // confused with a real answer.
    std::string Ask(CCloudClient* client, const char* request, int* changed = nullptr) {
        char* answer = plugquorvel_ProcessJson(client, request, changed);
        if (answer == nullptr) return "<null>";
        std::string text = answer;
        plugquorvel_FreeJsonString(answer);
        return text;
    }
};

TEST_F(ClientTest, EachClientGetsTheWholeStateFirstAndThenItsOwnDifferences) {
    CCloudClient* a = plugquorvel_NewClient(instance_.get());
    CCloudClient* b = plugquorvel_NewClient(instance_.get());
    ASSERT_NE(a, nullptr);
    const std::string whole = Ask(a, R"({"change":null})");
    EXPECT_NE(whole.find("\"version\":\"1.2.0\""), std::string::npos) << whole;
    // Nothing changed since the previous request, so the difference is empty.
    EXPECT_EQ(Ask(a, R"({"change":null})"), R"({"change":null})");

    // Starts at -1, a value neither outcome uses, so a call that fails to write the flag is
    // noticed. The set must then give 1 and the plain get 0.
    int changed = -1;
    EXPECT_EQ(Ask(a, R"({"set":{"settings":{"wm":{"channelname":"Radio"}}}})", &changed),
              R"({"OK":{"command":"set"}})");
    EXPECT_EQ(changed, 1);
    Ask(a, R"({"get":null})", &changed);
    EXPECT_EQ(changed, 0);
    EXPECT_NE(Ask(a, R"({"get":null})", nullptr).find("Radio"), std::string::npos) << "no changed pointer needed";
    // The name was set through a, yet b sees it: the clients share the instance's state, while
    // what has already been reported is tracked per client.
    EXPECT_NE(Ask(b, R"({"change":null})").find("Radio"), std::string::npos) << "b's first change is whole";

    EXPECT_EQ(Ask(a, nullptr), "<null>");
    EXPECT_EQ(LogLines(ERROR), std::vector<std::string>{"ProcessJson: unexpected exception: null request"});
    plugquorvel_DeleteClient(a);
    plugquorvel_DeleteClient(b);
}

// The order of the calls is the test: loading gives 0 until something has been saved and 1
// afterwards, and a second save without changes still counts as a success.
TEST_F(ClientTest, StateEntriesPassTheControlObjectsAnswersOn) {
    EXPECT_EQ(plugquorvel_LoadState(instance_.get()), 0) << "no stored state: the default one";
    EXPECT_EQ(plugquorvel_SaveState(instance_.get()), 1);
    EXPECT_EQ(plugquorvel_SaveState(instance_.get()), 1) << "nothing to save";
    EXPECT_EQ(plugquorvel_LoadState(instance_.get()), 1);
    EXPECT_EQ(plugquorvel_GetVarsXMLInst(instance_.get()), plugquorvel_GetVarsXML());
    EXPECT_EQ(plugquorvel_GetVarsXML(), GetVarsXMLText());
}

}  // namespace
}  // namespace entries_test
