// File jobs of many lengths through liblumofileaudioembedder (opened with
// dlopen, bound with dlsym): each job ends OK with an OK report, and every
// whole packet pair of the marked output carries the channel's identifier
// and its own time code, in order from the channel's first, one period
// apart. The marked output is read back with the test-side twin decoder a
// stretch at a time as it comes (the input is its unmarked twin), so memory
// stays small whatever the length. The signal is cheap: mono noise, made
// buffer by buffer from the frame index. The sanitizer builds run the
// shortest lengths.
//
// Then the ends of the job's time-code range: the largest duration and
// start time codes at the top of the range or beyond it are refused, or end
// failed, with their codes; no time code wraps silently.

#include <stdlib.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreConfigs.hpp"
#include "LibraryTestSupport.hpp"
#include "SanitizerBuild.hpp"
#include "StreamDecoder.hpp"
#include "embedder_api/LumoFileAudioEmbedder.hpp"
#include "embedder_api/LumoFileAudioEmbedderImpl.hpp"
#include "embedder_api/WatermarkSettings.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace QuorvelMedia;
using embedder_test::LoadedLibrary;
using embedder_test::ReadText;

constexpr std::int64_t kRate = 48000;
constexpr std::uint64_t kIdentifier = 1234;
constexpr std::int64_t kFirstTimecode = 77;

// Noise at about -20 dBFS, a function of the frame index alone (splitmix64
// of the index).
std::int16_t NoiseAt(std::int64_t frame) {
    std::uint64_t x = static_cast<std::uint64_t>(frame) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // The sum of four uniform values: near normal, within +-13000.
    std::int32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum += static_cast<std::int32_t>((x >> (16 * i)) & 0xFFFF) - 32768;
    return static_cast<std::int16_t>(sum / 10);
}

// Keeps the marked output (16-bit mono) until the test reads it, and counts
// alarms.
class OutputListener : public IEmbedderListener {
public:
    void OnEvent(const EmbedderEvent* event) override {
        if (event->type != 2) return;
        std::lock_guard<std::mutex> lock(mutex_);
        alarms_.push_back(std::to_string(event->code) + " " + (event->message != nullptr ? event->message : ""));
    }
    void OnData(const char* data, std::uint64_t bytes, const void*) override {
        const auto* samples = reinterpret_cast<const std::int16_t*>(data);
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::uint64_t i = 0; i < bytes / 2; ++i) pending_.push_back(static_cast<float>(samples[i]) / 32768.0f);
    }
    // The output that came since the last call.
    std::vector<float> Take() {
        std::vector<float> out;
        std::lock_guard<std::mutex> lock(mutex_);
        out.swap(pending_);
        return out;
    }
    std::vector<std::string> Alarms() {
        std::lock_guard<std::mutex> lock(mutex_);
        return alarms_;
    }

private:
    std::mutex mutex_;
    std::vector<float> pending_;
    std::vector<std::string> alarms_;
};

class FileJobLengthTest : public TempDirTest, public testing::WithParamInterface<double> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        embedder_test::UseSettings(Path("settings.json"),
                                   R"([{"name":"news", "identifier":1234, "startTimecode":77}])");
        reports_ = Path("reports");
        std::filesystem::create_directory(reports_);
    }
    void TearDown() override {
        ::unsetenv(kSettingsVariable);
        TempDirTest::TearDown();
    }

    // The job every case here runs: one 16-bit channel of "news", with the
    // duration a caller states, reporting into reports_; Initialize is left
    // to the case.
    void SetUpJob(ILumoFileAudioEmbedder* e, const char* contentId, long long duration, const char* input) {
        ILumoFileAudioEmbedder::IEmbedderParameters* p = nullptr;
        ASSERT_EQ(e->GetEmbedderParameters(p), 0);
        ASSERT_EQ(p->SetBitsPerSample(16), 0);
        ASSERT_EQ(p->SetChannels(1), 0);
        ASSERT_EQ(p->SetUniqueContentId(contentId), 0);
        ASSERT_EQ(p->SetFileDuration(duration), 0);
        ASSERT_EQ(e->SetChannelName("news"), 0);
        ASSERT_EQ(e->SetInputFileName(input), 0);
        ASSERT_EQ(e->SetReportPath(reports_.c_str()), 0);
    }

    std::string reports_;
};

TEST_P(FileJobLengthTest, TheJobEndsOkWithEveryTimecodeInOrder) {
    const double seconds = GetParam();
    const auto frames = static_cast<std::int64_t>(std::llround(seconds * kRate));
    LoadedLibrary library(LUMO_FILE_LIBRARY_PATH);
    const auto create =
        library.Bind<QuorvelMedia_CreateLumoFileAudioEmbedder_t>("QuorvelMedia_CreateLumoFileAudioEmbedder");
    const auto destroy =
        library.Bind<QuorvelMedia_DestroyLumoFileAudioEmbedder_t>("QuorvelMedia_DestroyLumoFileAudioEmbedder");
    OutputListener listener;
    ILumoFileAudioEmbedder* e = nullptr;
    ASSERT_EQ(create(nullptr, nullptr, &listener, &e, nullptr), 0);
    // The whole seconds the file lasts, rounded up, as a caller states them.
    ASSERT_NO_FATAL_FAILURE(SetUpJob(e, "LENGTH", static_cast<long long>(std::ceil(seconds)), "/media/in/length.wav"));
    ASSERT_EQ(e->Initialize(), 0);

    lumo_test::StreamDecoder decoder(lumo_test::MakeCoreConfig(10, 6, embedder_test::kTestQuality),
                                     embedder_test::kTestKey, 1);
    std::vector<float> twin;
    const auto read = [&] {
        const std::vector<float> marked = listener.Take();
        const std::int64_t from = decoder.Frames();
        twin.resize(marked.size());
        for (std::size_t i = 0; i < marked.size(); ++i)
            twin[i] = static_cast<float>(NoiseAt(from + static_cast<std::int64_t>(i))) / 32768.0f;
        decoder.Add(marked.data(), twin.data(), static_cast<std::int64_t>(marked.size()));
    };
    std::vector<std::int16_t> buffer;
    for (std::int64_t fed = 0; fed < frames;) {
        const std::int64_t n = std::min<std::int64_t>(kRate, frames - fed);
        buffer.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) buffer[static_cast<std::size_t>(i)] = NoiseAt(fed + i);
        ASSERT_EQ(
            e->AddAudioBuffer(reinterpret_cast<const char*>(buffer.data()), static_cast<unsigned long>(n * 2), nullptr),
            0);
        fed += n;
        read();
    }
    ASSERT_EQ(e->SetReportStatus(true, true), 0);
    EXPECT_EQ(e->Finalize(), 0);
    ASSERT_EQ(destroy(&e), 0);
    read();
    decoder.Finish();
    EXPECT_EQ(listener.Alarms(), std::vector<std::string>());
    ASSERT_EQ(decoder.Frames(), frames);
    EXPECT_EQ(lumo_test::CheckEveryTimecode(decoder.Packets(), frames, kIdentifier, kFirstTimecode), "");
    // The core's detector takes none of this noise for a watermark: the
    // marks stay where the packets began.
    EXPECT_EQ(decoder.Moves(), 0);

    std::vector<std::string> reports;
    for (const auto& entry : std::filesystem::directory_iterator(reports_)) reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(ReadText(reports[0]).find("<Status>OK</Status>"), std::string::npos);
}

// Lengths around the ends of the job's time-code span and whole periods,
// up to an hour. The sanitizer builds take the two shortest, the thread
// sanitizer's the shortest.
#if defined(__SANITIZE_THREAD__)
const std::vector<double> kLengths = {60.0};
#else
const std::vector<double> kLengths =
    lumo_test::kSanitizedBuild ? std::vector<double>{60.0, 347.0}
                               : std::vector<double>{60.0, 347.0, 599.94, 600.0, 601.0, 910.5, 1500.0, 3600.0};
#endif

INSTANTIATE_TEST_SUITE_P(Lengths, FileJobLengthTest, testing::ValuesIn(kLengths),
                         [](const testing::TestParamInfo<double>& info) {
                             std::string name = std::to_string(static_cast<long long>(std::llround(info.param * 100)));
                             return "Centiseconds" + name;
                         });

// Seconds beyond the count's range, or not a number, hold the count at its
// ends instead of leaving its range.
TEST(FileJobSpan, SecondsBeyondTheCountHoldItAtItsEnds) {
    using Impl = CLumoFileAudioEmbedderImpl;
    EXPECT_EQ(Impl::ConvertSecondsToLumoTimecode(7200.0), 879);
    EXPECT_EQ(Impl::ConvertSecondsToLumoTimecode(9223372036854775807.0), 1125899906842624000);
    EXPECT_EQ(Impl::ConvertSecondsToLumoTimecode(1e300), LLONG_MAX);
    EXPECT_EQ(Impl::ConvertSecondsToLumoTimecode(-1e300), LLONG_MIN);
    EXPECT_EQ(Impl::ConvertSecondsToLumoTimecode(std::nan("")), LLONG_MAX);
}

struct RangeCase {
    const char* name;
    const char* start;                 // the channel's start time code, as the settings file writes it
    long long duration;                // stated seconds
    double seconds;                    // of audio
    int finalized;                     // Finalize's result
    const char* status;                // of the report
    long long lastAtMost = LLONG_MAX;  // the report's LastTimecode, never beyond the layer's range
};

class FileJobRangeTest : public FileJobLengthTest {};

TEST_F(FileJobRangeTest, TheEndsOfTheTimecodeRange) {
    const std::vector<RangeCase> cases = {
        // The largest duration: the job's span is held, the job runs.
        {"largest duration", "77", LLONG_MAX, 10.0, 0, "OK"},
        // The layer's last time code, for one pair: OK.
        {"last time code, one pair", "1048575", 5, 5.0, 0, "OK", 1048575},
        // The next pair would need a time code past the layer's range: the
        // job ends failed, saying so.
        {"last time code, two pairs", "1048575", 20, 20.0, 64, "NOK", 1048575},
        // A job that starts a few time codes below the top and outlasts
        // them: failed, and its report names no time code past the top.
        {"near the top, a minute", "1048570", 60, 60.0, 64, "NOK", 1048575},
    };
    LoadedLibrary library(LUMO_FILE_LIBRARY_PATH);
    const auto create =
        library.Bind<QuorvelMedia_CreateLumoFileAudioEmbedder_t>("QuorvelMedia_CreateLumoFileAudioEmbedder");
    const auto destroy =
        library.Bind<QuorvelMedia_DestroyLumoFileAudioEmbedder_t>("QuorvelMedia_DestroyLumoFileAudioEmbedder");
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(reports_);
        std::filesystem::create_directory(reports_);
        embedder_test::UseSettings(
            Path("settings.json"),
            std::string(R"([{"name":"news", "identifier":1234, "startTimecode":)") + c.start + "}]");
        OutputListener listener;
        ILumoFileAudioEmbedder* e = nullptr;
        ASSERT_EQ(create(nullptr, nullptr, &listener, &e, nullptr), 0);
        ASSERT_NO_FATAL_FAILURE(SetUpJob(e, "RANGE", c.duration, "/media/in/range.wav"));
        ASSERT_EQ(e->Initialize(), 0);
        std::vector<std::int16_t> audio(static_cast<std::size_t>(c.seconds * kRate));
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = NoiseAt(static_cast<std::int64_t>(i));
        ASSERT_EQ(e->AddAudioBuffer(reinterpret_cast<const char*>(audio.data()), audio.size() * 2, nullptr), 0);
        ASSERT_EQ(e->SetReportStatus(true, true), 0);
        EXPECT_EQ(e->Finalize(), c.finalized);
        ASSERT_EQ(destroy(&e), 0);
        EXPECT_EQ(listener.Take().size(), audio.size());
        std::vector<std::string> reports;
        for (const auto& entry : std::filesystem::directory_iterator(reports_)) reports.push_back(entry.path());
        ASSERT_EQ(reports.size(), 1u);
        const std::string report = ReadText(reports[0]);
        EXPECT_NE(report.find(std::string("<Status>") + c.status + "</Status>"), std::string::npos);
        const std::size_t at = report.find("<LastTimecode>");
        ASSERT_NE(at, std::string::npos);
        const long long last = std::stoll(report.substr(at + std::string("<LastTimecode>").size()));
        EXPECT_GE(last, std::stoll(c.start));
        EXPECT_LE(last, c.lastAtMost);
    }
}

// A start time code no layer can hold is refused with its code: by the
// settings reader when the embedder is made, or at the job's start; the job
// never runs.
TEST_F(FileJobRangeTest, AStartNoLayerHoldsIsRefused) {
    LoadedLibrary library(LUMO_FILE_LIBRARY_PATH);
    const auto create =
        library.Bind<QuorvelMedia_CreateLumoFileAudioEmbedder_t>("QuorvelMedia_CreateLumoFileAudioEmbedder");
    const auto destroy =
        library.Bind<QuorvelMedia_DestroyLumoFileAudioEmbedder_t>("QuorvelMedia_DestroyLumoFileAudioEmbedder");
    for (const char* start : {"1048576", "9223372036854775807"}) {
        SCOPED_TRACE(start);
        embedder_test::UseSettings(
            Path("settings.json"),
            std::string(R"([{"name":"news", "identifier":1234, "startTimecode":)") + start + "}]");
        OutputListener listener;
        ILumoFileAudioEmbedder* e = nullptr;
        const int created = create(nullptr, nullptr, &listener, &e, nullptr);
        if (created != 0) {
            EXPECT_EQ(created, AUDIOSDK_ERROR_CREATION_FAILED);
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(SetUpJob(e, "RANGE", 600, "/media/in/range.wav"));
        EXPECT_EQ(e->Initialize(), AUDIOSDK_ERROR_INVALID_PAYLOAD_TIMECODE);
        const std::vector<std::string> alarms = listener.Alarms();
        ASSERT_FALSE(alarms.empty());
        EXPECT_EQ(alarms.front().rfind("62 ", 0), 0u) << alarms.front();
        ASSERT_EQ(destroy(&e), 0);
    }
}

}  // namespace
