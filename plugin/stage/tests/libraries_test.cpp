// The embedder session over the real embedder libraries, file and live:
// offline jobs through every step and back through OnData, and online jobs
// at a local double of the job service.

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "JobServiceDouble.hpp"
#include "LibraryTestSupport.hpp"
#include "PlainHttpSupport.hpp"
#include "StageCore.hpp"
#include "StageFactory.hpp"
#include "StageTestSupport.hpp"
#include "Watchdog.hpp"
#include "plugin/stage/StageConstants.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace quorvel::stage_baseline;
using quorvel::stage_baseline::MakeWatermarkStage;
using quorvel::stage_baseline::StageCore;
using stage_test::RecordingSession;
using test_double::JobServiceDouble;

constexpr int kChunkFrames = 256;
// The sanitizer builds look for memory and threading faults, which the first
// seconds show; the longer runs are the plain build's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSeconds = 3;
#else
constexpr int kSeconds = 8;
#endif
constexpr int kChunks = 400;

class LibrariesTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        settings_ = Path("settings.json");
        embedder_test::UseSettings(settings_, R"([{"name":"news", "identifier":1234, "startTimecode":77}])");
        reports_ = Path("reports");
        std::filesystem::create_directory(reports_);
        // The build puts both libraries beside the test programs.
        ASSERT_TRUE(LoadEmbedderLibraries(LUMO_STAGE_TEST_DIR));
        // The service double speaks plain HTTP, which the libraries use only
        // when their online settings ask for it.
        for (const char* name : {"/liblumofileaudioembedder.so", "/liblumoliveaudioembedder.so"}) {
            embedder_test::AllowPlainHttp(std::string(LUMO_STAGE_TEST_DIR) + name, true);
        }
    }
    void TearDown() override {
        UnloadEmbedderLibraries();
        ::unsetenv(QuorvelMedia::kSettingsVariable);
        TempDirTest::TearDown();
    }

    // 32-bit stereo; a file job also gets its input name and report folder.
    void Configure(RecordingSession& s) {
        EXPECT_EQ(s.SetBitsPerSample(32), 0);
        EXPECT_EQ(s.SetChannels(2), 0);
        if (!s.IsLive()) {
            EXPECT_EQ(s.SetInputFileName("/media/in/news.wav"), 0);
            EXPECT_EQ(s.SetReportPath(reports_.c_str()), 0);
        }
    }

    // Hands the audio over in chunks as the audio thread does; the user value
    // of chunk i is i + 1.
    static void Feed(RecordingSession& s, const std::vector<int32_t>& audio) {
        ASSERT_EQ(audio.size() % (kChunkFrames * 2), 0u);
        for (std::size_t i = 0; i < audio.size() / (kChunkFrames * 2); ++i) {
            AudioUse use(s);
            ASSERT_TRUE(use);
            ASSERT_EQ(s.AddAudioBuffer(reinterpret_cast<const char*>(audio.data() + i * kChunkFrames * 2),
                                       kChunkFrames * 8, reinterpret_cast<const void*>(i + 1)),
                      0);
        }
    }

    std::string settings_;
    std::string reports_;
};

// Every forwarder of a session that holds no embedder.
void ExpectTwoFromEveryOperation(EmbedderSessionBase& s) {
    char** names = nullptr;
    long long* ids = nullptr;
    unsigned long count = 0;
    const char* report = nullptr;
    const int32_t sample[2] = {0, 0};
    const std::vector<std::pair<const char*, std::function<int()>>> operations = {
        {"SetBitsPerSample",
         [&] {
             return s.SetBitsPerSample(32);
         }},
        {"SetChannels",
         [&] {
             return s.SetChannels(2);
         }},
        {"GetChannelNameIDList",
         [&] {
             return s.GetChannelNameIDList(names, ids, count);
         }},
        {"SetChannelName",
         [&] {
             return s.SetChannelName("news");
         }},
        {"Initialize",
         [&] {
             return s.Initialize();
         }},
        {"Finalize",
         [&] {
             return s.Finalize(&report);
         }},
        {"SendReport",
         [&] {
             return s.SendReport("{}");
         }},
        {"AddAudioBuffer",
         [&] {
             return s.AddAudioBuffer(reinterpret_cast<const char*>(sample), 8, nullptr);
         }},
        {"ResynchronizeTimecode",
         [&] {
             return s.ResynchronizeTimecode();
         }},
        {"AddMetadata",
         [&] {
             return s.AddMetadata("{}");
         }},
        {"SetFileOffset",
         [&] {
             return s.SetFileOffset(1.0);
         }},
        {"SetUniqueContentId",
         [&] {
             return s.SetUniqueContentId("C");
         }},
        {"SetFileDuration",
         [&] {
             return s.SetFileDuration(10);
         }},
        {"SetReportPath",
         [&] {
             return s.SetReportPath("/tmp");
         }},
        {"SetInputFileName",
         [&] {
             return s.SetInputFileName("in.wav");
         }},
        {"SetReportStatus",
         [&] {
             return s.SetReportStatus(true, true);
         }},
        {"DestroyEmbedder",
         [&] {
             return s.DestroyEmbedder();
         }},
        {"Destroy",
         [&] {
             return s.Destroy();
         }},
    };
    for (const auto& [name, operation] : operations) EXPECT_EQ(operation(), 2) << name;
}

TEST_F(LibrariesTest, OfflineJobsComeBackThroughOnDataInOrder) {
    const std::vector<int32_t> input = embedder_test::MusicLike(static_cast<int64_t>(kChunkFrames) * kChunks);
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "file");
        RecordingSession s;
        ASSERT_EQ(live ? s.CreateLiveOffline() : s.CreateFileOffline(), 0);
        Configure(s);
        if (!live) {
            EXPECT_EQ(s.SetUniqueContentId("CONTENT-1"), 0);
        }
        ASSERT_EQ(s.SetChannelName("news"), 0);
        ASSERT_EQ(s.Initialize(), 0);
        EXPECT_TRUE(s.IsInitialized());
        Feed(s, input);
        if (!live) {
            EXPECT_EQ(s.SetReportStatus(true, true), 0);
        }
        const char* report = "untouched";
        ASSERT_EQ(s.Finalize(&report), 0);
        EXPECT_EQ(report, nullptr);
        EXPECT_EQ(s.Finalize(&report), 21);

        // One block back per chunk, in the order of the chunks.
        const auto blocks = s.Blocks();
        ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kChunks));
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_EQ(blocks[i].userValue, reinterpret_cast<const void*>(i + 1)) << i;
            ASSERT_EQ(blocks[i].bytes, static_cast<uint64_t>(kChunkFrames * 8)) << i;
        }
        // The watermark is a small change of the same audio.
        const std::vector<int32_t> output = s.Samples();
        ASSERT_EQ(output.size(), input.size());
        double signal = 0.0;
        double change = 0.0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            signal += static_cast<double>(input[i]) * input[i];
            const double d = static_cast<double>(output[i]) - input[i];
            change += d * d;
        }
        EXPECT_LT(10.0 * std::log10(change / signal), -20.0);

        ASSERT_EQ(s.DestroyEmbedder(), 0);
        EXPECT_FALSE(s.HasEmbedder());
        ExpectTwoFromEveryOperation(s);
    }
}

// The marked audio is the same whatever buffers the caller hands over: the
// plug-in's chunks of 8 or 256 frames, lumo_embed's 4800, or sizes that
// change with every call.
TEST_F(LibrariesTest, TheMarkDoesNotDependOnTheCallersBufferSizes) {
    const int64_t frames = kSeconds * 48000;
    const std::vector<int32_t> input = embedder_test::MusicLike(frames, 5);
    const std::vector<std::vector<int64_t>> plans = {{256}, {8}, {4800}, {1, 37, 500, 4096, 3, 1999, 256, 12}};
    std::vector<int32_t> first;
    for (const std::vector<int64_t>& plan : plans) {
        SCOPED_TRACE("buffers of " + std::to_string(plan.front()) + (plan.size() > 1 ? " and others" : "") + " frames");
        RecordingSession s;
        ASSERT_EQ(s.CreateFileOffline(), 0);
        Configure(s);
        ASSERT_EQ(s.SetUniqueContentId("CONTENT-1"), 0);
        ASSERT_EQ(s.SetChannelName("news"), 0);
        ASSERT_EQ(s.Initialize(), 0);
        std::size_t next = 0;
        for (int64_t at = 0; at < frames;) {
            const int64_t n = std::min(plan[next++ % plan.size()], frames - at);
            AudioUse use(s);
            ASSERT_TRUE(use);
            ASSERT_EQ(s.AddAudioBuffer(reinterpret_cast<const char*>(input.data() + 2 * at),
                                       static_cast<unsigned long>(n * 8), nullptr),
                      0);
            at += n;
        }
        EXPECT_EQ(s.SetReportStatus(true, true), 0);
        ASSERT_EQ(s.Finalize(nullptr), 0);
        const std::vector<int32_t> output = s.Samples();
        ASSERT_EQ(output.size(), input.size());
        ASSERT_NE(output, input);
        if (first.empty()) {
            first = output;
        } else {
            std::size_t i = 0;
            while (i < output.size() && output[i] == first[i]) ++i;
            EXPECT_EQ(i, output.size()) << "first difference at frame " << i / 2;
        }
    }
}

// A content identifier and an input file name for a run, its report written
// into `reportPath`.
quorvel::Parameters NewsParameters(const std::string& reportPath) {
    quorvel::Parameters parameters;
    parameters.Set("QUORVEL_UniqueContentId", "CONTENT-1");
    parameters.Set("QUORVEL_InputFileName", "/media/in/news.wav");
    parameters.Set("QUORVEL_ReportPath", reportPath);
    return parameters;
}

// A file-mode instance whose stage marks through the real file library.
// With `configurable`, the stage starts its session only at OnStateLoaded.
class MarkingInstance final : public quorvel::CCloudProcessing {
public:
    MarkingInstance(const quorvel::Parameters& parameters, int frames, bool configurable = false)
        : CCloudProcessing(true, parameters) {
        State().settings.on = true;
        State().settings.channelname = "news";
        const auto chunk = static_cast<uint32_t>(frames);
        stage.reset(configurable ? MakeWatermarkStageBase(*this, State(), chunk)
                                 : MakeWatermarkStage(*this, State(), chunk));
    }
    ~MarkingInstance() override { stage.reset(); }
    void CreateProcessor(uint32_t) override {}
    std::unique_ptr<StageCore> stage;
};

// After the delay each chunk reads the ring. The embedder's output thread is
// waited for here, not by the stage's bounded wait, so that a slow machine
// cannot make a run pass a chunk dry.
void AwaitMarkedChunk(MarkingInstance& instance, int frames) {
    const auto* s = instance.stage->PendingConfiguration().session.get();
    if (s == nullptr || s->framesFed < quorvel::StartDelay(frames, true)) return;
    for (int tries = 0; s->RingCount() < static_cast<uint32_t>(2 * frames) && tries < 10000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Feeds the interleaved stereo `input` to the stage chunk after chunk, each
// once its marked audio is ready, and returns what the stage put out; the
// session must still run at the end. `beforeChunk`, if given, runs just
// before chunk c goes in.
std::vector<float> ProcessChunks(MarkingInstance& instance, const std::vector<float>& input, int frames,
                                 const std::function<void(int)>& beforeChunk = {}) {
    std::vector<float> output(input.size());
    const int chunks = static_cast<int>(input.size() / (2 * static_cast<std::size_t>(frames)));
    for (int c = 0; c < chunks; ++c) {
        AwaitMarkedChunk(instance, frames);
        if (beforeChunk) beforeChunk(c);
        instance.stage->Process(input.data() + static_cast<std::ptrdiff_t>(2 * c * frames),
                                output.data() + static_cast<std::ptrdiff_t>(2 * c * frames));
    }
    EXPECT_EQ(instance.stage->PendingConfiguration().session->Status(), quorvel::CloudWmStatus::Running);
    return output;
}

// The text of the one report in `folder`.
std::string OnlyReport(const std::string& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u) << folder;
    if (found.empty()) return {};
    std::ifstream in(found[0]);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of an XML element of a report, "" when there is none.
std::string Element(const std::string& report, const std::string& name) {
    const std::size_t open = report.find("<" + name + ">");
    if (open == std::string::npos) return {};
    const std::size_t from = open + name.size() + 2;
    const std::size_t close = report.find("</" + name + ">", from);
    return close == std::string::npos ? std::string() : report.substr(from, close - from);
}

// The stage's per-channel path gives what its interleaved path gives, a
// marked chunk after the delay, for the same music through the real library.
TEST_F(LibrariesTest, TheStagesPerChannelPathMarksAsTheInterleavedOne) {
    for (const int frames : {256, 48}) {
        SCOPED_TRACE(std::to_string(frames) + "-frame chunks");
        const quorvel::Parameters parameters = NewsParameters(reports_);
        MarkingInstance interleaved(parameters, frames);
        MarkingInstance split(parameters, frames);
        const int chunks = 3 * 48000 / frames;
        const std::vector<float> input =
            embedder_test::ToFloat(embedder_test::MusicLike(static_cast<int64_t>(chunks) * frames, 9));
        std::vector<float> a(2 * frames), left(frames), right(frames), outLeft(frames), outRight(frames);
        double signal = 0.0;
        double change = 0.0;
        for (int c = 0; c < chunks; ++c) {
            const float* in = input.data() + static_cast<std::ptrdiff_t>(2 * c * frames);
            AwaitMarkedChunk(interleaved, frames);
            AwaitMarkedChunk(split, frames);
            interleaved.stage->Process(in, a.data());
            for (int i = 0; i < frames; ++i) {
                left[i] = in[2 * i];
                right[i] = in[2 * i + 1];
            }
            const float* const ins[2] = {left.data(), right.data()};
            float* const outs[2] = {outLeft.data(), outRight.data()};
            split.stage->ProcessAlt(ins, outs);
            for (int i = 0; i < frames; ++i) {
                ASSERT_EQ(outLeft[i], a[2 * i]) << "chunk " << c << " frame " << i;
                ASSERT_EQ(outRight[i], a[2 * i + 1]) << "chunk " << c << " frame " << i;
            }
            // After the delay, the output is the input of 2560 frames (or the
            // chunks that round it up) earlier, marked.
            const int64_t lag = quorvel::StartDelay(frames, true);
            for (int i = 0; i < 2 * frames; ++i) {
                const int64_t from = static_cast<int64_t>(c) * 2 * frames + i - 2 * lag;
                if (from < 0) continue;
                signal += static_cast<double>(input[from]) * input[from];
                const double d = static_cast<double>(a[i]) - input[from];
                change += d * d;
            }
        }
        EXPECT_EQ(split.stage->PendingConfiguration().session->Status(), quorvel::CloudWmStatus::Running);
        EXPECT_GT(change, 0.0) << "nothing marked";
        EXPECT_LT(10.0 * std::log10(change / signal), -20.0) << "more than a mark changed";
    }
}

// Whatever floats the host sends, the stage hands the embedder defined
// integers and the marking goes on: chunks beyond the stage's headroom
// (about +-4.0) are limited to it, chunks holding a NaN or an infinity reach
// the embedder as silence, the output stays finite and within the headroom,
// and the music after them is still marked.
TEST_F(LibrariesTest, TheStageTakesAnyHostFloats) {
    constexpr int frames = 256;
    const quorvel::Parameters parameters = NewsParameters(reports_);
    MarkingInstance instance(parameters, frames);
    const int chunks = 2 * 48000 / frames;
    std::vector<float> input =
        embedder_test::ToFloat(embedder_test::MusicLike(static_cast<int64_t>(chunks) * frames, 4));
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float most = std::numeric_limits<float>::max();
    // Chunk c of the table gets its values at every other sample (the rest
    // stays music): gains far beyond full scale, and the values that have no
    // integer at all.
    const std::vector<std::pair<int, std::vector<float>>> odd = {
        {20, {1.5f, -1.5f}}, {21, {1e30f, -1e30f}}, {22, {most, -most}}, {23, {inf}},
        {24, {-inf}},        {25, {nan}},           {26, {inf, -inf}},   {27, {nan, 1e30f}},
    };
    for (const auto& [chunk, values] : odd) {
        for (int i = 0; i < 2 * frames; i += 2) {
            input[2 * chunk * frames + i] = values[(i / 2) % values.size()];
        }
    }
    const std::vector<float> output = ProcessChunks(instance, input, frames);
    const int64_t lag = quorvel::StartDelay(frames, true);
    double signal = 0.0;
    double change = 0.0;
    float silenced = 0.0f;
    for (std::size_t i = 2 * lag; i < output.size(); ++i) {
        ASSERT_TRUE(std::isfinite(output[i]) && std::fabs(output[i]) <= 4.0f)
            << "sample " << i << " (frame " << i / 2 << "): " << output[i];
        const std::size_t from = i - 2 * lag;
        const int chunk = static_cast<int>(from / (2 * frames));
        if (chunk >= 20 && chunk <= 27) {
            // Silence for the chunks that hold a NaN or an infinity, but
            // for the mark that the full-scale chunks before them spread.
            if (chunk >= 23) silenced = std::max(silenced, std::fabs(output[i]));
            continue;
        }
        if (chunk < 40) continue;  // the mark settles after the odd chunks
        signal += static_cast<double>(input[from]) * input[from];
        const double d = static_cast<double>(output[i]) - input[from];
        change += d * d;
    }
    EXPECT_LT(silenced, 0.05f) << "the embedder got more than silence for a NaN or an infinity";
    EXPECT_GT(change, 0.0) << "nothing marked after the odd chunks";
    EXPECT_LT(10.0 * std::log10(change / signal), -20.0) << "more than a mark changed";
}

// A float host may run hot: music peaking at 2.0 (+6 dBFS) comes out of the
// marking stage whole, marked and not clipped (its headroom goes to about
// 4.0).
TEST_F(LibrariesTest, AFloatSignalAboveFullScaleComesOutMarkedAndUnclipped) {
    constexpr int frames = 256;
    const quorvel::Parameters parameters = NewsParameters(reports_);
    MarkingInstance instance(parameters, frames);
    const int chunks = 3 * 48000 / frames;
    std::vector<float> input =
        embedder_test::ToFloat(embedder_test::MusicLike(static_cast<int64_t>(chunks) * frames, 6));
    float peak = 0.0f;
    for (const float v : input) peak = std::max(peak, std::fabs(v));
    ASSERT_GT(peak, 0.0f);
    for (float& v : input) v *= 2.0f / peak;
    const std::vector<float> output = ProcessChunks(instance, input, frames);
    const int64_t lag = quorvel::StartDelay(frames, true);
    double signal = 0.0;
    double change = 0.0;
    float outPeak = 0.0f;
    float largestChange = 0.0f;
    for (std::size_t i = 2 * lag; i < output.size(); ++i) {
        const float in = input[i - 2 * lag];
        outPeak = std::max(outPeak, std::fabs(output[i]));
        largestChange = std::max(largestChange, std::fabs(output[i] - in));
        signal += static_cast<double>(in) * in;
        change += static_cast<double>(output[i] - in) * (output[i] - in);
    }
    EXPECT_NEAR(outPeak, 2.0f, 0.05f) << "the peak moved";
    // Clipped at 1.0, the loudest samples would lose about 1.0; the mark
    // changes a sample of this loud music by about a tenth at most.
    EXPECT_LT(largestChange, 0.25f) << "clipped";
    EXPECT_GT(change, 0.0) << "nothing marked";
    EXPECT_LT(10.0 * std::log10(change / signal), -20.0) << "more than a mark changed";
}

std::atomic<int64_t> g_jumpingWall{1'800'000'000};
int64_t JumpingWall() { return g_jumpingWall.load(); }
int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// In file mode the marked timeline is the audio delivered, chunk after
// chunk: a host that stalls between chunks and whose wall clock jumps both
// ways gets the same marked samples and the same time codes as one that runs
// straight through, the input a constant delay later, nothing lost or
// repeated.
TEST_F(LibrariesTest, FileModeMarksTheAudioDeliveredWhateverTheHostsTiming) {
    constexpr int frames = 256;
    const int chunks = 3 * 48000 / frames;
    const std::vector<float> input =
        embedder_test::ToFloat(embedder_test::MusicLike(static_cast<int64_t>(chunks) * frames, 11));
    struct Run {
        std::vector<float> output;
        std::string report;
    };
    const auto run = [&](bool irregular) {
        const std::string folder = Path(irregular ? "irregular" : "straight");
        std::filesystem::create_directory(folder);
        const quorvel::Parameters parameters = NewsParameters(folder);
        Run r;
        {
            MarkingInstance instance(parameters, frames);
            if (irregular) instance.stage->Controller().SetClocks({&SteadyNanoseconds, &JumpingWall});
            r.output = ProcessChunks(instance, input, frames, [&](int c) {
                if (irregular && c % 40 == 7) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the host is late
                    g_jumpingWall += c % 80 == 7 ? 3600 : -7200;
                }
            });
        }
        r.report = OnlyReport(folder);
        return r;
    };
    const Run straight = run(false);
    const Run irregular = run(true);

    ASSERT_EQ(irregular.output.size(), straight.output.size());
    std::size_t i = 0;
    while (i < straight.output.size() && irregular.output[i] == straight.output[i]) ++i;
    EXPECT_EQ(i, straight.output.size()) << "first difference at frame " << i / 2;
    for (const char* element : {"FirstTimecode", "LastTimecode"}) {
        EXPECT_NE(Element(straight.report, element), "") << element;
        EXPECT_EQ(Element(irregular.report, element), Element(straight.report, element)) << element;
    }
    // The output is the input the delay later, marked: a chunk lost or
    // repeated would leave far more than a mark.
    const int64_t lag = quorvel::StartDelay(frames, true);
    double signal = 0.0;
    double change = 0.0;
    for (std::size_t n = 2 * lag; n < straight.output.size(); ++n) {
        signal += static_cast<double>(input[n - 2 * lag]) * input[n - 2 * lag];
        const double d = static_cast<double>(straight.output[n]) - input[n - 2 * lag];
        change += d * d;
    }
    EXPECT_GT(change, 0.0) << "nothing marked";
    EXPECT_LT(10.0 * std::log10(change / signal), -20.0) << "more than a mark changed";
}

// The job's end does not reach the service: Finalize hands back the report,
// which SendReport delivers later. Without a report pointer the same end is
// safe and the report is dropped.
TEST_F(LibrariesTest, OnlineJobsHandBackTheirReportForSendReport) {
    JobServiceDouble service;
    const std::string finished = std::string(test_double::kBase) + "job-finished/";
    const std::vector<int32_t> input = embedder_test::MusicLike(kChunkFrames * 940, 3);  // 5 s
    for (const bool live : {false, true}) {
        for (const bool wantReport : {true, false}) {
            SCOPED_TRACE(std::string(live ? "live" : "file") + (wantReport ? "" : ", no report pointer"));
            RecordingSession s;
            ASSERT_EQ(live ? s.CreateLiveOnline(test_double::kLogin, test_double::kPassword, service.Port(),
                                                "http://127.0.0.1")
                           : s.CreateFileOnline(test_double::kLogin, test_double::kPassword, service.Port(),
                                                "http://127.0.0.1"),
                      0);
            EXPECT_TRUE(s.IsOnline());
            Configure(s);
            ASSERT_EQ(s.AddMetadata(R"({"content_reference":"C-1","channel_name":"news"})"), 0);
            ASSERT_EQ(s.Initialize(), 0);
            Feed(s, input);
            if (!live) {
                EXPECT_EQ(s.SetReportStatus(true, true), 0);
            }
            service.SetHook([](const httplib::Request& request, httplib::Response& response) {
                if (request.path.find("job-finished") == std::string::npos) return false;
                response.status = 500;
                response.set_content(R"({"message":""})", "application/json");
                return true;
            });
            const std::size_t requests = service.Requests().size();
            const char* report = nullptr;
            EXPECT_EQ(s.Finalize(wantReport ? &report : nullptr), 48);
            EXPECT_EQ(service.Requests().size(), requests + 1);
            service.SetHook(nullptr);
            if (wantReport) {
                ASSERT_NE(report, nullptr);
                EXPECT_NE(std::string(report).find("\"completed\""), std::string::npos) << report;
                EXPECT_EQ(s.SendReport(report), 0);
                ASSERT_EQ(service.Requests().size(), requests + 2);
                EXPECT_EQ(service.Requests().back().path.rfind(finished, 0), 0u) << service.Requests().back().path;
            }
            EXPECT_EQ(s.DestroyEmbedder(), 0);
        }
    }
}

// Puts `instance` online at `service` and waits until its job has started
// there.
void StartOnlineJob(MarkingInstance& instance, JobServiceDouble& service) {
    instance.State().settings.online_mode = true;
    instance.State().settings.online_login = test_double::kLogin;
    instance.State().settings.online_passwd = test_double::kPassword;
    instance.stage->SetOnlineServer(service.Port(), "http://127.0.0.1");
    instance.stage->OnStateLoaded();
    instance.stage->WaitForSessionWork();
    const auto* s = instance.stage->PendingConfiguration().session.get();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->IsOnline());
    ASSERT_TRUE(s->IsInitialized());
}

// A stage destroyed while it holds an initialised online job (an instance
// deleted without being terminated) ends that job as a close does: the job's
// end reaches the service, and when the service refuses it the report is
// sent on and, undelivered, stays in the log.
TEST_F(LibrariesTest, AStageDestroyedWithAnOnlineJobEndsItAtTheService) {
    JobServiceDouble service;
    const std::string finished = std::string(test_double::kBase) + "job-finished/";
    const auto ends = [&] {
        int n = 0;
        for (const test_double::Recorded& r : service.Requests()) n += r.path.rfind(finished, 0) == 0;
        return n;
    };
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the service refuses the job's end" : "the service takes the job's end");
        stage_test::LogCapture log;
        MarkingInstance instance(NewsParameters(reports_), kChunkFrames, true);
        ASSERT_NO_FATAL_FAILURE(StartOnlineJob(instance, service));
        const int before = ends();
        if (refused) {
            service.SetHook([](const httplib::Request& request, httplib::Response& response) {
                if (request.path.find("job-finished") == std::string::npos) return false;
                response.status = 500;
                response.set_content(R"({"message":""})", "application/json");
                return true;
            });
        }
        instance.stage.reset();
        service.SetHook(nullptr);
        // Refused, the end is tried by Finalize and once more by SendReport.
        EXPECT_EQ(ends(), before + (refused ? 2 : 1));
        EXPECT_EQ(log.Has("WM job report not delivered: {"), refused);
        EXPECT_FALSE(log.Has("abandoned"));
    }
}

// A termination right after new settings replaced an online job gives up
// only the making of the next session. The replaced job's end reaches the
// service and its answer is heard (no report is left in the log), whether
// the termination comes before that end is sent, while it is under way, or
// while the next session logs on; a log-on that hangs ends within about a
// second, and a job the next session did start is ended too.
TEST_F(LibrariesTest, ATerminationRightAfterAReplacementStillEndsTheReplacedJob) {
    const std::string base = test_double::kBase;
    const std::string started = base + "job-started/";
    const std::string finished = base + "job-finished/";
    enum class When { AtOnce, DuringTheEnd, DuringTheLogOn };
    const struct {
        const char* name;
        When when;
    } cases[] = {
        {"at once", When::AtOnce},
        // Held longer than an abandoned request takes to stop.
        {"while the replaced job's end waits 1.5 s for its answer", When::DuringTheEnd},
        {"while the next session's log-on hangs", When::DuringTheLogOn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugin_test::Watchdog watchdog("a termination after a replacement", std::chrono::seconds(60));
        JobServiceDouble service;  // the first job is 42
        stage_test::LogCapture log;
        MarkingInstance instance(NewsParameters(reports_), kChunkFrames, true);
        ASSERT_NO_FATAL_FAILURE(StartOnlineJob(instance, service));
        const std::string replacedEnd = finished + "42";
        if (c.when == When::DuringTheEnd) {
            service.SetHook([&service, replacedEnd](const httplib::Request& request, httplib::Response&) {
                if (request.path == replacedEnd) service.WaitSlow(std::chrono::milliseconds(1500));
                return false;
            });
        } else if (c.when == When::DuringTheLogOn) {
            service.SetHook([&service, base](const httplib::Request& request, httplib::Response&) {
                if (request.path == base + "logon") service.WaitSlow(std::chrono::seconds(60));
                return false;
            });
        }
        const auto requested = [&service](const std::string& path) {
            int n = 0;
            for (const test_double::Recorded& r : service.Requests()) n += r.path == path;
            return n;
        };

        instance.State().settings.channelname = "sport";
        instance.stage->OnSettingsChanged();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        if (c.when == When::DuringTheEnd) {
            while (requested(replacedEnd) == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else if (c.when == When::DuringTheLogOn) {
            while (service.Logons() < 2 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(service.Logons(), 2);
        }
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(instance.stage->CloseSession(), 0);
        const auto took = std::chrono::steady_clock::now() - begin;
        service.ReleaseSlow();

        EXPECT_EQ(requested(replacedEnd), 1);
        EXPECT_FALSE(log.Has("job report not delivered"));
        if (c.when == When::DuringTheLogOn) {
            EXPECT_LT(took, std::chrono::seconds(3));
        }
        // Whenever the termination came, every job started at the service
        // ended there.
        for (const test_double::Recorded& r : service.Requests()) {
            if (r.path.rfind(started, 0) != 0) continue;
            EXPECT_EQ(requested(finished + r.path.substr(started.size())), 1) << r.path;
        }
        EXPECT_EQ(instance.stage->PendingConfiguration().session, nullptr);
    }
}

TEST_F(LibrariesTest, ARefusedCreationLeavesTheSessionEmpty) {
    std::ofstream(settings_) << "{";
    RecordingSession s;
    EXPECT_EQ(s.CreateFileOffline(), 11);
    EXPECT_EQ(s.CreateLiveOffline(), 11);
    EXPECT_FALSE(s.HasEmbedder());
    ExpectTwoFromEveryOperation(s);
}

// The session names its abandon flag to the library around an online
// creation: a log-on to a service that never answers ends about a second
// after the flag is set, as a creation that failed to connect.
TEST_F(LibrariesTest, AnOnlineCreationEndsSoonAfterTheSessionsAbandonFlagIsSet) {
    test_double::SilentListener silent;
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "file");
        std::atomic<bool> abandon{false};
        RecordingSession s;
        s.SetAbandonFlag(&abandon);
        std::thread closer([&abandon] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            abandon = true;
        });
        const auto begin = std::chrono::steady_clock::now();
        const int created =
            live ? s.CreateLiveOnline(test_double::kLogin, test_double::kPassword, silent.Port(), "127.0.0.1")
                 : s.CreateFileOnline(test_double::kLogin, test_double::kPassword, silent.Port(), "127.0.0.1");
        const auto took = std::chrono::steady_clock::now() - begin;
        closer.join();
        EXPECT_EQ(created, 47);
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_FALSE(s.HasEmbedder());
    }
    EXPECT_EQ(silent.Connections(), 2);
}

// The plug-in's users allow plain HTTP with an environment variable: the
// refusal they read names it, not the libraries' own setting.
TEST_F(LibrariesTest, APlainHttpRefusalNamesTheEnvironmentVariable) {
    stage_test::LogCapture log;
    for (const char* name : {"/liblumofileaudioembedder.so", "/liblumoliveaudioembedder.so"}) {
        embedder_test::AllowPlainHttp(std::string(LUMO_STAGE_TEST_DIR) + name, false);
    }
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "file");
        EmbedderSession s("WM");
        const int created = live ? s.CreateLiveOnline("user", "pw", 80, "127.0.0.1")
                                 : s.CreateFileOnline("user", "pw", 8080, "http://127.0.0.1");
        EXPECT_EQ(created, 42);
        const std::vector<std::string> lines = log.Take();
        bool named = false;
        for (const std::string& line : lines) {
            named = named || line.find("QUORVEL_ALLOW_PLAIN_HTTP=1") != std::string::npos;
            EXPECT_EQ(line.find("allow_plain_http"), std::string::npos) << line;
        }
        EXPECT_TRUE(named) << "no line names the variable";
    }
}

}  // namespace
