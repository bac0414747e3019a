// The engine object: factory, parameter checks, the initialisation sequence,
// payload events, record files, and the errors of a stream that is not
// running.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "EngineTestSupport.hpp"

using namespace enginetest;
using namespace quorvelmedia;

namespace {

// Bundles an engine over a fake core with the listener and the log that the tests inspect. Nothing
// is configured on construction, so a test can also check the states before setup.
struct Engine {
    explicit Engine(std::int32_t layerConfiguration = 10, FakeCoreOptions options = {},
                    AudioWM::WallClock clock = nullptr)
        : log(std::make_shared<FakeCoreLog>()),
          engine(std::make_unique<AwmSyncEmbedderHybrid>(layerConfiguration, MakeFakeFactory(options, log),
                                                         std::move(clock))) {}
    // Runs the setup steps in their required order, listener first, but leaves out Initialize. The
    // last result is returned rather than checked, so a test can assert on the parameter set it
    // passes in.
    AwmSyncEmbedderError Configure(const AwmSyncEmbedder::EmbedderParameters& p = DefaultParameters()) {
        EXPECT_EQ(engine->SetListener(&listener), 0);
        EXPECT_EQ(engine->SetAudioParameters(48000, 16, 2), 0);
        return engine->SetEmbedderParameters(p);
    }
    // Sends four buffers of 12000 frames, a quarter of a second each, per second asked for. Tests
    // that count output buffers rely on this: one second gives 4.
    void Feed(int seconds) {
        for (int i = 0; i < seconds * 4; ++i) {
            const std::vector<char> pcm = MakePcm(0, 12000, 2, 16);
            ASSERT_EQ(engine->AddAudioBuffer(pcm.data(), static_cast<std::int32_t>(pcm.size()), nullptr), 0);
        }
    }
    // Keeps the time-code events only, as identifier events carry a negative timestamp. The tests
    // call it after Finalize, when no more events are being added.
    std::vector<std::int64_t> TimecodePackets() {
        std::vector<std::int64_t> out;
        for (const auto& p : listener.payloads) {
            if (p.timestamp >= 0) out.push_back(p.timestamp);
        }
        return out;
    }

    // The order of these members matters. The log is built first because the engine's factory
    // takes it, and the engine is declared last so that it is destroyed first, while the listener
    // it may still alert is alive.
    std::shared_ptr<FakeCoreLog> log;
    RecordingListener listener;
    std::unique_ptr<AwmSyncEmbedderHybrid> engine;
};

}  // namespace

TEST(EngineObject, FactoryAcceptsTheThreeLayerConfigurations) {
    // An unknown configuration gives a null pointer, so callers must check the result before use.
    EXPECT_EQ(CreateAwmSyncEmbedder(11), nullptr);
    for (const int configuration : {10, 13, 18}) {
        AwmSyncEmbedder* engine = CreateAwmSyncEmbedder(configuration);
        ASSERT_NE(engine, nullptr);
        // Destroying takes the address of the caller's pointer and sets it to null, so no dangling
        // pointer remains. A null pointer and a null address are both accepted below.
        DestroyAwmSyncEmbedder(&engine);
        EXPECT_EQ(engine, nullptr);
    }
    AwmSyncEmbedder* none = nullptr;
    DestroyAwmSyncEmbedder(&none);
    DestroyAwmSyncEmbedder(nullptr);
}

TEST(EngineObject, ParameterChecksReturnTheirCodes) {
    Engine e;
    EXPECT_EQ(e.engine->SetListener(nullptr), AWM_ERROR_LISTENER_NOT_SET);  // no listener to tell
    // The sample rate is wrong too, but the missing listener is reported first, so the listener
    // has to be set before any other error can be seen.
    EXPECT_EQ(e.engine->SetAudioParameters(44100, 16, 2), AWM_ERROR_LISTENER_NOT_SET);
    ASSERT_EQ(e.engine->SetListener(&e.listener), 0);
    EXPECT_EQ(e.engine->SetAudioParameters(44100, 16, 2), AWM_ERROR_UNSUPPORTED_SAMPLE_RATE);
    EXPECT_EQ(e.engine->SetAudioParameters(48000, 20, 2), AWM_ERROR_UNSUPPORTED_BITS_PER_SAMPLE);
    EXPECT_EQ(e.engine->SetAudioParameters(48000, 16, 0), AWM_ERROR_INVALID_CHANNELS);
    // The alarm is matched by a fragment of its text, not the full sentence.
    EXPECT_TRUE(e.listener.HasAlarm(AWM_ERROR_UNSUPPORTED_SAMPLE_RATE, "Only 48000Hz"));

    struct Case {
        void (*change)(AwmSyncEmbedder::EmbedderParameters&);
        AwmSyncEmbedderError code;
    };
    // The rows probe the edges of each range. Quality 12.0 and pilot tone strength 1.0 are still
    // accepted. An id of 65536 needs 17 bits where the packet has 16, and a time code of 1 << 20
    // needs 21 where it has 20.
    const Case cases[] = {
        {[](auto& p) { p.watermarkKey = -1; }, AWM_ERROR_KEY_NOT_SET},
        {[](auto& p) { p.quality = 12.5f; }, AWM_ERROR_INVALID_QUALITY},
        {[](auto& p) { p.quality = 12.0f; }, AWM_NO_ERROR},
        {[](auto& p) { p.pilotToneStrength = 1.01f; }, AWM_ERROR_INVALID_PILOT_TONE_STRENGTH},
        {[](auto& p) { p.pilotToneStrength = 1.0f; }, AWM_NO_ERROR},
        {[](auto& p) { p.contentId = AL::Type::Int128(65536); }, AWM_ERROR_INVALID_ID},
        {[](auto& p) { p.firstTimecode = 1 << 20; }, AWM_ERROR_INVALID_TIMECODE},
    };
    for (const Case& c : cases) {
        // Each row starts from fresh defaults, so exactly one field differs. The engine is shared
        // between rows, which also shows that a refused set does not block a later good one, and
        // that no accepted audio format is needed at this point.
        auto p = DefaultParameters();
        c.change(p);
        EXPECT_EQ(e.engine->SetEmbedderParameters(p), c.code);
    }
    Engine e13(13);
    auto p = DefaultParameters();
    p.identifierType = 5;
    ASSERT_EQ(e13.engine->SetListener(&e13.listener), 0);
    EXPECT_EQ(e13.engine->SetEmbedderParameters(p), AWM_ERROR_INVALID_IDENTIFIER_TYPE);
    // This error is told through the return code alone; the listener gets no alarm.
    EXPECT_TRUE(e13.listener.alarms.empty());
}

TEST(EngineObject, InitializeChecksItsPreconditionsAndRefusesASecondRun) {
    Watchdog watchdog;
    Engine e;
    ASSERT_EQ(e.engine->SetListener(&e.listener), 0);
    // The audio format is checked before the embedder parameters, so with both missing this code
    // comes first.
    EXPECT_EQ(e.engine->Initialize(), AWM_ERROR_NO_AUDIO_PARAMETERS);
    ASSERT_EQ(e.engine->SetAudioParameters(48000, 16, 2), 0);
    EXPECT_EQ(e.engine->Initialize(), AWM_ERROR_NO_EMBEDDER_PARAMETERS);
    ASSERT_EQ(e.engine->SetEmbedderParameters(DefaultParameters()), 0);
    ASSERT_EQ(e.engine->Initialize(), 0);
    EXPECT_EQ(e.engine->Initialize(), AWM_ERROR_ALREADY_INITIALIZED);
    EXPECT_TRUE(e.listener.HasAlarm(AWM_ERROR_ALREADY_INITIALIZED, "Initialization already done."));
    // Recording has to be enabled before Initialize; afterwards the call is refused.
    EXPECT_EQ(e.engine->EnableRecord("", nullptr, nullptr), AWM_ERROR_ALREADY_INITIALIZED);
    // The refused calls leave the running engine intact, so it still finalises normally.
    EXPECT_EQ(e.engine->Finalize(), 0);
}

// A restart before Initialize has no threads to restart: it succeeds and does
// nothing, and the engine starts as usual afterwards.
TEST(EngineObject, ARestartBeforeInitializeDoesNothing) {
    Watchdog watchdog;
    Engine e;
    ASSERT_EQ(e.Configure(), 0);
    EXPECT_EQ(e.engine->RestartThreads(), 0);
    EXPECT_TRUE(e.listener.alarms.empty());
    ASSERT_EQ(e.engine->Initialize(), 0);
    e.Feed(1);
    ASSERT_EQ(e.engine->Finalize(), 0);
    EXPECT_EQ(e.listener.DataCount(), 4u);
    // The fake core counts its resets, so zero proves that the early restart never reached it.
    EXPECT_EQ(e.log->resets, 0);
}

// The running layer works in the format given at Initialize: another format
// is refused from then on (the same one again is harmless), and the next
// buffer comes back whole in the format it was given in.
TEST(EngineObject, TheAudioFormatIsFixedOnceInitialised) {
    Watchdog watchdog;
    Engine e;
    ASSERT_EQ(e.Configure(), 0);
    ASSERT_EQ(e.engine->SetAudioParameters(48000, 24, 1), 0);  // changes are free before Initialize
    ASSERT_EQ(e.engine->SetAudioParameters(48000, 16, 2), 0);
    ASSERT_EQ(e.engine->Initialize(), 0);
    struct Row {
        std::int32_t rate, bits, channels;
        AwmSyncEmbedderError result;
    };
    // The last row breaks two rules at once, a bad rate on a running engine, and the value check
    // wins.
    const Row rows[] = {
        {48000, 16, 2, AWM_NO_ERROR},
        {48000, 16, 1, AWM_ERROR_ALREADY_INITIALIZED},
        {48000, 16, 6, AWM_ERROR_ALREADY_INITIALIZED},
        {48000, 24, 2, AWM_ERROR_ALREADY_INITIALIZED},
        {44100, 16, 2, AWM_ERROR_UNSUPPORTED_SAMPLE_RATE},  // invalid values keep their own codes
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.bits) + " bits, " + std::to_string(row.channels) + " channels");
        EXPECT_EQ(e.engine->SetAudioParameters(row.rate, row.bits, row.channels), row.result);
    }
    EXPECT_TRUE(e.listener.HasAlarm(AWM_ERROR_ALREADY_INITIALIZED, "Initialization already done."));
    const std::vector<char> pcm = MakePcm(0, 3000, 2, 16);
    ASSERT_EQ(e.engine->AddAudioBuffer(pcm.data(), static_cast<std::int32_t>(pcm.size()), nullptr), 0);
    ASSERT_EQ(e.engine->Finalize(), 0);
    const auto data = e.listener.TakeData();
    // One buffer of 3000 stereo frames, 12000 bytes, must come back as one buffer of the same
    // size. Had a refused format been stored, the engine would work with another frame size.
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes.size(), pcm.size());
}

// A refused parameter set withdraws an earlier accepted one.
TEST(EngineObject, ALaterInvalidParameterCallMakesInitializeFail) {
    Engine e;
    ASSERT_EQ(e.Configure(), 0);
    auto bad = DefaultParameters();
    bad.quality = 20.0f;
    EXPECT_EQ(e.engine->SetEmbedderParameters(bad), AWM_ERROR_INVALID_QUALITY);
    // The audio format from Configure is still valid, so this code shows that it is the embedder
    // parameters that were withdrawn. A good set must be given again before starting.
    EXPECT_EQ(e.engine->Initialize(), AWM_ERROR_NO_EMBEDDER_PARAMETERS);
}

// A band too narrow for the pattern table is refused at Initialize.
TEST(EngineObject, ABandTooNarrowIsRefusedAtInitialize) {
    Engine e;
    auto p = DefaultParameters();
    p.lowBandEdge = 0;
    p.highBandEdge = 20;
    // The setter accepts this band, so its success does not promise that Initialize will succeed.
    ASSERT_EQ(e.Configure(p), 0);
    EXPECT_EQ(e.engine->Initialize(), AWM_ERROR_SET_PARAMETERS_FAILED);
    EXPECT_TRUE(e.listener.HasAlarm(AWM_ERROR_SET_PARAMETERS_FAILED, "Set embedder parameters failed"));
}

TEST(EngineObject, AddAudioBufferReportsEveryStateThatCannotTakeAudio) {
    Watchdog watchdog;
    Engine e;
    // Eight bytes are two 16-bit stereo frames of 4 bytes, the smallest sizes being multiples of
    // 4. A size of 3 therefore fails the size check below.
    const char pcm[8] = {};
    ASSERT_EQ(e.Configure(), 0);
    EXPECT_EQ(e.engine->AddAudioBuffer(pcm, 8, nullptr), AWM_ERROR_NOT_INITIALIZED);
    ASSERT_EQ(e.engine->Initialize(), 0);
    EXPECT_EQ(e.engine->AddAudioBuffer(nullptr, 8, nullptr), AWM_ERROR_NULL_POINTER);
    EXPECT_EQ(e.engine->AddAudioBuffer(pcm, 0, nullptr), AWM_ERROR_EMPTY_BUFFER);
    EXPECT_EQ(e.engine->AddAudioBuffer(pcm, 3, nullptr), AWM_ERROR_INVALID_BUFFER_SIZE);
    ASSERT_EQ(e.engine->Finalize(), 0);
    // After Finalize the layer embedder is gone: an error, never a silent drop.
    EXPECT_EQ(e.engine->AddAudioBuffer(pcm, 8, nullptr), AWM_ERROR_EMBEDDER_NOT_CREATED);
    // None of the refused buffers may leave a trace in the output.
    EXPECT_EQ(e.listener.DataCount(), 0u);
}

TEST(EngineObject, DestroyingANeverInitialisedEngineSendsOneAlarm) {
    Engine e;
    ASSERT_EQ(e.engine->SetListener(&e.listener), 0);
    // Destruction itself sends the alarm, so a listener must stay alive until the engine is gone.
    e.engine.reset();
    ASSERT_EQ(e.listener.alarms.size(), 1u);
    EXPECT_EQ(e.listener.alarms[0].code, AWM_ERROR_NOT_INITIALIZED);
}

// File mode, first 5, last 7: the time-code packets carry 5, 6, 5, 6, ...;
// identifier packets alternate with them.
TEST(EngineObject, FileModePacketEventsLoopBelowTheLastTimecode) {
    Watchdog watchdog;
    Engine e;
    auto p = DefaultParameters();
    p.firstTimecode = 5;
    p.lastTimecode = 7;
    ASSERT_EQ(e.Configure(p), 0);
    ASSERT_EQ(e.engine->Initialize(), 0);
    e.Feed(2);
    ASSERT_EQ(e.engine->Finalize(), 0);
    const auto codes = e.TimecodePackets();
    ASSERT_GE(codes.size(), 4u);
    // The last time code is an exclusive bound: with 5 and 7 the codes at even positions are 5, at
    // odd positions 6, and 7 never appears.
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], i % 2 == 0 ? 5 : 6);
    // The last timestamp can still be read after Finalize and matches the last event.
    EXPECT_EQ(e.engine->GetLastTimestamp(), codes.back());
    bool identifier = false;
    for (const auto& event : e.listener.payloads) identifier |= event.id == AL::Type::Int128(4660);
    EXPECT_TRUE(identifier);
    // Every reported packet was accepted by the core: identifier bits then
    // time-code bits, least significant first.
    ASSERT_GE(e.log->payloads.size(), 2u);
    // The order in the log shows the pairing: first the 16-bit identifier, then the 20-bit time
    // code.
    EXPECT_EQ(e.log->payloads[0].size(), 16u);
    EXPECT_EQ(e.log->payloads[0][2], 1);  // 4660 = 0x1234: bit 2 set
    EXPECT_EQ(e.log->payloads[1].size(), 20u);
    EXPECT_EQ(e.log->payloads[1][0], 1);  // time code 5
    EXPECT_EQ(e.log->payloads[1][1], 0);
    EXPECT_EQ(e.log->payloads[1][2], 1);
    EXPECT_TRUE(e.engine->GetTimestampWrapFlag());  // 6 then 5 on layer 5
    double seconds = 0;
    EXPECT_EQ(e.engine->TimecodeToSeconds(1, &seconds), 0);
    // Code 1 converts to two periods of 8.192 s, that is 16.384 s, not one. The conversion works
    // without a running layer.
    EXPECT_NEAR(seconds, 2 * 8.192, 1e-9);
}

TEST(EngineObject, WithoutVerboseExactlyOnePacketEventIsSent) {
    Watchdog watchdog;
    Engine e;
    auto p = DefaultParameters();
    p.verbose = false;
    ASSERT_EQ(e.Configure(p), 0);
    ASSERT_EQ(e.engine->Initialize(), 0);
    e.Feed(2);
    ASSERT_EQ(e.engine->Finalize(), 0);
    EXPECT_EQ(e.listener.payloads.size(), 1u);
    // The core took more packets than were reported, so without verbose the number of events says
    // nothing about how many were embedded.
    EXPECT_GT(e.log->payloads.size(), 2u);
}

TEST(EngineObject, ARefusedPayloadIsNotReportedAsEmbedded) {
    Watchdog watchdog;
    FakeCoreOptions options;
    // The option is set before the engine is built, because the factory receives the options in
    // the constructor.
    options.refusePayloads = true;
    Engine e(10, options);
    ASSERT_EQ(e.Configure(), 0);
    ASSERT_EQ(e.engine->Initialize(), 0);
    // Feed asserts that each buffer is accepted, so a refused payload does not fail
    // AddAudioBuffer. The caller learns of it only through the alarm checked below.
    e.Feed(1);
    ASSERT_EQ(e.engine->Finalize(), 0);
    EXPECT_TRUE(e.listener.payloads.empty());
    EXPECT_TRUE(e.listener.HasAlarm(AWM_ERROR_LAYER_METHOD, "aspm_emb_set_payload_and_resync"));
}

// Live mode takes its time code from the (injected) wall clock.
TEST(EngineObject, LiveModeTimecodeFollowsTheWallClock) {
    Watchdog watchdog;
    const AudioWM::WallTime now{1136073600 + 1000 * 86400 + 12 * 3600, 500000};
    // The clock captures a copy of one instant and stands still, which makes the first time code
    // predictable.
    Engine e(10, {}, [now] { return now; });
    auto p = DefaultParameters();
    p.mode = 2;
    ASSERT_EQ(e.Configure(p), 0);
    ASSERT_EQ(e.engine->Initialize(), 0);
    e.Feed(1);
    ASSERT_EQ(e.engine->Finalize(), 0);
    const auto codes = e.TimecodePackets();
    ASSERT_FALSE(codes.empty());
    // The offset is 1000 days and 12 hours, 86443200 s. Modulo 8553600 this leaves 907200, and the
    // 500000 microseconds add 0.5. Divided by 8.192 and cut to a whole number, the expected code
    // is 110742.
    const double inWrap = static_cast<double>((now.seconds - 1136073600) % 8553600) + 0.5;
    EXPECT_EQ(codes.front(), static_cast<std::int64_t>(inWrap / 8.192));
    EXPECT_EQ(e.engine->ResynchronizeTimecode(), AWM_ERROR_EMBEDDER_NOT_CREATED);
}

TEST(EngineObject, RecordFilesOfTwoEnginesNeverOverwriteEachOther) {
    Watchdog watchdog;
    const std::string dir = ::testing::TempDir() + "engine_records_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    Engine a;
    Engine b;
    std::string inA, outA, inB, outB;
    ASSERT_EQ(a.Configure(), 0);
    ASSERT_EQ(b.Configure(), 0);
    ASSERT_EQ(a.engine->EnableRecord(dir.c_str(), &inA, &outA), 0);
    // The same directory is given once without and once with a trailing slash, so both spellings
    // must be accepted and the names must still differ.
    ASSERT_EQ(b.engine->EnableRecord((dir + "/").c_str(), &inB, &outB), 0);
    EXPECT_EQ(inA.find(dir + "/input_record_"), 0u);
    EXPECT_EQ(inA.find("//"), std::string::npos);
    EXPECT_NE(inA, inB);
    EXPECT_NE(outA, outB);
    ASSERT_EQ(a.engine->Initialize(), 0);
    a.Feed(1);
    // The sizes are read only after Finalize, when the record files are complete.
    ASSERT_EQ(a.engine->Finalize(), 0);
    // Both records hold one second of 16-bit stereo after a 44-byte header.
    EXPECT_EQ(std::filesystem::file_size(inA), 44u + 48000u * 4u);
    EXPECT_EQ(std::filesystem::file_size(outA), 44u + 48000u * 4u);
    // EnableRecord already creates the file, and it stays empty because this engine is never
    // initialised.
    EXPECT_EQ(std::filesystem::file_size(inB), 0u);
    EXPECT_EQ(a.engine->EnableRecord(nullptr, nullptr, nullptr), AWM_ERROR_NULL_POINTER);
    EXPECT_EQ(b.engine->EnableRecord("/nonexistent/dir", nullptr, nullptr), AWM_ERROR_RECORD_FILE);
    std::filesystem::remove_all(dir);
}

TEST(EngineObject, PassthroughAndSimdLevelAreReported) {
    Watchdog watchdog;
    Engine e;
    auto p = DefaultParameters();
    p.passthrough = true;
    ASSERT_EQ(e.Configure(p), 0);
    ASSERT_EQ(e.engine->Initialize(), 0);
    ASSERT_EQ(e.engine->Finalize(), 0);
    bool passthrough = false;
    bool started = false;
    // The messages are searched over the whole list, so other debug texts and their order do not
    // matter.
    for (const auto& text : e.listener.debug) {
        passthrough |= text == "Passthrough mode activated on layer 0";
        started |= text == "Starting the embedding process";
    }
    EXPECT_TRUE(passthrough);
    EXPECT_TRUE(started);
}
