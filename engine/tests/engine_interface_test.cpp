/*
 * Pins down what the engine interface provides without a working engine: the fixed alarm texts,
 * the default parameter values and the build tag. The text test checks a table of codes and then
 * sweeps a wider range, using the set of codes it has just seen to tell which must have no text.
 * The parameter test reads a default-constructed struct. For the tag, a do-nothing subclass makes
 * the abstract interface instantiable, so the answer can only come from the base class.
 */
#include "engine/AwmSyncEmbedder.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {

using namespace quorvelmedia;

TEST(AwmSyncEmbedderError, AlarmTexts) {
    // The texts are compared as exact strings, so a change of wording or punctuation in the
    // interface has to be made here too.
    const std::pair<int, const char*> cases[] = {
        {-100, "Unable to allocate sample buffer memory."},
        {-98, "Embedder was not created"},
        {-97, "Listener not set"},
        {-96, "A NULL pointer has been provided"},
        {-95, "An empty buffer has been provided"},
        {-94, "An buffer with invalid size has been provided. Buffer size must be a multiple of sample size"},
        {-93, "Sample rate is not supported. Only 48000Hz is allowed"},
        {-92, "Bits per channel value is not supported. Only 16, 24 and 32 are allowed"},
        {-91, "Invalid channel to embed value"},
        {-90, "Unable to get payload size"},
        {-89, "Invalid payload size"},
        {-88, "Invalid 'id' with current payload id size"},
        {-87, "Invalid 'TC' with current 'TCsize'"},
        {-85, "Watermark key is not set"},
        {-83, "No or invalid embedder parameters was provided"},
        {-82, "No audio parameters was provided"},
        {-81, "Set embedder parameters failed"},
        {-80, "Invalid quality value"},
        {-79, "Invalid PilotToneStrength value"},
        {-78, "Internal embedder setup error"},
        {-71, "Embedder initialization is not complete"},
        {-69, "Unable to open record file"},
        {-68, "Initialization already done."},
    };
    std::set<int> withText;
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(AwmSyncEmbedderErrorText(code), text);
        // Remembers the codes that have a text, so the sweep below needs no second list.
        withText.insert(code);
    }
    EXPECT_STREQ(kRecordWriteFailedText, "Unable to write record file");

    // Success, the silent -84, the layer alarms (which carry the layer
    // embedder's own text) and anything outside the set have no fixed text.
    for (int code = -110; code <= 10; ++code) {
        // The sweep covers 121 codes, of which 23 are in the table, so the other 98 must give a
        // null pointer. Callers therefore have to test the result before printing it. Gaps inside
        // the range, such as -99 and -86, count as well.
        if (withText.count(code) == 0) {
            EXPECT_EQ(AwmSyncEmbedderErrorText(code), nullptr) << code;
        }
    }
}

// These values are what a caller gets for each field left alone. They do not form a usable set by
// themselves, since a watermarkKey of -1 is what the engine refuses as a key that is not set.
TEST(EmbedderParameters, EngineDefaults) {
    const AwmSyncEmbedder::EmbedderParameters p;
    EXPECT_EQ(p.mode, 1);
    EXPECT_EQ(p.markingStart, -1.0);
    EXPECT_EQ(p.markingDuration, -1.0);
    EXPECT_FALSE(p.bypass);
    EXPECT_TRUE(p.verbose);
    EXPECT_TRUE(p.markingEnabled);
    EXPECT_FALSE(p.passthrough);
    EXPECT_EQ(p.watermarkKey, -1);
    EXPECT_EQ(p.contentId, AL::Type::Int128(-1));
    EXPECT_EQ(p.quality, -1.0f);
    EXPECT_TRUE(p.phoneSpeechDetection);
    EXPECT_EQ(p.pilotToneStrength, 0.0f);
    EXPECT_EQ(p.pamType, 0);
    EXPECT_EQ(p.firstTimecode, 0);
    EXPECT_EQ(p.lastTimecode, -1);
    EXPECT_EQ(p.identifierType, -1);
    EXPECT_EQ(p.lowBandEdge, -1);
    EXPECT_EQ(p.highBandEdge, -1);
}

// The smallest engine: every operation a no-op, to reach what the interface
// implements itself.
class NullEngine : public AwmSyncEmbedder {
public:
    // Each operation the interface leaves abstract needs an override here, so adding a new one to
    // the interface stops this class from compiling until it is added too.
    void DeleteLayerEmbedder() override {}
    AwmSyncEmbedderError SetListener(AwmSyncEmbedderListener*) override { return AWM_NO_ERROR; }
    AwmSyncEmbedderError SetAudioParameters(std::int32_t, std::int32_t, std::int32_t) override { return AWM_NO_ERROR; }
    AwmSyncEmbedderError SetEmbedderParameters(const EmbedderParameters&) override { return AWM_NO_ERROR; }
    AwmSyncEmbedderError Initialize() override { return AWM_NO_ERROR; }
    AwmSyncEmbedderError EnableRecord(const char*, std::string*, std::string*) override { return AWM_NO_ERROR; }
    AwmSyncEmbedderError Finalize() override { return AWM_NO_ERROR; }
    AwmSyncEmbedderError AddAudioBuffer(const char*, std::int32_t, const void*) override { return AWM_NO_ERROR; }
    AwmSyncEmbedderError RestartThreads() override { return AWM_NO_ERROR; }
    AwmSyncEmbedderError SetLayerOption(bool) override { return AWM_NO_ERROR; }
    std::int64_t GetLastTimecode() override { return -1; }
    std::int64_t GetLastTimestamp() override { return -1; }
    bool GetTimestampWrapFlag() override { return false; }
    double GetEmbeddedDuration() override { return 0.0; }
    AwmSyncEmbedderError ResynchronizeTimecode() override { return AWM_NO_ERROR; }
    // Reports success but leaves the output pointer's target untouched, as EnableRecord does with
    // its two strings.
    AwmSyncEmbedderError TimecodeToSeconds(std::int64_t, double*) override { return AWM_NO_ERROR; }
    AwmSyncEmbedderError SetThreadCPUAffinity(std::uint64_t) override { return AWM_NO_ERROR; }
    AwmSyncEmbedderError SetThreadPriority(std::int32_t, std::int32_t) override { return AWM_NO_ERROR; }
};

TEST(AwmSyncEmbedder, BuildTagComesFromTheInterface) {
    NullEngine a;
    NullEngine b;
    // The call goes through a base reference, the way users of the interface make it.
    AwmSyncEmbedder& engine = a;
    EXPECT_STREQ(engine.GetBuildTag(), ".BETA-");
    // This compares addresses, not characters: both objects must return the same string in memory,
    // so the tag is not built for each object.
    EXPECT_EQ(a.GetBuildTag(), b.GetBuildTag());
}

}  // namespace
